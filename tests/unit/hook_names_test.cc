/*
 * Name lists of built-ins to hook, as the settings give them.
 */
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rasp/hook_names.h"

/* Recorded by the error-report stand-in of the unit tests (settings_test.cc). */
extern std::vector<std::pair<int, std::string>> vp_recorded_agent_errors;

namespace {

// Result of one Extract call: the count ExtractFunctionNames returned, and every entry up to
// max_count as a string, so tests can also check the slots past the count.
struct Extracted {
    uint32_t count;
    std::vector<std::string> entries; /* all max entries */
};

// Runs ExtractFunctionNames on the parsed JSON into a table prefilled with 'Z', then reads back
// each entry up to max_count. A slot the function never wrote has no terminator and fails the
// check in the loop.
Extracted Extract(const char *json, uint32_t max_count = VP_RASP_SLOTS, uint32_t name_size = VP_RASP_NAME_SIZE)
{
    char names[VP_RASP_SLOTS][VP_RASP_NAME_SIZE];
    memset(names, 'Z', sizeof(names)); /* no entry starts out terminated */
    cJSON *array = cJSON_Parse(json);
    Extracted result;
    // The table is always VP_RASP_SLOTS rows of VP_RASP_NAME_SIZE bytes; max_count and name_size
    // only tell the function how much of it to use, so callers keep them within those bounds.
    result.count = ExtractFunctionNames(array, names, max_count, name_size);
    for (uint32_t i = 0; i < max_count; ++i) {
        // The terminator is looked for over the full row width, not over name_size, since a
        // smaller name_size still leaves the whole row in the table.
        EXPECT_NE(memchr(names[i], '\0', VP_RASP_NAME_SIZE), nullptr) << "entry " << i << " is not terminated";
        // strnlen keeps the read inside the row even when the terminator check above has failed.
        result.entries.push_back(std::string(names[i], strnlen(names[i], VP_RASP_NAME_SIZE)));
    }
    // cJSON_Delete accepts the null result of a failed parse, so no check is needed before it.
    cJSON_Delete(array);
    return result;
}

// Pads an expected list with empty strings up to the slot count, because Extract returns every
// slot; Padded({"x"}) is "x" followed by VP_RASP_SLOTS - 1 empty entries.
std::vector<std::string> Padded(std::vector<std::string> names, size_t size = VP_RASP_SLOTS)
{
    names.resize(size);
    return names;
}

// Builds a JSON array of n distinct names, so Names(3) gives ["f0","f1","f2"]; the tests use it to
// reach the list limit exactly and to go one past it.
std::string Names(int n)
{
    std::string json = "[";
    for (int i = 0; i < n; ++i) json += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\"";
    return json + "]";
}

}  // namespace

TEST(ExtractFunctionNames, CountsItemsAndFillsEntriesFromTheFront)
{
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back("f" + std::to_string(i));
    // The count is the number of array items of any type, but only string items take entries,
    // packed from slot 0. So the 5 is counted and skipped, and getcwd lands in slot 1. An empty
    // string still takes a slot, and any input that is not an array gives count 0 with every slot
    // cleared.
    const struct {
        std::string json;
        uint32_t count;
        std::vector<std::string> entries;
    } cases[] = {
        {R"(["strlen", 5, "getcwd"])", 3, Padded({"strlen", "getcwd"})},
        {R"([null, {"a":"b"}, ["c"], "x"])", 4, Padded({"x"})},
        {"[]", 0, Padded({})},
        {R"("strlen")", 0, Padded({})},
        {"7", 0, Padded({})},
        {"null", 0, Padded({})},
        {R"({"a":"strlen"})", 0, Padded({})},
        {Names(20), 20, twenty},
        {Names(21), 0, Padded({})},
        {R"(["", "b"])", 2, Padded({"", "b"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        // Cleared for each case so that only an error raised by this case's call is seen.
        vp_recorded_agent_errors.clear();
        const Extracted e = Extract(c.json.c_str());
        EXPECT_EQ(e.count, c.count);
        EXPECT_EQ(e.entries, c.entries);
        // Only the 21-name list goes past the maximum. It is reported once, with its code and
        // message, and gives count 0 with all slots empty rather than keeping the first 20 names.
        if (c.json == Names(21)) {
            ASSERT_EQ(vp_recorded_agent_errors.size(), 1u);
            EXPECT_EQ(vp_recorded_agent_errors[0].first, 1003);
            EXPECT_EQ(vp_recorded_agent_errors[0].second, "Too many functions in list.  Maximum is 20.");
        } else {
            EXPECT_TRUE(vp_recorded_agent_errors.empty());
        }
    }
    // A null array returns 0 without touching the names pointer, which is null here as well.
    EXPECT_EQ(ExtractFunctionNames(nullptr, nullptr, 20, 32), 0u);
}

TEST(ExtractFunctionNames, NamesThatDoNotFitTheirEntryAreRefusedNotCut)
{
    /* 31 bytes fit with the terminator; 32 and more would have to be cut,
     * and a cut name could be another function's. The refused name still
     * takes its entry, so the names after it keep their places. */
    const std::string n31(31, 'a'), n32(32, 'b'), n40(40, 'c');
    // Of the five names, the 32- and 40-byte ones become empty entries in their own slots. So md5
    // and sha1 stay in slots 2 and 4, and the count is still 5.
    const Extracted e = Extract(("[\"" + n31 + "\",\"" + n32 + "\",\"md5\",\"" + n40 + "\",\"sha1\"]").c_str());
    EXPECT_EQ(e.count, 5u);
    EXPECT_EQ(e.entries, Padded({n31, "", "md5", "", "sha1"}));

    /* a smaller size refuses shorter names; a smaller maximum refuses more */
    const Extracted small = Extract(R"(["abcde", "abcd", "xy"])", 3, 5);
    // With name_size 5, only four characters fit beside the terminator, so abcde is refused and
    // abcd is kept.
    EXPECT_EQ(small.count, 3u);
    EXPECT_EQ(small.entries, (std::vector<std::string>{"", "abcd", "xy"}));
    // A name_size of 0 fits no name at all, yet the item is still counted.
    const Extracted zero = Extract(R"(["a"])", 2, 0);
    EXPECT_EQ(zero.count, 1u);
    EXPECT_EQ(zero.entries, (std::vector<std::string>{"", ""}));
    vp_recorded_agent_errors.clear();
    // Three names over a maximum of 2 give count 0, and the message names the maximum that was
    // passed in, not the slot count.
    EXPECT_EQ(Extract(R"(["a","b","c"])", 2).count, 0u);
    ASSERT_EQ(vp_recorded_agent_errors.size(), 1u);
    EXPECT_EQ(vp_recorded_agent_errors[0].second, "Too many functions in list.  Maximum is 2.");
}

// Two lists are different when their counts differ. With equal counts only the first count entries
// are compared, byte for byte, so a single changed letter case is a difference.
TEST(FunctionListIsDifferent, CountsThenEntries)
{
    // Brace initialisers fill the leading rows and zero the rest, so a and b differ only in row 3,
    // and c differs from a only in the case of one letter in row 1.
    char a[VP_RASP_SLOTS][VP_RASP_NAME_SIZE] = {"strlen", "getcwd", "", "tail-a"};
    char b[VP_RASP_SLOTS][VP_RASP_NAME_SIZE] = {"strlen", "getcwd", "", "tail-b"};
    char c[VP_RASP_SLOTS][VP_RASP_NAME_SIZE] = {"strlen", "getcwD"};
    const struct {
        const char (*left)[VP_RASP_NAME_SIZE];
        const char (*right)[VP_RASP_NAME_SIZE];
        uint32_t left_count;
        uint32_t right_count;
        bool different;
    } cases[] = {
        {a, b, 3, 3, false},  /* entries beyond the count do not matter */
        {a, b, 4, 4, true},
        {a, a, 3, 2, true},
        {a, c, 2, 2, true},
        {a, c, 1, 1, false},
        {a, c, 0, 0, false},
        {a, a, 0, 1, true},
        {a, a, 25, 25, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(::testing::Message() << t.left_count << "/" << t.right_count);
        EXPECT_EQ(FunctionListIsDifferent(t.left, t.right, t.left_count, t.right_count), t.different);
    }
}

// A builtin keeps its handler only when its length-bounded name matches exactly. spl_autoload_call
// always keeps it; call_user_func and call_user_func_array keep it only when the callback reports
// uopz as loaded.
TEST(BuiltinKeepsItsHandler, NamesRecognisedByTheirHandler)
{
    // Static so that the capture-less lambda below can read it; each case sets it before the call.
    static bool uopz_loaded;
    // Answers the loaded-module query given to BuiltinKeepsItsHandler: true only for uopz, and
    // only while uopz_loaded is set.
    auto loaded = [](const char *module) { return uopz_loaded && strcmp(module, "uopz") == 0; };
    const struct {
        const char *name;
        bool uopz;
        bool keeps;
    } cases[] = {
        {"spl_autoload_call", false, true},
        {"spl_autoload_call", true, true},
        {"spl_autoload_register", false, false},
        {"spl_autoload", false, false},
        {"call_user_func", false, false},
        {"call_user_func", true, true},
        {"call_user_func_array", false, false},
        {"call_user_func_array", true, true},
        {"uopz_call_user_func", true, true},
        {"uopz_call_user_func_array", true, true},
        {"strrev", true, false},
        {"SPL_AUTOLOAD_CALL", false, false}, /* function table keys are lower case */
        {"spl_autoload_cal", false, false},
        {"spl_autoload_call_", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.uopz ? " beside uopz" : ""));
        uopz_loaded = c.uopz;
        EXPECT_EQ(BuiltinKeepsItsHandler(c.name, strlen(c.name), loaded), c.keeps);
    }
    /* a name given with its length, not up to a terminator */
    EXPECT_TRUE(BuiltinKeepsItsHandler("spl_autoload_call()", 17, loaded));
    // A null name gives false, and so does a null callback, even for call_user_func, whose answer
    // depends on that callback.
    EXPECT_FALSE(BuiltinKeepsItsHandler(nullptr, 0, loaded));
    EXPECT_FALSE(BuiltinKeepsItsHandler("call_user_func", 14, nullptr));
}
