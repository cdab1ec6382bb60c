/*
 * Hooks on built-ins named by the agent. Engine-facing: the entry below runs
 * inside the engine's call path, where fatal errors unwind with longjmp,
 * so nothing here keeps an object with a destructor alive.
 */
#include "rasp/builtin_functions.h"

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

/*
 * Once, after every module has started and before any script is compiled,
 * each built-in's handler is moved into a word of its function entry that
 * the engine reserves for extensions, and the handler is set to one entry
 * that jumps to whatever that word holds. Compiled code (the executor's and
 * the JIT's, which copies handler addresses into its code) therefore always
 * calls the same entry, whatever is hooked later. Hooking X in this process
 * puts a dispatcher in X's word; unhooking puts X's own handler back.
 * Function entries live in each process's own memory, so hooks are per
 * process even where compiled code is shared between processes.
 *
 * Functions registered later (dl()) keep their own handler: they cannot be
 * hooked. So do the few built-ins that the engine or a common extension
 * recognises by the address of their handler (BuiltinKeepsItsHandler).
 */

/* Our index into zend_internal_function.reserved; -1 when the engine had
 * none left (then nothing is redirected and no name can be hooked). */
static int vp_mark = -1;
/* The entry every built-in's handler points at, or null before the
 * redirection and after it is given back. */
static vp_handler vp_entry;
/* What zend_post_startup_cb held before ours. */
static zend_result (*vp_next_post_startup)(void);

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

/* The entry for mark index H: the handler in the reserved word, called in
 * the same frame (a tail jump). */
template <int H>
static void vp_builtin_entry(zend_execute_data *execute_data, zval *return_value)
{
    ((zif_handler)execute_data->func->internal_function.reserved[H])(execute_data, return_value);
}

static_assert(ZEND_MAX_RESERVED_RESOURCES == 6, "one entry per mark index");
static const vp_handler vp_entries[ZEND_MAX_RESERVED_RESOURCES] = {
    vp_builtin_entry<0>, vp_builtin_entry<1>, vp_builtin_entry<2>,
    vp_builtin_entry<3>, vp_builtin_entry<4>, vp_builtin_entry<5>,
};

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

static bool vp_redirected(const zend_function *fn)
{
    return vp_entry != nullptr && fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION &&
           fn->internal_function.handler == (zif_handler)vp_entry;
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
    if (entry != fn && vp_redirected(entry)) {
        void *word = entry->internal_function.reserved[vp_mark];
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
    if (fn == nullptr || slot->original != nullptr || !vp_redirected(fn)) {
        return;
    }
    slot->original = (vp_handler)fn->internal_function.reserved[vp_mark];
    fn->internal_function.reserved[vp_mark] = (void *)vp_dispatchers[index];
}

/*
 * What the compiler may do with a built-in without calling it: the
 * optimizer evaluates a call with literal arguments of a built-in marked as
 * evaluable at compile time, and PHP 8.4 compiles calls of built-ins that
 * have frameless variants to opcodes that call those variants directly. Such
 * a call never reaches the entry, so a hook would not see it: both are taken
 * away from every built-in (before anything is compiled) and given back at
 * shut-down. Kept per built-in, sorted by entry, for the way back.
 */
struct vp_compile_traits {
    zend_function *function;
    bool compile_time_eval;
#if PHP_VERSION_ID >= 80400
    const zend_frameless_function_info *frameless;
#endif
};
static vp_compile_traits *vp_taken_traits;
static size_t vp_taken_trait_count;

static bool vp_has_compile_traits(const zend_function *fn)
{
#if PHP_VERSION_ID >= 80400
    if (fn->internal_function.frameless_function_infos != nullptr) {
        return true;
    }
#endif
    return (fn->common.fn_flags & ZEND_ACC_COMPILE_TIME_EVAL) != 0;
}

static void vp_take_compile_traits(zend_function *fn, vp_compile_traits *into)
{
    into->function = fn;
    into->compile_time_eval = (fn->common.fn_flags & ZEND_ACC_COMPILE_TIME_EVAL) != 0;
    fn->common.fn_flags &= ~ZEND_ACC_COMPILE_TIME_EVAL;
#if PHP_VERSION_ID >= 80400
    into->frameless = fn->internal_function.frameless_function_infos;
    fn->internal_function.frameless_function_infos = nullptr;
#endif
}

static int vp_compare_traits(const void *a, const void *b)
{
    const uintptr_t x = (uintptr_t) static_cast<const vp_compile_traits *>(a)->function;
    const uintptr_t y = (uintptr_t) static_cast<const vp_compile_traits *>(b)->function;
    return x < y ? -1 : (x > y ? 1 : 0);
}

static void vp_give_back_compile_traits(zend_function *fn)
{
    if (vp_taken_traits == nullptr) {
        return;
    }
    vp_compile_traits key;
    key.function = fn;
    const vp_compile_traits *found = static_cast<const vp_compile_traits *>(
        bsearch(&key, vp_taken_traits, vp_taken_trait_count, sizeof(vp_compile_traits), vp_compare_traits));
    if (found == nullptr) {
        return;
    }
    if (found->compile_time_eval) {
        fn->common.fn_flags |= ZEND_ACC_COMPILE_TIME_EVAL;
    }
#if PHP_VERSION_ID >= 80400
    fn->internal_function.frameless_function_infos = found->frameless;
#endif
}

static bool vp_module_loaded(const char *module)
{
    return zend_hash_str_exists(&module_registry, module, strlen(module));
}

/* Something outside the module recognises the built-in of this (lower-case)
 * name by its own handler. */
static bool vp_keeps_its_handler(const zend_string *key)
{
    return key != nullptr && BuiltinKeepsItsHandler(ZSTR_VAL(key), ZSTR_LEN(key), vp_module_loaded);
}

/* Every built-in registered by now goes through the entry, except those
 * recognised by their handler. */
static zend_result vp_redirect_builtins(void)
{
    if (vp_next_post_startup != nullptr) {
        zend_result (*next)(void) = vp_next_post_startup;
        vp_next_post_startup = nullptr;
        if (next() != SUCCESS) {
            return FAILURE;
        }
    }
    if (vp_mark < 0 || vp_mark >= ZEND_MAX_RESERVED_RESOURCES || vp_entry != nullptr) {
        return SUCCESS;
    }
    vp_entry = vp_entries[vp_mark];
    size_t with_traits = 0;
    zend_string *key;
    zval *entry;
    ZEND_HASH_FOREACH_STR_KEY_VAL(CG(function_table), key, entry) {
        zend_function *fn = Z_FUNC_P(entry);
        if (fn->type == ZEND_INTERNAL_FUNCTION && fn->internal_function.handler != nullptr &&
            !vp_keeps_its_handler(key) && vp_has_compile_traits(fn)) {
            ++with_traits;
        }
    } ZEND_HASH_FOREACH_END();
    vp_taken_traits = with_traits != 0
                          ? static_cast<vp_compile_traits *>(calloc(with_traits, sizeof(vp_compile_traits)))
                          : nullptr;
    vp_taken_trait_count = 0;
    ZEND_HASH_FOREACH_STR_KEY_VAL(CG(function_table), key, entry) {
        zend_function *fn = Z_FUNC_P(entry);
        if (fn->type != ZEND_INTERNAL_FUNCTION || fn->internal_function.handler == nullptr ||
            fn->internal_function.handler == (zif_handler)vp_entry || vp_keeps_its_handler(key)) {
            continue;
        }
        fn->internal_function.reserved[vp_mark] = (void *)fn->internal_function.handler;
        fn->internal_function.handler = (zif_handler)vp_entry;
        if (vp_taken_traits != nullptr && vp_taken_trait_count < with_traits && vp_has_compile_traits(fn)) {
            vp_take_compile_traits(fn, &vp_taken_traits[vp_taken_trait_count++]);
        }
    } ZEND_HASH_FOREACH_END();
    if (vp_taken_traits != nullptr) {
        qsort(vp_taken_traits, vp_taken_trait_count, sizeof(vp_compile_traits), vp_compare_traits);
    }
    /* Names hooked during start-up. */
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        vp_install_slot(i);
    }
    return SUCCESS;
}

void vp_install_builtin_call_hook(void)
{
    if (vp_entry != nullptr || zend_post_startup_cb == vp_redirect_builtins) {
        return;
    }
    vp_next_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = vp_redirect_builtins;
}

void vp_restore_builtin_call_hook(void)
{
    if (zend_post_startup_cb == vp_redirect_builtins) {
        zend_post_startup_cb = vp_next_post_startup;
        vp_next_post_startup = nullptr;
    }
    if (vp_entry == nullptr) {
        return;
    }
    zval *entry;
    ZEND_HASH_FOREACH_VAL(CG(function_table), entry) {
        zend_function *fn = Z_FUNC_P(entry);
        if (vp_redirected(fn)) {
            fn->internal_function.handler = (zif_handler)fn->internal_function.reserved[vp_mark];
            fn->internal_function.reserved[vp_mark] = nullptr;
            vp_give_back_compile_traits(fn);
        }
    } ZEND_HASH_FOREACH_END();
    free(vp_taken_traits);
    vp_taken_traits = nullptr;
    vp_taken_trait_count = 0;
    vp_entry = nullptr;
}

bool vp_is_builtin_call_entry(vp_handler handler)
{
    for (vp_handler entry : vp_entries) {
        if (handler == entry) {
            return true;
        }
    }
    return false;
}

vp_handler vp_builtin_own_handler(const zend_function *fn)
{
    if (!vp_redirected(fn)) {
        return fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION ? (vp_handler)fn->internal_function.handler : nullptr;
    }
    void *word = fn->internal_function.reserved[vp_mark];
    const int index = vp_dispatcher_slot(word);
    return index < 0 ? (vp_handler)word : VPG(rasp_hook_slots)[index].original;
}

int vp_builtin_hook_slot(const zend_function *fn)
{
    if (!vp_redirected(fn)) {
        return -1;
    }
    const int index = vp_dispatcher_slot(fn->internal_function.reserved[vp_mark]);
    if (index < 0) {
        return -1;
    }
    const RaspHookSlot *slot = &VPG(rasp_hook_slots)[index];
    return slot->function != nullptr && vp_same_builtin(fn, vp_slot_function(slot)) ? index : -1;
}

/* -------- installing and removing -------- */

void InitializeBuiltinFunctions(void)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        memset(slot->name, 0, sizeof(slot->name));
        slot->function = nullptr;
        slot->original = nullptr;
    }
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

/* A built-in a hook may take: one that is (or, during start-up, will be)
 * redirected. */
static zend_function *vp_find_hookable_builtin(const char *name, size_t length)
{
    zend_function *fn = vp_find_builtin(name, length);
    if (fn == nullptr || BuiltinKeepsItsHandler(name, length, vp_module_loaded)) {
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
        if (fn == nullptr || vp_mark < 0 || (vp_entry != nullptr && !vp_redirected(fn))) {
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
        if (fn != nullptr && fn == slot->function && slot->original != nullptr && vp_redirected(fn) &&
            fn->internal_function.reserved[vp_mark] == (void *)vp_dispatchers[i]) {
            fn->internal_function.reserved[vp_mark] = (void *)slot->original;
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
