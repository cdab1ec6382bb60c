/* Adding values to JSON objects the way every report does. */
#ifndef VORLIXPROTECT_EVENTS_JSON_TEXT_H
#define VORLIXPROTECT_EVENTS_JSON_TEXT_H

#include <cjson/cJSON.h>

/* A string item holding value made valid UTF-8; null for a null value. */
cJSON *vp_json_text(const char *value);

/* Adds value (made valid UTF-8) under key; nothing for a null value. */
void vp_json_add_text(cJSON *object, const char *key, const char *value);

/* Adds the number only when it is not 0. */
void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number);

#endif
