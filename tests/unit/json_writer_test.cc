/* The event writer against the library it replaced: every string, number
 * and structure must come out byte for byte as cJSON prints the same items. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "events/json_writer.h"
#include "events/utf8.h"

namespace {

/* What the library prints for a string item made of text up to its first
 * NUL, made valid UTF-8 as every event string is. */
std::string LibraryString(const std::string &text)
{
    // Sized for up to three output bytes per input byte plus a terminator, then shrunk to the
    // length vp_sanitize_utf8_into reports it wrote.
    std::string clean(3 * text.size() + 1, '\0');
    clean.resize(vp_sanitize_utf8_into(text.data(), text.size(), &clean[0]));
    // cJSON_CreateString reads only up to the first NUL, which is why vp_jw_string is expected to
    // stop there too.
    cJSON *item = cJSON_CreateString(clean.c_str());
    char *printed = cJSON_PrintUnformatted(item);
    std::string out = printed;
    cJSON_free(printed);
    cJSON_Delete(item);
    return out;
}

// What cJSON prints for a number item; it is the reference for doubles that are not printed as
// whole numbers.
std::string LibraryNumber(double value)
{
    cJSON *item = cJSON_CreateNumber(value);
    char *printed = cJSON_PrintUnformatted(item);
    std::string out = printed;
    cJSON_free(printed);
    cJSON_Delete(item);
    return out;
}

// Owns one writer for the length of a test. It starts the writer with head bytes of room before
// the text and frees it on scope exit, and Text returns only the written text, not the head.
struct Writer {
    vp_json_writer w = {};
    explicit Writer(size_t head = 0) { vp_jw_start(&w, head); }
    ~Writer() { vp_jw_free(&w); }
    std::string Text() const { return std::string(vp_jw_text(&w), vp_jw_text_length(&w)); }
};

// Writes one string into a fresh writer and returns the text; read, when given, receives the count
// that vp_jw_string returned.
std::string Written(const std::string &text, size_t *read = nullptr)
{
    Writer writer;
    const size_t n = vp_jw_string(&writer.w, text.data(), text.size());
    if (read != nullptr) {
        *read = n;
    }
    return writer.Text();
}

}  // namespace

TEST(JsonWriter, StringsAsTheLibraryPrintsThem)
{
    // The runs of 15, 16 and 17 bytes, and the 31-byte run before a quote, move the special bytes
    // to different places relative to the writer's wide steps. The long cases cover large outputs,
    // such as 3000 control bytes that each escape to six.
    const std::string cases[] = {
        "",
        "plain",
        std::string("nul\0after", 9),
        std::string("\0", 1),
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t\x01\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "\xff\xfe\xc3\x28\xe2\x82\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xe0\x80\x80",
        "cut at the end \xe2\x82",
        std::string(15, 'a'), std::string(16, 'a'), std::string(17, 'a'), std::string(31, 'b') + "\"",
        std::string(40, 'x') + "\n" + std::string(40, 'y'),
        std::string(100, 'z') + std::string("\0tail", 5),
        std::string(7, 'c') + "\xc3\xa9",
        std::string(9000, 'L'),
        std::string(3000, '\x01'),
    };
    for (const std::string &text : cases) {
        size_t read = 0;
        EXPECT_EQ(Written(text, &read), LibraryString(text)) << text.size() << " bytes";
        // The return value is the number of bytes consumed: everything up to the first NUL, or the
        // whole input when it has none.
        EXPECT_EQ(read, strnlen(text.c_str(), text.size()));
    }
}

TEST(JsonWriter, RandomBytesAsTheLibraryPrintsThem)
{
    /* bytes drawn mostly from the classes that need care, at every
     * alignment of the wide steps */
    const std::string alphabet = std::string("aZ09 /\"\\\x01\x1f\x7f\x80\xbf\xc2\xc3\xa9\xe0\xed\xef\xf0\xf4\xff") +
                                 std::string(1, '\0');
    // A fixed seed makes the 20000 rounds the same on every run, and a failure prints its round
    // number.
    uint32_t state = 12345;
    for (int round = 0; round < 20000; ++round) {
        // Linear congruential step. The high 16 bits are used because the low bits of this
        // generator repeat with short periods; lengths run from 0 to 69.
        state = state * 1103515245 + 12345;
        const size_t length = (state >> 16) % 70;
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            state = state * 1103515245 + 12345;
            const uint32_t r = state >> 16;
            // About a third of the bytes are the plain letter p, and the rest come from the
            // alphabet. Its NUL is appended separately because a C string literal would end there.
            text.push_back(r % 3 == 0 ? 'p' : alphabet[r % alphabet.size()]);
        }
        // ASSERT stops at the first round that differs, so one mismatch is reported instead of
        // thousands.
        ASSERT_EQ(Written(text), LibraryString(text)) << round;
    }
}

TEST(JsonWriter, NumbersAsTheLibraryPrintsThem)
{
    // Integers must match printf's %lld exactly, including both ends of the range and the step
    // from 18 to 19 digits.
    const int64_t integers[] = {0, 1, -1, 9, 10, 99, 100, 101, -100, 1797116442, 1797116442123, INT64_MAX, INT64_MIN,
                                INT64_MIN + 1, 999999999999999999, 1000000000000000000};
    for (int64_t value : integers) {
        Writer writer;
        vp_jw_integer(&writer.w, value);
        char expected[32];
        snprintf(expected, sizeof(expected), "%lld", (long long)value);
        EXPECT_EQ(writer.Text(), expected);
    }
    /* whole numbers up to 2^53 exactly, as the module always printed them
     * (the library would write 9.00719925474099e+15) */
    const struct {
        double value;
        const char *text;
    } whole[] = {{0, "0"}, {-3, "-3"}, {1797116442123.0, "1797116442123"}, {9007199254740992.0, "9007199254740992"},
                 {-9007199254740992.0, "-9007199254740992"}};
    for (const auto &c : whole) {
        Writer writer;
        vp_jw_number(&writer.w, c.value);
        EXPECT_EQ(writer.Text(), c.text);
    }
    // Values beyond 2^53 (such as 9007199254740994), non-integers, NaN and the infinities all
    // print as the library prints the same double.
    const double others[] = {1.5, -2.25, 0.1, 1e300, -1e-300, 9007199254740994.0, 18446744073709551616.0,
                             NAN, INFINITY, -INFINITY};
    for (double value : others) {
        Writer writer;
        vp_jw_number(&writer.w, value);
        EXPECT_EQ(writer.Text(), LibraryNumber(value)) << value;
    }
}

TEST(JsonWriter, MembersGoWhereTheirContainerTakesThem)
{
    Writer writer;
    vp_json_writer *w = &writer.w;
    vp_jw_char(w, '{');
    vp_jw_key(w, "a", 1);
    vp_jw_integer(w, 1);
    /* an object member without a key is written, then taken back */
    size_t mark = vp_jw_mark(w);
    // An object member without a key is refused with false; the caller rewinds to the mark, so
    // whatever was then written for it disappears.
    EXPECT_FALSE(vp_jw_member(w, VP_JSON_OBJECT, nullptr));
    vp_jw_string(w, "lost", 4);
    vp_jw_rewind(w, mark);
    // The key is escaped and its invalid byte replaced, and a comma goes before it because the
    // object already holds a.
    EXPECT_TRUE(vp_jw_member(w, VP_JSON_OBJECT, "k\"\xff"));
    vp_jw_char(w, '[');
    // Inside an array the key is not written. The first element gets no comma, and the next one
    // does.
    EXPECT_TRUE(vp_jw_member(w, VP_JSON_ARRAY, "ignored"));
    vp_jw_string(w, "x", 1);
    EXPECT_TRUE(vp_jw_member(w, VP_JSON_ARRAY, nullptr));
    vp_jw_char(w, '{');
    vp_jw_char(w, '}');
    vp_jw_char(w, ']');
    mark = vp_jw_mark(w);
    // With no container kind the member is refused, and the rewind undoes anything that was
    // written for it.
    EXPECT_FALSE(vp_jw_member(w, VP_JSON_NONE, "b"));
    vp_jw_rewind(w, mark);
    // A key longer than 32 bytes is still written in full.
    vp_jw_key(w, "long key beyond thirty-two bytes...", 35);
    vp_jw_raw(w, "true", 4);
    vp_jw_char(w, '}');
    EXPECT_EQ(writer.Text(), "{\"a\":1,\"k\\\"\xef\xbf\xbd\":[\"x\",{}],\"long key beyond thirty-two bytes...\":true}");
    // None of the steps above set the failed flag.
    EXPECT_FALSE(w->failed);
}

TEST(JsonWriter, HeadRoomAndOutsideText)
{
    // With a head of 24, the text starts after 24 zero bytes, and the reported length leaves them
    // out.
    Writer writer(24);
    vp_json_writer *w = &writer.w;
    EXPECT_EQ(vp_jw_text_length(w), 0u);
    for (size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(w->data[i], '\0');
    }
    vp_jw_char(w, '{');
    vp_jw_key(w, "rasp", 4);
    // Ready-made JSON text is copied in as the member's value. Invalid bytes inside its strings
    // are replaced the same way, while valid multi-byte sequences are kept.
    vp_jw_json_text(w, "[1,\"\xc3\xa9\"]", 8);
    vp_jw_key(w, "context", 7);
    vp_jw_json_text(w, "{\"k\":\"\xff\xc3\"}", 10);
    vp_jw_char(w, '}');
    /* the first member follows the brace without a comma, even after the head */
    EXPECT_EQ(writer.Text(), "{\"rasp\":[1,\"\xc3\xa9\"],\"context\":{\"k\":\"\xef\xbf\xbd\xef\xbf\xbd\"}}");
}

TEST(JsonWriter, GrowsAndStartsAfresh)
{
    Writer writer(24);
    vp_json_writer *w = &writer.w;
    const std::string big(100000, 'q');
    vp_jw_string(w, big.data(), big.size());
    // The 100000 bytes plus two quotes.
    EXPECT_EQ(vp_jw_text_length(w), big.size() + 2);
    // The capacity must cover the head as well: at least 24 + 100002 = 100026 bytes.
    EXPECT_GE(w->capacity, big.size() + 26);
    const size_t capacity = w->capacity;
    // Starting again reuses the grown buffer: the capacity is unchanged and the old text is gone.
    vp_jw_start(w, 24);
    vp_jw_char(w, '{');
    EXPECT_EQ(writer.Text(), "{");
    EXPECT_EQ(w->capacity, capacity);
}
