/*
 * The module-globals record: one per process (non-thread-safe engine), zero at
 * load. This header deliberately does not include the engine's headers, so the
 * pure parts of the module (and their unit tests) can use the record too.
 */
#ifndef VORLIXPROTECT_HOST_GLOBALS_H
#define VORLIXPROTECT_HOST_GLOBALS_H

#include <stdint.h>
#include <sys/time.h>
#include <signal.h>

#include "channel/backoff.h"

struct _zend_execute_data;
struct _zval_struct;
struct _zend_op_array;
struct vp_rules;

/* The signature of a PHP built-in's handler (zif_handler). */
typedef void (*vp_handler)(struct _zend_execute_data *execute_data, struct _zval_struct *return_value);

#define VP_VERSION "5.2.60"
#define VP_FUNCTION_COUNT 14       /* intercepted built-in ids 0..13 */
#define VP_REQUEST_TYPES 3         /* 0 GET, 1 POST, 2 other */
#define VP_RASP_SLOTS 20
#define VP_RASP_NAME_SIZE 32

typedef struct RaspHookSlot {
    char name[VP_RASP_NAME_SIZE];  /* empty: free slot */
    void *function;                /* the hooked built-in's function entry, or null */
    vp_handler original;           /* its own handler, once the hook is in place */
} RaspHookSlot;

/*
 * Counters and timing totals that start-up clears in one step and the
 * statistics report publishes.
 */
typedef struct vp_stats_block {
    int64_t start;

    /* requests */
    uint32_t total_reqeusts;
    uint32_t total_prefork_reqeusts;
    uint32_t total_prefork_fpm_reqeusts;
    uint32_t total_requests_by_type[VP_REQUEST_TYPES];
    struct timeval longest_request_by_type[VP_REQUEST_TYPES];
    struct timeval shortest_request_by_type[VP_REQUEST_TYPES];
    struct timeval total_request_time_by_type[VP_REQUEST_TYPES];
    struct timeval longest_daduver_request_by_type[VP_REQUEST_TYPES];
    struct timeval shortest_daduver_request_by_type[VP_REQUEST_TYPES];
    struct timeval total_daduver_request_time_by_type[VP_REQUEST_TYPES];
    struct timeval request_start_time;
    struct timeval request_daduver_time;
    uint32_t request_type;

    /* interception */
    uint32_t intercepted_calls;
    uint32_t total_deposits;
    uint32_t total_activations;
    uint32_t total_signals;
    uint32_t failed_stat_calls;
    uint32_t total_invalid_action_returned_from_agent;

    /* agent channel */
    uint32_t total_wait_for_response_module;
    uint32_t total_wait_for_response_signal;
    uint32_t total_wait_for_response_rasp_direct;
    uint32_t total_agent_requests;
    uint32_t total_agent_response_umbrella_timeouts;
    uint32_t total_auds_connect_failure_no_retry;
    uint32_t total_auds_connect_failure_retry;
    uint32_t total_timeout_wfa;
    uint32_t total_timeout_wfa_module;
    uint32_t total_timeout_wfa_rasp_direct;
    uint32_t total_timeout_wfa_signal;
    uint32_t failed_json_print_buffer_unknown;
    uint32_t failed_json_print_buffer_imbalanced;
    uint32_t total_agent_requests_too_big_udp;
    uint32_t total_agent_requests_too_big_auds;
    uint32_t total_unasked_replies_discarded;
    uint32_t total_late_replies_discarded;
    uint32_t total_mismatched_replies_discarded;
    uint32_t total_reconnects_answers_in_flight;
    uint32_t total_waits_skipped_backoff;
    uint32_t total_backoff_periods;
    uint32_t total_connect_attempts_skipped;
    uint32_t total_settings_probes;
    struct timeval total_time_wait_for_agent_module;
    struct timeval total_time_wait_for_agent_signal;
    struct timeval total_time_wait_for_agent_rasp_direct;

    /* settings */
    uint32_t total_config_check_ok;
    uint32_t total_config_check_change;
    uint32_t total_config_check_fallback_to_default;
    uint32_t rinit_eval_base64decode_error;

    /* agent-supplied code */
    uint32_t rinit_eval_error_count;
    uint32_t total_rasp_eval_bailout_count;
    uint32_t total_rasp_zend_bailouts;
    uint32_t total_rasp_on_disk_context_eval_bailouts;
    uint32_t total_rasp_on_disk_eval_bailouts;
    uint32_t total_rasp_eval_calls;
    struct timeval total_rasp_eval_time;
    uint32_t total_rasp_rinit_eval_error;
    uint32_t total_rasp_rinit_eval_bailouts;
    uint32_t total_rasp_rinit_calls;
    struct timeval total_rasp_rinit_eval_time;
    uint32_t total_rasp_compile_error_count;
    uint8_t rasp_on_disk_context_eval_error;
    uint32_t context_eval_error_count;
    uint32_t eval_error_count;
    uint8_t opcache_invalidate_failed;
    uint8_t opcache_invalidate_skipped;
    uint32_t failed_attempt_to_use_rasp_function;

    /* rules decided in the module */
    uint32_t rules_decisions[4];        /* per action: allow, report, block, ask */
    uint32_t rules_offline_decisions;   /* asks no answer came for */

    /* per built-in */
    uint32_t total_function_checks;
    uint32_t function_call_counts[VP_FUNCTION_COUNT];
} vp_stats_block;

typedef struct vorlixprotect_globals_t {
    /* settings from the agent */
    uint32_t config_id;
    int32_t stats_interval_secs;
    uint32_t stats_interval_force_multiplier;
    uint32_t stats_interval_fail_multiplier;
    int64_t long_running_secs;
    int32_t mod_create_mutate_count;
    int32_t mod_high_risk_count;
    uint8_t send_self_deletion;
    uint8_t send_self_mutation;
    uint8_t send_user_provided_data;
    uint8_t rinit_enabled;
    uint8_t send_last_error;
    int32_t max_string_len_in_json;
    int32_t max_filepath_len_in_json;
    uint32_t max_bytes_in_json;
    uint32_t max_bytes_in_json_auds;
    uint32_t signal_wait_time_micro_secs;
    char agent_id[65];
    char rasp_ruleset_version[33];
    char *rasp_eval;       /* process heap */
    char *rasp_settings;   /* process heap */
    uint32_t hooked_rasp_function_count;
    char hooked_rasp_function_list[VP_RASP_SLOTS][VP_RASP_NAME_SIZE];
    uint8_t on_disk_rasp_enabled;
    char on_disk_rasp_dir[4096];
    char on_disk_rasp_file[4096];
    char *on_disk_rasp_context;  /* process heap */
    uint8_t opcache_invalidate;
    uint8_t opcache_invalidate_pending;

    /* the rule set in force (channel/rules_in_force.h); process heap */
    struct vp_rules *rules;
    uint8_t rules_source;
    /* decisions of the set in force: per rule (at most 256), and of its
     * default; a new set starts from zero */
    uint32_t rules_decisions_by_rule[256];
    uint32_t rules_default_decisions;

    /* statistics timers (seconds since the epoch) */
    int64_t next_send_stats;
    int64_t fail_to_default_deadline;
    int64_t force_timeout_deadline;
    int64_t last_stats_send_time;
    /* the settings in force came from the agent (not the defaults of
     * start-up or of a fall-back); while they do not, request start asks
     * for them again, at most once per VP_SETTINGS_PROBE_US */
    uint8_t settings_from_agent;
    int64_t next_settings_probe_us;  /* monotonic clock */

    /* process identity */
    int32_t parent_pid;
    int32_t request_pid;
    uint32_t sapi_code;
    uint8_t in_startup;

    /* per request */
    char request_id[37];   /* read through vp_request_id() */
    uint8_t request_id_due;   /* request_id is still to be drawn */
    char *request_uri;     /* process memory kept by request.cc; read when first needed */
    char *client_ip;       /* process memory kept by request.cc; read when first needed */
    uint8_t request_uri_due;  /* request_uri is still to be read */
    uint8_t client_ip_due;    /* client_ip is still to be read */
    uint8_t forked_rinit;
    uint8_t rinit_eval_pending;
    uint8_t stop_requested;
    int64_t long_running_deadline;
    int32_t current_create_mutate_count;
    int32_t current_high_risk_count;
    struct _zend_op_array *rasp_eval_op_array;
    struct _zend_op_array *on_disk_op_array;
    struct _zend_op_array *on_disk_context_op_array;

    vp_stats_block stats;

    /* agent channel */
    uint32_t comm_method;
    int32_t auds_fd;
    uint32_t auds_connect_failure_reason;
    char auds_connect_failure_error[256];
    int32_t auds_owner_pid;  /* the process that opened auds_fd */
    vp_backoff channel_backoff;
    uint32_t unawaited_questions;  /* sent on auds_fd, answers not read */

    /* hooking built-ins by name */
    RaspHookSlot rasp_hook_slots[VP_RASP_SLOTS];
    char rasp_function_name[1024];
    struct _zval_struct *rasp_function_args;
    uint8_t in_rasp_context;

    /* interception */
    int32_t log_all_commands;

    /* signals */
    struct sigaction saved_sigpipe_action;
} zend_vorlixprotect_globals;

#ifdef __cplusplus
extern "C" {
#endif
extern zend_vorlixprotect_globals vorlixprotect_globals;
#ifdef __cplusplus
}
#endif

#define VPG(field) (vorlixprotect_globals.field)
#define VPS(field) (vorlixprotect_globals.stats.field)

#endif
