/*
 * Builds fixed-width name lists from the agent's JSON, compares two lists entry by entry, and
 * checks a name against a small table of built-ins that keep their handler; only string handling
 * and cJSON are involved, no engine state.
 */
#include "rasp/hook_names.h"

#include <string.h>

#include "channel/error_sink.h"

uint32_t ExtractFunctionNames(const cJSON *array, char names[][VP_RASP_NAME_SIZE], uint32_t max_count,
                              uint32_t name_size)
{
    if (names == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < max_count; ++i) {
        names[i][0] = '\0';
    }
    if (name_size > VP_RASP_NAME_SIZE) {
        name_size = VP_RASP_NAME_SIZE;
    }
    if (!cJSON_IsArray(array)) {
        return 0;
    }
    const int items = cJSON_GetArraySize(array);
    if (items <= 0) {
        return 0;
    }
    const uint32_t size = (uint32_t)items;
    // Every entry is already empty, so a refused list hooks nothing.
    if (size > max_count) {
        vp_report_error(1003, "Too many functions in list.  Maximum is %d.", (int)max_count);
        return 0;
    }
    uint32_t used = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array) {
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            continue;
        }
        /* A name that does not fit with its terminator is refused whole: cut
         * short it would name another function. Its entry stays empty. */
        const size_t length = strnlen(item->valuestring, name_size);
        // With name_size 8, a 7-character name copies 8 bytes including its terminator; an
        // 8-character one has strnlen 8 and is left empty.
        if (length < name_size) {
            memcpy(names[used], item->valuestring, length + 1);
        }
        used += 1;
    }
    // For ["a", 5, "b"] the entries read "a", "b", "" and 3 is returned.
    return size;
}

bool FunctionListIsDifferent(const char new_names[][VP_RASP_NAME_SIZE], const char current_names[][VP_RASP_NAME_SIZE],
                             uint32_t new_count, uint32_t current_count)
{
    if (new_count != current_count) {
        return true;
    }
    if (new_count == 0) {
        return false;
    }
    const uint32_t entries = new_count < VP_RASP_SLOTS ? new_count : VP_RASP_SLOTS;
    for (uint32_t i = 0; i < entries; ++i) {
        if (strncmp(new_names[i], current_names[i], VP_RASP_NAME_SIZE) != 0) {
            return true;
        }
    }
    return false;
}

namespace {

struct vp_identity_rule {
    const char *function;
    const char *only_beside; /* extension that must be loaded, or null */
};

const vp_identity_rule vp_identity_rules[] = {
    {"spl_autoload_call", nullptr},
    {"call_user_func", "uopz"},
    {"call_user_func_array", "uopz"},
    {"uopz_call_user_func", nullptr},
    {"uopz_call_user_func_array", nullptr},
};

}  // namespace

bool BuiltinKeepsItsHandler(const char *name, size_t length, bool (*module_loaded)(const char *module))
{
    if (name == nullptr) {
        return false;
    }
    for (const vp_identity_rule &rule : vp_identity_rules) {
        // Lengths are compared first, so call_user_func never matches a name that merely starts
        // with it.
        if (strlen(rule.function) != length || memcmp(rule.function, name, length) != 0) {
            continue;
        }
        // The first matching rule decides; a rule needing an extension is false when no callback
        // is given.
        return rule.only_beside == nullptr || (module_loaded != nullptr && module_loaded(rule.only_beside));
    }
    return false;
}
