/*
 * Builds cJSON items for report values. Text is made valid UTF-8 before it becomes a string item.
 * Whole numbers are printed by hand into raw items, and other numbers are left to the library.
 */
#include "events/json_text.h"

#include <stdint.h>
#include <string.h>

#include "events/utf8.h"

cJSON *vp_json_text(const char *value)
{
    if (value == nullptr) {
        return nullptr;
    }
    const size_t length = strlen(value);
    // Makes room for three output bytes for each input byte, plus the terminator.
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

cJSON *vp_json_integer(int64_t value)
{
    /* Printed here, digit by digit: the library prints every number through
     * snprintf and checks it with sscanf, the costliest step of an event. */
    char text[24];
    char *end = text + sizeof(text) - 1;
    char *p = end;
    *p = '\0';
    // Unsigned negation also covers INT64_MIN: its magnitude 9223372036854775808 does not fit in
    // int64_t but does fit here.
    uint64_t magnitude = value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    do {
        *--p = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--p = '-';
    }
    return cJSON_CreateRaw(p);
}

cJSON *vp_json_number(double value)
{
    // Within plus or minus 2^53, doubles hold integers exactly. The range test comes first, so the
    // cast only sees values that fit. 3.0 prints "3"; 0.5 goes to the library.
    if (value >= -9007199254740992.0 && value <= 9007199254740992.0 && value == (double)(int64_t)value) {
        return vp_json_integer((int64_t)value);
    }
    return cJSON_CreateNumber(value);
}

void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number)
{
    // Both 0 and -0.0 compare equal to 0, so neither is added.
    if (number != 0) {
        cJSON_AddItemToObject(object, name, vp_json_number(number));
    }
}
