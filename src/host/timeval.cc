/*
 * Arithmetic on timeval durations: subtraction borrows and addition carries a single second, so
 * inputs with microseconds in 0..999999 give results in that range. The add helpers build a
 * running total from elapsed time, and the last three convert or compare.
 */
#include "host/timeval.h"

struct timeval vp_timeval_sub(const struct timeval *end, const struct timeval *start)
{
    struct timeval d;
    d.tv_sec = end->tv_sec - start->tv_sec;
    d.tv_usec = end->tv_usec - start->tv_usec;
    // One borrow is enough for normalised inputs: end (5, 200000) minus start (3, 700000) gives
    // (2, -500000), then (1, 500000).
    if (d.tv_usec < 0) {
        d.tv_sec -= 1;
        d.tv_usec += 1000000;
    }
    return d;
}

void vp_timeval_add(struct timeval *total, const struct timeval *add)
{
    total->tv_sec += add->tv_sec;
    total->tv_usec += add->tv_usec;
    // Two normalised values add up to at most 1999998 microseconds, so one carry brings the total
    // back into range.
    if (total->tv_usec > 999999) {
        total->tv_sec += 1;
        total->tv_usec -= 1000000;
    }
}

void vp_timeval_add_elapsed(struct timeval *total, const struct timeval *start, const struct timeval *end)
{
    struct timeval d = vp_timeval_sub(end, start);
    vp_timeval_add(total, &d);
}

void vp_timeval_add_since(struct timeval *total, const struct timeval *start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    vp_timeval_add_elapsed(total, start, &now);
}

int64_t vp_timeval_elapsed_us(const struct timeval *start, const struct timeval *end)
{
    return ((int64_t)end->tv_sec - (int64_t)start->tv_sec) * 1000000 + ((int64_t)end->tv_usec - (int64_t)start->tv_usec);
}

int64_t timeval_to_milliseconds(const struct timeval *tv)
{
    // The microseconds are truncated, not rounded: (1, 999999) gives 1999.
    return (int64_t)tv->tv_sec * 1000 + (int64_t)tv->tv_usec / 1000;
}

int timeval_compare(const struct timeval *a, const struct timeval *b)
{
    if (a->tv_sec != b->tv_sec) {
        return a->tv_sec < b->tv_sec ? -1 : 1;
    }
    if (a->tv_usec != b->tv_usec) {
        return a->tv_usec < b->tv_usec ? -1 : 1;
    }
    return 0;
}
