/*
 * Applies the agent's settings object to process-wide state and decodes the agent's PHP code.
 * GetSettingsFromJson parses the text and stops early when its config_id matches the last one
 * applied. Otherwise it sets each scalar from its key or a fixed fallback and hands the rules to
 * the rules module. It then applies the by-name hook list, the on-disk code location and finally
 * the in-memory code, in that order, because the code step reads the on-disk switch. Engine work,
 * opcode cache invalidation and hooking, goes through the registered host table; with none
 * registered those steps only update the recorded state. A failure at the copy or code step resets
 * config_id to 0, so the next object with a nonzero id is applied again.
 */
#include "channel/settings.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cjson/cJSON.h>

#include "channel/base64.h"
#include "channel/error_sink.h"
#include "channel/rules_in_force.h"
#include "host/request_rules.h"
#include "rasp/hook_names.h"

// The code must start with this tag, and VP_OPEN_TAG_LENGTH is both its length and the number of
// bytes SetRaspEval skips before copying.
#define VP_OPEN_TAG "<?php"
#define VP_OPEN_TAG_LENGTH 5
#define VP_CLOSE_TAG "?>"
/* The close tag is looked for in this many last bytes of the decoded code. */
#define VP_CLOSE_TAG_WINDOW 10
/* Encoded code this short cannot hold both tags. */
#define VP_RASP_EVAL_MIN_ENCODED 10

// Bounds are compared with the truncated double, so 2147483647.9 truncates to 2147483647 and is
// accepted, while 2147483648.0 is refused.
#define VP_INT32_LOW -2147483648.0
#define VP_INT32_HIGH 2147483647.0
#define VP_UINT32_HIGH 4294967295.0
#define VP_INT64_LIMIT 9223372036854775808.0

// Null until vp_settings_register_host runs; every use checks both the table and the member for
// null.
static const vp_settings_host *vp_host = nullptr;

void vp_settings_register_host(const vp_settings_host *host)
{
    vp_host = host;
}

// cJSON returns null for a null object, so lookups inside an absent "on_disk_rasp" also come back
// null.
static const cJSON *vp_item(const cJSON *object, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

/* Copies text into a field of capacity bytes, cut so a NUL always fits. */
static void vp_copy_cut(char *field, size_t capacity, const char *text)
{
    // capacity must be at least 1: with capacity 4 and text "abcdef", strnlen stops at 3 and the
    // field holds "abc".
    const size_t length = strnlen(text, capacity - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

/* The value of a number item truncated toward zero, when it lies within
 * [low, high]. NaN, infinities, values outside the range and items that hold
 * no number give false: the key counts as absent. */
static bool vp_number(const cJSON *item, double low, double high, int64_t *value)
{
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    const double number = cJSON_GetNumberValue(item);
    if (!isfinite(number)) {
        return false;
    }
    // Truncation comes before the range test: 3.9 becomes 3 and -3.9 becomes -3, and -0.5 passes a
    // range starting at 0 as 0.
    const double truncated = trunc(number);
    if (truncated < low || truncated > high) {
        return false;
    }
    *value = (int64_t)truncated;
    return true;
}

/* "config_id": the low 32 bits of the truncated value (any value a 64-bit
 * integer holds; the bound below is the largest double under 2^63). */
static bool vp_config_id(const cJSON *item, uint32_t *config_id)
{
    int64_t value;
    // The low bound is -2^63, which a double holds exactly. The cast through uint64_t keeps the
    // low 32 bits: -1 gives 4294967295 and 4294967297 gives 1.
    if (!vp_number(item, -VP_INT64_LIMIT, 9223372036854774784.0, &value)) {
        return false;
    }
    *config_id = (uint32_t)(uint64_t)value;
    return true;
}

static int32_t vp_i32_setting(const cJSON *root, const char *key, int32_t fallback)
{
    int64_t value = 0;
    // Values outside the range fall back rather than clamp: 3000000000 for an int32 key yields the
    // fallback.
    return vp_number(vp_item(root, key), VP_INT32_LOW, VP_INT32_HIGH, &value) ? (int32_t)value : fallback;
}

static uint32_t vp_u32_setting(const cJSON *root, const char *key, uint32_t fallback)
{
    int64_t value = 0;
    return vp_number(vp_item(root, key), 0.0, VP_UINT32_HIGH, &value) ? (uint32_t)value : fallback;
}

/* true only for JSON true; any other present value is false. */
static uint8_t vp_bool_setting(const cJSON *root, const char *key, uint8_t fallback)
{
    const cJSON *item = vp_item(root, key);
    if (item == nullptr) {
        return fallback;
    }
    return cJSON_IsTrue(item) ? 1 : 0;
}

/* A non-empty string value, or null. */
static const char *vp_nonempty_string(const cJSON *item)
{
    const char *text = cJSON_GetStringValue(item);
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

static void vp_forget_on_disk_context(void)
{
    // The compiled-context pointer is cleared together with the text, so it never refers to a
    // context that is gone.
    free(VPG(on_disk_rasp_context));
    VPG(on_disk_rasp_context) = nullptr;
    VPG(on_disk_context_op_array) = nullptr;
}

/* A directory is refused when it holds a single quote, or a run of two or
 * more dots that ends a path step (followed by '/', '\' or the end). */
static bool vp_dir_acceptable(const char *dir)
{
    if (strchr(dir, '\'') != nullptr) {
        return false;
    }
    // "/srv/a..b" and "/srv/.cache" pass; "/srv/../x", "/srv/x.." and "/srv/..." are refused.
    const char *p = dir;
    while (*p != '\0') {
        if (*p != '.') {
            ++p;
            continue;
        }
        const char *run = p;
        while (*p == '.') {
            ++p;
        }
        if (p - run >= 2 && (*p == '/' || *p == '\\' || *p == '\0')) {
            return false;
        }
    }
    return true;
}

/* A file name is refused when it could leave the directory or break quoting. */
static bool vp_file_acceptable(const char *file)
{
    // Any "..", even inside a name such as "a..php", is refused, unlike the directory check.
    return strchr(file, '\'') == nullptr && strchr(file, '/') == nullptr && strchr(file, '\\') == nullptr &&
           strstr(file, "..") == nullptr;
}

/* Where the agent's code lives on disk ("on_disk_rasp"). */
static void vp_apply_on_disk(const cJSON *on_disk)
{
    // Without a JSON true "enabled", including when "on_disk_rasp" is absent, every on-disk field
    // is cleared, and vp_apply_code then uses in-memory code.
    if (!cJSON_IsTrue(vp_item(on_disk, "enabled"))) {
        VPG(on_disk_rasp_enabled) = 0;
        VPG(on_disk_rasp_dir)[0] = '\0';
        VPG(on_disk_rasp_file)[0] = '\0';
        VPG(opcache_invalidate) = 0;
        VPG(opcache_invalidate_pending) = 0;
        VPG(on_disk_op_array) = nullptr;
        vp_forget_on_disk_context();
        return;
    }

    VPG(on_disk_rasp_enabled) = 1;
    VPG(opcache_invalidate) = cJSON_IsTrue(vp_item(on_disk, "opcache_invalidate")) ? 1 : 0;
    // A pending invalidation is dropped once invalidation is no longer asked for.
    if (!VPG(opcache_invalidate)) {
        VPG(opcache_invalidate_pending) = 0;
    }

    const char *dir = vp_nonempty_string(vp_item(on_disk, "dir"));
    // A directory equal to the one already held is kept without being checked again; only a new
    // one is tested. On refusal, the file and context keys are still read.
    if (dir == nullptr || (strcmp(dir, VPG(on_disk_rasp_dir)) != 0 && !vp_dir_acceptable(dir))) {
        VPG(on_disk_rasp_enabled) = 0;
        VPG(on_disk_rasp_dir)[0] = '\0';
        VPG(opcache_invalidate_pending) = 0;
    } else if (strcmp(dir, VPG(on_disk_rasp_dir)) != 0) {
        vp_copy_cut(VPG(on_disk_rasp_dir), sizeof(VPG(on_disk_rasp_dir)), dir);
    }

    const char *file = vp_nonempty_string(vp_item(on_disk, "file"));
    // The cached compiled file pointer is cleared on each apply, even when the file name is
    // unchanged.
    VPG(on_disk_op_array) = nullptr;
    if (file == nullptr || !vp_file_acceptable(file)) {
        VPG(on_disk_rasp_enabled) = 0;
        VPG(on_disk_rasp_file)[0] = '\0';
        VPG(opcache_invalidate_pending) = 0;
    } else {
        vp_copy_cut(VPG(on_disk_rasp_file), sizeof(VPG(on_disk_rasp_file)), file);
        // A refused directory has left on_disk_rasp_enabled at 0, so no invalidation is attempted.
        if (VPG(on_disk_rasp_enabled) && VPG(opcache_invalidate) && VPG(on_disk_rasp_dir)[0] != '\0' &&
            VPG(on_disk_rasp_file)[0] != '\0') {
            AttemptRaspOnDiskOpcacheInvalidate();
        }
    }

    /* Looked at even when the location was refused above. */
    const char *context = vp_nonempty_string(vp_item(on_disk, "context"));
    // The old context is always released; an absent or empty "context" leaves none, and a new one
    // restarts its evaluation error counters.
    vp_forget_on_disk_context();
    if (context != nullptr) {
        VPG(on_disk_rasp_context) = strdup(context);
        VPS(rasp_on_disk_context_eval_error) = 0;
        VPS(context_eval_error_count) = 0;
    }
}

/* "hook_rasp_functions": a list that differs from the one applied last
 * replaces it. */
static void vp_apply_hook_list(const cJSON *list)
{
    char names[VP_RASP_SLOTS][VP_RASP_NAME_SIZE];
    // Names fill a fixed stack table, and the whole table, unused slots included, is copied to the
    // recorded list.
    const uint32_t count = ExtractFunctionNames(list, names, VP_RASP_SLOTS, VP_RASP_NAME_SIZE);
    if (!FunctionListIsDifferent(names, VPG(hooked_rasp_function_list), count, VPG(hooked_rasp_function_count))) {
        return;
    }
    // The host gets the new list before it is recorded; without a host, only the recorded list
    // changes.
    if (vp_host != nullptr && vp_host->apply_hook_list != nullptr) {
        vp_host->apply_hook_list(names, count);
    }
    memcpy(VPG(hooked_rasp_function_list), names, sizeof(names));
    VPG(hooked_rasp_function_count) = count;
}

/* The in-memory code of the object: rasp_eval (or rinit_eval when rasp_eval
 * is absent). settings_copy is stored as rasp_settings or released. */
static bool vp_apply_code(const cJSON *root, char *settings_copy)
{
    // On-disk code takes precedence: both in-memory buffers are emptied, and settings_copy is
    // released because it is stored only on the in-memory paths.
    if (VPG(on_disk_rasp_enabled)) {
        ClearRaspInMemoryEval();
        ClearRaspInMemorySettings();
        free(settings_copy);
        return true;
    }

    /* A "rasp_eval" that is no string counts as absent. */
    const cJSON *code = vp_item(root, "rasp_eval");
    // An empty "rasp_eval" string is still a string, so rinit_eval is not tried and the in-memory
    // code is cleared.
    if (!cJSON_IsString(code)) {
        code = vp_item(root, "rinit_eval");
    }
    const char *encoded = vp_nonempty_string(code);
    if (encoded == nullptr) {
        ClearRaspInMemoryEval();
        ClearRaspInMemorySettings();
        // Ownership of settings_copy passes to the global here and at the end; every other path
        // frees it.
        VPG(rasp_settings) = settings_copy;
        return true;
    }

    // Decoded base64 is shorter than its encoding, so strlen + 1 bytes hold the result: 12
    // characters decode to at most 9 bytes.
    const size_t capacity = strlen(encoded) + 1;
    char *decoded = static_cast<char *>(malloc(capacity));
    if (decoded == nullptr) {
        vp_report_error(1014, "Failed to allocate memory for RaspEval");
        free(settings_copy);
        return false;
    }
    const int ok = SetRaspEval(encoded, decoded, capacity);
    // The old code is released whether or not decoding worked, so a bad rasp_eval leaves no
    // in-memory code at all.
    ClearRaspInMemoryEval();
    ClearRaspInMemorySettings();
    if (!ok) {
        free(decoded);
        free(settings_copy);
        return false;
    }
    // The code is copied to a buffer of its exact length, and the larger scratch buffer is freed.
    VPG(rasp_eval) = strdup(decoded);
    free(decoded);
    if (VPG(rasp_eval) == nullptr) {
        vp_report_error(1014, "Failed to allocate memory for RaspEval");
        free(settings_copy);
        return false;
    }
    VPG(rasp_settings) = settings_copy;
    return true;
}

int GetSettingsFromJson(const char *text)
{
    // Null text is reported like text that fails to parse.
    cJSON *root = text != nullptr ? cJSON_Parse(text) : nullptr;
    if (root == nullptr) {
        const char *rest = cJSON_GetErrorPtr();
        vp_report_error(1005, "Failed to parse JSON from agent: %s", rest != nullptr ? rest : "");
        return 0;
    }

    const cJSON *on_disk = vp_item(root, "on_disk_rasp");
    // Read before the config_id test because the unchanged path needs it too.
    const bool invalidate_requested = cJSON_IsTrue(vp_item(on_disk, "opcache_invalidate"));

    uint32_t config_id = 0;
    if (vp_config_id(vp_item(root, "config_id"), &config_id)) {
        if (config_id == VPG(config_id)) {
            /* Unchanged: nothing else is looked at. */
            if (VPG(opcache_invalidate_pending) || invalidate_requested) {
                // This uses the stored on-disk location; the one in this object is not applied on
                // this path.
                AttemptRaspOnDiskOpcacheInvalidate();
            }
            VPS(total_config_check_ok) += 1;
            vp_reset_timers((int64_t)time(nullptr));
            cJSON_Delete(root);
            return 1;
        }
        VPG(config_id) = config_id;
    } else {
        // An object without a usable config_id stores 0 and is applied in full.
        VPG(config_id) = 0;
    }
    VPS(total_config_check_change) += 1;

    const char *agent_id = cJSON_GetStringValue(vp_item(root, "agent_id"));
    // A missing or non-string id clears the field rather than keeping the old value.
    vp_copy_cut(VPG(agent_id), sizeof(VPG(agent_id)), agent_id != nullptr ? agent_id : "");
    const char *ruleset = cJSON_GetStringValue(vp_item(root, "rasp_ruleset_version"));
    vp_copy_cut(VPG(rasp_ruleset_version), sizeof(VPG(rasp_ruleset_version)), ruleset != nullptr ? ruleset : "");

    // Each absent, mistyped or out-of-range key returns to the value vp_apply_setting_defaults
    // sets, so nothing carries over from earlier objects.
    VPG(max_string_len_in_json) = vp_i32_setting(root, "max_string_len_in_json", 128);
    VPG(max_filepath_len_in_json) = vp_i32_setting(root, "max_filepath_len_in_json", 4096);
    VPG(send_user_provided_data) = vp_bool_setting(root, "send_user_provided_data", 1);
    VPG(max_bytes_in_json) = vp_u32_setting(root, "max_bytes_in_json", 51200);
    VPG(max_bytes_in_json_auds) = vp_u32_setting(root, "max_bytes_in_json_auds", 3072000);
    VPG(send_last_error) = vp_bool_setting(root, "send_last_error", 1);
    VPG(long_running_secs) = vp_i32_setting(root, "long_running_secs", -1);
    VPG(mod_create_mutate_count) = vp_i32_setting(root, "mod_create_mutate_count", -1);
    VPG(mod_high_risk_count) = vp_i32_setting(root, "mod_high_risk_count", -1);
    VPG(stats_interval_force_multiplier) = vp_u32_setting(root, "stats_interval_force_multiplier", 3);
    VPG(stats_interval_fail_multiplier) = vp_u32_setting(root, "stats_interval_fail_multiplier", 12);
    int64_t interval = 0;
    if (vp_number(vp_item(root, "stats_interval_secs"), VP_INT32_LOW, VP_INT32_HIGH, &interval)) {
        VPG(stats_interval_secs) = (int32_t)interval;
        // A given interval also reschedules the next statistics send from now: 60 at time T gives
        // T + 60. Without the key, the interval returns to 300 but the scheduled time stays.
        VPG(next_send_stats) = (int64_t)time(nullptr) + (int32_t)interval;
    } else {
        VPG(stats_interval_secs) = 300;
    }
    VPG(signal_wait_time_micro_secs) = vp_u32_setting(root, "signal_wait_time_micro_secs", 500000);
    VPG(send_self_deletion) = vp_bool_setting(root, "send_self_deletion", 0);
    VPG(send_self_mutation) = vp_bool_setting(root, "send_self_mutation", 0);

    /* Rules are not among the settings that return to their defaults: an
     * object without them leaves them in force, and one whose rules do not
     * compile is still applied otherwise (the error went to the agent). */
    vp_rules_take_from_settings(root);

    char *settings_copy = nullptr;
    const cJSON *settings = vp_item(root, "settings");
    if (settings != nullptr) {
        // The rendering belongs to cJSON's allocator, so it is copied with strdup into a buffer
        // that ClearRaspInMemorySettings can release with free. A failed rendering just leaves no
        // copy.
        char *rendered = cJSON_PrintUnformatted(settings);
        if (rendered != nullptr) {
            settings_copy = strdup(rendered);
            cJSON_free(rendered);
            if (settings_copy == nullptr) {
                vp_report_error(1014, "Failed to allocate memory for RaspSettings");
                // The scalars and rules already set stay applied; only config_id is reset.
                VPG(config_id) = 0;
                cJSON_Delete(root);
                return 0;
            }
        }
    }

    VPG(rinit_enabled) = vp_bool_setting(root, "rinit_enabled", 0);

    /* Anything but an array counts as absent, as for other keys of the
     * wrong type: the hooks stay as they are. */
    const cJSON *hooks = vp_item(root, "hook_rasp_functions");
    if (cJSON_IsArray(hooks)) {
        vp_apply_hook_list(hooks);
    }

    // Must come before vp_apply_code, which reads on_disk_rasp_enabled to choose between on-disk
    // and in-memory code.
    vp_apply_on_disk(on_disk);

    vp_reset_timers((int64_t)time(nullptr));

    const bool applied = vp_apply_code(root, settings_copy);
    cJSON_Delete(root);
    if (!applied) {
        VPG(config_id) = 0;
        return 0;
    }
    return 1;
}

int SetRaspEval(const char *encoded, char *out, size_t out_capacity)
{
    // out is emptied before any check, so the failure paths below need not touch it.
    if (out != nullptr && out_capacity > 0) {
        out[0] = '\0';
    }
    // strnlen stops after VP_RASP_EVAL_MIN_ENCODED bytes, so only that minimum is measured, not
    // the whole string.
    if (out == nullptr || encoded == nullptr || out_capacity == 0 ||
        strnlen(encoded, VP_RASP_EVAL_MIN_ENCODED) < VP_RASP_EVAL_MIN_ENCODED) {
        VPS(rinit_eval_base64decode_error) += 1;
        return 0;
    }

    const size_t size = b64_decoded_size(encoded);
    char *decoded = static_cast<char *>(malloc(size + 1));
    if (decoded == nullptr) {
        vp_report_error(1014, "Failed to allocate memory for RaspEval decode");
        return 0;
    }
    if (!b64_decode(encoded, decoded, size + 1)) {
        free(decoded);
        VPS(rinit_eval_base64decode_error) += 1;
        vp_report_error(1011, "Failed to decode RASP eval (base64 error)");
        return 0;
    }
    // A NUL inside the decoded payload stops strlen early, and the payload is refused.
    if (strlen(decoded) != size) {
        free(decoded);
        VPS(rinit_eval_base64decode_error) += 1;
        vp_report_error(1011, "Failed to decode RASP eval (length error)");
        return 0;
    }

    const char *close = nullptr;
    // size > 4 guarantees the five compared bytes exist. The close tag is searched only from the
    // last ten bytes, and the first "?>" found there ends the code.
    if (size > 4 && memcmp(decoded, VP_OPEN_TAG, VP_OPEN_TAG_LENGTH) == 0) {
        const size_t from = size < VP_CLOSE_TAG_WINDOW ? 0 : size - VP_CLOSE_TAG_WINDOW;
        close = strstr(decoded + from, VP_CLOSE_TAG);
        if (close != nullptr && close < decoded + VP_OPEN_TAG_LENGTH) {
            close = nullptr;
        }
    }
    if (close == nullptr) {
        free(decoded);
        VPS(rinit_eval_base64decode_error) += 1;
        vp_report_error(1011, "Failed to decode RASP eval (missing <?php or ?>)");
        return 0;
    }

    // "<?php echo 1; ?>" has size 16; the search starts at 6 and finds "?>" at 14, so length is 14
    // - 5 = 9 and out receives " echo 1; ".
    const size_t length = (size_t)(close - decoded) - VP_OPEN_TAG_LENGTH;
    // length + 1 bytes are needed for the NUL, hence <=.
    if (out_capacity <= length) {
        free(decoded);
        vp_report_error(1012, "Decoded RASP payload longer than %d (actual: %d). Shouldn't ever see this.",
                          (int)out_capacity, (int)length);
        return 0;
    }
    memcpy(out, decoded + VP_OPEN_TAG_LENGTH, length);
    out[length] = '\0';
    free(decoded);
    return 1;
}

void ClearRaspInMemoryEval(void)
{
    free(VPG(rasp_eval));
    VPG(rasp_eval) = nullptr;
    // The compiled copy's pointer is only cleared here, and its compile error count restarts only
    // when a compiled copy existed.
    if (VPG(rasp_eval_op_array) != nullptr) {
        VPG(rasp_eval_op_array) = nullptr;
        VPS(total_rasp_compile_error_count) = 0;
    }
}

void ClearRaspInMemorySettings(void)
{
    free(VPG(rasp_settings));
    VPG(rasp_settings) = nullptr;
}

void vp_on_disk_rasp_path(char *out, size_t capacity)
{
    size_t used = 0;
    const char *parts[] = {VPG(on_disk_rasp_dir), "/", VPG(on_disk_rasp_file)};
    for (const char *part : parts) {
        // Each part is cut to the room left, keeping one byte for the NUL, so capacity must be at
        // least 1. With capacity 8 and dir "/srv/ab", the dir takes all 7 characters and the slash
        // and file are dropped.
        const size_t length = strnlen(part, capacity - 1 - used);
        memcpy(out + used, part, length);
        used += length;
    }
    out[used] = '\0';
}

void AttemptRaspOnDiskOpcacheInvalidate(void)
{
    // With nothing to invalidate, a pending request is cancelled as well.
    if (!VPG(on_disk_rasp_enabled) || VPG(on_disk_rasp_dir)[0] == '\0' || VPG(on_disk_rasp_file)[0] == '\0') {
        VPG(opcache_invalidate_pending) = 0;
        return;
    }
    if (VPG(in_startup)) {
        /* No script can be compiled yet; the next settings object retries. */
        VPG(opcache_invalidate_pending) = 1;
        VPS(opcache_invalidate_skipped) = 1;
        return;
    }

    char path[4096];
    vp_on_disk_rasp_path(path, sizeof(path));

    // Pending is cleared before the call, so a failed invalidation only sets the failed flag; it
    // is tried again only when a later object asks for invalidation.
    VPG(opcache_invalidate_pending) = 0;
    VPS(opcache_invalidate_skipped) = 0;
    const bool invalidated =
        vp_host != nullptr && vp_host->opcache_invalidate != nullptr && vp_host->opcache_invalidate(path);
    if (!invalidated) {
        VPS(opcache_invalidate_failed) = 1;
    }
}
