#ifndef VORLIXPROTECT_EVENTS_UTF8_H
#define VORLIXPROTECT_EVENTS_UTF8_H

#include <stddef.h>

/*
 * Copies length bytes of text into out (capacity at least 3 * length + 1),
 * keeping every well-formed UTF-8 sequence (RFC 3629: shortest form only, no
 * surrogates, nothing above U+10FFFF) and replacing each maximal ill-formed
 * subpart with one U+FFFD: a byte that cannot start a sequence, or the longest
 * start of a sequence that is cut short or continued by a byte out of range.
 * Terminates out with NUL and returns the bytes written before it.
 */
size_t vp_sanitize_utf8_into(const char *text, size_t length, char *out);

/* True when all length bytes are well-formed UTF-8 in the sense above. */
bool vp_utf8_valid(const char *text, size_t length);

/* How many bytes from text (available of them, at least 1) form the next
 * step of the sanitiser: a well-formed sequence (*valid true) or the maximal
 * ill-formed subpart that one U+FFFD replaces (*valid false). */
size_t vp_utf8_step(const char *text, size_t available, bool *valid);

/* The length (1 to 4) of the well-formed sequence, in the sense above, that
 * starts text, which has available bytes; 0 when none starts there. */
size_t vp_utf8_sequence_length(const char *text, size_t available);

#endif
