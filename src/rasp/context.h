/*
 * The agent-code context: set while agent-supplied PHP runs, so that
 * intercepted calls pass straight through and the agent-code functions serve.
 */
#ifndef VORLIXPROTECT_RASP_CONTEXT_H
#define VORLIXPROTECT_RASP_CONTEXT_H

#include <stdint.h>

struct _zval_struct;

/* The context one run of agent code found in place, kept on that run's own
 * stack so that a run started inside another gives the outer one back. */
typedef struct VpRaspContext {
    uint8_t active;
    struct _zval_struct *args;
    char name[1024];
} VpRaspContext;

/* Request start: nothing of an earlier request survives. */
void ResetRaspInterceptContext(void);

/* Request end: no run is left. */
void CleanupRaspInterceptContext(void);

/* A run of agent code begins: the context in place goes into saved, and the
 * run's own is set: started by name, with args (a request array the run then
 * owns, or null). */
void EnterRaspContext(VpRaspContext *saved, const char *name, struct _zval_struct *args);

/* The run ends (returning or unwinding): its arguments are released and the
 * context it found comes back. */
void LeaveRaspContext(const VpRaspContext *saved);

#endif
