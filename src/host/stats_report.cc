/*
 * Builds the cJSON documents the module gives about itself from process globals read at call time.
 * vp_dump_module_data writes the host identity, config id and a status word. It then adds a
 * summary of the rules in force and a nested "stats" object of counters and timings from the stats
 * block. vp_dump_status starts from the running form of that report and appends intervals and
 * deadlines relative to the caller's now, process ids, the on-disk code file or inline code
 * length, channel failure details and the back-off state. Durations kept as timevals are written
 * in milliseconds.
 */
#include "host/stats_report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>


#include "channel/rules_in_force.h"
#include "channel/settings.h"
#include "events/json_text.h"
#include "host/globals.h"
#include "host/timeval.h"


// Wraps vp_json_number so a value becomes an object member; used where a field is written whatever
// its value.
static void vp_add_number(cJSON *object, const char *key, double value)
{
    cJSON_AddItemToObject(object, key, vp_json_number(value));
}

static void vp_add_ms_nonzero(cJSON *object, const char *key, const struct timeval *tv)
{
    cJSON_AddNumberNonZeroToObject(object, key, (double)timeval_to_milliseconds(tv));
}

static void vp_add_hooked_functions(cJSON *stats)
{
    const RaspHookSlot *slots = vorlixprotect_globals.rasp_hook_slots;
    // Slots are filled from the front, so an empty first name means no hooks and no
    // "hooked_rasp_function_names" array at all; the loop likewise stops at the first empty name
    // or at VP_RASP_SLOTS.
    if (slots[0].name[0] == '\0') {
        return;
    }
    cJSON *names = cJSON_CreateArray();
    for (int i = 0; i < VP_RASP_SLOTS && slots[i].name[0] != '\0'; ++i) {
        // A slot name may fill all VP_RASP_NAME_SIZE bytes with no terminator, so it is copied
        // into a buffer one byte longer and terminated there.
        char name[VP_RASP_NAME_SIZE + 1];
        memcpy(name, slots[i].name, VP_RASP_NAME_SIZE);
        name[VP_RASP_NAME_SIZE] = '\0';
        cJSON *text = vp_json_text(name);
        // A name vp_json_text gives no item for is skipped rather than leaving a hole in the
        // array.
        if (text != nullptr) {
            cJSON_AddItemToArray(names, text);
        }
    }
    cJSON_AddItemToObject(stats, "hooked_rasp_functions", names);
}

static void vp_dump_stats(cJSON *stats)
{
    const vp_stats_block &s = vorlixprotect_globals.stats;
    vp_add_number(stats, "start", (double)s.start);
    vp_json_add_text(stats, "rasp_init", VPG(rinit_enabled) ? "enabled" : "disabled");
    vp_add_hooked_functions(stats);

// The field name is stringized as the key, so every report key below equals its stats-block field
// name.
#define VP_COUNT(name) cJSON_AddNumberNonZeroToObject(stats, #name, (double)s.name)
    VP_COUNT(intercepted_calls);
    VP_COUNT(total_prefork_reqeusts);
    VP_COUNT(total_prefork_fpm_reqeusts);
    VP_COUNT(total_reqeusts);
    VP_COUNT(total_deposits);
    VP_COUNT(total_activations);
    VP_COUNT(total_signals);
    VP_COUNT(total_function_checks);
    VP_COUNT(total_wait_for_response_module);
    VP_COUNT(total_wait_for_response_signal);
    VP_COUNT(total_wait_for_response_rasp_direct);
    VP_COUNT(total_config_check_ok);
    VP_COUNT(total_config_check_change);
    VP_COUNT(total_agent_response_umbrella_timeouts);
    VP_COUNT(total_auds_connect_failure_no_retry);
    VP_COUNT(total_auds_connect_failure_retry);
    VP_COUNT(total_config_check_fallback_to_default);
    VP_COUNT(total_rasp_compile_error_count);
    // This flag is written as a JSON boolean, false as well as true, unlike the counters around
    // it.
    cJSON_AddItemToObject(stats, "rasp_on_disk_context_eval_error",
                          cJSON_CreateBool(s.rasp_on_disk_context_eval_error != 0));
    VP_COUNT(total_timeout_wfa);
    VP_COUNT(total_timeout_wfa_module);
    VP_COUNT(total_timeout_wfa_rasp_direct);
    VP_COUNT(total_timeout_wfa_signal);
    VP_COUNT(failed_stat_calls);
    VP_COUNT(failed_json_print_buffer_unknown);
    VP_COUNT(failed_json_print_buffer_imbalanced);
    VP_COUNT(total_agent_requests_too_big_udp);
    VP_COUNT(total_agent_requests_too_big_auds);
    VP_COUNT(total_unasked_replies_discarded);
    VP_COUNT(total_late_replies_discarded);
    VP_COUNT(total_mismatched_replies_discarded);
    VP_COUNT(total_reconnects_answers_in_flight);
    VP_COUNT(total_waits_skipped_backoff);
    VP_COUNT(total_backoff_periods);
    VP_COUNT(total_connect_attempts_skipped);
    VP_COUNT(total_settings_probes);
    VP_COUNT(failed_attempt_to_use_rasp_function);
    VP_COUNT(total_invalid_action_returned_from_agent);
    VP_COUNT(total_agent_requests);
    vp_add_ms_nonzero(stats, "total_time_wait_for_agent_module_ms", &s.total_time_wait_for_agent_module);
    vp_add_ms_nonzero(stats, "total_time_wait_for_agent_signal_ms", &s.total_time_wait_for_agent_signal);
    vp_add_ms_nonzero(stats, "total_time_wait_for_agent_rasp_direct_ms", &s.total_time_wait_for_agent_rasp_direct);
    VP_COUNT(rinit_eval_error_count);
    VP_COUNT(rinit_eval_base64decode_error);
    VP_COUNT(total_rasp_eval_bailout_count);
    VP_COUNT(total_rasp_zend_bailouts);
    VP_COUNT(total_rasp_on_disk_context_eval_bailouts);
    VP_COUNT(total_rasp_on_disk_eval_bailouts);
    VP_COUNT(total_rasp_eval_calls);
    vp_add_ms_nonzero(stats, "total_rasp_eval_time_ms", &s.total_rasp_eval_time);
    VP_COUNT(total_rasp_rinit_eval_error);
    VP_COUNT(total_rasp_rinit_eval_bailouts);
    VP_COUNT(total_rasp_rinit_calls);
    vp_add_ms_nonzero(stats, "total_rasp_rinit_eval_time_ms", &s.total_rasp_rinit_eval_time);
#undef VP_COUNT

    // Index t must follow total_requests_by_type and the other per-type arrays: 0 get, 1 post, 2
    // other. The 64-byte key holds the longest name, "total_daduver_request_time_other_ms", with
    // room to spare.
    static const char *const types[VP_REQUEST_TYPES] = {"get", "post", "other"};
    for (int t = 0; t < VP_REQUEST_TYPES; ++t) {
        char key[64];
        snprintf(key, sizeof(key), "total_requests_%s", types[t]);
        cJSON_AddNumberNonZeroToObject(stats, key, (double)s.total_requests_by_type[t]);
        snprintf(key, sizeof(key), "longest_request_%s_ms", types[t]);
        vp_add_ms_nonzero(stats, key, &s.longest_request_by_type[t]);
        snprintf(key, sizeof(key), "shortest_request_%s_ms", types[t]);
        vp_add_ms_nonzero(stats, key, &s.shortest_request_by_type[t]);
        snprintf(key, sizeof(key), "longest_daduver_request_%s_ms", types[t]);
        vp_add_ms_nonzero(stats, key, &s.longest_daduver_request_by_type[t]);
        snprintf(key, sizeof(key), "shortest_daduver_request_%s_ms", types[t]);
        vp_add_ms_nonzero(stats, key, &s.shortest_daduver_request_by_type[t]);
        snprintf(key, sizeof(key), "total_request_time_%s_ms", types[t]);
        vp_add_ms_nonzero(stats, key, &s.total_request_time_by_type[t]);
        snprintf(key, sizeof(key), "total_daduver_request_time_%s_ms", types[t]);
        vp_add_ms_nonzero(stats, key, &s.total_daduver_request_time_by_type[t]);
    }
    // Walks every action value from VP_RULE_ALLOW to VP_RULE_ASK inclusive and uses each as an
    // index into rules_decisions, so the action values must be consecutive.
    for (int action = VP_RULE_ALLOW; action <= VP_RULE_ASK; ++action) {
        char key[64];
        snprintf(key, sizeof(key), "rules_decisions_%s", vp_rule_action_name(action));
        cJSON_AddNumberNonZeroToObject(stats, key, (double)s.rules_decisions[action]);
    }
    cJSON_AddNumberNonZeroToObject(stats, "rules_offline_decisions", (double)s.rules_offline_decisions);
    for (int id = 0; id < VP_FUNCTION_COUNT; ++id) {
        // Eight bytes hold "f" and up to six digits plus the terminator; id 42 gives the key
        // "f42".
        char key[8];
        snprintf(key, sizeof(key), "f%d", id);
        cJSON_AddNumberNonZeroToObject(stats, key, (double)s.function_call_counts[id]);
    }
}

/* The rules in force; nothing while there are none. */
static void vp_dump_rules(cJSON *object)
{
    const vp_rules *rules = vp_rules_in_force();
    if (rules == nullptr) {
        return;
    }
    cJSON *summary = cJSON_CreateObject();
    // The summary names where the rules came from, their count and a hex digest, so a reader can
    // tell which rule set produced the decision counts.
    vp_json_add_text(summary, "source", vp_rules_source_name());
    vp_add_number(summary, "count", rules->rule_count);
    char digest[VP_RULES_DIGEST_HEX_SIZE];
    vp_rules_digest_hex(rules, digest);
    vp_json_add_text(summary, "digest", digest);
    // The default action is written only when the rules gave one; the offline action is always
    // written.
    if (rules->default_given) {
        vp_json_add_text(summary, "default_action", vp_rule_action_name(rules->default_action));
    }
    vp_json_add_text(summary, "offline_action", vp_rule_action_name(rules->offline_action));
    /* decisions per rule, in the rules' order, up to the last rule that
     * decided any; then those of the default */
    uint32_t counted = 0;
    // counted ends one past the last rule with a non-zero count, never beyond VP_RULES_MAX_RULES.
    // For counts 0, 3, 0, 0 it is 2 and the array is [0, 3]. Trailing zeros are dropped, but
    // earlier zeros stay so that positions match rule order.
    for (uint32_t i = 0; i < rules->rule_count && i < VP_RULES_MAX_RULES; ++i) {
        if (VPG(rules_decisions_by_rule)[i] != 0) {
            counted = i + 1;
        }
    }
    // With no rule having decided anything, the "decisions" array is left out.
    if (counted != 0) {
        cJSON *decisions = cJSON_CreateArray();
        for (uint32_t i = 0; i < counted; ++i) {
            cJSON_AddItemToArray(decisions, cJSON_CreateNumber((double)VPG(rules_decisions_by_rule)[i]));
        }
        cJSON_AddItemToObject(summary, "decisions", decisions);
    }
    cJSON_AddNumberNonZeroToObject(summary, "default_decisions", (double)VPG(rules_default_decisions));
    cJSON_AddItemToObject(object, "rules", summary);
}

void vp_dump_module_data(cJSON *object, int kind, const vp_host_identity *host)
{
    // Indexed by VP_REPORT_STARTUP, VP_REPORT_RUNNING and VP_REPORT_SHUTDOWN; a kind outside 0 to
    // 2 is reported as "running".
    static const char *const statuses[] = {"startup", "running", "shutdown"};
    vp_json_add_text(object, "ini", host->ini);
    vp_json_add_text(object, "php", host->php);
    vp_json_add_text(object, "daduver", VP_VERSION);
    vp_json_add_text(object, "sapi", host->sapi);
    vp_add_number(object, "config_id", (double)VPG(config_id));
    vp_json_add_text(object, "status", statuses[kind >= 0 && kind <= 2 ? kind : 1]);
    // The stats object is built now but attached last, so "server" and "rules" come before "stats"
    // in the output.
    cJSON *stats = cJSON_CreateObject();
    // The server member is left out when the host gives a null or empty server string.
    if (host->server != nullptr && host->server[0] != '\0') {
        vp_json_add_text(object, "server", host->server);
    }
    vp_dump_rules(object);
    vp_dump_stats(stats);
    cJSON_AddItemToObject(object, "stats", stats);
}

static double vp_seconds_until(int64_t deadline, int64_t now)
{
    // A zero deadline means none is set and is reported as -1. Otherwise the difference is in the
    // units the caller's now uses and goes negative once the deadline has passed; deadline 130 at
    // now 100 gives 30.
    return deadline == 0 ? -1.0 : (double)(deadline - now);
}

static void vp_dump_rasp_disk(cJSON *object)
{
    const vp_stats_block &s = vorlixprotect_globals.stats;
    cJSON *disk = cJSON_CreateObject();
    char path[4096];
    // The code file is opened only to learn its size and to report an open failure; its content is
    // not read here.
    vp_on_disk_rasp_path(path, sizeof(path));
    FILE *file = fopen(path, "r");
    if (file != nullptr) {
        long size = -1;
        // Size is found by seeking to the end. A failed seek leaves -1, and ftell itself returns
        // -1 on failure.
        if (fseek(file, 0, SEEK_END) == 0) {
            size = ftell(file);
        }
        fclose(file);
        vp_add_number(disk, "size", (double)size);
        vp_json_add_text(disk, "file_path", path);
    } else {
        // errno is saved at once, before the text-adding calls below can change it.
        const int error = errno;
        vp_json_add_text(disk, "error", "failed to open file");
        vp_json_add_text(disk, "error_message", strerror(error));
    }
    cJSON_AddItemToObject(disk, "enabled", cJSON_CreateBool(VPG(on_disk_rasp_enabled) != 0));
    vp_json_add_text(disk, "dir", VPG(on_disk_rasp_dir));
    vp_json_add_text(disk, "file", VPG(on_disk_rasp_file));
    vp_json_add_text(disk, "context", VPG(on_disk_rasp_context));
    // These switches and flags are written as 0 or 1 numbers, whereas "enabled" above is a JSON
    // boolean.
    vp_add_number(disk, "opcache_invalidate", VPG(opcache_invalidate) ? 1 : 0);
    vp_add_number(disk, "opcache_invalidate_failed", s.opcache_invalidate_failed ? 1 : 0);
    vp_add_number(disk, "opcache_invalidate_skipped", s.opcache_invalidate_skipped ? 1 : 0);
    vp_add_number(disk, "context_eval_error", s.rasp_on_disk_context_eval_error ? 1 : 0);
    vp_add_number(disk, "context_eval_error_count", s.context_eval_error_count);
    vp_add_number(disk, "context_eval_bailout_count", s.total_rasp_on_disk_context_eval_bailouts);
    vp_add_number(disk, "eval_error_count", s.eval_error_count);
    vp_add_number(disk, "eval_bailout_count", s.total_rasp_on_disk_eval_bailouts);
    cJSON_AddItemToObject(object, "rasp_disk", disk);
}

/* The channel's back-off, as the process sees it now. */
static void vp_dump_backoff(cJSON *object)
{
    const vp_backoff *b = &VPG(channel_backoff);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock is turned into microseconds and passed to both back-off helpers, so both
    // time-left values are measured at the same instant.
    const int64_t now_us = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    vp_add_number(object, "unanswered_waits_in_a_row", b->misses);
    vp_add_number(object, "backoff_wait_ms_left", (double)vp_backoff_wait_ms_left(b, now_us));
    vp_add_number(object, "backoff_wait_period_ms", b->wait_period_ms);
    vp_add_number(object, "backoff_connect_ms_left", (double)vp_backoff_connect_ms_left(b, now_us));
    vp_add_number(object, "backoff_connect_period_ms", b->connect_period_ms);
}

void vp_dump_status(cJSON *object, int64_t now, int32_t pid, const vp_host_identity *host)
{
    const vp_stats_block &s = vorlixprotect_globals.stats;
    // The status document is the running report plus the fields below, added to the same object.
    vp_dump_module_data(object, VP_REPORT_RUNNING, host);

    vp_add_number(object, "stats_interval", VPG(stats_interval_secs));
    vp_add_number(object, "stats_interval_force_multiplier", VPG(stats_interval_force_multiplier));
    vp_add_number(object, "stats_interval_fail_multiplier", VPG(stats_interval_fail_multiplier));
    vp_add_number(object, "current_time", (double)now);
    vp_add_number(object, "next_send_stats", (double)VPG(next_send_stats));
    // Each secs_til value goes through vp_seconds_until, so an unset deadline shows as -1 instead
    // of a large negative number.
    vp_add_number(object, "secs_til_next_send_stats", vp_seconds_until(VPG(next_send_stats), now));
    vp_add_number(object, "secs_til_force_timeout", vp_seconds_until(VPG(force_timeout_deadline), now));
    vp_add_number(object, "secs_til_fail_to_default", vp_seconds_until(VPG(fail_to_default_deadline), now));
    vp_add_number(object, "pid", pid);
    vp_add_number(object, "parent_pid", VPG(parent_pid));

    // Only one code source is described: the on-disk file block when on-disk code is enabled, else
    // the length of the inline code text, with null text counting as 0.
    if (VPG(on_disk_rasp_enabled)) {
        vp_dump_rasp_disk(object);
    } else {
        cJSON_AddNumberNonZeroToObject(object, "rasp_code_string_len",
                                       VPG(rasp_eval) != nullptr ? (double)strlen(VPG(rasp_eval)) : 0);
    }

    cJSON_AddNumberNonZeroToObject(object, "total_config_check_ok", s.total_config_check_ok);
    cJSON_AddNumberNonZeroToObject(object, "total_config_check_change", s.total_config_check_change);
    // Computed from last_stats_send_time; a zero time, meaning no send yet, gives -1.
    cJSON_AddNumberNonZeroToObject(object, "seconds_since_last_config_refresh",
                                   VPG(last_stats_send_time) == 0 ? -1.0 : (double)(now - VPG(last_stats_send_time)));
    // True when the pid recorded for the request differs from parent_pid.
    cJSON_AddItemToObject(object, "forked_rinit", cJSON_CreateBool(VPG(parent_pid) != VPG(request_pid)));
    vp_json_add_text(object, "rasp_ruleset_version",
                     VPG(rasp_ruleset_version)[0] != '\0' ? VPG(rasp_ruleset_version) : "none");
    // A comm_method of 1 reads "udp"; every other value reads "auds".
    vp_json_add_text(object, "comm_method", VPG(comm_method) == 1 ? "udp" : "auds");
    vp_add_number(object, "auds_connect_failure_reason", VPG(auds_connect_failure_reason));
    // The error text is written only when one was recorded; the numeric reason is always written.
    if (VPG(auds_connect_failure_error)[0] != '\0') {
        vp_json_add_text(object, "auds_connect_failure_error", VPG(auds_connect_failure_error));
    }
    vp_dump_backoff(object);
}
