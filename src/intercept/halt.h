#ifndef VORLIXPROTECT_INTERCEPT_HALT_H
#define VORLIXPROTECT_INTERCEPT_HALT_H

#include "channel/transport.h"

#define VP_HALT_MESSAGE "Vorlix Daduver: malware detected - execution halted"

/* Reports the halt to the agent (taking over the reply's context), ends the
 * script as exit() would at this point, and prints the halt message. The
 * caller then returns without running the built-in. */
void VORLIX_STOP_EXECUTION(const char *file, const char *function_name, AgentResponse *response);

#endif
