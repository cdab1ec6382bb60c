/*
 * Tests the helpers that build cJSON items for events. Whole doubles up to 2^53 print exactly,
 * other doubles print as cJSON prints them, and NaN becomes null. 64-bit integers print in full, a
 * zero number is left out of an object, and text values are made valid UTF-8, while a null text
 * adds no member.
 */
#include <math.h>
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "events/json_text.h"

namespace {
// Prints an item without spaces and then deletes it, so each call takes ownership of the item it
// is given.
std::string Printed(cJSON *item)
{
    char *text = cJSON_PrintUnformatted(item);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(item);
    return out;
}
}  // namespace

TEST(JsonNumbers, WholeNumbersExactlyOthersByTheLibrary)
{
    const struct {
        double value;
        const char *text;
    } doubles[] = {{0, "0"}, {-1, "-1"}, {1797116442, "1797116442"}, {1797116442123.0, "1797116442123"},
                   {9007199254740992.0, "9007199254740992"}, {-9007199254740992.0, "-9007199254740992"},
                   {1.5, "1.5"}, {1e300, "1e+300"}};
    for (const auto &c : doubles) {
        EXPECT_EQ(Printed(vp_json_number(c.value)), c.text) << c.value;
    }
    EXPECT_EQ(Printed(vp_json_number(NAN)), "null");
    // Integers keep every digit, including INT64_MIN, which a double could not hold exactly.
    EXPECT_EQ(Printed(vp_json_integer(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(Printed(vp_json_integer(INT64_MAX)), "9223372036854775807");
    EXPECT_EQ(Printed(vp_json_integer(7)), "7");
}

TEST(JsonNumbers, NonZeroPresenceRule)
{
    // Members with value 0 are skipped while negative ones are kept, and the kept members stay in
    // the order they were added.
    cJSON *object = cJSON_CreateObject();
    cJSON_AddNumberNonZeroToObject(object, "zero", 0);
    cJSON_AddNumberNonZeroToObject(object, "one", 1);
    cJSON_AddNumberNonZeroToObject(object, "minus", -1);
    EXPECT_EQ(Printed(object), "{\"one\":1,\"minus\":-1}");
}

TEST(JsonText, ValuesAreMadeValidUtf8AndNullAddsNothing)
{
    cJSON *object = cJSON_CreateObject();
    // The invalid byte between f and g comes out as a three-byte replacement sequence in the
    // printed value.
    vp_json_add_text(object, "a", "f\xFFg");
    vp_json_add_text(object, "b", nullptr);
    EXPECT_EQ(Printed(object), "{\"a\":\"f\xEF\xBF\xBDg\"}");
}
