/*
 * Hooks on built-ins named by the agent. Engine-facing: the entry below runs
 * inside the engine's call path, where fatal errors unwind with longjmp,
 * so nothing here keeps an object with a destructor alive.
 */
#include "rasp/builtin_functions.h"

#include <string.h>
#include <sys/time.h>

#include "channel/errors.h"
#include "host/timeval.h"
#include "rasp/context.h"
#include "rasp/eval.h"

extern "C" {
#include "zend_extensions.h"
}

/*
 * Every call of a built-in, from the executor, from compiled code and through
 * callbacks, goes through zend_execute_internal once that is set, and the
 * compiled code calls whatever it holds at the time of the call. A hook
 * therefore never touches a built-in's handler: the function entry gets a
 * mark (in the reserved words the engine keeps for extensions) that points
 * at its slot, and the one entry below looks at the called function's mark.
 * Function entries live in each process's own memory, so the marks are per
 * process even where compiled code is shared between processes.
 */

/* Our index into zend_internal_function.reserved; -1 when the engine had
 * none left, in which case the slots are searched instead. */
static int vp_mark = -1;
/* What zend_execute_internal held before; null: call the handler. */
static vp_handler vp_next_execute_internal;
/* Slots in use (the searching entry's quick way out). */
static uint32_t vp_hooked_count;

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

/* The slot that serves a call of fn, whose mark is not null. The mark is
 * checked before use: a closure's copy of an entry keeps the mark its
 * built-in had when the copy was made, and another module may build entries
 * of its own without clearing the reserved words. */
static RaspHookSlot *vp_slot_of_marked(const zend_function *fn, void *mark)
{
    const uintptr_t first = (uintptr_t)&VPG(rasp_hook_slots)[0];
    const uintptr_t at = (uintptr_t)mark;
    if (at >= first && at < first + sizeof(VPG(rasp_hook_slots)) && (at - first) % sizeof(RaspHookSlot) == 0) {
        RaspHookSlot *slot = static_cast<RaspHookSlot *>(mark);
        if (slot->function != nullptr && vp_same_builtin(fn, vp_slot_function(slot))) {
            return slot;
        }
    }
    return vp_hooked_count != 0 ? vp_search_slots(fn) : nullptr;
}

static void vp_hooked_call(RaspHookSlot *slot, zend_execute_data *execute_data, zval *return_value);

static inline void vp_call_builtin(zend_execute_data *execute_data, zval *return_value)
{
    if (vp_next_execute_internal != nullptr) {
        vp_next_execute_internal(execute_data, return_value);
    } else {
        execute_data->func->internal_function.handler(execute_data, return_value);
    }
}

static ZEND_COLD void vp_marked_call(void *mark, zend_execute_data *execute_data, zval *return_value)
{
    RaspHookSlot *slot = vp_slot_of_marked(execute_data->func, mark);
    if (slot != nullptr) {
        vp_hooked_call(slot, execute_data, return_value);
    } else {
        vp_call_builtin(execute_data, return_value);
    }
}

/* The entry every call of a built-in goes through, for mark index H, with
 * or without an earlier entry to pass calls on to. When the built-in is not
 * hooked in this process it costs two tests before the call. Entries the
 * engine builds for one call (Closure::__invoke, trampolines) never carry a
 * mark and leave the reserved words unset: they are not read. */
template <int H, bool Chained>
static void vp_execute_internal(zend_execute_data *execute_data, zval *return_value)
{
    const zend_function *fn = execute_data->func;
    if (UNEXPECTED(!(fn->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) &&
                   fn->internal_function.reserved[H] != nullptr)) {
        vp_marked_call(fn->internal_function.reserved[H], execute_data, return_value);
        return;
    }
    if (Chained) {
        vp_next_execute_internal(execute_data, return_value);
    } else {
        fn->internal_function.handler(execute_data, return_value);
    }
}

/* The same without marks. */
static void vp_execute_internal_searching(zend_execute_data *execute_data, zval *return_value)
{
    if (UNEXPECTED(vp_hooked_count != 0 && !(execute_data->func->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE))) {
        RaspHookSlot *slot = vp_search_slots(execute_data->func);
        if (slot != nullptr) {
            vp_hooked_call(slot, execute_data, return_value);
            return;
        }
    }
    vp_call_builtin(execute_data, return_value);
}

static_assert(ZEND_MAX_RESERVED_RESOURCES == 6, "one entry per mark index");
static const vp_handler vp_entries[ZEND_MAX_RESERVED_RESOURCES][2] = {
    {vp_execute_internal<0, false>, vp_execute_internal<0, true>},
    {vp_execute_internal<1, false>, vp_execute_internal<1, true>},
    {vp_execute_internal<2, false>, vp_execute_internal<2, true>},
    {vp_execute_internal<3, false>, vp_execute_internal<3, true>},
    {vp_execute_internal<4, false>, vp_execute_internal<4, true>},
    {vp_execute_internal<5, false>, vp_execute_internal<5, true>},
};

/* The entry in place, or null. */
static vp_handler vp_installed_entry;

void vp_install_builtin_call_hook(void)
{
    if (vp_installed_entry != nullptr) {
        return;
    }
    vp_next_execute_internal = zend_execute_internal;
    if (vp_mark >= 0 && vp_mark < ZEND_MAX_RESERVED_RESOURCES) {
        vp_installed_entry = vp_entries[vp_mark][vp_next_execute_internal != nullptr ? 1 : 0];
    } else {
        vp_mark = -1;
        vp_installed_entry = vp_execute_internal_searching;
    }
    zend_execute_internal = vp_installed_entry;
}

void vp_restore_builtin_call_hook(void)
{
    /* Left in place when another module chained on top of ours since: its
     * calls still pass through ours to the one before. */
    if (vp_installed_entry != nullptr && zend_execute_internal == vp_installed_entry) {
        zend_execute_internal = vp_next_execute_internal;
        vp_next_execute_internal = nullptr;
        vp_installed_entry = nullptr;
    }
}

int vp_builtin_hook_slot(const zend_function *fn)
{
    if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION) {
        return -1;
    }
    if (fn->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) {
        return -1;
    }
    RaspHookSlot *slot = nullptr;
    if (vp_mark >= 0) {
        void *mark = fn->internal_function.reserved[vp_mark];
        slot = mark != nullptr ? vp_slot_of_marked(fn, mark) : nullptr;
    } else if (vp_hooked_count != 0) {
        slot = vp_search_slots(fn);
    }
    return slot != nullptr ? (int)(slot - &VPG(rasp_hook_slots)[0]) : -1;
}

/* -------- installing and removing -------- */

void InitializeBuiltinFunctions(void)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        memset(slot->name, 0, sizeof(slot->name));
        slot->function = nullptr;
    }
    vp_hooked_count = 0;
    if (vp_mark < 0) {
        vp_mark = zend_get_resource_handle("vorlixprotect");
    }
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
        zend_function *fn = vp_find_builtin(names[i], length);
        if (fn == nullptr) {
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
        if (vp_mark >= 0) {
            fn->internal_function.reserved[vp_mark] = slot;
        }
        vp_hooked_count += 1;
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
        if (fn != nullptr && fn == slot->function && vp_mark >= 0 &&
            fn->internal_function.reserved[vp_mark] == slot) {
            fn->internal_function.reserved[vp_mark] = nullptr;
        }
        slot->function = nullptr;
        memset(slot->name, 0, sizeof(slot->name));
    }
    vp_hooked_count = 0;
}

/* -------- a call of a hooked built-in -------- */

static bool vp_agent_code_configured(void)
{
    return VPG(on_disk_rasp_enabled) || (VPG(rasp_eval) != nullptr && VPG(rinit_enabled));
}

/* The call's arguments as a new request array in rasp_function_args, sharing
 * the values. false when they cannot be fetched. */
static bool vp_collect_arguments(uint32_t argc)
{
    zval *values = static_cast<zval *>(safe_emalloc(argc, sizeof(zval), 0));
    if (zend_get_parameters_array_ex(argc, values) == FAILURE) {
        efree(values);
        return false;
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
    VPG(rasp_function_args) = args;
    return true;
}

static void vp_run_agent_code_for(const RaspHookSlot *slot)
{
    char name[VP_RASP_NAME_SIZE + 1];
    snprintf(name, sizeof(name), "%.*s", VP_RASP_NAME_SIZE, slot->name);
    vp_run_agent_code(name, &VPS(total_rasp_eval_calls), &VPS(total_rasp_eval_time),
                      &VPS(total_rasp_eval_bailout_count), &VPS(rinit_eval_error_count), 1004);
}

/* A call of a built-in hooked in this process: the agent code (with the
 * call's name and arguments at hand), then the called function itself on the
 * unchanged call. */
static void vp_hooked_call(RaspHookSlot *slot, zend_execute_data *execute_data, zval *return_value)
{
    struct timeval start;
    gettimeofday(&start, nullptr);
    if (vp_agent_code_configured() && !VPG(in_rasp_context) && slot->name[0] != '\0') {
        const uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
        if (argc == 0 || vp_collect_arguments(argc)) {
            vp_run_agent_code_for(slot);
        }
    }
    vp_timeval_add_since(&VPS(request_daduver_time), &start);
    vp_call_builtin(execute_data, return_value);
}
