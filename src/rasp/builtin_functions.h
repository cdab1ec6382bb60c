/*
 * Built-ins the agent names in "hook_rasp_functions": a call of one of them
 * runs the agent code (with the function's name and arguments at hand) and
 * then the built-in on the unchanged call. After start-up every built-in's
 * handler is one entry that calls what a word of the function entry holds:
 * the built-in's own handler, or for a hooked one the dispatcher of its slot.
 */
#ifndef VORLIXPROTECT_RASP_BUILTIN_FUNCTIONS_H
#define VORLIXPROTECT_RASP_BUILTIN_FUNCTIONS_H

#include <stdint.h>

#include "host/module.h"
#include "rasp/builtin_entry.h"

/* Module start: every slot free. */
void InitializeBuiltinFunctions(void);

/* The handler that runs fn itself (under the entry and any hook), or null
 * when fn is not a built-in. */
vp_handler vp_builtin_own_handler(const zend_function *fn);

/* Installs the hooks of a name list (entries VP_RASP_NAME_SIZE bytes apart);
 * entry i goes to slot i. Entries that are empty, not terminated within their
 * entry, unknown, user-defined or already hooked are skipped. */
void HookBuiltinFunctions(const char names[][VP_RASP_NAME_SIZE], uint32_t count);

/* Takes the hook off every slot that holds a name and frees the slot. */
void UnhookBuiltinFunctions(void);

/* The slot a call of fn would be served by, or -1 when fn is not hooked. */
int vp_builtin_hook_slot(const zend_function *fn);

#endif
