#include "events/json_text.h"

#include <string.h>

#include "events/utf8.h"

cJSON *vp_json_text(const char *value)
{
    if (value == nullptr) {
        return nullptr;
    }
    const size_t length = strlen(value);
    char *clean = static_cast<char *>(cJSON_malloc(3 * length + 1));
    if (clean == nullptr) {
        return nullptr;
    }
    vp_sanitize_utf8_into(value, length, clean);
    cJSON *item = cJSON_CreateString(clean);
    cJSON_free(clean);
    return item;
}

void vp_json_add_text(cJSON *object, const char *key, const char *value)
{
    cJSON *item = vp_json_text(value);
    if (item != nullptr) {
        cJSON_AddItemToObject(object, key, item);
    }
}

void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number)
{
    if (number != 0) {
        cJSON_AddItemToObject(object, name, cJSON_CreateNumber(number));
    }
}
