/*
 * Tests vp_json_is_one_value, which accepts text only when it is exactly one JSON value with
 * optional whitespace around it, and reports where that value starts and how long it is. The
 * helper One runs the check and cuts the reported span out of the text. The cases cover accepted
 * values, a long list of refused inputs, and the bound on nesting depth.
 */
#include <string>

#include <gtest/gtest.h>

#include "events/json_check.h"

namespace {
// start and length begin at 99, so an accepted value whose span was never written yields a wrong
// substring, or substr throws when 99 lies past the end of the text.
bool One(const std::string &text, std::string *value = nullptr)
{
    size_t start = 99, length = 99;
    const bool ok = vp_json_is_one_value(text.data(), text.size(), &start, &length);
    if (ok && value != nullptr) {
        *value = text.substr(start, length);
    }
    return ok;
}
}  // namespace

// Numbers are accepted whatever their size, duplicate keys are allowed, and the reported span
// leaves out the surrounding whitespace.
TEST(JsonCheck, OneValueIsAcceptedAndItsTextFound)
{
    const struct {
        const char *text;
        const char *value;
    } cases[] = {
        {"12345678901234567891", "12345678901234567891"},
        {"1.10", "1.10"},
        {" \t\r\n-0.5e+10 \n", "-0.5e+10"},
        {"0", "0"},
        {"1E-2", "1E-2"},
        {"true", "true"},
        {"null", "null"},
        {"\"\"", "\"\""},
        {R"("a\"b\\c\/\b\f\n\r\t\u00e9\uD83D\uDE00")", R"("a\"b\\c\/\b\f\n\r\t\u00e9\uD83D\uDE00")"},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"[]", "[]"},
        {"{}", "{}"},
        {" { \"a\" : [ 1 , { } , [ ] , \"x\" ] , \"b\" : { \"c\" : null } } ",
         "{ \"a\" : [ 1 , { } , [ ] , \"x\" ] , \"b\" : { \"c\" : null } }"},
        {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
        /* surrogate pairs at the edges of both ranges */
        {R"("\uD800\uDC00\uDBFF\uDFFF")", R"("\uD800\uDC00\uDBFF\uDFFF")"},
    };
    for (const auto &c : cases) {
        std::string value;
        EXPECT_TRUE(One(c.text, &value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(JsonCheck, AnythingElseIsRefused)
{
    // Refused: trailing data after the value, bytes after an embedded NUL, numbers with leading
    // zeros, a plus sign or missing digits, bare words, trailing or leading commas, unclosed
    // containers or strings, raw control characters inside strings, invalid or overlong UTF-8,
    // comments, and escaped surrogates that are not a proper pair.
    const std::string cases[] = {
        "", "   ", "not json", "{\"a\":", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":1},\"request_id\":\"forged\"",
        std::string("{}\0{}", 5), std::string("\"a\0b\"", 5), "01", "+1", "1.", ".5", "1e", "-", "0x10", "NaN",
        "Infinity", "tru", "nul", "True", "[1,]", "[,1]", "[1 2]", "{\"a\" 1}", "{a:1}", "{\"a\":1,}", "{,}",
        "{\"a\":1", "[[]", "]", "}", "[}", "{]", "'a'", "\"abc", "\"a\\x\"", "\"\\u12g4\"", "\"\\u12\"",
        "\"a\nb\"", "\"a\tb\"", "\"\x1f\"", "\"\xff\"", "\"\xc3\"", "\"\xc3(\"", "\"\xe2\x82\"", "\"\xc0\xaf\"",
        "\"\xf5\x80\x80\x80\"", "/* c */ 1", "1 // c",
        /* escaped surrogates only as a high one followed by a low one; no
         * raw surrogates or overlong forms */
        R"("\uD83D")", R"("\uDE00")", R"("\uDC00")", R"("\uDFFF")", R"("\uDBFF")", R"("\uD83D\u0041")", R"("\uD83Dx")", R"("\uD83D\uD83D")", R"("\udc00\ud83d")",
        "\"\xed\xa0\x80\"", "\"\xe0\x80\xaf\"", "\"\xf4\x90\x80\x80\"",
    };
    for (const std::string &text : cases) {
        EXPECT_FALSE(One(text)) << text;
    }
}

TEST(JsonCheck, NestingIsBounded)
{
    // A thousand nested levels is the deepest accepted; one more level is refused.
    const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_TRUE(One(deep_ok));
    const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
    EXPECT_FALSE(One(too_deep));
    /* Far past the bound, open only: refused without reading past the end. */
    EXPECT_FALSE(One(std::string(100000, '{')));
    // Objects count toward the same depth, so a thousand nested single-key objects around the 1
    // are accepted.
    std::string objects;
    for (int i = 0; i < 1000; ++i) objects += "{\"k\":";
    objects += "1" + std::string(1000, '}');
    EXPECT_TRUE(One(objects));
}
