/*
 * Running agent-supplied code inside the request: the in-memory code or the
 * agent's file on disk, with its PHP errors sent to the agent instead of the
 * page or the log, and engine bailouts counted, cleaned up after and raised
 * again.
 */
#ifndef VORLIXPROTECT_RASP_EVAL_H
#define VORLIXPROTECT_RASP_EVAL_H

#include "host/module.h"

#define VP_RASP_CODE_NAME "__vlx_runtime"

/* 0 on success, -1 on failure. code has no open tag; filename is the name
 * the compiled code carries. In on-disk mode both are unused. */
int vorlix_zend_eval_string(const char *code, const char *filename);

/* Runs the on-disk context and wrapper; path names the compiled code. */
bool DoRaspOnDiskEval(const char *path);

/* One evaluation of the agent code, started by label ("rinit", "cli" or a
 * hooked function's name) with args (the hooked call's arguments as a request
 * array the run takes over, or null): counted in calls, timed into
 * time_total, a bailout counted in bailouts (and the shared count) then
 * raised again, a failure counted in errors and reported with error_code.
 * The agent-code context in place before is in place again afterwards.
 * Returns 0 or -1. */
int vp_run_agent_code(const char *label, struct _zval_struct *args, uint32_t *calls, struct timeval *time_total,
                      uint32_t *bailouts, uint32_t *errors, int error_code);

/* Runs code (no open tag) once as agent code, compiled under the name name,
 * by the same rules as vp_run_agent_code (context, errors, bailouts, stop)
 * with label as what started it. 0, or -1 when it did not compile. */
int vp_run_agent_text(const char *label, const char *code, const char *name);

/* The request-start evaluation; at most once per request. */
void vorlixprotect_execute_deferred_rinit_eval(void);

/* The engine's error callback while agent code runs. */
void vp_rasp_error_handler(int type, zend_string *error_filename, const uint32_t error_lineno, zend_string *message);

/* Releases the agent code compiled in this request (at request end). */
void vp_release_compiled_agent_code(void);

/* While agent code runs, a stop it requested takes effect at the next user
 * frame it enters; these put that check in place and take it out again. */
void vp_begin_agent_code(void);
void vp_end_agent_code(void);

/* Agent code runs (begun and not yet ended). */
bool vp_agent_code_running(void);

/* The agent code ended the request: an exit (its own exit(), or the
 * engine's way out after a fatal error) is pending. What called it must not
 * go on with the script's work. */
bool vp_exit_pending(void);

/* Request start: whatever an earlier request left of that is undone. */
void vp_reset_agent_code_state(void);

#endif
