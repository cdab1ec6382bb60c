/*
 * Tests the timeval helpers from host/timeval.h: subtracting and adding elapsed time with borrow
 * and carry between seconds and microseconds, signed elapsed microseconds, truncation to
 * milliseconds, and three-way comparison.
 */
#include <gtest/gtest.h>

#include "host/timeval.h"

TEST(Timeval, SubtractBorrowsAndAddCarries)
{
    struct timeval start = {10, 900000}, end = {12, 100000};
    // 12.100000 minus 10.900000 borrows one second: 100000 - 900000 becomes 1200000 - 900000 =
    // 300000... traced as tv_sec 12-10-1 = 1 and tv_usec 1100000-900000 = 200000.
    struct timeval d = vp_timeval_sub(&end, &start);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_usec, 200000);

    struct timeval total = {5, 900000};
    // Adds the 1.2 s between start and end to 5.900000: 900000 + 200000 = 1100000 carries into 7 s
    // and 100000 us.
    vp_timeval_add_elapsed(&total, &start, &end);
    EXPECT_EQ(total.tv_sec, 7);
    EXPECT_EQ(total.tv_usec, 100000);
    EXPECT_EQ(vp_timeval_elapsed_us(&start, &end), 1200000);
    // With the arguments swapped the result is negative rather than clamped to zero.
    EXPECT_EQ(vp_timeval_elapsed_us(&end, &start), -1200000);
}

TEST(Timeval, MillisecondsTruncate)
{
    const struct {
        struct timeval tv;
        int64_t ms;
    } cases[] = {{{0, 0}, 0}, {{0, 999}, 0}, {{0, 1000}, 1}, {{2, 500999}, 2500}, {{1700000000, 123456}, 1700000000123}};
    for (const auto &c : cases) {
        EXPECT_EQ(timeval_to_milliseconds(&c.tv), c.ms);
    }
}

TEST(Timeval, CompareSecondsThenMicroseconds)
{
    struct timeval a = {1, 5}, b = {1, 6}, c = {2, 0}, neg = {-1, 999999};
    EXPECT_EQ(timeval_compare(&a, &b), -1);
    EXPECT_EQ(timeval_compare(&b, &a), 1);
    EXPECT_EQ(timeval_compare(&a, &a), 0);
    EXPECT_EQ(timeval_compare(&c, &b), 1);
    // A negative tv_sec sorts first even with a large tv_usec, so seconds are compared before
    // microseconds.
    EXPECT_EQ(timeval_compare(&neg, &a), -1);
}
