#ifndef VORLIXPROTECT_EVENTS_UTF8_H
#define VORLIXPROTECT_EVENTS_UTF8_H

#include <stddef.h>

/*
 * Copies length bytes of text into out (capacity at least 3 * length + 1),
 * replacing every byte that does not start a well-formed UTF-8 sequence (by
 * byte structure: lead byte and continuation bytes within length) with U+FFFD.
 * Terminates out with NUL and returns the bytes written before it.
 */
size_t vp_sanitize_utf8_into(const char *text, size_t length, char *out);

/* The length (1 to 4) of the well-formed sequence, by that byte-structure
 * rule, that starts text, which has available bytes (at least 1); 0 when
 * none starts there. */
size_t vp_utf8_sequence_length(const char *text, size_t available);

#endif
