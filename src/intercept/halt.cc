#include "intercept/halt.h"

#include "channel/frame.h"
#include "channel/transport.h"
#include "events/envelope.h"
#include "host/module.h"

extern "C" {
#include "main/php_output.h"
#include "main/SAPI.h"
}

/* The halt message waits for the end of the request: the halt came while an
 * output handler ran, where any output is a fatal error. */
static bool vp_halt_message_pending;

static void vp_write_halt_message(void)
{
    php_output_write(VP_HALT_MESSAGE, sizeof(VP_HALT_MESSAGE) - 1);
}

void vp_forget_pending_halt_message(void)
{
    vp_halt_message_pending = false;
}

void vp_write_pending_halt_message(void)
{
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
     * the fatal error; the message goes past them to the client. */
    if (!(status & PHP_OUTPUT_DISABLED) && (SG(headers_sent) || sapi_send_headers() == SUCCESS)) {
        sapi_module.ub_write(VP_HALT_MESSAGE, sizeof(VP_HALT_MESSAGE) - 1);
    }
}

void VORLIX_STOP_EXECUTION(const char *file, const char *function_name, AgentResponse *response)
{
    vp_json_writer *report = vp_event_begin();
    vp_jw_key(report, ZEND_STRL("action"));
    vp_jw_integer(report, 2);
    DumpCommonFields(report, file, function_name, true);
    if (response != nullptr && response->context != nullptr) {
        vp_jw_key(report, ZEND_STRL("context"));
        vp_jw_json_text(report, response->context, strlen(response->context));
    }
    vp_jw_char(report, '}');

    VPS(total_activations) += 1;
    SendCommWriter(VP_MSG_HALT, report, nullptr, 0, 500000);

    /* exit() unwinds the script once control is back in the engine; the
     * message printed after it is still part of the output. */
    zend_eval_string("exit();", nullptr, "Exit Code");
    if (php_output_get_status() & PHP_OUTPUT_LOCKED) {
        /* Inside an output handler: written once the buffers are done. */
        vp_halt_message_pending = true;
    } else {
        vp_write_halt_message();
        php_output_flush();
    }
}
