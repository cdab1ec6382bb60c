/* Checking that a text is exactly one JSON value, without building it. */
#ifndef VORLIXPROTECT_EVENTS_JSON_CHECK_H
#define VORLIXPROTECT_EVENTS_JSON_CHECK_H

#include <stddef.h>

/*
 * true when text[0, length) is one JSON value (RFC 8259) with nothing but
 * JSON white space around it: strings of well-formed UTF-8 without raw
 * control characters, numbers in JSON's own form, at most 1000 nested
 * arrays and objects. A NUL byte anywhere makes it false. On success
 * *value_start and *value_length (when not null) give the value without
 * the white space around it.
 */
bool vp_json_is_one_value(const char *text, size_t length, size_t *value_start, size_t *value_length);

#endif
