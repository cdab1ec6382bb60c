/* Durations as (seconds, microseconds), kept normalised after every step. */
#ifndef VORLIXPROTECT_HOST_TIMEVAL_H
#define VORLIXPROTECT_HOST_TIMEVAL_H

#include <stdint.h>
#include <sys/time.h>

/* end - start, borrowing a second when the microseconds go negative. */
struct timeval vp_timeval_sub(const struct timeval *end, const struct timeval *start);

/* total += add, carrying a second when the microseconds pass 999999. */
void vp_timeval_add(struct timeval *total, const struct timeval *add);

/* total += end - start */
void vp_timeval_add_elapsed(struct timeval *total, const struct timeval *start, const struct timeval *end);

/* total += now - start */
void vp_timeval_add_since(struct timeval *total, const struct timeval *start);

/* Microseconds from start to end (negative when end is earlier). */
int64_t vp_timeval_elapsed_us(const struct timeval *start, const struct timeval *end);

/* seconds * 1000 + microseconds / 1000 */
int64_t timeval_to_milliseconds(const struct timeval *tv);

/* -1, 0 or 1 as a is earlier than, equal to or later than b. */
int timeval_compare(const struct timeval *a, const struct timeval *b);

#endif
