#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "channel/frame.h"
#include "events/utf8.h"

TEST(Frame, HeaderTextAndTerminator)
{
    const char text[] = "{\"a\":1}";
    const size_t n = strlen(text);
    uint8_t frame[64];
    memset(frame, 0xAA, sizeof(frame));
    vp_write_frame(frame, VP_MSG_SIGNAL, 1, text, n, VP_BELL);
    uint32_t type, wait;
    memcpy(&type, frame, 4);
    memcpy(&wait, frame + 4, 4);
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(wait, 1u);
    for (int i = 8; i < 24; ++i) EXPECT_EQ(frame[i], 0) << i;
    EXPECT_EQ(std::string((const char *)frame + 24, n), text);
    EXPECT_EQ(frame[24 + n], 0x07);
    EXPECT_EQ(frame[25 + n], 0xAA);  /* exactly n + 25 bytes written */

    vp_write_frame(frame, VP_MSG_ERROR, 0, text, n, 0);
    memcpy(&wait, frame + 4, 4);
    EXPECT_EQ(wait, 0u);
    EXPECT_EQ(frame[24 + n], 0x00);
}

TEST(Frame, OnlyStatsSignalAndDirectMessagesWait)
{
    for (uint32_t t = 0; t < 16; ++t) {
        EXPECT_EQ(vp_message_type_waits(t), t == 4 || t == 8 || t == 10) << t;
    }
}

TEST(BalanceCheck, Cases)
{
    const struct {
        const char *text;
        bool balanced;
    } cases[] = {
        {"", true},
        {"\x07{{{", true},
        {"{}", true},
        {"{\"a\":[1,2,{\"b\":[]}]}", true},
        {"{\"a\":\"{[\"}", true},                 /* brackets inside strings do not count */
        {"{\"a\":\"x\\\\\"}", true},               /* string ending in an escaped backslash */
        {"{\"a\":\"\\\\\",\"b\":\"}\"}", true},    /* escaped backslash, then more strings */
        {"{\"a\":\"\\\"}\"}", true},               /* escaped quote keeps the string open */
        {"{\"a\":\"\\\\\\\\\"}", true},            /* two escaped backslashes */
        {"{\"a\":1", false},
        {"{\"a\":[1}", false},
        {"{\"a\":1}}", false},
        {"[", false},
        {"{\"a\":\"\\\"}", false},                 /* the quote is escaped: string never closes */
        {"{}\x07{", true},                         /* read up to the bell */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CountBalancedBrackets(c.text), c.balanced) << c.text;
    }
}

namespace {
std::string Sanitize(const std::string &in)
{
    std::string out(3 * in.size() + 1, '?');
    size_t n = vp_sanitize_utf8_into(in.data(), in.size(), &out[0]);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}
}  // namespace

TEST(Utf8, ByteCases)
{
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"f\xFFg", "f" + fffd + "g"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"ab\xC3", "ab" + fffd},                       /* cut short at the end */
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},              /* three bytes */
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      /* four bytes */
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},      /* U+10000, the first of four bytes */
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},      /* U+10FFFF, the last code point */
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},              /* U+D7FF, just below the surrogates */
        {"\xEE\x80\x80", "\xEE\x80\x80"},              /* U+E000, just above them */
        {"\xE2\x82", fffd},                            /* a cut sequence is one subpart */
        {"\xF0\x9F\x98", fffd},
        {"\xE2\x82(", fffd + "("},
        {"\x80", fffd},                                /* stray continuation */
        {"\xC0\xAF", fffd + fffd},                     /* overlong two bytes: C0 and C1 never lead */
        {"\xC1\xBF", fffd + fffd},
        {"\xE0\x80\xAF", fffd + fffd + fffd},          /* overlong three bytes */
        {"\xE0\x9F\xBF", fffd + fffd + fffd},
        {"\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},  /* overlong four bytes */
        {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},          /* surrogates */
        {"\xED\xBF\xBF", fffd + fffd + fffd},
        {"\xED\xA0\x80\xED\xB0\x80", std::string() + fffd + fffd + fffd + fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  /* above U+10FFFF */
        {"\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
        {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
        {"\xC3(", fffd + "("},                         /* lead byte without continuation */
        {"\xE1\x80\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},   /* the next sequence is kept */
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto &c : cases) {
        const std::string out = Sanitize(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(vp_utf8_valid(out.data(), out.size()));
        EXPECT_EQ(vp_utf8_valid(c.in.data(), c.in.size()), c.in == c.out);
    }
}

TEST(Utf8, WorstCaseFitsTheBuffer)
{
    std::string in(1000, '\xFF');
    std::string out = Sanitize(in);
    EXPECT_EQ(out.size(), 3000u);
}
