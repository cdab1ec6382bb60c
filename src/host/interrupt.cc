#include "host/interrupt.h"

#include "host/module.h"

extern "C" {
#include "zend_exceptions.h"
}

static void (*vp_previous_interrupt)(zend_execute_data *execute_data);

enum {
    VP_WORK_END_REQUEST = 1,
    VP_WORK_RINIT_EVAL = 2,
    VP_WORK_STOP = 4,
};
static unsigned vp_pending_work;

/* What the check point asks of the agent-code layer above it, given at
 * start-up, so that this mechanism depends on nothing above it. */
static vp_check_point_client vp_client;

void vp_set_check_point_client(const vp_check_point_client *client)
{
    vp_client = client != nullptr ? *client : vp_check_point_client{nullptr, nullptr};
}

static void vp_exit_here(void)
{
    /* As exit() would: the script unwinds and the request ends normally. */
    if (EG(exception) == nullptr) {
        zend_throw_unwind_exit();
    }
}

static void vp_interrupt(zend_execute_data *execute_data)
{
    if (vp_pending_work != 0 && vp_client.agent_code_running != nullptr && vp_client.agent_code_running()) {
        /* Not the script's own check point: the request-start code, the
         * end of a status request or a stop must not happen inside agent
         * code (a hooked built-in's included). Kept until it has ended. */
        if (vp_previous_interrupt != nullptr) {
            vp_previous_interrupt(execute_data);
        }
        return;
    }
    if (vp_pending_work & VP_WORK_END_REQUEST) {
        vp_pending_work = 0;
        vp_exit_here();
        return;
    }
    if (vp_pending_work & VP_WORK_RINIT_EVAL) {
        vp_pending_work &= ~VP_WORK_RINIT_EVAL;
        if (vp_client.run_rinit_eval != nullptr) {
            vp_client.run_rinit_eval();
        }
    }
    if (vp_pending_work & VP_WORK_STOP) {
        vp_pending_work &= ~VP_WORK_STOP;
        EG(exit_status) = 0;
        vp_exit_here();
        return;
    }
    if (vp_previous_interrupt != nullptr) {
        vp_previous_interrupt(execute_data);
    }
}

void vp_install_interrupt_hook(void)
{
    vp_previous_interrupt = zend_interrupt_function;
    zend_interrupt_function = vp_interrupt;
}

void vp_restore_interrupt_hook(void)
{
    if (zend_interrupt_function == vp_interrupt) {
        zend_interrupt_function = vp_previous_interrupt;
    }
    vp_previous_interrupt = nullptr;
}

void vp_reset_interrupt_work(void)
{
    vp_pending_work = 0;
}

static void vp_request_work(unsigned work)
{
    vp_pending_work |= work;
    zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

void vp_resume_deferred_work(void)
{
    if (vp_pending_work != 0) {
        zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
    }
}

void vp_end_request_at_next_check_point(void)
{
    vp_request_work(VP_WORK_END_REQUEST);
}

void vp_run_rinit_eval_at_next_check_point(void)
{
    vp_request_work(VP_WORK_RINIT_EVAL);
}

void vp_stop_request_at_next_check_point(void)
{
    vp_request_work(VP_WORK_STOP);
}
