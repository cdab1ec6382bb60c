#ifndef VORLIXPROTECT_INTERCEPT_HALT_H
#define VORLIXPROTECT_INTERCEPT_HALT_H

#include "channel/transport.h"

#define VP_HALT_MESSAGE "Vorlix Daduver: malware detected - execution halted"

/* Reports the halt to the agent (taking over the reply's context), ends the
 * script as exit() would at this point (through the engine's own unwinding,
 * which no extension or script can take over) and prints the halt message.
 * The caller then returns without running the built-in. */
void VORLIX_STOP_EXECUTION(const char *file, const char *function_name, AgentResponse *response);

/* The same for a halt the module decided itself: context is compact JSON
 * text or null, rule the deciding rule's name or null (either is left out of
 * the report when null or empty). */
void vp_halt_by_rule(const char *file, const char *function_name, const char *context, const char *rule);

/* A halt inside an output handler or the header callback cannot print
 * there; its message is written at request end, after the output buffers
 * and the headers (request end calls the first, request start the second). */
void vp_write_pending_halt_message(void);
void vp_forget_pending_halt_message(void);

/* Follows header_register_callback so that a halt can tell it comes from
 * inside the header callback (start-up and shut-down). */
void vp_watch_header_callback(void);
void vp_unwatch_header_callback(void);

#endif
