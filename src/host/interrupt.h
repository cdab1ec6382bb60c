/*
 * Work done at the engine's next interrupt check point. Setting the engine's
 * interrupt flag costs nothing while no work is pending; the first check
 * point of a request comes before the first statement of its first script
 * (an auto_prepend_file included). A check point inside agent code takes no
 * work: it waits for the first check point after the agent code.
 */
#ifndef VORLIXPROTECT_HOST_INTERRUPT_H
#define VORLIXPROTECT_HOST_INTERRUPT_H

/* The agent-code layer's part: whether agent code runs now (a check point
 * inside it takes no work), and the request-start evaluation. */
typedef struct vp_check_point_client {
    bool (*agent_code_running)(void);
    void (*run_rinit_eval)(void);
} vp_check_point_client;

void vp_set_check_point_client(const vp_check_point_client *client);

void vp_install_interrupt_hook(void);
void vp_restore_interrupt_hook(void);

/* Forgets work an earlier request left pending. */
void vp_reset_interrupt_work(void);

/* Ends the request at the next check point as exit() would there: a request
 * already answered in request start runs no statement of its script. */
void vp_end_request_at_next_check_point(void);

/* Runs the request-start evaluation of agent code at the next check point. */
void vp_run_rinit_eval_at_next_check_point(void);

/* A stop agent code asked for: the request ends at the next check point,
 * with exit status 0. */
void vp_stop_request_at_next_check_point(void);

/* Agent code that ran over a check point with work pending has ended: the
 * work is taken at the next check point. */
void vp_resume_deferred_work(void);

#endif
