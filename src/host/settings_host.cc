/*
 * The engine's side of applying settings: the opcode-cache invalidation of
 * the on-disk code file and the by-name hooks of built-ins.
 */
#include "channel/settings.h"

#include "host/module.h"
#include "rasp/builtin_functions.h"

#define VP_OPCACHE_INVALIDATE "opcache_invalidate"

/* opcache_invalidate(path, true), looked up in the function table so that a
 * process without the opcode cache simply reports failure. Warnings of the
 * call are kept off the page and the log. */
static bool vp_engine_opcache_invalidate(const char *path)
{
    if (zend_hash_str_find(CG(function_table), VP_OPCACHE_INVALIDATE, sizeof(VP_OPCACHE_INVALIDATE) - 1) ==
        nullptr) {
        return false;
    }
    zval function_name;
    zval params[2];
    zval result;
    ZVAL_STRINGL(&function_name, VP_OPCACHE_INVALIDATE, sizeof(VP_OPCACHE_INVALIDATE) - 1);
    ZVAL_STRING(&params[0], path);
    ZVAL_TRUE(&params[1]);
    ZVAL_UNDEF(&result);

    const int saved_reporting = EG(error_reporting);
    EG(error_reporting) = 0;
    const zend_result called = _call_user_function_impl(nullptr, &function_name, &result, 2, params, nullptr);
    EG(error_reporting) = saved_reporting;

    const bool invalidated = called == SUCCESS && Z_TYPE(result) == IS_TRUE;
    zval_ptr_dtor(&result);
    zval_ptr_dtor(&params[0]);
    zval_ptr_dtor(&function_name);
    return invalidated;
}

/* A list that differs from the one applied last: every hook of the old list
 * comes off before the new one goes on (the settings reader records it). */
static void vp_engine_replace_rasp_hooks(const char names[][VP_RASP_NAME_SIZE], uint32_t count)
{
    UnhookBuiltinFunctions();
    HookBuiltinFunctions(names, count);
}

static const vp_settings_host vp_engine_settings_host = {
    vp_engine_opcache_invalidate,
    vp_engine_replace_rasp_hooks,
};

void vp_settings_register_engine_host(void)
{
    vp_settings_register_host(&vp_engine_settings_host);
}
