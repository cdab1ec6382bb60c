#include "host/interrupt.h"

#include "host/module.h"

extern "C" {
#include "zend_exceptions.h"
}

static void (*vp_previous_interrupt)(zend_execute_data *execute_data);
static bool vp_end_request_pending;

static void vp_interrupt(zend_execute_data *execute_data)
{
    if (vp_end_request_pending) {
        /* As exit() would: the script unwinds and the request ends normally. */
        vp_end_request_pending = false;
        if (EG(exception) == nullptr) {
            zend_throw_unwind_exit();
        }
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
    vp_end_request_pending = false;
}

void vp_end_request_at_next_check_point(void)
{
    vp_end_request_pending = true;
    zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}
