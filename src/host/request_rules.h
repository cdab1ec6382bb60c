/*
 * Request bookkeeping that needs no engine: request ids, request types, the
 * end-of-request timing records and the statistics timers.
 */
#ifndef VORLIXPROTECT_HOST_REQUEST_RULES_H
#define VORLIXPROTECT_HOST_REQUEST_RULES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#define VP_REQUEST_ID_RANDOM_BYTES 16

/* 35 lower-case hex digits in groups of 8, 4, 4, 4 and 11, then NUL. */
void vp_format_request_id(const uint8_t random[VP_REQUEST_ID_RANDOM_BYTES], char out[37]);

/* 0 for exactly "GET", 1 for exactly "POST", 2 for anything else or none. */
uint32_t vp_request_type(const char *method);

/* The local status request: "?__vorlix_daduver" right after the first "?",
 * an "=" somewhere after that "?", and the text after that "=" starting with
 * the whole (non-empty) agent id. */
bool vp_is_status_request(const char *uri, const char *agent_id);
/* The same rule for the query string alone (the text after that "?"). */
bool vp_is_status_query(const char *query, const char *agent_id);

/* The end-of-request timing records of one request type. */
void vp_account_request_end(uint32_t type, const struct timeval *start_of_work, const struct timeval *now);

/* Recomputes the three statistics timers from now. */
void vp_reset_timers(int64_t now);

/* The send decision at request end: once next_send_stats has passed, send a
 * report; on success restart the timers, on failure retry one interval later
 * and fall back to default settings once the retry lies beyond the fail
 * deadline. */
void vp_check_time_to_send_stats(int64_t now, bool (*send_report)(void), void (*fall_back_to_defaults)(void));

#endif
