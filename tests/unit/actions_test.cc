/*
 * Table-driven unit tests of three functions from channel/actions.h: mapping an action name to a
 * number, mapping a double to a number, and finding the code between a leading "<?php" and a final
 * "?>". Each case runs under SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

#include "channel/actions.h"

// Only the exact lowercase names match; any change in case, surrounding blanks, a prefix, a suffix
// or a digit string gives 0, as does a null pointer.
TEST(Actions, NamesAreExactAndCaseSensitive)
{
    const struct {
        const char *name;
        unsigned long action;
    } cases[] = {
        {"block", 2}, {"report", 1}, {"log", 1},
        {"Block", 0}, {"BLOCK", 0}, {"Report", 0}, {"LOG", 0},
        {"block ", 0}, {" block", 0}, {"blocked", 0}, {"bloc", 0}, {"lo", 0}, {"logs", 0},
        {"", 0}, {"none", 0}, {"2", 0}, {"1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetUnsignedActionFromString(c.name), c.action);
    }
    EXPECT_EQ(GetUnsignedActionFromString(nullptr), 0ul);
}

// Values truncate toward zero, so 1.9 gives 1 and -0.9 gives 0; anything outside 0 to 2, including
// infinities, NaN and values that would wrap modulo 2^32 to 1 or 2, gives 0.
TEST(Actions, NumbersTruncateTowardZeroAndOnlyZeroToTwoCount)
{
    const struct {
        double number;
        uint32_t action;
    } cases[] = {
        {0, 0}, {1, 1}, {2, 2}, {1.9, 1}, {2.99, 2}, {0.5, 0}, {-0.9, 0},
        {3, 0}, {-1, 0}, {-2, 0}, {-1.5, 0}, {100, 0},
        {4294967297.0, 0},  /* 2^32 + 1 does not wrap around to 1 */
        {4294967298.0, 0},
        {-4294967294.0, 0},
        {1e300, 0}, {-1e300, 0}, {INFINITY, 0}, {-INFINITY, 0}, {NAN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(vp_action_from_number(c.number), c.action);
    }
}

// Text is found only when it starts with "<?php" and ends with "?>" followed by at most one
// character; offset and length then frame the code between the tags.
TEST(Actions, CodeBetweenTheTags)
{
    const struct {
        const char *text;
        bool found;
        const char *code;
    } cases[] = {
        {"<?php $a=1; ?>", true, " $a=1; "},
        {"<?php $a=1;?>\n", true, " $a=1;"},       /* one character after the close tag */
        {"<?php $a=1;?>\r\n", false, ""},          /* two characters after it */
        {"<?php $a=1;?>  ", false, ""},
        {"<?php $a=1;", false, ""},                /* no close tag */
        {"<?php ?> $b=2;", false, ""},             /* the close tag does not end the text */
        {"<?php?>", true, ""},                     /* nothing between */
        {"<?php?>x", true, ""},
        {"<?php", false, ""},
        {"<?ph", false, ""},                       /* 4 bytes */
        {"?>", false, ""},
        {"", false, ""},
        {"<?PHP $a=1;?>", false, ""},              /* the open tag is case-sensitive */
        {" <?php $a=1;?>", false, ""},
        {"<? $a=1; ?>", false, ""},
        {"<?php echo '?>'; ?>", true, " echo '?>'; "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t offset = 99, length = 99;
        ASSERT_EQ(vp_php_between_tags(c.text, strlen(c.text), &offset, &length), c.found);
        if (c.found) {
            EXPECT_EQ(std::string(c.text + offset, length), c.code);
        }
    }
    size_t offset, length;
    // A null text with length 0 is reported as not found.
    EXPECT_FALSE(vp_php_between_tags(nullptr, 0, &offset, &length));
}
