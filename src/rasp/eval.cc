#include "rasp/eval.h"

#include <stdio.h>
#include <string.h>

#include "events/errors.h"
#include "channel/settings.h"
#include "host/interrupt.h"
#include "host/sapi_names.h"
#include "host/timeval.h"
#include "rasp/context.h"

extern "C" {
#include "zend_compile.h"
#include "zend_exceptions.h"
}

#define VP_WRAPPER_SIZE 9216

static const char vp_on_disk_wrapper[] =
    "if (function_exists('__vlx_rasp_invoke')) { __vlx_rasp_invoke(); return TRUE; } else { if "
    "((include('%s/%s')) == TRUE) { return TRUE; } else { return FALSE; } }";

/* -------- the stop check while agent code runs -------- */

static void (*vp_saved_execute_ex)(zend_execute_data *execute_data);
static int vp_agent_code_depth;
/* The user frame the agent code runs from, and where it stood. An exception
 * unwinding out of the agent code can leave that frame's saved position
 * pointing into the agent's code; it is put back afterwards. */
static zend_execute_data *vp_interrupted_frame;
static const zend_op *vp_interrupted_at;
/* A fatal error was raised while agent code ran. The engine may turn one
 * (memory exhaustion) into an exit instead of a bailout. */
static bool vp_agent_fatal_error;

/* The request-ending exit (exit(), or the engine's way out after a fatal
 * error) is pending. */
bool vp_exit_pending(void)
{
    return EG(exception) != nullptr && (zend_is_unwind_exit(EG(exception)) || zend_is_graceful_exit(EG(exception)));
}

static void vp_execute_ex_checking_stop(zend_execute_data *execute_data)
{
    if (VPG(stop_requested)) {
        VPG(stop_requested) = 0;
        EG(exit_status) = 0;
        zend_bailout();
    }
    vp_saved_execute_ex(execute_data);
}

void vp_begin_agent_code(void)
{
    if (vp_agent_code_depth++ == 0) {
        vp_saved_execute_ex = zend_execute_ex;
        zend_execute_ex = vp_execute_ex_checking_stop;
        vp_interrupted_frame = EG(current_execute_data);
        vp_interrupted_at = vp_interrupted_frame != nullptr ? vp_interrupted_frame->opline : nullptr;
        vp_agent_fatal_error = false;
    }
}

bool vp_agent_code_running(void)
{
    return vp_agent_code_depth > 0;
}

void vp_reset_agent_code_state(void)
{
    if (vp_agent_code_depth > 0) {
        zend_execute_ex = vp_saved_execute_ex;
        vp_agent_code_depth = 0;
    }
    vp_interrupted_frame = nullptr;
    vp_agent_fatal_error = false;
}

void vp_end_agent_code(void)
{
    if (vp_agent_code_depth > 0 && --vp_agent_code_depth == 0) {
        zend_execute_ex = vp_saved_execute_ex;
        if (vp_interrupted_frame != nullptr && EG(current_execute_data) == vp_interrupted_frame &&
            vp_interrupted_frame->func != nullptr && ZEND_USER_CODE(vp_interrupted_frame->func->type)) {
            vp_interrupted_frame->opline = vp_interrupted_at;
            if (vp_exit_pending() && vp_interrupted_at != nullptr &&
                vp_interrupted_at->opcode != ZEND_HANDLE_EXCEPTION) {
                /* The agent code ended the request (exit(), a fatal error).
                 * Its frame is gone; the frame it ran from must unwind
                 * before its next statement, as if the exit were its own. */
                EG(opline_before_exception) = vp_interrupted_at;
                vp_interrupted_frame->opline = EG(exception_op);
            }
        }
        vp_interrupted_frame = nullptr;
        if (VPG(stop_requested)) {
            /* The agent code asked for the stop and returned: end the request
             * at the engine's next check point. */
            VPG(stop_requested) = 0;
            vp_stop_request_at_next_check_point();
        }
        /* Work a check point inside the agent code left for later. */
        vp_resume_deferred_work();
    }
}

/* -------- compiled code of one request -------- */

static void vp_release_op_array(zend_op_array **slot)
{
    if (*slot != nullptr) {
        zend_op_array *op_array = *slot;
        /* The values of the code's static variables live beside it, not in
         * it; nothing else releases them for code compiled this way. */
        if (op_array->static_variables != nullptr) {
            HashTable *values = static_cast<HashTable *>(ZEND_MAP_PTR_GET(op_array->static_variables_ptr));
            if (values != nullptr && values != op_array->static_variables) {
                zend_array_destroy(values);
            }
            ZEND_MAP_PTR_SET(op_array->static_variables_ptr, nullptr);
        }
        destroy_op_array(*slot);
        efree(*slot);
        *slot = nullptr;
    }
}

void vp_release_compiled_agent_code(void)
{
    vp_release_op_array(&VPG(rasp_eval_op_array));
    vp_release_op_array(&VPG(on_disk_op_array));
    vp_release_op_array(&VPG(on_disk_context_op_array));
}

/* -------- errors -------- */

typedef void (*vp_error_cb)(int type, zend_string *error_filename, const uint32_t error_lineno, zend_string *message);

static const int vp_fatal_errors = E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE;

void vp_rasp_error_handler(int type, zend_string *error_filename, const uint32_t error_lineno, zend_string *message)
{
    ThrowRaspErrorToAgent(1001, type, "%s", message != nullptr ? ZSTR_VAL(message) : "");
    if ((type & vp_fatal_errors) && !(type & E_DONT_BAIL)) {
        vp_agent_fatal_error = true;
        /* The engine cannot go on after a fatal error returns: end the
         * request through a bailout, which the guards count and raise again. */
        EG(exit_status) = 255;
        zend_bailout();
    }
}

/* -------- compiling and running -------- */

/*
 * An exception agent code leaves behind (a parse error in its text, one it
 * threw and did not catch) is the agent's business: left pending it would end
 * the script it runs in. An exit() is kept: it ends the request as asked.
 */
static void vp_drop_agent_exception(const zend_object *before)
{
    if (EG(exception) != nullptr && EG(exception) != before && !zend_is_unwind_exit(EG(exception)) &&
        !zend_is_graceful_exit(EG(exception))) {
        zend_clear_exception();
    }
}

/* Compiles agent code. A fatal compile error bails out: the error callback
 * the caller replaced is put back before the bailout goes on. */
static zend_op_array *vp_compile(const char *code, const char *filename, vp_error_cb saved_error_cb)
{
    const zend_object *before = EG(exception);
    zend_string *source = zend_string_init(code, strlen(code), 0);
    zend_op_array *volatile op_array = nullptr;
    zend_try {
        op_array = zend_compile_string(source, filename, ZEND_COMPILE_POSITION_AFTER_OPEN_TAG);
    } zend_catch {
        zend_string_release(source);
        VPS(total_rasp_compile_error_count) += 1;
        zend_error_cb = saved_error_cb;
        zend_bailout();
    } zend_end_try();
    zend_string_release(source);
    vp_drop_agent_exception(before);
    return op_array;
}

/* zend_execute with the agent's leftover exception dropped. */
static void vp_execute(zend_op_array *op_array, zval *result)
{
    const zend_object *before = EG(exception);
    zend_execute(op_array, result);
    vp_drop_agent_exception(before);
}

int vorlix_zend_eval_string(const char *code, const char *filename)
{
    if (VPG(on_disk_rasp_enabled)) {
        char path[4097];
        vp_on_disk_rasp_path(path, sizeof(path));
        return DoRaspOnDiskEval(path) ? 0 : -1;
    }
    if (code == nullptr || code[0] == '\0') {
        return -1;
    }
    auto *saved_error_cb = zend_error_cb;
    zend_error_cb = vp_rasp_error_handler;
    if (VPG(rasp_eval_op_array) == nullptr) {
        VPG(rasp_eval_op_array) = vp_compile(code, filename, saved_error_cb);
        if (VPG(rasp_eval_op_array) == nullptr) {
            VPS(total_rasp_compile_error_count) += 1;
            zend_error_cb = saved_error_cb;
            return -1;
        }
    }
    zend_try {
        vp_execute(VPG(rasp_eval_op_array), nullptr);
    } zend_catch {
        VPS(total_rasp_zend_bailouts) += 1;
        zend_error_cb = saved_error_cb;
        zend_bailout();
    } zend_end_try();
    zend_error_cb = saved_error_cb;
    return 0;
}

bool DoRaspOnDiskEval(const char *path)
{
    auto *saved_error_cb = zend_error_cb;
    zend_error_cb = vp_rasp_error_handler;
    if (!VPG(on_disk_rasp_enabled)) {
        zend_error_cb = saved_error_cb;
        return false;
    }
    if (VPG(on_disk_rasp_context) != nullptr && !VPS(rasp_on_disk_context_eval_error)) {
        if (VPG(on_disk_context_op_array) == nullptr) {
            VPG(on_disk_context_op_array) = vp_compile(VPG(on_disk_rasp_context), path, saved_error_cb);
            if (VPG(on_disk_context_op_array) == nullptr) {
                VPS(rasp_on_disk_context_eval_error) = 1;
                VPS(context_eval_error_count) += 1;
                if (VPS(context_eval_error_count) == 1 && !VPG(forked_rinit)) {
                    ThrowErrorToAgent(1013, "Failed to compile RASP on disk context eval");
                }
                VPG(on_disk_rasp_enabled) = 0;
                zend_error_cb = saved_error_cb;
                return false;
            }
        }
        zval context_result;
        ZVAL_UNDEF(&context_result);
        zend_try {
            vp_execute(VPG(on_disk_context_op_array), &context_result);
        } zend_catch {
            VPS(total_rasp_zend_bailouts) += 1;
            VPS(total_rasp_on_disk_context_eval_bailouts) += 1;
            zend_error_cb = saved_error_cb;
            zend_bailout();
        } zend_end_try();
        zval_ptr_dtor(&context_result);
    }
    if (VPS(rasp_on_disk_context_eval_error) && VPG(on_disk_op_array) == nullptr) {
        zend_error_cb = saved_error_cb;
        return false;
    }
    if (VPG(on_disk_op_array) == nullptr) {
        if (VPG(on_disk_rasp_dir)[0] == '\0' || VPG(on_disk_rasp_file)[0] == '\0') {
            zend_error_cb = saved_error_cb;
            return false;
        }
        char wrapper[VP_WRAPPER_SIZE];
        const int length = snprintf(wrapper, sizeof(wrapper), vp_on_disk_wrapper, VPG(on_disk_rasp_dir),
                                    VPG(on_disk_rasp_file));
        if (length < 0 || length > VP_WRAPPER_SIZE - 1) {
            zend_error_cb = saved_error_cb;
            return false;
        }
        VPG(on_disk_op_array) = vp_compile(wrapper, path, saved_error_cb);
        if (VPG(on_disk_op_array) == nullptr) {
            zend_error_cb = saved_error_cb;
            return false;
        }
    }
    zval result;
    ZVAL_UNDEF(&result);
    zend_try {
        vp_execute(VPG(on_disk_op_array), &result);
    } zend_catch {
        VPS(total_rasp_zend_bailouts) += 1;
        VPS(total_rasp_on_disk_eval_bailouts) += 1;
        zend_error_cb = saved_error_cb;
        zend_bailout();
    } zend_end_try();
    const bool ok = Z_TYPE(result) != IS_FALSE;
    if (!ok) {
        VPS(eval_error_count) += 1;
        VPG(on_disk_rasp_enabled) = 0;
    }
    zval_ptr_dtor(&result);
    zend_error_cb = saved_error_cb;
    return ok;
}

void vorlixprotect_execute_deferred_rinit_eval(void)
{
    const char *label = VPG(sapi_code) == VP_SAPI_CLI ? "cli" : "rinit";
    if (!VPG(rinit_eval_pending)) {
        return;
    }
    VPG(rinit_eval_pending) = 0;
    if (!((VPG(rinit_enabled) && VPG(rasp_eval) != nullptr) || VPG(on_disk_rasp_enabled))) {
        return;
    }
    vp_run_agent_code(label, nullptr, &VPS(total_rasp_rinit_calls), &VPS(total_rasp_rinit_eval_time),
                      &VPS(total_rasp_rinit_eval_bailouts), &VPS(total_rasp_rinit_eval_error), 1002);
}

/* The one way agent code runs, whatever started it: with the agent-code
 * context of label and args in place (the outer one back afterwards), the
 * stop check, the engine's error callback the one in place before, and a
 * bailout counted (into the shared count and bailouts) and raised again.
 * body runs the code and gives 0 or -1. */
static int vp_run_guarded(const char *label, zval *args, int (*body)(void *), void *data, uint32_t *calls,
                          struct timeval *time_total, uint32_t *bailouts)
{
    /* Set before the guard and never changed inside it. */
    VpRaspContext outer;
    EnterRaspContext(&outer, label, args);
    *calls += 1;
    struct timeval start;
    gettimeofday(&start, nullptr);

    volatile int result = -1;  /* set inside the guard */
    /* Whatever happens inside, the error callback found here is the one in
     * place afterwards. */
    const vp_error_cb saved_error_cb = zend_error_cb;
    vp_begin_agent_code();
    zend_try {
        result = body(data);
    } zend_catch {
        zend_error_cb = saved_error_cb;
        VPS(total_rasp_zend_bailouts) += 1;
        *bailouts += 1;
        vp_timeval_add_since(time_total, &start);
        LeaveRaspContext(&outer);
        vp_end_agent_code();
        zend_bailout();
    } zend_end_try();
    zend_error_cb = saved_error_cb;
    if (vp_agent_fatal_error && vp_exit_pending()) {
        /* The engine ends the request after this fatal error through an
         * exit rather than a bailout: counted as the bailout it stands for. */
        VPS(total_rasp_zend_bailouts) += 1;
        *bailouts += 1;
    }
    vp_end_agent_code();

    vp_timeval_add_since(time_total, &start);
    LeaveRaspContext(&outer);
    return result;
}

static int vp_eval_agent_code_body(void *data)
{
    (void)data;
    return vorlix_zend_eval_string(VPG(rasp_eval), VP_RASP_CODE_NAME);
}

int vp_run_agent_code(const char *label, zval *args, uint32_t *calls, struct timeval *time_total, uint32_t *bailouts,
                      uint32_t *errors, int error_code)
{
    const int result = vp_run_guarded(label, args, vp_eval_agent_code_body, nullptr, calls, time_total, bailouts);
    if (result == -1) {
        *errors += 1;
        ThrowErrorToAgent(error_code, "Error in RASP eval for %s", label);
    }
    return result;
}

typedef struct vp_text_run {
    const char *code;
    const char *name;
} vp_text_run;

/* Compiled for this run only, with the agent's errors sent to the agent. */
static int vp_eval_text_body(void *data)
{
    const vp_text_run *run = static_cast<const vp_text_run *>(data);
    const vp_error_cb saved_error_cb = zend_error_cb;
    zend_error_cb = vp_rasp_error_handler;
    zend_op_array *op_array = vp_compile(run->code, run->name, saved_error_cb);
    if (op_array == nullptr) {
        zend_error_cb = saved_error_cb;
        return -1;
    }
    const zend_object *before = EG(exception);
    volatile bool thrown = false;  /* set inside the guard */
    zend_try {
        zend_execute(op_array, nullptr);
        thrown = EG(exception) != nullptr && EG(exception) != before && !zend_is_unwind_exit(EG(exception)) &&
                 !zend_is_graceful_exit(EG(exception));
        vp_drop_agent_exception(before);
    } zend_catch {
        destroy_op_array(op_array);
        efree(op_array);
        zend_error_cb = saved_error_cb;
        zend_bailout();
    } zend_end_try();
    destroy_op_array(op_array);
    efree(op_array);
    zend_error_cb = saved_error_cb;
    /* an uncaught throw is a failed run; it never reaches the script */
    return thrown ? -1 : 0;
}

int vp_run_agent_text(const char *label, const char *code, const char *name)
{
    /* counted nowhere: the agent's verdict code has no counters of its own */
    uint32_t calls = 0;
    uint32_t bailouts = 0;
    struct timeval time_total = {0, 0};
    vp_text_run run = {code, name};
    return vp_run_guarded(label, nullptr, vp_eval_text_body, &run, &calls, &time_total, &bailouts);
}
