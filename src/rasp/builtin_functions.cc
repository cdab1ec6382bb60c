/*
 * Hooks on built-ins named by the agent: a slot per name, the dispatcher a
 * hooked built-in's word holds (rasp/builtin_entry.h), and the call that
 * runs the agent code, then the built-in. Engine-facing: the dispatchers run
 * inside the engine's call path, where fatal errors unwind with longjmp, so
 * nothing here keeps an object with a destructor alive.
 */
#include "rasp/builtin_functions.h"

#include "rasp/builtin_entry.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "events/errors.h"
#include "host/timeval.h"
#include "rasp/context.h"
#include "rasp/eval.h"
#include "rasp/hook_names.h"

extern "C" {
#include "zend_extensions.h"
}

static zend_function *vp_slot_function(const RaspHookSlot *slot)
{
    return static_cast<zend_function *>(slot->function);
}

/* fn is the hooked built-in itself, or a copy of its entry (a closure made
 * from it: same name, no class). */
static bool vp_same_builtin(const zend_function *fn, const zend_function *hooked)
{
    return fn == hooked || (fn->common.scope == nullptr && fn->common.function_name != nullptr &&
                            fn->common.function_name == hooked->common.function_name);
}

static RaspHookSlot *vp_search_slots(const zend_function *fn)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        if (slot->function != nullptr && vp_same_builtin(fn, vp_slot_function(slot))) {
            return slot;
        }
    }
    return nullptr;
}

static void vp_hooked_call(RaspHookSlot *slot, zend_execute_data *execute_data, zval *return_value);
static void vp_call_unhooked_copy(zend_execute_data *execute_data, zval *return_value);

/* The dispatcher of slot I: the word of a built-in hooked into slot I holds
 * it. A closure's copy of the entry keeps the word it had when the copy was
 * made, so the called function is checked against the slot first. */
template <int I>
static void vp_dispatcher(zend_execute_data *execute_data, zval *return_value)
{
    RaspHookSlot *slot = &VPG(rasp_hook_slots)[I];
    if (slot->function != nullptr && vp_same_builtin(execute_data->func, vp_slot_function(slot))) {
        vp_hooked_call(slot, execute_data, return_value);
    } else {
        vp_call_unhooked_copy(execute_data, return_value);
    }
}

template <int... I>
struct vp_dispatcher_table {
    static constexpr vp_handler entries[sizeof...(I)] = {vp_dispatcher<I>...};
};
template <int... I>
constexpr vp_handler vp_dispatcher_table<I...>::entries[sizeof...(I)];

template <int N, int... I>
struct vp_make_dispatchers : vp_make_dispatchers<N - 1, N - 1, I...> {};
template <int... I>
struct vp_make_dispatchers<0, I...> {
    using table = vp_dispatcher_table<I...>;
};

static const vp_handler *const vp_dispatchers = vp_make_dispatchers<VP_RASP_SLOTS>::table::entries;

/* The slot whose dispatcher word is, or -1. */
static int vp_dispatcher_slot(const void *word)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        if (word == (const void *)vp_dispatchers[i]) {
            return i;
        }
    }
    return -1;
}

/* A copy of a built-in's entry whose word names a slot that no longer holds
 * that built-in: the call goes the way a call of the built-in's own entry
 * goes now. */
static ZEND_COLD void vp_call_unhooked_copy(zend_execute_data *execute_data, zval *return_value)
{
    const zend_function *fn = execute_data->func;
    zend_function *entry = fn->common.function_name != nullptr
                               ? static_cast<zend_function *>(zend_hash_find_ptr_lc(CG(function_table), fn->common.function_name))
                               : nullptr;
    if (entry != fn && vp_builtin_redirected(entry)) {
        void *word = vp_builtin_word(entry);
        const int index = vp_dispatcher_slot(word);
        if (index < 0) {
            ((zif_handler)word)(execute_data, return_value);
            return;
        }
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[index];
        if (vp_slot_function(slot) == entry) {
            vp_hooked_call(slot, execute_data, return_value);
            return;
        }
    }
    /* Not reached: every copy is of a built-in still in the function table,
     * whose word is its handler or the dispatcher of the slot holding it. */
    ZVAL_NULL(return_value);
}

/* Puts the dispatcher of its slot in the hooked function's word. */
static void vp_install_slot(int index)
{
    RaspHookSlot *slot = &VPG(rasp_hook_slots)[index];
    zend_function *fn = vp_slot_function(slot);
    if (fn == nullptr || slot->original != nullptr || !vp_builtin_redirected(fn)) {
        return;
    }
    slot->original = (vp_handler)vp_builtin_word(fn);
    vp_builtin_set_word(fn, (void *)vp_dispatchers[index]);
}

vp_handler vp_builtin_own_handler(const zend_function *fn)
{
    if (!vp_builtin_redirected(fn)) {
        return fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION ? (vp_handler)fn->internal_function.handler : nullptr;
    }
    void *word = vp_builtin_word(fn);
    const int index = vp_dispatcher_slot(word);
    return index < 0 ? (vp_handler)word : VPG(rasp_hook_slots)[index].original;
}

int vp_builtin_hook_slot(const zend_function *fn)
{
    if (!vp_builtin_redirected(fn)) {
        return -1;
    }
    const int index = vp_dispatcher_slot(vp_builtin_word(fn));
    if (index < 0) {
        return -1;
    }
    const RaspHookSlot *slot = &VPG(rasp_hook_slots)[index];
    return slot->function != nullptr && vp_same_builtin(fn, vp_slot_function(slot)) ? index : -1;
}

/* -------- installing and removing -------- */

/* Names hooked during start-up, once the redirection is in place. */
static void vp_install_start_up_hooks(void)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        vp_install_slot(i);
    }
}

void InitializeBuiltinFunctions(void)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        memset(slot->name, 0, sizeof(slot->name));
        slot->function = nullptr;
        slot->original = nullptr;
    }
    vp_builtin_mark_ready();
    vp_builtin_on_redirected(vp_install_start_up_hooks);
}

/* The built-in's entry for an exact (lower-case) name; user-defined functions
 * are not built-ins and count as not found. */
static zend_function *vp_find_builtin(const char *name, size_t length)
{
    zend_function *fn = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, length));
    if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION) {
        return nullptr;
    }
    return fn;
}

/* A built-in a hook may take: one that is (or, during start-up, will be)
 * redirected. */
static zend_function *vp_find_hookable_builtin(const char *name, size_t length)
{
    zend_function *fn = vp_find_builtin(name, length);
    if (fn == nullptr || vp_builtin_keeps_its_handler(name, length)) {
        return nullptr;
    }
    return fn;
}

void HookBuiltinFunctions(const char names[][VP_RASP_NAME_SIZE], uint32_t count)
{
    if (count == 0 || names == nullptr) {
        return;
    }
    const uint32_t entries = count < VP_RASP_SLOTS ? count : VP_RASP_SLOTS;
    for (uint32_t i = 0; i < entries; ++i) {
        /* A name that fills its entry has no terminator: never a name. */
        const size_t length = strnlen(names[i], VP_RASP_NAME_SIZE);
        if (length == 0 || length == VP_RASP_NAME_SIZE) {
            continue;
        }
        zend_function *fn = vp_find_hookable_builtin(names[i], length);
        /* Before the redirection (start-up) the hook waits for it; after it,
         * a function registered since (dl()) cannot be hooked. */
        if (fn == nullptr || !vp_builtin_mark_ready() || (vp_builtin_redirection_done() && !vp_builtin_redirected(fn))) {
            continue;
        }
        /* A name listed a second time keeps its first slot. */
        if (vp_search_slots(fn) != nullptr) {
            continue;
        }
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        memcpy(slot->name, names[i], length);
        memset(slot->name + length, 0, sizeof(slot->name) - length);
        slot->function = fn;
        slot->original = nullptr;
        vp_install_slot((int)i);
    }
    VPG(hooked_rasp_function_count) = count;
}

void UnhookBuiltinFunctions(void)
{
    /* Every slot, not only up to the first free one: entries that named
     * nothing leave gaps between hooked slots. */
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        const size_t length = strnlen(slot->name, VP_RASP_NAME_SIZE);
        if (length == 0 && slot->function == nullptr) {
            continue;
        }
        /* Looked up again: at shut-down the entry of a module unloaded
         * before this one is gone. */
        zend_function *fn = length > 0 && length < VP_RASP_NAME_SIZE ? vp_find_builtin(slot->name, length) : nullptr;
        if (fn != nullptr && fn == slot->function && slot->original != nullptr && vp_builtin_redirected(fn) &&
            vp_builtin_word(fn) == (void *)vp_dispatchers[i]) {
            vp_builtin_set_word(fn, (void *)slot->original);
        }
        slot->function = nullptr;
        slot->original = nullptr;
        memset(slot->name, 0, sizeof(slot->name));
    }
}

/* -------- a call of a hooked built-in -------- */

static bool vp_agent_code_configured(void)
{
    return VPG(on_disk_rasp_enabled) || (VPG(rasp_eval) != nullptr && VPG(rinit_enabled));
}

/* The call's arguments as a new request array, sharing the values; null
 * when they cannot be fetched. */
static zval *vp_collect_arguments(uint32_t argc)
{
    zval *values = static_cast<zval *>(safe_emalloc(argc, sizeof(zval), 0));
    if (zend_get_parameters_array_ex(argc, values) == FAILURE) {
        efree(values);
        return nullptr;
    }
    zval *args = static_cast<zval *>(emalloc(sizeof(zval)));
    array_init_size(args, argc);
    for (uint32_t i = 0; i < argc; ++i) {
        zval *value = &values[i];
        if (Z_ISUNDEF_P(value)) {
            zval null_value;
            ZVAL_NULL(&null_value);
            zend_hash_next_index_insert(Z_ARRVAL_P(args), &null_value);
            continue;
        }
        Z_TRY_ADDREF_P(value);
        zend_hash_next_index_insert(Z_ARRVAL_P(args), value);
    }
    efree(values);
    return args;
}

/*
 * The call is the optimizer computing it ahead of time while it compiles a
 * script (OPcache's constant propagation evaluates dirname() and
 * str_repeat() with literal arguments by name, whatever the function's
 * marks). It calls the handler itself, with the engine's count of warnings
 * for that evaluation switched on, in a frame whose caller is a stand-in
 * that belongs to no running code: no caller at all in older releases, or
 * one frame of the compiled code with no caller of its own, standing on an
 * instruction outside that code. A real call always has a caller chain: the
 * running code, or the stand-in of zend_call_function(), which has no
 * function. The count alone could be left switched on by a bailout inside
 * such an evaluation, hence both.
 */
static bool vp_compile_time_call(const zend_execute_data *call)
{
    if (EG(capture_warnings_during_sccp) == 0) {
        return false;
    }
    const zend_execute_data *caller = call->prev_execute_data;
    if (caller == nullptr) {
        return true;
    }
    if (caller->prev_execute_data != nullptr || caller->func == nullptr || !ZEND_USER_CODE(caller->func->type)) {
        return false;
    }
    const zend_op_array *code = &caller->func->op_array;
    return caller->opline == nullptr || caller->opline < code->opcodes || caller->opline >= code->opcodes + code->last;
}

/* A call of a built-in hooked in this process: the agent code (with the
 * call's name and arguments at hand), then the called function itself on the
 * unchanged call. The agent code never runs inside other agent code, nor
 * inside the compiler: there the built-in only answers. */
static void vp_hooked_call(RaspHookSlot *slot, zend_execute_data *execute_data, zval *return_value)
{
    /* Taken first: the agent code may change the hooks. */
    const vp_handler original = slot->original;
    if (vp_compile_time_call(execute_data)) {
        original(execute_data, return_value);
        return;
    }
    struct timeval start;
    gettimeofday(&start, nullptr);
    if (vp_agent_code_configured() && !VPG(in_rasp_context) && slot->name[0] != '\0') {
        const uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
        zval *args = argc != 0 ? vp_collect_arguments(argc) : nullptr;
        if (argc == 0 || args != nullptr) {
            char name[VP_RASP_NAME_SIZE + 1];
            snprintf(name, sizeof(name), "%.*s", VP_RASP_NAME_SIZE, slot->name);
            vp_run_agent_code(name, args, &VPS(total_rasp_eval_calls), &VPS(total_rasp_eval_time),
                              &VPS(total_rasp_eval_bailout_count), &VPS(rinit_eval_error_count), 1004);
        }
    }
    vp_timeval_add_since(&VPS(request_daduver_time), &start);
    /* Agent code that ended the request (exit(), a fatal error) leaves the
     * built-in unrun. */
    if (!vp_exit_pending()) {
        original(execute_data, return_value);
    }
}
