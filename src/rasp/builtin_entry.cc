/*
 * Every built-in's calls through one entry. Engine-facing: the entry runs
 * inside the engine's call path, where fatal errors unwind with longjmp, so
 * nothing here keeps an object with a destructor alive.
 */
#include "rasp/builtin_entry.h"

#include <stdlib.h>
#include <string.h>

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
/* Called once the redirection is done (hooks named during start-up). */
static void (*vp_on_redirected)(void);
/* The entry every built-in's handler points at, or null before the
 * redirection and after it is given back. */
static vp_handler vp_entry;
/* What zend_post_startup_cb held before ours. */
static zend_result (*vp_next_post_startup)(void);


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

bool vp_builtin_redirected(const zend_function *fn)
{
    return vp_entry != nullptr && fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION &&
           fn->internal_function.handler == (zif_handler)vp_entry;
}

bool vp_builtin_redirection_done(void)
{
    return vp_entry != nullptr;
}

bool vp_builtin_mark_ready(void)
{
    if (vp_mark < 0) {
        vp_mark = zend_get_resource_handle("vorlixprotect");
    }
    return vp_mark >= 0;
}

void *vp_builtin_word(const zend_function *fn)
{
    return fn->internal_function.reserved[vp_mark];
}

void vp_builtin_set_word(zend_function *fn, void *word)
{
    fn->internal_function.reserved[vp_mark] = word;
}

void vp_builtin_on_redirected(void (*callback)(void))
{
    vp_on_redirected = callback;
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

bool vp_builtin_keeps_its_handler(const char *name, size_t length)
{
    return BuiltinKeepsItsHandler(name, length, vp_module_loaded);
}

/* Something outside the module recognises the built-in of this (lower-case)
 * name by its own handler. */
static bool vp_keeps_its_handler(const zend_string *key)
{
    return key != nullptr && vp_builtin_keeps_its_handler(ZSTR_VAL(key), ZSTR_LEN(key));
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
    if (vp_on_redirected != nullptr) {
        vp_on_redirected();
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
        if (vp_builtin_redirected(fn)) {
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

