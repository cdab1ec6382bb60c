/* Adding values to JSON objects the way every report does. */
#ifndef VORLIXPROTECT_EVENTS_JSON_TEXT_H
#define VORLIXPROTECT_EVENTS_JSON_TEXT_H

#include <stdint.h>

#include <cjson/cJSON.h>

/* A string item holding value made valid UTF-8; null for a null value. */
cJSON *vp_json_text(const char *value);

/* Adds value (made valid UTF-8) under key; nothing for a null value. */
void vp_json_add_text(cJSON *object, const char *key, const char *value);

/* Number items. Whole numbers are printed exactly (all 64 bits), and far
 * more cheaply than the library prints numbers. */
cJSON *vp_json_integer(int64_t value);
cJSON *vp_json_number(double value);

/* Adds the number only when it is not 0. */
void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number);

#endif
