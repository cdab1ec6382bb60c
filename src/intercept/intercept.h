#ifndef VORLIXPROTECT_INTERCEPT_INTERCEPT_H
#define VORLIXPROTECT_INTERCEPT_INTERCEPT_H

#include "host/module.h"
#include "intercept/tables.h"

/* Puts the module's handlers in place of the built-ins' (start-up) and the
 * built-ins' own handlers back (shut-down). */
void vp_install_intercepts(void);
void vp_restore_intercepts(void);

/* The long-running check; true when it halted the script. */
bool CheckExcessRuntime(const char *executed_file, int id, time_t now);

/* Resolves a path argument as the engine would open it; null for a file that
 * does not exist or a stream other than plain files. */
char *ResolveZVPath(zval *path, char *buffer, size_t size);

/* The decision path every intercepted call goes through. */
void vorlixprotect_execute_internal(int id, vp_handler saved_handler, zend_execute_data *call, zval *return_value);

#endif
