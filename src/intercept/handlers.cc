/*
 * Replaces the C handlers of a fixed set of PHP built-in functions with wrappers that pass each
 * call to vorlixprotect_execute_internal, together with the function id and the built-in's own
 * handler. The aIntercepts table holds one row per function id, with the built-in's name, the
 * saved original handler and the wrapper. vp_install_intercepts swaps handlers in the engine's
 * function table at start-up, and vp_restore_intercepts puts the saved ones back at shut-down. A
 * row is restored only after install has saved its handler.
 */
#include "intercept/intercept.h"

// Each generated wrapper reads aIntercepts[id].saved_handler on every call, so it forwards to
// whatever handler install stored for that id.
#define VP_INTERCEPT_HANDLER(fn, id)                                                     \
    static void vorlixprotect_##fn(zend_execute_data *execute_data, zval *return_value) \
    {                                                                                    \
        vorlixprotect_execute_internal(id, aIntercepts[id].saved_handler, execute_data,  \
                                       return_value);                                    \
    }

// Each row of aIntercepts below sits at the index of its VP_FN_* id, because every wrapper finds
// its row by id. mail keeps its slot at index 6 with no wrapper, so install skips it.
VP_INTERCEPT_HANDLER(fopen, VP_FN_FOPEN)
VP_INTERCEPT_HANDLER(file_put_contents, VP_FN_FILE_PUT_CONTENTS)
VP_INTERCEPT_HANDLER(copy, VP_FN_COPY)
VP_INTERCEPT_HANDLER(move_uploaded_file, VP_FN_MOVE_UPLOADED_FILE)
VP_INTERCEPT_HANDLER(rename, VP_FN_RENAME)
VP_INTERCEPT_HANDLER(touch, VP_FN_TOUCH)
VP_INTERCEPT_HANDLER(system, VP_FN_SYSTEM)
VP_INTERCEPT_HANDLER(exec, VP_FN_EXEC)
VP_INTERCEPT_HANDLER(shell_exec, VP_FN_SHELL_EXEC)
VP_INTERCEPT_HANDLER(passthru, VP_FN_PASSTHRU)
VP_INTERCEPT_HANDLER(popen, VP_FN_POPEN)
VP_INTERCEPT_HANDLER(proc_open, VP_FN_PROC_OPEN)
VP_INTERCEPT_HANDLER(unlink, VP_FN_UNLINK)

vp_intercept_row aIntercepts[VP_FUNCTION_COUNT + 1] = {
    {"fopen", nullptr, vorlixprotect_fopen, 1},
    {"file_put_contents", nullptr, vorlixprotect_file_put_contents, 1},
    {"copy", nullptr, vorlixprotect_copy, 1},
    {"move_uploaded_file", nullptr, vorlixprotect_move_uploaded_file, 1},
    {"rename", nullptr, vorlixprotect_rename, 1},
    {"touch", nullptr, vorlixprotect_touch, 1},
    {"mail", nullptr, nullptr, 0},
    {"system", nullptr, vorlixprotect_system, 1},
    {"exec", nullptr, vorlixprotect_exec, 1},
    {"shell_exec", nullptr, vorlixprotect_shell_exec, 1},
    {"passthru", nullptr, vorlixprotect_passthru, 1},
    {"popen", nullptr, vorlixprotect_popen, 1},
    {"proc_open", nullptr, vorlixprotect_proc_open, 1},
    {"unlink", nullptr, vorlixprotect_unlink, 1},
    {nullptr, nullptr, nullptr, 0},
};

// Returns null for a name that is missing from the compile-time function table or bound to a
// non-internal function, so only internal functions ever have their handler replaced.
static zend_internal_function *vp_lookup_builtin(const char *name)
{
    zend_function *fn = static_cast<zend_function *>(
        zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION) {
        return nullptr;
    }
    return &fn->internal_function;
}

void vp_install_intercepts(void)
{
    for (vp_intercept_row *row = aIntercepts; row->name != nullptr; ++row) {
        if (row->replacement_handler == nullptr || !row->enabled) {
            continue;
        }
        zend_internal_function *fn = vp_lookup_builtin(row->name);
        // A handler that already equals the wrapper is skipped, so a second install never saves
        // the wrapper as the original; otherwise the wrapper would end up forwarding to itself.
        if (fn == nullptr || fn->handler == (zif_handler)row->replacement_handler) {
            continue;
        }
        row->saved_handler = (vp_handler)fn->handler;
        fn->handler = (zif_handler)row->replacement_handler;
    }
}

void vp_restore_intercepts(void)
{
    for (vp_intercept_row *row = aIntercepts; row->name != nullptr; ++row) {
        // A row that install never reached keeps a null saved handler, so restore leaves that
        // built-in alone.
        if (!row->enabled || row->saved_handler == nullptr) {
            continue;
        }
        zend_internal_function *fn = vp_lookup_builtin(row->name);
        if (fn != nullptr) {
            fn->handler = (zif_handler)row->saved_handler;
        }
    }
}
