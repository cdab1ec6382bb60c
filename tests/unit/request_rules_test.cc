/*
 * Tests the request bookkeeping helpers: the request id format, the request type taken from the
 * method, recognising a status request from its URI or its query string, per-type timing
 * statistics, and the stats send timers with their retry and fall-back deadlines. The timing and
 * timer tests work on the global stats and settings through VPS and VPG, so each test sets the
 * fields it reads before calling. The RequestAccounting fixture zeroes all stats before each test.
 */
#include <string.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "host/globals.h"
#include "host/request_rules.h"

TEST(RequestId, LayoutAndEveryRandomBitUsed)
{
    uint8_t random[VP_REQUEST_ID_RANDOM_BYTES];
    // Byte i is 0x11 times i, so both hex digits of each byte are equal and the output shows the
    // byte order: byte 0 gives 00 and the byte 0xff gives the final f.
    for (int i = 0; i < VP_REQUEST_ID_RANDOM_BYTES; ++i) random[i] = (uint8_t)(0x10 * i + i);
    char id[37];
    // Filled with X, so a missing terminator shows up as a wrong length.
    memset(id, 'X', sizeof(id));
    vp_format_request_id(random, id);
    // 35 characters: 31 hex digits in groups of 8-4-4-4-11 plus four dashes; the last digit is
    // only the high half of the last byte shown.
    EXPECT_EQ(strlen(id), 35u);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{11}")));
    EXPECT_STREQ(id, "00112233-4455-6677-8899-aabbccddeef");

    uint8_t ones[VP_REQUEST_ID_RANDOM_BYTES];
    memset(ones, 0xFF, sizeof(ones));
    vp_format_request_id(ones, id);
    EXPECT_STREQ(id, "ffffffff-ffff-ffff-ffff-fffffffffff");
}

TEST(RequestType, ExactMethodNames)
{
    const struct {
        const char *method;
        uint32_t type;
    } cases[] = {{"GET", 0}, {"POST", 1}, {"post", 2}, {"PUT", 2}, {"get", 2}, {"", 2}, {"POST ", 2}};
    // Only GET and POST in upper case map to 0 and 1; everything else, including a null method,
    // gives 2.
    for (const auto &c : cases) {
        EXPECT_EQ(vp_request_type(c.method), c.type) << c.method;
    }
    EXPECT_EQ(vp_request_type(nullptr), 2u);
}

TEST(StatusRequest, QueryMustStartWithTheNameAndCarryTheAgentId)
{
    const struct {
        const char *uri;
        const char *agent_id;
        bool status;
    } cases[] = {
        {"/x?__vorlix_daduver=ID", "ID", true},
        {"/x?__vorlix_daduver=IDextra", "ID", true},
        {"/x?__vorlix_daduverZZ=ID", "ID", true},
        {"/x?a=1&__vorlix_daduver=ID", "ID", false},
        {"/x?__vorlix_daduver=I", "ID", false},
        {"/x?__vorlix_daduver", "ID", false},
        {"/x?__vorlix_daduver=ID", "", false},
        {"/x", "ID", false},
        {"/x?__vorlix_daduver=xID", "ID", false},
    };
    // The cases show that the query must begin with __vorlix_daduver, and the text after its first
    // '=' must begin with the agent id. A later parameter, a shorter value, a missing value or an
    // empty agent id all fail.
    for (const auto &c : cases) {
        EXPECT_EQ(vp_is_status_request(c.uri, c.agent_id), c.status) << c.uri << " / " << c.agent_id;
        /* the query string alone (the server API's request info) decides alike */
        const char *question = strchr(c.uri, '?');
        // Each URI that has a query is checked again through the query-only entry point, which
        // must give the same answer.
        if (question != nullptr) {
            EXPECT_EQ(vp_is_status_query(question + 1, c.agent_id), c.status) << question + 1;
        }
    }
    EXPECT_FALSE(vp_is_status_request(nullptr, "ID"));
    EXPECT_FALSE(vp_is_status_query(nullptr, "ID"));
    // An empty query is never a status request.
    EXPECT_FALSE(vp_is_status_query("", "ID"));
}

class RequestAccounting : public ::testing::Test {
protected:
    // Zeroes every per-type statistic, so shortest, longest and totals all start from nothing.
    void SetUp() override { memset(&vorlixprotect_globals.stats, 0, sizeof(vorlixprotect_globals.stats)); }

    /* A request that started at 100 s and lasted `us`, with `own_us` of module time. */
    void Request(uint32_t type, long us, long own_us)
    {
        // Start is 100 s and end is 100 s plus us, so us = 2500000 gives an end of {102, 500000}.
        // own_us goes into tv_usec alone, so the cases keep it under one second.
        VPS(request_start_time) = {100, 0};
        VPS(request_daduver_time) = {0, own_us};
        struct timeval end = {100 + us / 1000000, us % 1000000};
        // The same end time is passed for both time arguments.
        vp_account_request_end(type, &end, &end);
    }
};

TEST_F(RequestAccounting, ShortestBelowOneMillisecondCountsAsUnset)
{
    // 400 µs is added to the total, but because it is under 1 ms it leaves the shortest unset. So
    // 5000 becomes both the shortest and the longest, and the total is 5400.
    Request(0, 400, 0);
    Request(0, 5000, 0);
    EXPECT_EQ(VPS(shortest_request_by_type)[0].tv_usec, 5000);
    EXPECT_EQ(VPS(longest_request_by_type)[0].tv_usec, 5000);
    EXPECT_EQ(VPS(total_request_time_by_type)[0].tv_usec, 5400);
    // 2000 µs is above 1 ms and below 5000, so it replaces the shortest.
    Request(0, 2000, 0);
    EXPECT_EQ(VPS(shortest_request_by_type)[0].tv_usec, 2000);
}

TEST_F(RequestAccounting, RecordsPerTypeWithCarry)
{
    // 2.5 s and 0.6 s add to 3.1 s, so the total carries into tv_sec 3 with 100000 µs; the own
    // times 1500 and 999000 add to 1 s and 500 µs.
    Request(1, 2500000, 1500);
    Request(1, 600000, 999000);
    EXPECT_EQ(VPS(longest_request_by_type)[1].tv_sec, 2);
    EXPECT_EQ(VPS(longest_request_by_type)[1].tv_usec, 500000);
    EXPECT_EQ(VPS(total_request_time_by_type)[1].tv_sec, 3);
    EXPECT_EQ(VPS(total_request_time_by_type)[1].tv_usec, 100000);
    EXPECT_EQ(VPS(longest_daduver_request_by_type)[1].tv_usec, 999000);
    EXPECT_EQ(VPS(shortest_daduver_request_by_type)[1].tv_usec, 1500);
    EXPECT_EQ(VPS(total_daduver_request_time_by_type)[1].tv_sec, 1);
    EXPECT_EQ(VPS(total_daduver_request_time_by_type)[1].tv_usec, 500);
    EXPECT_EQ(VPS(total_request_time_by_type)[0].tv_sec, 0);  /* other types untouched */
    // Type 3 is past the three types that vp_request_type returns, and type 2's total stays 0.
    Request(3, 1000, 0);                                       /* out of range: nothing */
    EXPECT_EQ(VPS(total_request_time_by_type)[2].tv_usec, 0);
}

namespace {
// Counters, and the result that Send reports, so tests can see how often the timer code sent and
// how often it fell back.
int g_sends, g_fallbacks;
bool g_send_ok;
bool Send() { ++g_sends; return g_send_ok; }
void Fallback() { ++g_fallbacks; }
}  // namespace

TEST(StatsTimers, ResetFromTheSettings)
{
    // Each deadline is now plus the interval times its multiplier: next send 1000 + 300, fail
    // deadline 1000 + 300 × 12, force deadline 1000 + 300 × 3.
    VPG(stats_interval_secs) = 300;
    VPG(stats_interval_fail_multiplier) = 12;
    VPG(stats_interval_force_multiplier) = 3;
    vp_reset_timers(1000);
    EXPECT_EQ(VPG(next_send_stats), 1300);
    EXPECT_EQ(VPG(fail_to_default_deadline), 1000 + 3600);
    EXPECT_EQ(VPG(force_timeout_deadline), 1000 + 900);
}

TEST(StatsTimers, RetriesOneIntervalApartThenFallsBack)
{
    memset(&vorlixprotect_globals.stats, 0, sizeof(vorlixprotect_globals.stats));
    VPG(stats_interval_secs) = 300;
    VPG(stats_interval_fail_multiplier) = 12;
    VPG(stats_interval_force_multiplier) = 3;
    const int64_t t = 10000;
    vp_reset_timers(t);
    g_sends = g_fallbacks = 0;
    g_send_ok = false;

    // A send is due only once the time is past next_send_stats, so exactly t + 300 sends nothing.
    vp_check_time_to_send_stats(t + 300, Send, Fallback);  /* not yet past */
    EXPECT_EQ(g_sends, 0);
    int64_t now = t + 301;
    int attempts = 0;
    // Each round fails once at the due time, and the call ten seconds later falls inside the new
    // interval, so it must not send. The 100-round bound ends the loop if the fall-back never
    // comes.
    while (g_fallbacks == 0 && attempts < 100) {
        vp_check_time_to_send_stats(now, Send, Fallback);
        vp_check_time_to_send_stats(now + 10, Send, Fallback);  /* within the interval: no retry */
        ++attempts;
        now = VPG(next_send_stats) + 1;
    }
    // There is one send per round and one fall-back once the fail deadline of t + 3600 has passed,
    // and the fall-back is counted in the stats too.
    EXPECT_EQ(g_sends, attempts);
    EXPECT_EQ(g_fallbacks, 1);
    EXPECT_EQ(VPS(total_config_check_fallback_to_default), 1u);
    /* the first failed attempt whose retry lies past T + 3600 */
    EXPECT_GT(now - 1, t + 3300);
    EXPECT_LE(now - 1 - 301, t + 3300 + 300);

    // A successful send moves the next send one interval on and sets the fail deadline 3600 s from
    // now.
    g_send_ok = true;
    now = VPG(next_send_stats) + 1;
    vp_check_time_to_send_stats(now, Send, Fallback);
    EXPECT_EQ(VPG(next_send_stats), now + 300);
    EXPECT_EQ(VPG(fail_to_default_deadline), now + 3600);
}
