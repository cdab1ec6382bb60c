/*
 * Tests the size limits used when events are recorded. A string-length setting is clamped to
 * 0..4128. A text longer than its limit is cut and given a "...(N more)" suffix, without writing
 * past VP_STRING_BUFFER_SIZE. The tests also cover position keys cut to ten characters, long
 * string keys and integer table keys, table entry caps and byte budgets, a saturating size
 * estimate, and %f formatting of doubles.
 */
#include <limits.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "events/bounds.h"

TEST(StringLimit, NegativeIsZeroAndLargeIsTheBufferSize)
{
    const struct {
        int32_t setting;
        size_t limit;
    } cases[] = {
        {128, 128}, {0, 0}, {-1, 0}, {INT32_MIN, 0}, {4127, 4127}, {4128, 4128}, {4129, 4128}, {INT32_MAX, 4128},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vp_clamp_string_limit(c.setting), c.limit) << c.setting;
    }
}

TEST(DecimalDigits, OfTheAbsoluteValue)
{
    const struct {
        int64_t value;
        int digits;
    } cases[] = {
        {0, 1},          {9, 1},           {10, 2},          {-1, 1},  {-120, 3},        {99999, 5},
        {100000, 6},     {INT64_MAX, 19},  {INT64_MIN, 19},  {-10, 2}, {1000000000000000000, 19},
        {999999999999999999, 18},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vp_decimal_digits(c.value), c.digits) << c.value;
    }
}

namespace {
// Bundles what one vp_bound_text call produced. When in_buffer is false, the input pointer was
// returned as it is and nothing was copied.
struct Bounded {
    std::string text;
    bool in_buffer;
    size_t length;
};

Bounded Bound(const std::string &text, size_t limit)
{
    // The 16 extra bytes after VP_STRING_BUFFER_SIZE are filled with 'Z' as a guard, and the loop
    // below checks that none of them changed. The buffer is static, so every call reuses it.
    static char buffer[VP_STRING_BUFFER_SIZE + 16];
    memset(buffer, 'Z', sizeof(buffer));
    // The sentinel shows that the stored length is always written.
    size_t stored_length = 12345;
    const char *stored = vp_bound_text(text.c_str(), text.size(), limit, buffer, &stored_length);
    /* the buffer is never written past its size */
    for (size_t i = VP_STRING_BUFFER_SIZE; i < sizeof(buffer); ++i) {
        EXPECT_EQ(buffer[i], 'Z');
    }
    // Comparing pointers tells a copy into the buffer apart from the input returned unchanged.
    return {std::string(stored, stored_length), stored == buffer, stored_length};
}
}  // namespace

TEST(BoundText, ShortensWithTheCountOfBytesLeftOut)
{
    const struct {
        std::string text;
        size_t limit;
        std::string stored;
        bool in_buffer;
    } cases[] = {
        {"abcdefgh", 5, "abcde...(3 more)", true},
        {"abcdefgh", 8, "abcdefgh", false},                 /* at the limit: whole */
        {"abcdefgh", 7, "abcdefg...(1 more)", true},
        {"abcdefgh", 0, "...(8 more)", true},               /* a negative setting counts as 0 */
        {"", 0, "", false},
        {std::string("ab\0cd", 5), 10, "ab", false},        /* read up to the NUL */
        {std::string("ab\0cdefgh", 9), 4, "ab...(5 more)", true},  /* length still decides */
        {std::string("\0bcdefgh", 8), 3, "...(5 more)", true},  /* the NUL ends the kept part */
        {"\xC3\xA9xyz", 1, "\xC3...(4 more)", true},        /* byte cut, sanitised later */
    };
    for (const auto &c : cases) {
        Bounded b = Bound(c.text, c.limit);
        EXPECT_EQ(b.text, c.stored) << c.text << " / " << c.limit;
        EXPECT_EQ(b.in_buffer, c.in_buffer) << c.text << " / " << c.limit;
        EXPECT_EQ(b.length, c.stored.size());
    }
}

TEST(BoundText, CutToTheBufferWhenTheSuffixDoesNotFit)
{
    /* the longest limit: whole up to 4128 bytes, then the text itself fills
     * the buffer and the suffix is lost */
    const std::string exact(4128, 'x');
    // A text exactly at the largest limit comes back whole and uncopied.
    Bounded whole = Bound(exact, 4128);
    EXPECT_FALSE(whole.in_buffer);
    EXPECT_EQ(whole.length, 4128u);

    // One byte over the limit: the copy fills the buffer with 4127 bytes and the suffix has no
    // room at all.
    Bounded cut = Bound(std::string(4129, 'x'), 4128);
    EXPECT_TRUE(cut.in_buffer);
    EXPECT_EQ(cut.text, std::string(4127, 'x'));

    /* a limit that leaves room keeps the whole suffix */
    Bounded fits = Bound(std::string(5000, 'y'), 4100);
    // 4100 bytes plus the 13-byte "...(900 more)" make 4113, which fits within 4127.
    EXPECT_EQ(fits.text, std::string(4100, 'y') + "...(900 more)");

    /* one byte short of room: the suffix itself is cut */
    Bounded partial = Bound(std::string(5000, 'y'), 4115);
    // 4115 + 13 = 4128 is one byte over 4127, so the suffix loses its closing ")".
    EXPECT_EQ(partial.length, 4127u);
    EXPECT_EQ(partial.text, std::string(4115, 'y') + "...(885 more");
}

TEST(BoundText, HugeTextReadsOnlyTheLimit)
{
    std::string big(1 << 20, 'A');
    Bounded b = Bound(big, 128);
    // Only the limit is read. 1048576 - 128 = 1048448 bytes are reported as left out.
    EXPECT_EQ(b.text, std::string(128, 'A') + "...(1048448 more)");
}

TEST(PositionKey, CutToTenCharacters)
{
    const struct {
        int position;
        const char *key;
    } cases[] = {
        {1, "no_1_key"}, {2, "no_2_key"}, {999, "no_999_key"}, {1000, "no_1000_ke"}, {1001, "no_1001_ke"},
        {10000, "no_10000_k"}, {100000, "no_100000_"}, {INT_MAX, "no_2147483"},
    };
    // Keys take the form "no_<n>_key" and are cut to ten characters, so 1000 gives "no_1000_ke".
    // The 'Z' at VP_POSITION_KEY_BUFFER_SIZE shows nothing is written past the buffer.
    for (const auto &c : cases) {
        char buffer[VP_POSITION_KEY_BUFFER_SIZE + 4];
        memset(buffer, 'Z', sizeof(buffer));
        vp_position_key(c.position, buffer);
        EXPECT_STREQ(buffer, c.key) << c.position;
        EXPECT_EQ(buffer[VP_POSITION_KEY_BUFFER_SIZE], 'Z');
    }
}

TEST(TableKey, LongStringKeysAreShortenedAt63Bytes)
{
    char buffer[VP_TABLE_KEY_BUFFER_SIZE];
    const std::string k63(63, 'k');
    // A key of up to 63 bytes is returned as the same pointer. A longer one is copied as 63 bytes
    // plus a count, for example 100 - 63 = 37.
    EXPECT_EQ(vp_table_string_key(k63.c_str(), 63, buffer), k63.c_str()); /* kept as it is */
    const std::string k64(64, 'k');
    EXPECT_STREQ(vp_table_string_key(k64.c_str(), 64, buffer), (k63 + "...(1 more)").c_str());
    const std::string k100(100, 'k');
    EXPECT_STREQ(vp_table_string_key(k100.c_str(), 100, buffer), (k63 + "...(37 more)").c_str());
    /* the longest count still fits the buffer */
    const std::string big(1 << 20, 'b');
    const char *key = vp_table_string_key(big.c_str(), big.size(), buffer);
    EXPECT_STREQ(key, (std::string(63, 'b') + "...(1048513 more)").c_str());
    /* a NUL inside the first 63 bytes ends the text, not the count */
    const std::string nul = std::string("ab\0", 3) + std::string(97, 'c');
    // The text stops at the NUL ("ab"), but the count is still 100 - 63 = 37.
    EXPECT_STREQ(vp_table_string_key(nul.c_str(), nul.size(), buffer), "ab...(37 more)");
}

TEST(TableKey, IntegerKeysAsUnsignedDecimal)
{
    const struct {
        uint64_t key;
        const char *text;
    } cases[] = {
        {0, "0"},
        {5, "5"},
        {(uint64_t)INT64_MAX, "9223372036854775807"},
        {(uint64_t)(int64_t)-1, "18446744073709551615"},
        {(uint64_t)INT64_MIN, "9223372036854775808"},
    };
    // The key is printed as unsigned, so -1 becomes 18446744073709551615.
    for (const auto &c : cases) {
        char buffer[VP_TABLE_KEY_BUFFER_SIZE];
        EXPECT_STREQ(vp_table_integer_key(c.key, buffer), c.text);
    }
}

TEST(TableEntry, CapIsFourStringLimitsPlus69)
{
    const struct {
        int32_t max_string_len;
        int64_t cap;
    } cases[] = {
        {128, 581}, {5, 89}, {1, 73}, {0, 69}, {-1, 69}, {-100, 69}, {INT32_MIN, 69},
        {INT32_MAX, 4LL * INT32_MAX + 69},
    };
    // The cap is 4 times the setting (negative counts as 0) plus 69, for example 4 * 128 + 69 =
    // 581. It is returned as int64 so that INT32_MAX does not overflow.
    for (const auto &c : cases) {
        EXPECT_EQ(vp_table_entry_cap(c.max_string_len), c.cap) << c.max_string_len;
    }
}

TEST(TableEntry, BudgetIsTheRemainderUpToTheCap)
{
    const struct {
        uint32_t max_bytes;
        uint64_t used;
        int32_t max_string_len;
        int budget;
    } cases[] = {
        {51200, 0, 128, 581},        {100, 0, 128, 100},   {100, 58, 128, 42},  {100, 100, 128, 0},
        {100, 150, 128, 0},          {51200, 51000, 128, 200}, {0, 0, 128, 0},  {1000, 0, 0, 69},
        {1000, 0, -5, 69},           {UINT32_MAX, 0, INT32_MAX, INT_MAX},      {UINT32_MAX, 0, 128, 581},
        {1000, 999, INT32_MAX, 1},
    };
    // The budget is the bytes left (max_bytes - used, 0 once used reaches max_bytes), limited to
    // the cap and then to INT_MAX. For example, 100 - 58 = 42 is below 581, and 51200 - 51000 =
    // 200 is too.
    for (const auto &c : cases) {
        EXPECT_EQ(vp_table_entry_budget(c.max_bytes, c.used, c.max_string_len), c.budget)
            << c.max_bytes << " " << c.used << " " << c.max_string_len;
    }
}

TEST(Estimate, KeyPlusAmountSaturated)
{
    // The result is key length plus amount, saturated at INT_MAX. A negative amount adds nothing,
    // so (3, -7) gives 3.
    EXPECT_EQ(vp_estimate(0, 0), 0);
    EXPECT_EQ(vp_estimate(1, 22), 23);
    EXPECT_EQ(vp_estimate(0, INT_MAX), INT_MAX);
    EXPECT_EQ(vp_estimate(1, INT_MAX), INT_MAX);
    EXPECT_EQ(vp_estimate(10, (int64_t)INT_MAX * 4), INT_MAX);
    EXPECT_EQ(vp_estimate((size_t)INT_MAX + 5, 1), INT_MAX);
    EXPECT_EQ(vp_estimate(3, -7), 3);
}

TEST(FormatDouble, PercentF)
{
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {1.5, "1.500000"},       {-0.25, "-0.250000"}, {0.0, "0.000000"},  {-0.0, "-0.000000"},
        {1e-7, "0.000000"},      {1e20, "100000000000000000000.000000"},
        {__builtin_inf(), "inf"}, {-__builtin_inf(), "-inf"}, {__builtin_nan(""), "nan"},
    };
    for (const auto &c : cases) {
        char buffer[VP_FLOAT_BUFFER_SIZE];
        // The return value is the length of the text written; infinities and NaN come out as
        // "inf", "-inf" and "nan".
        EXPECT_EQ(vp_format_double(c.value, buffer), strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
    /* the largest double still fits the buffer whole */
    char buffer[VP_FLOAT_BUFFER_SIZE];
    size_t length = vp_format_double(-1.7976931348623157e308, buffer);
    // The most negative double needs a sign, 309 integer digits and ".000000", which makes 317
    // characters, and the buffer must hold them all.
    EXPECT_EQ(length, 1u + 309u + 7u);
    EXPECT_EQ(std::string(buffer, 5), "-1797");
    EXPECT_EQ(std::string(buffer + length - 7), ".000000");
}
