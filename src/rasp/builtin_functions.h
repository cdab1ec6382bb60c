/*
 * Built-ins the agent names in "hook_rasp_functions": each gets one of twenty
 * fixed handlers that runs the agent code (with the function's name and
 * arguments at hand) and then the built-in's own handler on the unchanged
 * call.
 */
#ifndef VORLIXPROTECT_RASP_BUILTIN_FUNCTIONS_H
#define VORLIXPROTECT_RASP_BUILTIN_FUNCTIONS_H

#include <stdint.h>

#include "host/module.h"

/* Module start: every slot free, slot i tied to handler i. */
void InitializeBuiltinFunctions(void);

/* Installs the hooks of a name list (entries VP_RASP_NAME_SIZE bytes apart);
 * entry i goes to slot i. Entries that are empty, not terminated within their
 * entry, unknown, user-defined or already on a hook are skipped. */
void HookBuiltinFunctions(const char names[][VP_RASP_NAME_SIZE], uint32_t count);

/* Puts back the handler of every slot that holds a name and frees the slot. */
void UnhookBuiltinFunctions(void);

/* The body of the twenty handlers. */
void vorlix_builtin_internal(int slot, zend_execute_data *execute_data, zval *return_value);

/* true when handler is one of the twenty slot handlers; *slot gets its number. */
bool vp_is_builtin_hook_handler(vp_handler handler, int *slot);

#endif
