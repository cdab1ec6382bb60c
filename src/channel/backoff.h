/*
 * When to stop waiting for a silent agent and when to try connecting to an
 * absent one. Pure rules over a small record and a monotonic clock in
 * microseconds; the transport keeps one record per process.
 *
 * Waits: after VP_BACKOFF_MISSES waits in a row end without a whole reply,
 * questions are still sent but not waited for during a back-off period. The
 * first period lasts VP_BACKOFF_FIRST_MS; a wait after a period that again
 * ends without a reply starts the next period at twice the length, up to
 * VP_BACKOFF_LONGEST_MS. The first answer (a whole reply to a waited
 * question, or a reply found waiting to a question sent during the period)
 * ends the back-off at once and resets the period.
 *
 * Connections: after a failed connection attempt the next attempt is made no
 * sooner than VP_BACKOFF_CONNECT_MS later, however many failed before it, so
 * that a process is back within that time of the agent's return (an attempt
 * is one connect() on a kept socket); a successful connection clears it.
 */
#ifndef VORLIXPROTECT_CHANNEL_BACKOFF_H
#define VORLIXPROTECT_CHANNEL_BACKOFF_H

#include <stdint.h>

#define VP_BACKOFF_MISSES 3
#define VP_BACKOFF_FIRST_MS 1000
#define VP_BACKOFF_LONGEST_MS 60000
#define VP_BACKOFF_CONNECT_MS 1000

typedef struct vp_backoff {
    uint32_t misses;            /* waits in a row that ended without a reply */
    uint32_t wait_period_ms;    /* length of the current or last period, 0: none */
    int64_t wait_until_us;      /* no waiting before this instant */
    uint32_t connect_period_ms; /* 0: the last attempt succeeded (or none yet) */
    int64_t connect_after_us;   /* no attempt before this instant */
} vp_backoff;

/* The period that follows one of length period_ms (0 for none yet). */
uint32_t vp_backoff_next_period(uint32_t period_ms);

/* Whether a waited question sent at now is to be waited for. */
bool vp_backoff_may_wait(const vp_backoff *b, int64_t now_us);

/* A wait ended with a whole reply, or a reply to an unawaited question came. */
void vp_backoff_answered(vp_backoff *b);

/* A wait ended without a whole reply. true when a back-off period starts. */
bool vp_backoff_unanswered(vp_backoff *b, int64_t now_us);

/* Whether a connection attempt may be made at now. */
bool vp_backoff_may_connect(const vp_backoff *b, int64_t now_us);

void vp_backoff_connect_failed(vp_backoff *b, int64_t now_us);
void vp_backoff_connected(vp_backoff *b);

/* Milliseconds until waiting resumes (0 when it is not paused). */
int64_t vp_backoff_wait_ms_left(const vp_backoff *b, int64_t now_us);

/* Milliseconds until the next connection attempt may be made (0: now). */
int64_t vp_backoff_connect_ms_left(const vp_backoff *b, int64_t now_us);

#endif
