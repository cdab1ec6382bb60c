/*
 * Applies the back-off rules to one vp_backoff record. A waited question calls vp_backoff_may_wait
 * first, then vp_backoff_answered or vp_backoff_unanswered depending on the outcome. Connection
 * attempts pair vp_backoff_may_connect with vp_backoff_connect_failed or vp_backoff_connected. The
 * two *_ms_left functions turn the stored deadlines into whole milliseconds.
 */
#include "channel/backoff.h"

// Periods run 1000, 2000, … 16000, 32000, then 60000, because 32000 is already at least half the
// longest.
uint32_t vp_backoff_next_period(uint32_t period_ms)
{
    if (period_ms == 0) {
        return VP_BACKOFF_FIRST_MS;
    }
    if (period_ms >= VP_BACKOFF_LONGEST_MS / 2) {
        return VP_BACKOFF_LONGEST_MS;
    }
    return period_ms * 2;
}

bool vp_backoff_may_wait(const vp_backoff *b, int64_t now_us)
{
    return b->misses < VP_BACKOFF_MISSES || now_us >= b->wait_until_us;
}

void vp_backoff_answered(vp_backoff *b)
{
    b->misses = 0;
    b->wait_period_ms = 0;
    b->wait_until_us = 0;
}

bool vp_backoff_unanswered(vp_backoff *b, int64_t now_us)
{
    // misses stops at VP_BACKOFF_MISSES, so each further miss at that count lengthens the period
    // again.
    if (b->misses < VP_BACKOFF_MISSES) {
        b->misses += 1;
    }
    if (b->misses < VP_BACKOFF_MISSES) {
        return false;
    }
    b->wait_period_ms = vp_backoff_next_period(b->wait_period_ms);
    b->wait_until_us = now_us + (int64_t)b->wait_period_ms * 1000;
    return true;
}

bool vp_backoff_may_connect(const vp_backoff *b, int64_t now_us)
{
    return b->connect_period_ms == 0 || now_us >= b->connect_after_us;
}

void vp_backoff_connect_failed(vp_backoff *b, int64_t now_us)
{
    b->connect_period_ms = VP_BACKOFF_CONNECT_MS;
    b->connect_after_us = now_us + (int64_t)b->connect_period_ms * 1000;
}

void vp_backoff_connected(vp_backoff *b)
{
    b->connect_period_ms = 0;
    b->connect_after_us = 0;
}

static int64_t vp_ms_until(int64_t deadline_us, int64_t now_us)
{
    // Rounds up, so 1500 µs left gives 2 ms and a caller sleeping that long never wakes early.
    return deadline_us > now_us ? (deadline_us - now_us + 999) / 1000 : 0;
}

int64_t vp_backoff_wait_ms_left(const vp_backoff *b, int64_t now_us)
{
    return b->misses < VP_BACKOFF_MISSES ? 0 : vp_ms_until(b->wait_until_us, now_us);
}

int64_t vp_backoff_connect_ms_left(const vp_backoff *b, int64_t now_us)
{
    return b->connect_period_ms == 0 ? 0 : vp_ms_until(b->connect_after_us, now_us);
}
