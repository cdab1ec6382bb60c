/*
 * Keeps the rule set in force in module globals. Rules are compiled from the agent's settings or
 * from a file and swapped in through vp_rules_put, and each match decision is counted per rule.
 * Every swap frees the previous set and zeroes all counters. vp_rules_release swaps in null at
 * shut-down.
 */
#include "channel/rules_in_force.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "channel/error_sink.h"

// Ensures there is exactly one counter per possible rule index, which the bounds in
// vp_rules_count_decision rely on.
static_assert(sizeof(VPG(rules_decisions_by_rule)) / sizeof(uint32_t) == VP_RULES_MAX_RULES,
              "a decision counter per rule");

/* The new set goes in with one pointer store; nothing else holds the old one
 * (calls read the pointer afresh), so it is freed right after. Its decisions
 * are counted from zero. */
static void vp_rules_put(vp_rules *compiled, uint8_t source)
{
    vp_rules *old = VPG(rules);
    VPG(rules) = compiled;
    VPG(rules_source) = source;
    memset(VPG(rules_decisions_by_rule), 0, sizeof(VPG(rules_decisions_by_rule)));
    VPG(rules_default_decisions) = 0;
    // The old set is freed last, once the global no longer names it.
    vp_rules_free(old);
}

void vp_rules_count_decision(int index)
{
    // Any index outside 0 to VP_RULES_MAX_RULES-1, such as -1 for no match, counts as a default
    // decision.
    if (index >= 0 && index < VP_RULES_MAX_RULES) {
        VPG(rules_decisions_by_rule)[index] += 1;
    } else {
        VPG(rules_default_decisions) += 1;
    }
}

static bool vp_rules_compile_and_put(const cJSON *object, uint8_t source, const char *origin)
{
    char error[VP_RULES_ERROR_SIZE];
    vp_rules *compiled = vp_rules_compile(object, error, sizeof(error));
    if (compiled == nullptr) {
        vp_report_error(VP_ERROR_RULES, "Rules not applied (%s): %s", origin, error);
        return false;
    }
    vp_rules_put(compiled, source);
    return true;
}

bool vp_rules_take_from_settings(const cJSON *settings)
{
    // When none of the three keys is present, the current set stays and the call succeeds. If any
    // key is present, the whole settings object is compiled; a failure is reported and leaves the
    // old set in force.
    if (cJSON_GetObjectItemCaseSensitive(settings, "rules") == nullptr &&
        cJSON_GetObjectItemCaseSensitive(settings, "default_action") == nullptr &&
        cJSON_GetObjectItemCaseSensitive(settings, "offline_action") == nullptr) {
        return true;
    }
    return vp_rules_compile_and_put(settings, VP_RULES_SOURCE_AGENT, "settings");
}

/* The whole file into a NUL-terminated heap text, or null. */
static char *vp_read_rules_file(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return nullptr;
    }
    char *text = static_cast<char *>(malloc(VP_RULES_FILE_MAX + 1));
    size_t length = 0;
    if (text != nullptr) {
        // Reading one byte past the limit detects an oversized file: exactly VP_RULES_FILE_MAX
        // bytes is accepted, and one byte more is rejected.
        length = fread(text, 1, VP_RULES_FILE_MAX + 1, file);
        if (ferror(file) || length > VP_RULES_FILE_MAX) {
            free(text);
            text = nullptr;
        } else {
            text[length] = '\0';
        }
    }
    fclose(file);
    return text;
}

bool vp_rules_take_from_file(const char *path)
{
    char *text = vp_read_rules_file(path);
    if (text == nullptr) {
        vp_report_error(VP_ERROR_RULES, "Rules not applied (file %s): cannot be read, or larger than %d bytes", path,
                        VP_RULES_FILE_MAX);
        return false;
    }
    cJSON *root = cJSON_Parse(text);
    // The text is freed as soon as it is parsed; the tree is deleted only after the compile.
    free(text);
    if (root == nullptr) {
        vp_report_error(VP_ERROR_RULES, "Rules not applied (file %s): not JSON", path);
        return false;
    }
    const bool taken = vp_rules_compile_and_put(root, VP_RULES_SOURCE_FILE, "file");
    cJSON_Delete(root);
    return taken;
}

const char *vp_rules_source_name(void)
{
    switch (VPG(rules_source)) {
        case VP_RULES_SOURCE_FILE: return "file";
        case VP_RULES_SOURCE_AGENT: return "agent";
        default: return "none";
    }
}

void vp_rules_release(void)
{
    // Leaves no set in force and the source as none, freeing the old set and clearing the
    // counters.
    vp_rules_put(nullptr, VP_RULES_SOURCE_NONE);
}
