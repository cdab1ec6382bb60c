#ifdef VP_TESTING

#include "host/testing.h"

#include "host/module.h"

#include <limits.h>

#include <cjson/cJSON.h>

#include "channel/settings.h"
#include "events/render.h"
#include "host/interrupt.h"
#include "host/request.h"
#include "host/request_identity.h"
#include "intercept/tables.h"
#include "rasp/builtin_functions.h"
#include "rasp/eval.h"

/* Numeric fields of the globals record that tests read and set by name. */
struct vp_test_field {
    const char *name;
    void *address;
    char kind; /* 'b' u8, 'i' i32, 'u' u32, 'l' i64 */
};

#define VP_G(name, kind) {#name, &VPG(name), kind}
#define VP_S(name) {#name, &VPS(name), 'u'}
static const vp_test_field vp_test_fields[] = {
    VP_G(config_id, 'u'), VP_G(max_string_len_in_json, 'i'), VP_G(max_filepath_len_in_json, 'i'),
    VP_G(max_bytes_in_json, 'u'), VP_G(max_bytes_in_json_auds, 'u'), VP_G(long_running_secs, 'l'),
    VP_G(long_running_deadline, 'l'), VP_G(mod_create_mutate_count, 'i'), VP_G(mod_high_risk_count, 'i'),
    VP_G(send_self_deletion, 'b'), VP_G(send_self_mutation, 'b'), VP_G(send_user_provided_data, 'b'),
    VP_G(signal_wait_time_micro_secs, 'u'), VP_G(comm_method, 'u'), VP_G(log_all_commands, 'i'),
    VP_G(current_create_mutate_count, 'i'), VP_G(current_high_risk_count, 'i'), VP_G(forked_rinit, 'b'),
    VP_G(parent_pid, 'i'), VP_G(request_pid, 'i'), VP_G(sapi_code, 'u'), VP_G(in_rasp_context, 'b'),
    VP_G(rinit_eval_pending, 'b'), VP_G(next_send_stats, 'l'), VP_G(fail_to_default_deadline, 'l'),
    VP_G(force_timeout_deadline, 'l'), VP_G(stats_interval_secs, 'i'),
    VP_S(total_reqeusts), VP_S(total_prefork_reqeusts), VP_S(total_prefork_fpm_reqeusts), VP_S(request_type),
    VP_S(intercepted_calls), VP_S(total_deposits), VP_S(total_activations), VP_S(total_signals),
    VP_S(failed_stat_calls), VP_S(total_function_checks), VP_S(total_config_check_fallback_to_default),
    VP_S(total_invalid_action_returned_from_agent),
    VP_S(total_rasp_rinit_calls), VP_S(total_rasp_rinit_eval_error), VP_S(total_rasp_rinit_eval_bailouts),
    VP_S(total_rasp_zend_bailouts), VP_S(total_rasp_compile_error_count), VP_S(eval_error_count),
    VP_S(context_eval_error_count), VP_S(total_rasp_on_disk_eval_bailouts),
    VP_S(total_rasp_on_disk_context_eval_bailouts), VP_G(on_disk_rasp_enabled, 'b'), VP_G(rinit_enabled, 'b'),
    VP_G(stop_requested, 'b'), VP_S(failed_attempt_to_use_rasp_function),
    VP_S(total_rasp_eval_calls), VP_S(rinit_eval_error_count), VP_S(total_rasp_eval_bailout_count),
    VP_S(rules_offline_decisions),
};
#undef VP_G
#undef VP_S

static const vp_test_field *vp_find_test_field(const char *name)
{
    for (const vp_test_field &field : vp_test_fields) {
        if (strcmp(field.name, name) == 0) {
            return &field;
        }
    }
    return nullptr;
}

static zend_long vp_read_test_field(const vp_test_field &field)
{
    switch (field.kind) {
        case 'b': return *static_cast<uint8_t *>(field.address);
        case 'i': return *static_cast<int32_t *>(field.address);
        case 'u': return *static_cast<uint32_t *>(field.address);
        default: return (zend_long)*static_cast<int64_t *>(field.address);
    }
}

/* __vorlix_test_set(string $field, int $value): bool — sets a numeric field. */
static ZEND_FUNCTION(__vorlix_test_set)
{
    zend_string *name;
    zend_long value;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(name)
        Z_PARAM_LONG(value)
    ZEND_PARSE_PARAMETERS_END();
    const vp_test_field *field = vp_find_test_field(ZSTR_VAL(name));
    if (field == nullptr) {
        RETURN_FALSE;
    }
    switch (field->kind) {
        case 'b': *static_cast<uint8_t *>(field->address) = (uint8_t)value; break;
        case 'i': *static_cast<int32_t *>(field->address) = (int32_t)value; break;
        case 'u': *static_cast<uint32_t *>(field->address) = (uint32_t)value; break;
        default: *static_cast<int64_t *>(field->address) = (int64_t)value; break;
    }
    RETURN_TRUE;
}

/* __vorlix_test_request_cycle_ns(int $n): array — runs the module's request
 * end and start n times (in that order, so the current request's state is
 * rebuilt each time) and returns the nanoseconds of each pair. */
static ZEND_FUNCTION(__vorlix_test_request_cycle_ns)
{
    zend_long n;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_LONG(n)
    ZEND_PARSE_PARAMETERS_END();
    array_init_size(return_value, (uint32_t)n);
    for (zend_long i = 0; i < n; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        zm_deactivate_vorlixprotect(MODULE_PERSISTENT, 0);
        zm_activate_vorlixprotect(MODULE_PERSISTENT, 0);
        clock_gettime(CLOCK_MONOTONIC, &b);
        add_next_index_long(return_value, (zend_long)((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec)));
    }
}

static void vp_add_timeval_ms(zval *array, const char *name, const struct timeval *tv)
{
    add_assoc_long(array, name, (zend_long)tv->tv_sec * 1000 + tv->tv_usec / 1000);
}

/* __vorlix_test_state(): array — the fields above, the per-function and
 * per-type counters, the request id and the timing records (milliseconds,
 * protect time in microseconds). */
static ZEND_FUNCTION(__vorlix_test_state)
{
    ZEND_PARSE_PARAMETERS_NONE();
    array_init(return_value);
    for (const vp_test_field &field : vp_test_fields) {
        add_assoc_long(return_value, field.name, vp_read_test_field(field));
    }
    add_assoc_string(return_value, "request_id", vp_request_id());
    add_assoc_string(return_value, "request_uri", vp_request_uri() ? vp_request_uri() : "");
    add_assoc_string(return_value, "client_ip", vp_client_ip() ? vp_client_ip() : "");
    zval counts;
    array_init(&counts);
    for (uint32_t id = 0; id < VP_FUNCTION_COUNT; ++id) {
        add_next_index_long(&counts, VPS(function_call_counts)[id]);
    }
    add_assoc_zval(return_value, "function_call_counts", &counts);
    static const char *const types[] = {"get", "post", "other"};
    for (int t = 0; t < VP_REQUEST_TYPES; ++t) {
        zval record;
        array_init(&record);
        add_assoc_long(&record, "total", VPS(total_requests_by_type)[t]);
        vp_add_timeval_ms(&record, "longest_ms", &VPS(longest_request_by_type)[t]);
        vp_add_timeval_ms(&record, "shortest_ms", &VPS(shortest_request_by_type)[t]);
        vp_add_timeval_ms(&record, "total_ms", &VPS(total_request_time_by_type)[t]);
        vp_add_timeval_ms(&record, "longest_daduver_ms", &VPS(longest_daduver_request_by_type)[t]);
        vp_add_timeval_ms(&record, "shortest_daduver_ms", &VPS(shortest_daduver_request_by_type)[t]);
        vp_add_timeval_ms(&record, "total_daduver_ms", &VPS(total_daduver_request_time_by_type)[t]);
        add_assoc_zval(return_value, types[t], &record);
    }
    add_assoc_long(return_value, "request_daduver_us",
                   (zend_long)VPS(request_daduver_time).tv_sec * 1000000 + VPS(request_daduver_time).tv_usec);
}

static int vp_clamp_to_int(zend_long value)
{
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

/* The parent a test renders into: "object", "array", "string" (a kind that
 * takes no children) or "none" (no parent at all). Starts the writer with
 * the parent's opening and returns the kind its members go to. */
static int vp_test_parent(vp_json_writer *w, const zend_string *kind)
{
    vp_jw_start(w, 0);
    if (kind == nullptr || zend_string_equals_literal(kind, "object")) {
        vp_jw_char(w, '{');
        return VP_JSON_OBJECT;
    }
    if (zend_string_equals_literal(kind, "array")) {
        vp_jw_char(w, '[');
        return VP_JSON_ARRAY;
    }
    if (zend_string_equals_literal(kind, "string")) {
        vp_jw_raw(w, ZEND_STRL("\"parent\""));
        return VP_JSON_NONE;
    }
    if (zend_string_equals_literal(kind, "none")) {
        return VP_JSON_NONE;
    }
    vp_jw_char(w, '{');
    return VP_JSON_OBJECT;
}

/* Fills return_value with [compact JSON of the parent or null, estimate]
 * and releases the writer. */
static void vp_test_result(zval *return_value, vp_json_writer *w, const zend_string *parent_kind, int estimate)
{
    array_init(return_value);
    const bool no_parent = parent_kind != nullptr && zend_string_equals_literal(parent_kind, "none");
    if (no_parent || w->failed) {
        add_next_index_null(return_value);
    } else {
        if (w->data[w->head] == '{') {
            vp_jw_char(w, '}');
        } else if (w->data[w->head] == '[') {
            vp_jw_char(w, ']');
        }
        add_next_index_stringl(return_value, vp_jw_text(w), vp_jw_text_length(w));
    }
    add_next_index_long(return_value, estimate);
    vp_jw_free(w);
}

/* __vorlix_test_render(mixed $value, ?string $key = null, int $depth = 10,
 *                      int $budget = 51200, string $parent = "object"): array
 * DumpPhpNodeWithMaxBytes into a fresh parent: [JSON of the parent, estimate]. */
static ZEND_FUNCTION(__vorlix_test_render)
{
    zval *value;
    zend_string *key = nullptr;
    zend_long depth = 10;
    zend_long budget = 51200;
    zend_string *parent_kind = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 5)
        Z_PARAM_ZVAL(value)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(key)
        Z_PARAM_LONG(depth)
        Z_PARAM_LONG(budget)
        Z_PARAM_STR(parent_kind)
    ZEND_PARSE_PARAMETERS_END();
    vp_json_writer w = {};
    const int kind = vp_test_parent(&w, parent_kind);
    int estimate = DumpPhpNodeWithMaxBytes(&w, kind, key != nullptr ? ZSTR_VAL(key) : nullptr, value,
                                           vp_clamp_to_int(depth), vp_clamp_to_int(budget));
    vp_test_result(return_value, &w, parent_kind, estimate);
}

/* __vorlix_test_dump_string(?string $text, ?string $key = null, string $parent = "object"): array
 * DumpStringWithMaxLength into a fresh parent: [JSON of the parent, estimate]. */
static ZEND_FUNCTION(__vorlix_test_dump_string)
{
    zend_string *text;
    zend_string *key = nullptr;
    zend_string *parent_kind = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 3)
        Z_PARAM_STR_OR_NULL(text)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(key)
        Z_PARAM_STR(parent_kind)
    ZEND_PARSE_PARAMETERS_END();
    vp_json_writer w = {};
    const int kind = vp_test_parent(&w, parent_kind);
    int estimate = DumpStringWithMaxLength(&w, kind, key != nullptr ? ZSTR_VAL(key) : nullptr,
                                           text != nullptr ? ZSTR_VAL(text) : nullptr,
                                           text != nullptr ? ZSTR_LEN(text) : 0);
    vp_test_result(return_value, &w, parent_kind, estimate);
}

/* __vorlix_test_dump_table(array $table): string
 * DumpHashTable into a fresh object: its compact JSON. */
static ZEND_FUNCTION(__vorlix_test_dump_table)
{
    HashTable *table;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_ARRAY_HT(table)
    ZEND_PARSE_PARAMETERS_END();
    vp_json_writer w = {};
    vp_jw_start(&w, 0);
    vp_jw_char(&w, '{');
    DumpHashTable(table, &w);
    vp_jw_char(&w, '}');
    if (w.failed) {
        vp_jw_free(&w);
        RETURN_FALSE;
    }
    RETVAL_STRINGL(vp_jw_text(&w), vp_jw_text_length(&w));
    vp_jw_free(&w);
}

/* __vorlix_test_render_crafted(string $kind, ?string $key = null, bool $as_table = false): array
 * Renders values userland cannot pass in: "undef" (an undefined value),
 * "other" (an engine-internal pointer value), "indirect" (a table like a
 * symbol table: "a" => indirect 7, "b" => indirect to an undefined slot,
 * 9 => 3) and "holes" (a table whose only slot is indirect to an undefined
 * slot). With $as_table the table goes through DumpHashTable instead.
 * Returns [JSON of the parent object, estimate]. */
static ZEND_FUNCTION(__vorlix_test_render_crafted)
{
    zend_string *kind;
    zend_string *key = nullptr;
    bool as_table = false;
    ZEND_PARSE_PARAMETERS_START(1, 3)
        Z_PARAM_STR(kind)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(key)
        Z_PARAM_BOOL(as_table)
    ZEND_PARSE_PARAMETERS_END();
    zval value;
    zval seven;
    zval hole;
    zval slot;
    HashTable *table = nullptr;
    ZVAL_LONG(&seven, 7);
    ZVAL_UNDEF(&hole);
    if (zend_string_equals_literal(kind, "undef")) {
        ZVAL_UNDEF(&value);
    } else if (zend_string_equals_literal(kind, "other")) {
        ZVAL_PTR(&value, &seven);
    } else if (zend_string_equals_literal(kind, "indirect") || zend_string_equals_literal(kind, "holes")) {
        table = zend_new_array(4);
        if (zend_string_equals_literal(kind, "indirect")) {
            ZVAL_INDIRECT(&slot, &seven);
            zend_hash_str_add_new(table, "a", 1, &slot);
        }
        ZVAL_INDIRECT(&slot, &hole);
        zend_hash_str_add_new(table, "b", 1, &slot);
        if (zend_string_equals_literal(kind, "indirect")) {
            ZVAL_LONG(&slot, 3);
            zend_hash_index_add_new(table, 9, &slot);
        }
        ZVAL_ARR(&value, table);
    } else {
        RETURN_FALSE;
    }
    vp_json_writer w = {};
    vp_test_parent(&w, nullptr);
    int estimate = 0;
    if (as_table && table != nullptr) {
        DumpHashTable(table, &w);
    } else {
        estimate = DumpPhpNodeWithMaxBytes(&w, VP_JSON_OBJECT, key != nullptr ? ZSTR_VAL(key) : nullptr, &value,
                                           10, 51200);
    }
    if (table != nullptr) {
        zend_array_destroy(table);
    }
    vp_test_result(return_value, &w, nullptr, estimate);
}

/* __vorlix_test_apply_settings(string $json, bool $in_startup = false): int
 * GetSettingsFromJson on the text, optionally as during module start-up.
 * As at the end of a request, where the agent's settings arrive, agent code
 * compiled so far is released first. */
static ZEND_FUNCTION(__vorlix_test_apply_settings)
{
    zend_string *json;
    bool in_startup = false;
    ZEND_PARSE_PARAMETERS_START(1, 2)
        Z_PARAM_STR(json)
        Z_PARAM_OPTIONAL
        Z_PARAM_BOOL(in_startup)
    ZEND_PARSE_PARAMETERS_END();
    vp_release_compiled_agent_code();
    const uint8_t saved = VPG(in_startup);
    VPG(in_startup) = in_startup ? 1 : 0;
    const int result = GetSettingsFromJson(ZSTR_VAL(json));
    VPG(in_startup) = saved;
    RETURN_LONG(result);
}

static void vp_add_text_or_null(zval *array, const char *name, const char *text)
{
    if (text != nullptr) {
        add_assoc_string(array, name, text);
    } else {
        add_assoc_null(array, name);
    }
}

/* __vorlix_test_settings(): array — the settings fields __vorlix_test_state
 * leaves out: texts (null when unset), switches, the on-disk location, the
 * hooked name list and the settings counters and flags. */
static ZEND_FUNCTION(__vorlix_test_settings)
{
    ZEND_PARSE_PARAMETERS_NONE();
    array_init(return_value);
    add_assoc_string(return_value, "agent_id", VPG(agent_id));
    add_assoc_string(return_value, "rasp_ruleset_version", VPG(rasp_ruleset_version));
    vp_add_text_or_null(return_value, "rasp_eval", VPG(rasp_eval));
    vp_add_text_or_null(return_value, "rasp_settings", VPG(rasp_settings));
    vp_add_text_or_null(return_value, "on_disk_rasp_context", VPG(on_disk_rasp_context));
    add_assoc_string(return_value, "on_disk_rasp_dir", VPG(on_disk_rasp_dir));
    add_assoc_string(return_value, "on_disk_rasp_file", VPG(on_disk_rasp_file));
    add_assoc_long(return_value, "on_disk_rasp_enabled", VPG(on_disk_rasp_enabled));
    add_assoc_long(return_value, "opcache_invalidate", VPG(opcache_invalidate));
    add_assoc_long(return_value, "opcache_invalidate_pending", VPG(opcache_invalidate_pending));
    add_assoc_long(return_value, "opcache_invalidate_failed", VPS(opcache_invalidate_failed));
    add_assoc_long(return_value, "opcache_invalidate_skipped", VPS(opcache_invalidate_skipped));
    add_assoc_long(return_value, "rinit_enabled", VPG(rinit_enabled));
    add_assoc_long(return_value, "send_last_error", VPG(send_last_error));
    add_assoc_long(return_value, "stats_interval_force_multiplier", VPG(stats_interval_force_multiplier));
    add_assoc_long(return_value, "stats_interval_fail_multiplier", VPG(stats_interval_fail_multiplier));
    add_assoc_long(return_value, "total_config_check_ok", VPS(total_config_check_ok));
    add_assoc_long(return_value, "total_config_check_change", VPS(total_config_check_change));
    add_assoc_long(return_value, "rinit_eval_base64decode_error", VPS(rinit_eval_base64decode_error));
    zval names;
    array_init(&names);
    for (uint32_t i = 0; i < VP_RASP_SLOTS; ++i) {
        add_next_index_string(&names, VPG(hooked_rasp_function_list)[i]);
    }
    add_assoc_zval(return_value, "hooked_rasp_function_list", &names);
    add_assoc_long(return_value, "hooked_rasp_function_count", VPG(hooked_rasp_function_count));
}

/* What a built-in's handler is: "intercept", "builtin" (anything else), or
 * "none" for no handler. */
static const char *vp_handler_kind(vp_handler handler)
{
    if (handler == nullptr) {
        return "none";
    }
    for (const vp_intercept_row *row = aIntercepts; row->name != nullptr; ++row) {
        if (row->replacement_handler != nullptr && handler == row->replacement_handler) {
            return "intercept";
        }
    }
    return "builtin";
}

/* __vorlix_test_rasp_hooks(array $names = []): array — the hook slots
 * ("slots": name, and whether the slot holds a function) and, for each name
 * given, how a call of it is served now ("handlers": "slot:N" when hooked,
 * else what its handler is; "missing" when there is no such function, "user"
 * for a user-defined one). */
static ZEND_FUNCTION(__vorlix_test_rasp_hooks)
{
    HashTable *names = nullptr;
    ZEND_PARSE_PARAMETERS_START(0, 1)
        Z_PARAM_OPTIONAL
        Z_PARAM_ARRAY_HT(names)
    ZEND_PARSE_PARAMETERS_END();
    array_init(return_value);
    zval slots;
    array_init(&slots);
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        const RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        zval record;
        array_init(&record);
        add_assoc_stringl(&record, "name", slot->name, strnlen(slot->name, VP_RASP_NAME_SIZE));
        add_assoc_bool(&record, "holds_function", slot->function != nullptr);
        add_next_index_zval(&slots, &record);
    }
    add_assoc_zval(return_value, "slots", &slots);
    zval handlers;
    array_init(&handlers);
    if (names != nullptr) {
        zval *name;
        ZEND_HASH_FOREACH_VAL(names, name) {
            if (Z_TYPE_P(name) != IS_STRING) {
                continue;
            }
            zend_function *fn = static_cast<zend_function *>(zend_hash_find_ptr(CG(function_table), Z_STR_P(name)));
            char text[32];
            if (fn == nullptr) {
                snprintf(text, sizeof(text), "missing");
            } else if (fn->type != ZEND_INTERNAL_FUNCTION) {
                snprintf(text, sizeof(text), "user");
            } else if (vp_builtin_hook_slot(fn) >= 0) {
                snprintf(text, sizeof(text), "slot:%d", vp_builtin_hook_slot(fn));
            } else {
                snprintf(text, sizeof(text), "%s", vp_handler_kind(vp_builtin_own_handler(fn)));
            }
            add_assoc_string(&handlers, Z_STRVAL_P(name), text);
        } ZEND_HASH_FOREACH_END();
    }
    add_assoc_zval(return_value, "handlers", &handlers);
}

/* __vorlix_test_hook_call(): array — the agent-code context as it is at the
 * call: "active", "name" and "args" (a copy, null when none is held). */
static ZEND_FUNCTION(__vorlix_test_hook_call)
{
    ZEND_PARSE_PARAMETERS_NONE();
    array_init(return_value);
    add_assoc_bool(return_value, "active", VPG(in_rasp_context) != 0);
    add_assoc_string(return_value, "name", VPG(rasp_function_name));
    if (VPG(rasp_function_args) != nullptr) {
        zval copy;
        ZVAL_COPY(&copy, VPG(rasp_function_args));
        add_assoc_zval(return_value, "args", &copy);
    } else {
        add_assoc_null(return_value, "args");
    }
}

/* __vorlix_test_queue_work(string $kind): bool — leaves work for the
 * engine's next check point, as request start ("rinit", "end") or a stop
 * of agent code ("stop") does. */
static ZEND_FUNCTION(__vorlix_test_queue_work)
{
    zend_string *kind;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STR(kind)
    ZEND_PARSE_PARAMETERS_END();
    if (zend_string_equals_literal(kind, "rinit")) {
        VPG(rinit_eval_pending) = 1;
        vp_run_rinit_eval_at_next_check_point();
    } else if (zend_string_equals_literal(kind, "end")) {
        vp_end_request_at_next_check_point();
    } else if (zend_string_equals_literal(kind, "stop")) {
        vp_stop_request_at_next_check_point();
    } else {
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

/* __vorlix_test_run_agent_code(string $label, ?array $args = null): int —
 * one run of the agent code as a hooked call starts it (counted with the
 * hooks' runs), from wherever it is called: from agent code, a run inside
 * another. */
static ZEND_FUNCTION(__vorlix_test_run_agent_code)
{
    zend_string *label;
    HashTable *args = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 2)
        Z_PARAM_STR(label)
        Z_PARAM_OPTIONAL
        Z_PARAM_ARRAY_HT_OR_NULL(args)
    ZEND_PARSE_PARAMETERS_END();
    zval *copy = nullptr;
    if (args != nullptr) {
        copy = static_cast<zval *>(emalloc(sizeof(zval)));
        ZVAL_ARR(copy, zend_array_dup(args));
    }
    RETURN_LONG(vp_run_agent_code(ZSTR_VAL(label), copy, &VPS(total_rasp_eval_calls), &VPS(total_rasp_eval_time),
                                  &VPS(total_rasp_eval_bailout_count), &VPS(rinit_eval_error_count), 1004));
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_queue_work, 0, 0, 1)
    ZEND_ARG_INFO(0, kind)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_run_agent_code, 0, 0, 1)
    ZEND_ARG_INFO(0, label)
    ZEND_ARG_INFO(0, args)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_rasp_hooks, 0, 0, 0)
    ZEND_ARG_INFO(0, names)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_apply_settings, 0, 0, 1)
    ZEND_ARG_INFO(0, json)
    ZEND_ARG_INFO(0, in_startup)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_set, 0, 0, 2)
    ZEND_ARG_INFO(0, field)
    ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_render, 0, 0, 1)
    ZEND_ARG_INFO(0, value)
    ZEND_ARG_INFO(0, key)
    ZEND_ARG_INFO(0, depth)
    ZEND_ARG_INFO(0, budget)
    ZEND_ARG_INFO(0, parent)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_dump_string, 0, 0, 1)
    ZEND_ARG_INFO(0, text)
    ZEND_ARG_INFO(0, key)
    ZEND_ARG_INFO(0, parent)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_dump_table, 0, 0, 1)
    ZEND_ARG_INFO(0, table)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_render_crafted, 0, 0, 1)
    ZEND_ARG_INFO(0, kind)
    ZEND_ARG_INFO(0, key)
    ZEND_ARG_INFO(0, as_table)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_state, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_request_cycle_ns, 0, 0, 1)
    ZEND_ARG_INFO(0, n)
ZEND_END_ARG_INFO()

static const zend_function_entry vp_test_functions[] = {
    ZEND_FE(__vorlix_test_set, arginfo_vp_test_set)
    ZEND_FE(__vorlix_test_state, arginfo_vp_test_state)
    ZEND_FE(__vorlix_test_request_cycle_ns, arginfo_vp_test_request_cycle_ns)
    ZEND_FE(__vorlix_test_render, arginfo_vp_test_render)
    ZEND_FE(__vorlix_test_dump_string, arginfo_vp_test_dump_string)
    ZEND_FE(__vorlix_test_dump_table, arginfo_vp_test_dump_table)
    ZEND_FE(__vorlix_test_render_crafted, arginfo_vp_test_render_crafted)
    ZEND_FE(__vorlix_test_apply_settings, arginfo_vp_test_apply_settings)
    ZEND_FE(__vorlix_test_settings, arginfo_vp_test_state)
    ZEND_FE(__vorlix_test_rasp_hooks, arginfo_vp_test_rasp_hooks)
    ZEND_FE(__vorlix_test_hook_call, arginfo_vp_test_state)
    ZEND_FE(__vorlix_test_queue_work, arginfo_vp_test_queue_work)
    ZEND_FE(__vorlix_test_run_agent_code, arginfo_vp_test_run_agent_code)
    ZEND_FE_END
};

/* The engine's own handler of each taken-over built-in, noted before the
 * module installs anything; its own table, so that the check does not trust
 * what the module saved. */
static struct {
    const char *name;
    zif_handler handler;
} vp_test_original_handlers[VP_FUNCTION_COUNT];

static zend_internal_function *vp_test_builtin(const char *name)
{
    zend_function *fn = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    return fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION ? &fn->internal_function : nullptr;
}

void vp_test_note_builtin_handlers(void)
{
    size_t n = 0;
    for (const vp_intercept_row *row = aIntercepts; row->name != nullptr && n < VP_FUNCTION_COUNT; ++row) {
        zend_internal_function *fn = row->enabled ? vp_test_builtin(row->name) : nullptr;
        if (fn != nullptr) {
            vp_test_original_handlers[n].name = row->name;
            vp_test_original_handlers[n].handler = fn->handler;
            ++n;
        }
    }
}

void vp_test_check_builtin_handlers(void)
{
    const char *path = getenv("VP_TEST_SHUTDOWN_HANDLERS");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    FILE *out = fopen(path, "w");
    if (out == nullptr) {
        return;
    }
    for (const auto &original : vp_test_original_handlers) {
        if (original.name == nullptr) {
            continue;
        }
        zend_internal_function *fn = vp_test_builtin(original.name);
        const bool restored = fn != nullptr && fn->handler == original.handler;
        fprintf(out, "%s %s\n", original.name, restored ? "restored" : "still taken over");
    }
    /* And no function, hooked by name or not, is left on the call entry. */
    size_t on_entry = 0;
    zval *entry;
    ZEND_HASH_FOREACH_VAL(CG(function_table), entry) {
        zend_function *fn = Z_FUNC_P(entry);
        if (fn->type == ZEND_INTERNAL_FUNCTION && vp_is_builtin_call_entry((vp_handler)fn->internal_function.handler)) {
            ++on_entry;
        }
    } ZEND_HASH_FOREACH_END();
    fprintf(out, "functions on the call entry: %zu\n", on_entry);
    fclose(out);
}

void vp_register_test_functions(int module_type)
{
    zend_register_functions(nullptr, vp_test_functions, nullptr, module_type);
}

#endif
