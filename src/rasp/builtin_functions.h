/*
 * Built-ins the agent names in "hook_rasp_functions": a call of one of them
 * runs the agent code (with the function's name and arguments at hand) and
 * then the built-in on the unchanged call. The built-ins' handlers are never
 * changed: every call of a built-in passes one entry that looks for the
 * called function among the hooked ones of this process.
 */
#ifndef VORLIXPROTECT_RASP_BUILTIN_FUNCTIONS_H
#define VORLIXPROTECT_RASP_BUILTIN_FUNCTIONS_H

#include <stdint.h>

#include "host/module.h"

/* Module start: every slot free. */
void InitializeBuiltinFunctions(void);

/* Module start and shut-down: the entry every call of a built-in passes
 * (zend_execute_internal, chained to what was there before). */
void vp_install_builtin_call_hook(void);
void vp_restore_builtin_call_hook(void);

/* Installs the hooks of a name list (entries VP_RASP_NAME_SIZE bytes apart);
 * entry i goes to slot i. Entries that are empty, not terminated within their
 * entry, unknown, user-defined or already hooked are skipped. */
void HookBuiltinFunctions(const char names[][VP_RASP_NAME_SIZE], uint32_t count);

/* Takes the hook off every slot that holds a name and frees the slot. */
void UnhookBuiltinFunctions(void);

/* The slot a call of fn would be served by, or -1 when fn is not hooked. */
int vp_builtin_hook_slot(const zend_function *fn);

#endif
