/* When the channel stops waiting for a silent agent, and when it tries an
 * absent one again. */
#include <gtest/gtest.h>

#include "channel/backoff.h"

namespace {
constexpr int64_t kSecond = 1000000;
}

TEST(Backoff, PeriodsDoubleFromOneSecondToAMinute)
{
    const uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    uint32_t period = 0;
    for (uint32_t e : expected) {
        period = vp_backoff_next_period(period);
        EXPECT_EQ(period, e);
    }
}

TEST(Backoff, WaitsStopAfterThreeMissesInARowAndResumeAfterThePeriod)
{
    vp_backoff b = {};
    int64_t now = 100 * kSecond;
    EXPECT_FALSE(vp_backoff_unanswered(&b, now));
    EXPECT_FALSE(vp_backoff_unanswered(&b, now));
    EXPECT_TRUE(vp_backoff_may_wait(&b, now));
    EXPECT_TRUE(vp_backoff_unanswered(&b, now));  /* the third starts a period */
    EXPECT_FALSE(vp_backoff_may_wait(&b, now));
    EXPECT_FALSE(vp_backoff_may_wait(&b, now + kSecond - 1));
    EXPECT_EQ(vp_backoff_wait_ms_left(&b, now), 1000);
    EXPECT_TRUE(vp_backoff_may_wait(&b, now + kSecond));
    /* the probe after the period is unanswered too: twice as long at once */
    now += kSecond;
    EXPECT_TRUE(vp_backoff_unanswered(&b, now));
    EXPECT_EQ(b.wait_period_ms, 2000u);
    EXPECT_FALSE(vp_backoff_may_wait(&b, now + 2 * kSecond - 1));
    EXPECT_TRUE(vp_backoff_may_wait(&b, now + 2 * kSecond));
}

TEST(Backoff, AnAnswerEndsTheBackoffAndStartsTheCountAgain)
{
    vp_backoff b = {};
    const int64_t now = 5 * kSecond;
    for (int i = 0; i < 3; ++i) vp_backoff_unanswered(&b, now);
    EXPECT_FALSE(vp_backoff_may_wait(&b, now));
    vp_backoff_answered(&b);
    EXPECT_TRUE(vp_backoff_may_wait(&b, now));
    EXPECT_EQ(vp_backoff_wait_ms_left(&b, now), 0);
    /* misses between answers never add up */
    vp_backoff_unanswered(&b, now);
    vp_backoff_unanswered(&b, now);
    vp_backoff_answered(&b);
    vp_backoff_unanswered(&b, now);
    EXPECT_TRUE(vp_backoff_may_wait(&b, now));
    /* and the next period starts at one second again */
    vp_backoff_unanswered(&b, now);
    EXPECT_TRUE(vp_backoff_unanswered(&b, now));
    EXPECT_EQ(b.wait_period_ms, 1000u);
}

TEST(Backoff, ConnectionAttemptsAtMostOncePerSecondHoweverManyFailed)
{
    vp_backoff b = {};
    int64_t now = 7 * kSecond;
    EXPECT_TRUE(vp_backoff_may_connect(&b, now));
    /* a long outage never pushes the next attempt past one second: a process
     * is back within a second of the agent's return */
    const uint32_t periods[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
    for (uint32_t p : periods) {
        vp_backoff_connect_failed(&b, now);
        EXPECT_FALSE(vp_backoff_may_connect(&b, now));
        EXPECT_FALSE(vp_backoff_may_connect(&b, now + (int64_t)p * 1000 - 1));
        EXPECT_EQ(vp_backoff_connect_ms_left(&b, now), p);
        now += (int64_t)p * 1000;
        EXPECT_TRUE(vp_backoff_may_connect(&b, now));
    }
    vp_backoff_connected(&b);
    EXPECT_TRUE(vp_backoff_may_connect(&b, now));
    vp_backoff_connect_failed(&b, now);
    EXPECT_EQ(b.connect_period_ms, 1000u);
}
