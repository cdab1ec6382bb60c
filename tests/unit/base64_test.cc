/*
 * Tests the channel's strict base64 decoder. b64_get_decoded_size both validates a text and
 * reports its decoded size, b64_decoded_size gives the size alone, and b64_decode writes the bytes
 * and a closing NUL into a caller's buffer. Only the standard alphabet is accepted, and only in
 * whole groups of four with "=" padding at the very end. The round trip uses vptest::Base64Encode
 * as the encoder.
 */
#include "base64_encode.h"
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "channel/base64.h"

namespace {

}  // namespace

TEST(Base64, ValidityAndDecodedSize)
{
    // Every invalid case expects size 0, so a refused text must still write 0 to the size
    // out-parameter.
    const struct {
        const char *text;
        bool valid;
        size_t size;
    } cases[] = {
        {"", true, 0},
        {"QUJD", true, 3},          /* no padding */
        {"QUI=", true, 2},          /* one "=" */
        {"QQ==", true, 1},          /* two "=" */
        {"QUJDREVG", true, 6},
        {"+/+/", true, 3},          /* the last two letters of the standard alphabet */
        {"QUJDRA==", true, 4},
        {"QUJ", false, 0},          /* length not a multiple of 4 */
        {"Q", false, 0},
        {"QUJDR", false, 0},
        {"QUJDREVGR", false, 0},
        {"Q===", false, 0},         /* three "=" */
        {"====", false, 0},
        {"QU=D", false, 0},         /* "=" before the padding */
        {"QQ==QUJD", false, 0},     /* padding in an inner group */
        {"QUJD\nQUJD", false, 0},   /* line break */
        {"QUJD\r\nQU", false, 0},
        {"QU D", false, 0},         /* space */
        {"-_-_", false, 0},         /* URL-safe letters */
        {"QUJ-", false, 0},
        {"QUJ_", false, 0},
        {"QUJ.", false, 0},         /* inside the table's span, outside the alphabet */
        {"QUJ@", false, 0},
        {"QUJ*", false, 0},         /* just below "+" */
        {"QUJ{", false, 0},         /* just above "z" */
        {"QUJ\xc3", false, 0},      /* high byte */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The sentinel 12345 shows that the size is written on refusal as well as on success.
        size_t size = 12345;
        EXPECT_EQ(b64_get_decoded_size(c.text, &size), c.valid);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(b64_decoded_size(c.text), c.size);
        char out[32];
        // Filling with 'x' lets the next checks see that a valid decode puts the NUL right after
        // the decoded bytes.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(b64_decode(c.text, out, sizeof(out)), c.valid);
        if (c.valid) {
            EXPECT_EQ(out[c.size], '\0');
        }
    }
}

TEST(Base64, NullArguments)
{
    size_t size = 7;
    // A null text is refused and still resets the size to 0. A null size pointer or a null output
    // buffer is refused without crashing.
    EXPECT_FALSE(b64_get_decoded_size(nullptr, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(b64_get_decoded_size("QUJD", nullptr));
    EXPECT_EQ(b64_decoded_size(nullptr), 0u);
    char out[8];
    EXPECT_FALSE(b64_decode(nullptr, out, sizeof(out)));
    EXPECT_FALSE(b64_decode("QUJD", nullptr, 8));
}

TEST(Base64, DecodesKnownTexts)
{
    const struct {
        const char *text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"PD9waHAgJHZvcmxpeF9hY3Rpb24gPSAyOyA/Pg==", "<?php $vorlix_action = 2; ?>"},
        {"+/8A", std::string("\xfb\xff\x00", 3)},
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char out[64];
        memset(out, 'x', sizeof(out));
        ASSERT_TRUE(b64_decode(c.text, out, sizeof(out)));
        EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes);
        EXPECT_EQ(out[c.bytes.size()], '\0');
        // The 'x' just past the NUL shows the decoder writes exactly size + 1 bytes and never
        // fills the rest of the capacity.
        EXPECT_EQ(out[c.bytes.size() + 1], 'x');  /* nothing written past the NUL */
    }
}

TEST(Base64, RoundTripsEveryByteAndLength)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all += (char)i;
    for (size_t n = 0; n <= all.size(); ++n) {
        // Taking the last n bytes of 0..255 checks every length from 0 to 256. Each nonempty input
        // ends in 0xff, and the full input holds every byte value.
        const std::string bytes = all.substr(all.size() - n);  /* ends in 0xff, covers every byte */
        const std::string text = vptest::Base64Encode(bytes);
        SCOPED_TRACE(n);
        ASSERT_EQ(b64_decoded_size(text.c_str()), n);
        // A capacity of n + 1 is the smallest that holds the bytes and the terminator.
        std::string out(n + 1, 'x');
        ASSERT_TRUE(b64_decode(text.c_str(), &out[0], out.size()));
        EXPECT_EQ(out.substr(0, n), bytes);
        EXPECT_EQ(out[n], '\0');
    }
}

TEST(Base64, CapacityMustHoldBytesAndTerminator)
{
    /* "foob": 4 bytes and the NUL */
    char out[8];
    memset(out, 'x', sizeof(out));
    // Four bytes need a capacity of 5. With 4 the call fails before writing anything.
    EXPECT_FALSE(b64_decode("Zm9vYg==", out, 4));
    EXPECT_EQ(out[0], 'x');  /* nothing written on refusal */
    EXPECT_TRUE(b64_decode("Zm9vYg==", out, 5));
    EXPECT_STREQ(out, "foob");
    // Even an empty text needs one byte of room for its NUL.
    EXPECT_FALSE(b64_decode("", out, 0));
    EXPECT_TRUE(b64_decode("", out, 1));
    EXPECT_STREQ(out, "");
}
