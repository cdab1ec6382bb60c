/*
 * Reading the agent's verdict, the parts that need no engine: action codes
 * from names and from JSON numbers, and the PHP code between the tags of the
 * code the agent may send with a verdict.
 */
#ifndef VORLIXPROTECT_CHANNEL_ACTIONS_H
#define VORLIXPROTECT_CHANNEL_ACTIONS_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

enum {
    VP_ACTION_NONE = 0,
    VP_ACTION_REPORT = 1,
    VP_ACTION_BLOCK = 2,
};

/* "block" 2, "report" and "log" 1, anything else 0; exact and case-sensitive.
 * Exported from the shared object for outside callers; the module itself does
 * not call it. */
extern "C" __attribute__((visibility("default"))) unsigned long GetUnsignedActionFromString(const char *name);

/* The action a JSON number stands for: truncated toward zero to a signed
 * 32-bit integer (values beyond that range saturate, NaN is 0), then 0, 1 or
 * 2 as it is and anything else 0. */
uint32_t vp_action_from_number(double number);

/* Finds the code in text (length bytes, NUL-terminated) that begins with "<?php" and ends with
 * "?>", optionally followed by one more character. true with the code's
 * offset and length (the part between the tags, possibly empty); false when
 * the text is 4 bytes or shorter, lacks the open tag, or the close tag does
 * not end it. */
bool vp_php_between_tags(const char *text, size_t length, size_t *code_offset, size_t *code_length);

/* Reads a verdict reply (NUL-terminated JSON text). Returns the parsed tree
 * (the caller deletes it) when the text parsed and held "action", else null.
 * Then *action is 0, 1 or 2; *context a deep copy of "context" when the
 * action is 1 or 2 and one was given, else null (the caller owns it); and
 * *response_php the text of a non-empty "response_php" string, inside the
 * tree, else null. */
cJSON *vp_parse_verdict(const char *text, uint32_t *action, cJSON **context, const char **response_php);

/* Whether a verdict reply (NUL-terminated, length bytes) may answer a
 * question of the request with the id request_id: false only when it is a
 * JSON object whose "request_id" is a string naming another request. A
 * reply without that key (or with one that is not a string) is taken. */
bool vp_verdict_request_matches(const char *text, size_t length, const char *request_id);

#endif
