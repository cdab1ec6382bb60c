/*
 * Gives PHP scripts in a test build direct access to the agent channel: sending a parsed JSON
 * message and returning what came back, raising module or RASP error reports, reading the
 * channel's state and counters, and setting the agent-code flag. Each function reads its arguments
 * with the engine's parameter parser and answers with an associative array or with nothing. The
 * arginfo tables declare the same required-argument counts as the parsers, and
 * vp_register_channel_test_functions adds all four functions to the engine. None of this is
 * compiled unless VP_TESTING is defined.
 */
#ifdef VP_TESTING
/* Test-only PHP functions for the agent channel (developer build only). */

#include "events/errors.h"
#include "channel/frame.h"
#include "rasp/response_code.h"
#include "channel/settings.h"
#include "channel/transport.h"
#include "host/module.h"
#include "host/testing.h"

/* __vorlix_test_send(int $type, string $json, bool $wait, bool $with_record = true): array
 * Sends a message and returns ["result" => 0|1, "reply" => ?string, "message_type" => int,
 * "action" => int, "context" => ?string (the verdict's context as compact JSON)].
 * Without a record the send uses its own, and the result shows an empty one. */
static ZEND_FUNCTION(__vorlix_test_send)
{
    zend_long type;
    zend_string *json;
    bool wait;
    bool with_record = true;
    ZEND_PARSE_PARAMETERS_START(3, 4)
        Z_PARAM_LONG(type)
        Z_PARAM_STR(json)
        Z_PARAM_BOOL(wait)
        Z_PARAM_OPTIONAL
        Z_PARAM_BOOL(with_record)
    ZEND_PARSE_PARAMETERS_END();
    // cJSON reads the text only up to its first NUL, and a string that does not parse ends the
    // call with false before anything is sent.
    cJSON *object = cJSON_Parse(ZSTR_VAL(json));
    if (object == nullptr) {
        RETURN_FALSE;
    }
    AgentResponse response;
    // The record is zeroed first so that the pointers tested below start as null, whatever the
    // send leaves unset.
    memset(&response, 0, sizeof(response));
    const int result =
        SendCommBuffer((uint32_t)type, object, &response, wait ? 1 : 0, 500000);
    // The parsed tree is needed only for the send and is freed right after it, whatever the
    // result.
    cJSON_Delete(object);
    array_init(return_value);
    add_assoc_long(return_value, "result", result);
    // Only a direct RASP message reports its raw reply; every other type shows null here even when
    // a reply came back.
    if (response.raw_reply != nullptr && type == VP_MSG_RASP_DIRECT) {
        add_assoc_string(return_value, "reply", response.raw_reply);
    } else {
        add_assoc_null(return_value, "reply");
    }
    /* what the module's own callers make of a reply */
    if (result == 0 && type == VP_MSG_SIGNAL && response.raw_reply != nullptr) {
        // A successful signal reply is read as the module's own callers read a verdict, before the
        // record is reported below.
        vp_read_verdict(&response);
    } else if (result == 0 && type == VP_MSG_STATS && response.raw_reply != nullptr) {
        GetSettingsFromJson(response.raw_reply);
    }
    if (!with_record) {
        // Without a record the reply is still processed above, then freed and zeroed, so
        // message_type, action and context below read 0, 0 and null.
        FreeAgentResponse(&response);
        memset(&response, 0, sizeof(response));
    }
    // Any message type other than a signal is reported as 0.
    add_assoc_long(return_value, "message_type", response.message_type == VP_MSG_SIGNAL ? VP_MSG_SIGNAL : 0);
    add_assoc_long(return_value, "action", response.action);
    if (response.context != nullptr) {
        add_assoc_string(return_value, "context", response.context);
    } else {
        add_assoc_null(return_value, "context");
    }
    // This releases whatever the record still holds; after the branch above it holds nothing.
    FreeAgentResponse(&response);
}

/* __vorlix_test_error(int $code, string $message, int $php_error_type = -1)
 * A module error report, or with a PHP error type a RASP PHP-error report. */
static ZEND_FUNCTION(__vorlix_test_error)
{
    zend_long code;
    zend_string *message;
    zend_long php_error_type = -1;
    ZEND_PARSE_PARAMETERS_START(2, 3)
        Z_PARAM_LONG(code)
        Z_PARAM_STR(message)
        Z_PARAM_OPTIONAL
        Z_PARAM_LONG(php_error_type)
    ZEND_PARSE_PARAMETERS_END();
    // -1, the default, means no PHP error type was given, and it selects a module error report.
    if (php_error_type == -1) {
        // The message is passed through "%s" so that a percent sign in it is printed as text and
        // not read as a format directive.
        ThrowErrorToAgent((int)code, "%s", ZSTR_VAL(message));
    } else {
        ThrowRaspErrorToAgent((int)code, (int)php_error_type, "%s", ZSTR_VAL(message));
    }
}

/* __vorlix_test_channel(): array — the channel's state and counters. */
static ZEND_FUNCTION(__vorlix_test_channel)
{
    ZEND_PARSE_PARAMETERS_NONE();
    array_init(return_value);
    add_assoc_long(return_value, "comm_method", VPG(comm_method));
    // This is reported as 1 or 0, according to whether auds_fd differs from -1.
    add_assoc_long(return_value, "auds_fd_open", VPG(auds_fd) != -1);
    add_assoc_long(return_value, "auds_connect_failure_reason", VPG(auds_connect_failure_reason));
    add_assoc_string(return_value, "auds_connect_failure_error", VPG(auds_connect_failure_error));
// Through the stringizing #, each counter becomes a key spelled exactly as its field name.
#define VP_ADD_COUNTER(name) add_assoc_long(return_value, #name, VPS(name))
    VP_ADD_COUNTER(failed_json_print_buffer_unknown);
    VP_ADD_COUNTER(failed_json_print_buffer_imbalanced);
    VP_ADD_COUNTER(total_agent_requests_too_big_udp);
    VP_ADD_COUNTER(total_agent_requests_too_big_auds);
    VP_ADD_COUNTER(total_wait_for_response_module);
    VP_ADD_COUNTER(total_wait_for_response_signal);
    VP_ADD_COUNTER(total_wait_for_response_rasp_direct);
    VP_ADD_COUNTER(total_agent_requests);
    VP_ADD_COUNTER(total_timeout_wfa);
    VP_ADD_COUNTER(total_timeout_wfa_module);
    VP_ADD_COUNTER(total_timeout_wfa_signal);
    VP_ADD_COUNTER(total_timeout_wfa_rasp_direct);
    VP_ADD_COUNTER(total_agent_response_umbrella_timeouts);
    VP_ADD_COUNTER(total_auds_connect_failure_no_retry);
    VP_ADD_COUNTER(total_auds_connect_failure_retry);
    VP_ADD_COUNTER(total_invalid_action_returned_from_agent);
    VP_ADD_COUNTER(total_unasked_replies_discarded);
    VP_ADD_COUNTER(total_late_replies_discarded);
    VP_ADD_COUNTER(total_mismatched_replies_discarded);
    VP_ADD_COUNTER(total_reconnects_answers_in_flight);
    VP_ADD_COUNTER(total_waits_skipped_backoff);
    VP_ADD_COUNTER(total_backoff_periods);
    VP_ADD_COUNTER(total_connect_attempts_skipped);
    VP_ADD_COUNTER(total_settings_probes);
#undef VP_ADD_COUNTER
    // Whole seconds and microseconds are folded into one count of microseconds: 2 s and 500 us
    // give 2000500.
    add_assoc_long(return_value, "total_time_wait_for_agent_rasp_direct_us",
                   VPS(total_time_wait_for_agent_rasp_direct).tv_sec * 1000000 +
                       VPS(total_time_wait_for_agent_rasp_direct).tv_usec);
    add_assoc_long(return_value, "long_running_deadline", (zend_long)VPG(long_running_deadline));
}

/* __vorlix_test_rasp_context(bool $on): sets or clears the agent-code flag, as
 * if agent-supplied code were running. */
static ZEND_FUNCTION(__vorlix_test_rasp_context)
{
    bool on;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_BOOL(on)
    ZEND_PARSE_PARAMETERS_END();
    // The flag is stored as exactly 1 or 0.
    VPG(in_rasp_context) = on ? 1 : 0;
}

// The required counts in these tables (3, 2, 0, 1) match the minimums the parsers above accept.
ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_send, 0, 0, 3)
    ZEND_ARG_INFO(0, type)
    ZEND_ARG_INFO(0, json)
    ZEND_ARG_INFO(0, wait)
    ZEND_ARG_INFO(0, with_record)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_error, 0, 0, 2)
    ZEND_ARG_INFO(0, code)
    ZEND_ARG_INFO(0, message)
    ZEND_ARG_INFO(0, php_error_type)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_none, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_rasp_context, 0, 0, 1)
    ZEND_ARG_INFO(0, on)
ZEND_END_ARG_INFO()

static const zend_function_entry vp_channel_test_functions[] = {
    ZEND_FE(__vorlix_test_send, arginfo_vp_test_send)
    ZEND_FE(__vorlix_test_error, arginfo_vp_test_error)
    ZEND_FE(__vorlix_test_channel, arginfo_vp_test_none)
    ZEND_FE(__vorlix_test_rasp_context, arginfo_vp_test_rasp_context)
    ZEND_FE_END
};

void vp_register_channel_test_functions(int module_type)
{
    // A null scope and a null function table make these plain global functions.
    zend_register_functions(nullptr, vp_channel_test_functions, nullptr, module_type);
}

#endif
