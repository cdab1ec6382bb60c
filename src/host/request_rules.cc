/*
 * Formats request ids from random bytes, sorts a request method into one of three types,
 * recognises the local status request by its query, keeps the per-type timing records and drives
 * the statistics send timers. The timing and timer functions share module globals:
 * vp_account_request_end adds to request_daduver_time and measures from request_start_time, both
 * set at request start, and vp_check_time_to_send_stats compares against the deadlines that
 * vp_reset_timers last set.
 */
#include "host/request_rules.h"

#include <stdio.h>
#include <string.h>

#include "host/globals.h"
#include "host/timeval.h"

/* The two hexadecimal digits of every byte value. */
struct vp_hex_pairs {
    // Each entry holds two characters with no NUL, so callers copy exactly two.
    char of[256][2];
    constexpr vp_hex_pairs() : of()
    {
        const char hex[] = "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            of[b][0] = hex[b >> 4];
            of[b][1] = hex[b & 0x0F];
        }
    }
};
// Built at compile time, so formatting an id does no table setup at run time.
static constexpr vp_hex_pairs kHexPairs;

void vp_format_request_id(const uint8_t random[VP_REQUEST_ID_RANDOM_BYTES], char out[37])
{
    /* group lengths 8, 4, 4, 4, 11: 31 digits from 16 random bytes. Every
     * group starts on a whole byte; the last one ends with the high digit
     * of the last byte. */
    static const uint8_t group_bytes[] = {4, 2, 2, 2, 5};
    // o is the write position in out, b the index of the next random byte.
    size_t o = 0;
    size_t b = 0;
    for (size_t g = 0; g < sizeof(group_bytes); ++g) {
        if (g > 0) {
            out[o++] = '-';
        }
        for (uint8_t i = 0; i < group_bytes[g]; ++i, ++b) {
            memcpy(out + o, kHexPairs.of[random[b]], 2);
            o += 2;
        }
    }
    // Bytes 0 to 14 give 30 digits plus four dashes, 34 characters; the high digit of byte 15
    // makes the 35th (0xA7 gives 'a'), and the NUL goes at index 35.
    out[o++] = kHexPairs.of[random[b]][0];
    out[o] = '\0';
}

uint32_t vp_request_type(const char *method)
{
    if (method == nullptr) {
        return 2;
    }
    if (strcmp(method, "GET") == 0) {
        return 0;
    }
    if (strcmp(method, "POST") == 0) {
        return 1;
    }
    return 2;
}

bool vp_is_status_query(const char *query, const char *agent_id)
{
    static const char name[] = "__vorlix_daduver";
    if (query == nullptr || agent_id == nullptr || agent_id[0] == '\0') {
        return false;
    }
    // Only the name's characters are compared; the first '=' anywhere in the query is then used,
    // and the agent id need only be a prefix of the value, so id "ab" matches "=abc".
    if (strncmp(query, name, sizeof(name) - 1) != 0) {
        return false;
    }
    const char *equals = strchr(query, '=');
    return equals != nullptr && strncmp(equals + 1, agent_id, strlen(agent_id)) == 0;
}

bool vp_is_status_request(const char *uri, const char *agent_id)
{
    if (uri == nullptr) {
        return false;
    }
    // Only the first '?' starts the query.
    const char *question = strchr(uri, '?');
    return question != nullptr && vp_is_status_query(question + 1, agent_id);
}

static void vp_keep_longest(struct timeval *record, const struct timeval *value)
{
    if (timeval_compare(value, record) > 0) {
        *record = *value;
    }
}

/* A shortest record below one millisecond counts as unset. */
static void vp_keep_shortest(struct timeval *record, const struct timeval *value)
{
    // A zeroed record reads as 0 ms and is always replaced, so the first request of a type sets
    // it.
    if (timeval_compare(value, record) < 0 || timeval_to_milliseconds(record) == 0) {
        *record = *value;
    }
}

void vp_account_request_end(uint32_t type, const struct timeval *start_of_work, const struct timeval *now)
{
    // Types above 2 would index past the three per-type records.
    if (type > 2) {
        return;
    }
    vp_stats_block &s = vorlixprotect_globals.stats;
    // request_daduver_time is zeroed at request start, so it holds only this request's
    // end-of-request work before it is folded into the records.
    vp_timeval_add_elapsed(&s.request_daduver_time, start_of_work, now);
    vp_keep_longest(&s.longest_daduver_request_by_type[type], &s.request_daduver_time);
    vp_keep_shortest(&s.shortest_daduver_request_by_type[type], &s.request_daduver_time);
    vp_timeval_add(&s.total_daduver_request_time_by_type[type], &s.request_daduver_time);

    // The whole request, from request start to this call.
    const struct timeval elapsed = vp_timeval_sub(now, &s.request_start_time);
    vp_timeval_add(&s.total_request_time_by_type[type], &elapsed);
    vp_keep_longest(&s.longest_request_by_type[type], &elapsed);
    vp_keep_shortest(&s.shortest_request_by_type[type], &elapsed);
}

void vp_reset_timers(int64_t now)
{
    const int32_t interval = VPG(stats_interval_secs);
    /* the products are computed in 32 bits and taken as unsigned */
    const uint32_t fail = (uint32_t)interval * VPG(stats_interval_fail_multiplier);
    const uint32_t force = (uint32_t)interval * VPG(stats_interval_force_multiplier);
    VPG(next_send_stats) = now + interval;
    VPG(fail_to_default_deadline) = now + (int64_t)fail;
    VPG(force_timeout_deadline) = now + (int64_t)force;
}

void vp_check_time_to_send_stats(int64_t now, bool (*send_report)(void), void (*fall_back_to_defaults)(void))
{
    // Nothing is sent until now is strictly past next_send_stats.
    if (VPG(next_send_stats) >= now) {
        return;
    }
    if (send_report()) {
        vp_reset_timers(now);
        return;
    }
    // Continuing the example: a failure at 1061 moves the next try to 1121; one at 1122 gives
    // 1182, past 1180, so defaults are restored and the timers restart.
    VPG(next_send_stats) = now + VPG(stats_interval_secs);
    if (VPG(next_send_stats) > VPG(fail_to_default_deadline)) {
        VPS(total_config_check_fallback_to_default) += 1;
        fall_back_to_defaults();
        vp_reset_timers(now);
    }
}
