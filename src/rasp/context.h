/*
 * The agent-code context: set while agent-supplied PHP runs, so that
 * intercepted calls pass straight through and the agent-code functions serve.
 */
#ifndef VORLIXPROTECT_RASP_CONTEXT_H
#define VORLIXPROTECT_RASP_CONTEXT_H

/* Request start: nothing of an earlier request survives. */
void ResetRaspInterceptContext(void);

/* After every evaluation and at request end. */
void CleanupRaspInterceptContext(void);

#endif
