/*
 * Base64 as the agent sends PHP code: the standard alphabet with "=" padding
 * and nothing else (no white space, no line breaks, no URL-safe letters).
 */
#ifndef VORLIXPROTECT_CHANNEL_BASE64_H
#define VORLIXPROTECT_CHANNEL_BASE64_H

#include <stddef.h>

/* true and the decoded length for valid text; false otherwise, with
 * *out_size 0 (when out_size is given). An empty text is valid, size 0. */
bool b64_get_decoded_size(const char *text, size_t *out_size);

/* The decoded length, or 0 for invalid text. */
size_t b64_decoded_size(const char *text);

/* Decodes text into out and writes a NUL after the last byte. false for a
 * null text or out, invalid text, or when the bytes and the NUL need more
 * than out_capacity. */
bool b64_decode(const char *text, char *out, size_t out_capacity);

#endif
