#include "intercept/halt.h"

#include "channel/frame.h"
#include "channel/transport.h"
#include "events/envelope.h"
#include "host/module.h"

extern "C" {
#include "zend_exceptions.h"
#include "main/php_output.h"
#include "main/SAPI.h"
}

/* The halt message waits for the end of the request: the halt came while an
 * output handler ran, where any output is a fatal error, or while the
 * headers were being sent, where output would go out ahead of them. */
static bool vp_halt_message_pending;
/* This request's end has begun: a message deferred now would never be
 * written. */
static bool vp_request_end_begun;

/* -------- the header callback -------- */

/* The engine takes the header callback out of its slot just before it runs
 * it, and marks the headers sent only after it returned: a callback was
 * registered, the slot is empty and the headers are not out yet, then the
 * callback (or what releasing it runs) is running. A callback registered
 * from inside the running one fills the slot again; that is remembered. */
static zif_handler vp_saved_register_header_callback;
static bool vp_header_callback_registered;
static bool vp_header_callback_registered_while_running;

static bool vp_in_header_callback(void)
{
    return vp_header_callback_registered && !SG(headers_sent) && !SG(request_info).no_headers &&
           (Z_ISUNDEF(SG(callback_func)) || vp_header_callback_registered_while_running);
}

static ZEND_NAMED_FUNCTION(vp_register_header_callback)
{
    const bool while_running = vp_in_header_callback();
    vp_saved_register_header_callback(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    if (Z_TYPE_P(return_value) == IS_TRUE) {
        vp_header_callback_registered = true;
        vp_header_callback_registered_while_running |= while_running;
    }
}

static zend_internal_function *vp_register_header_callback_function(void)
{
    zend_function *fn = static_cast<zend_function *>(
        zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("header_register_callback")));
    return fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION ? &fn->internal_function : nullptr;
}

void vp_watch_header_callback(void)
{
    zend_internal_function *fn = vp_register_header_callback_function();
    if (fn == nullptr || fn->handler == vp_register_header_callback) {
        return;
    }
    vp_saved_register_header_callback = fn->handler;
    fn->handler = vp_register_header_callback;
}

void vp_unwatch_header_callback(void)
{
    zend_internal_function *fn = vp_register_header_callback_function();
    if (fn != nullptr && vp_saved_register_header_callback != nullptr && fn->handler == vp_register_header_callback) {
        fn->handler = vp_saved_register_header_callback;
    }
    vp_saved_register_header_callback = nullptr;
}

/* -------- the message -------- */

static void vp_write_halt_message(void)
{
    php_output_write(VP_HALT_MESSAGE, sizeof(VP_HALT_MESSAGE) - 1);
}

void vp_forget_pending_halt_message(void)
{
    vp_halt_message_pending = false;
    vp_request_end_begun = false;
    vp_header_callback_registered = false;
    vp_header_callback_registered_while_running = false;
}

void vp_write_pending_halt_message(void)
{
    vp_request_end_begun = true;
    if (!vp_halt_message_pending) {
        return;
    }
    vp_halt_message_pending = false;
    const int status = php_output_get_status();
    if (!(status & PHP_OUTPUT_LOCKED)) {
        vp_write_halt_message();
        return;
    }
    /* At request end no output handler runs: one still marked as running
     * was left so by the exit that ended the request inside it, when the
     * handler ran for the last flush. Writing through the buffers would be
     * the fatal error; the message goes past them to the client, after the
     * headers, which nothing may have sent yet. */
    if (!(status & PHP_OUTPUT_DISABLED) && (SG(headers_sent) || sapi_send_headers() == SUCCESS)) {
        sapi_module.ub_write(VP_HALT_MESSAGE, sizeof(VP_HALT_MESSAGE) - 1);
    }
}

/* -------- ending the script -------- */

/* Ends the script as exit() does: the engine unwinds it from here, skipping
 * every catch and finally, and the request ends normally with status 0. The
 * unwinding is raised directly, not through the exit opcode or function,
 * which an extension (uopz with uopz.exit=0) or a hook can take over. */
static void vp_end_script(void)
{
    while (EG(exception) != nullptr) {
        if (zend_is_unwind_exit(EG(exception)) || zend_is_graceful_exit(EG(exception))) {
            return; /* already ending */
        }
        /* An exception still on its way could be caught: the exit takes
         * its place. */
        zend_clear_exception();
    }
    if (EG(current_execute_data) == nullptr) {
        return;
    }
    EG(exit_status) = 0;
    zend_throw_unwind_exit();
}

static void vp_send_halt_report(const char *file, const char *function_name, const char *context, const char *rule)
{
    if (!vp_channel_may_send()) {
        /* no agent to tell (none listening, or the pause between attempts):
         * nothing to build either */
        return;
    }
    vp_json_writer *report = vp_event_begin();
    vp_jw_key(report, ZEND_STRL("action"));
    vp_jw_integer(report, 2);
    DumpCommonFields(report, file, function_name, true);
    if (context != nullptr) {
        vp_jw_key(report, ZEND_STRL("context"));
        vp_jw_json_text(report, context, strlen(context));
    }
    if (rule != nullptr && rule[0] != '\0') {
        vp_jw_text_member(report, ZEND_STRL("rule"), rule, strlen(rule));
    }
    vp_jw_char(report, '}');

    SendCommWriter(VP_MSG_HALT, report, nullptr, 0, 500000);
}

static void vp_halt(const char *file, const char *function_name, const char *context, const char *rule)
{
    VPS(total_activations) += 1;
    vp_send_halt_report(file, function_name, context, rule);

    /* The script unwinds once control is back in the engine; the message
     * printed after that is still part of the output. */
    vp_end_script();
    if (php_output_get_status() & PHP_OUTPUT_LOCKED) {
        /* Inside an output handler: written once the buffers are done. */
        vp_halt_message_pending = true;
    } else if (vp_in_header_callback()) {
        if (!vp_request_end_begun) {
            /* The headers go out when the callback returns, then whatever
             * output was on its way; the message follows at request end. */
            vp_halt_message_pending = true;
        } else if (sapi_send_headers() == SUCCESS) {
            /* The headers were due only now, at request end, with no output
             * after them: they go out here, then the message, and the send
             * the callback came from has nothing left to send. */
            sapi_module.ub_write(VP_HALT_MESSAGE, sizeof(VP_HALT_MESSAGE) - 1);
            SG(request_info).no_headers = 1;
        }
    } else {
        vp_write_halt_message();
        php_output_flush();
    }
}

void VORLIX_STOP_EXECUTION(const char *file, const char *function_name, AgentResponse *response)
{
    vp_halt(file, function_name, response != nullptr ? response->context : nullptr, nullptr);
}

void vp_halt_by_rule(const char *file, const char *function_name, const char *context, const char *rule)
{
    vp_halt(file, function_name, context != nullptr && context[0] != '\0' ? context : nullptr, rule);
}
