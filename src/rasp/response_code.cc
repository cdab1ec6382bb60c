/*
 * Running the PHP code an agent may send with a verdict, and reading a
 * verdict whole: its JSON answer (channel/response), then that code, whose
 * global $vorlix_action then decides the action.
 */
#include "rasp/response_code.h"

#include <string.h>
#include <time.h>

#include "channel/actions.h"
#include "rasp/eval.h"

extern "C" {
#include "zend_exceptions.h"
}

#define VP_ACTION_VARIABLE "vorlix_action"
#define VP_RESPONSE_CODE_NAME "VorlixDaduver"
/* Code this short cannot assign the action variable. */
#define VP_RESPONSE_PHP_MIN_LENGTH 7

/* The global $vorlix_action, or null. Global variables of the main script
 * sit in the table as pointers to the script's own slots. */
static zval *vp_find_action_variable(void)
{
    zval *value = zend_hash_str_find(&EG(symbol_table), VP_ACTION_VARIABLE, sizeof(VP_ACTION_VARIABLE) - 1);
    if (value == nullptr) {
        return nullptr;
    }
    if (Z_TYPE_P(value) == IS_INDIRECT) {
        value = Z_INDIRECT_P(value);
    }
    ZVAL_DEREF(value);
    return value;
}

bool GetResponseFromPhp(AgentResponse *response)
{
    if (response == nullptr) {
        return false;
    }
    if (VPG(in_rasp_context) || response->response_php == nullptr ||
        strlen(response->response_php) < VP_RESPONSE_PHP_MIN_LENGTH) {
        response->action = VP_ACTION_NONE;
        return false;
    }

    /* The agent's code runs as agent code, as all agent code runs: the
     * built-ins it calls are not reported back, its errors go to the agent,
     * a fatal error counts and goes on unwinding. */
    const bool exception_before = EG(exception) != nullptr;
    const int evaluated = vp_run_agent_text("response_php", response->response_php, VP_RESPONSE_CODE_NAME);
    bool failed = evaluated != 0;
    if (!exception_before && vp_exit_pending()) {
        /* exit() or a fatal error in the agent's code: the request ends as
         * it asked; no action is taken from it. */
        response->action = VP_ACTION_NONE;
        return false;
    }
    if (!exception_before && EG(exception) != nullptr) {
        /* A parse error or an uncaught throw in the agent's code must not
         * surface in the script that triggered the event. */
        zend_clear_exception();
        failed = true;
    }
    if (failed) {
        response->action = VP_ACTION_NONE;
        return false;
    }

    const zval *value = vp_find_action_variable();
    if (value == nullptr || Z_TYPE_P(value) != IS_LONG || (zend_ulong)Z_LVAL_P(value) > VP_ACTION_BLOCK) {
        VPS(total_invalid_action_returned_from_agent) += 1;
        response->action = VP_ACTION_NONE;
        return false;
    }
    response->action = (uint32_t)Z_LVAL_P(value);
    return true;
}

void vp_read_verdict(AgentResponse *response)
{
    if (response == nullptr || response->raw_reply == nullptr) {
        return;
    }
    const bool is_object = response->raw_reply[0] == '{';
    bool usable = false;
    if (is_object) {
        usable = GetResponseFromJson(response->raw_reply, response);
    }
    /* the reply's text is not needed past this point (the code below may send
     * further messages, which reuse the channel's buffer) */
    response->raw_reply = nullptr;
    response->raw_reply_length = 0;
    if (response->response_php != nullptr) {
        usable = GetResponseFromPhp(response);
        efree(response->response_php);
        response->response_php = nullptr;
    }
    if (!usable || !is_object) {
        VPG(long_running_deadline) = (int64_t)time(nullptr) + VPG(long_running_secs);
    }
}

