/*
 * The settings reader alone: the agent's settings objects applied to the
 * globals record, with the engine's part replaced by a recording table and
 * error reports recorded instead of sent.
 */
#include "base64_encode.h"
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channel/error_sink.h"
#include "channel/rules_in_force.h"
#include "channel/settings.h"
#include "host/globals.h"

/* Error reports of the unit-test binary: recorded, never sent. */
std::vector<std::pair<int, std::string>> vp_recorded_agent_errors;

// The error sink registered below points here. Each report made by the settings code is appended
// with its code and text, and the std::string copies the text, so the caller's buffer need not
// outlive the call. Tests clear the vector before the call whose reports they inspect.
static void vp_record_agent_error(int code, const char *text)
{
    vp_recorded_agent_errors.emplace_back(code, text);
}

// The comma expression registers the sink during static initialisation of this file, so the
// recorder is in place before the first test runs. The bool only exists to carry that call and is
// not read by any test.
static const bool vp_error_sink_set = (vp_set_error_sink(vp_record_agent_error), true);

namespace {

// Holds every path handed to the invalidate entry point, in call order. Tests check its size to
// see whether an invalidation ran, and its contents to see the joined directory/file path.
std::vector<std::string> g_invalidated;   /* paths passed to opcache_invalidate */
// The value FakeInvalidate reports back. One test sets it to false to drive the failure counter.
// SetUp puts it back to true so that setting cannot leak into the next test.
bool g_invalidate_result = true;
// One inner list is appended per call to the hook-list entry point. The outer size counts how
// often hooks were changed. An empty inner list means the hooks were cleared.
std::vector<std::vector<std::string>> g_hook_lists;  /* lists passed to apply_hook_list */

bool FakeInvalidate(const char *path)
{
    g_invalidated.push_back(path);
    return g_invalidate_result;
}

// The loop stops at whichever is smaller, count or VP_RASP_SLOTS, so no more is read than fits the
// fixed array. Each slot is read up to its terminating NUL, which includes empty slots.
void FakeApplyHookList(const char names[][VP_RASP_NAME_SIZE], uint32_t count)
{
    std::vector<std::string> list;
    for (uint32_t i = 0; i < count && i < VP_RASP_SLOTS; ++i) list.push_back(names[i]);
    g_hook_lists.push_back(list);
}

// This is positional aggregate initialisation, so the order must follow the vp_settings_host
// fields: the invalidate function first, then the hook-list function.
const vp_settings_host kFakeHost = {FakeInvalidate, FakeApplyHookList};

/* A JSON string literal of base64 PHP. */
std::string Encoded(const std::string &php)
{
    // Wraps the base64 text in double quotes so the result can be spliced directly into a JSON
    // object as a string value, for example as the value of "rasp_eval".
    return "\"" + vptest::Base64Encode(php) + "\"";
}

std::string Text(const char *field)
{
    // Maps null to the marker "<null>" so EXPECT_EQ can compare possibly-null C strings. An
    // expected null and an actual null then match, while a null and a real string differ.
    return field != nullptr ? field : "<null>";
}

// Returns the same non-null pointer of the op-array type on every call, taken from one static
// char. Tests store it in the compiled-code fields only to check that the settings code resets
// those fields to null.
struct _zend_op_array *Compiled()
{
    static char token;
    return reinterpret_cast<struct _zend_op_array *>(&token);
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Release must run before the memset. It frees the heap strings a previous test left in
        // the record, and zeroing first would lose those pointers and leak the buffers.
        Release();
        // Zeroing gives each test config_id 0, empty fixed strings and null pointers. Tests that
        // compare config_id or expect a field to be "" rely on this starting state.
        memset(&vorlixprotect_globals, 0, sizeof(vorlixprotect_globals));
        vp_recorded_agent_errors.clear();
        g_invalidated.clear();
        g_hook_lists.clear();
        g_invalidate_result = true;
        // Registers the recording table so invalidation and hook changes reach the fakes.
        // InvalidationWithoutTheEngineFunctionFails undoes this to exercise the path with no
        // engine function.
        vp_settings_register_host(&kFakeHost);
    }

    void TearDown() override
    {
        // Runs Release again after each test, then unregisters the host so no other code keeps
        // calling into this file's fakes.
        Release();
        vp_settings_register_host(nullptr);
    }

    // Drops the rules in force, then frees the three heap-owned strings. Setting each pointer to
    // null afterwards lets SetUp call Release again after TearDown without a double free.
    // free(nullptr) does nothing.
    static void Release()
    {
        vp_rules_release();
        free(VPG(rasp_eval));
        free(VPG(rasp_settings));
        free(VPG(on_disk_rasp_context));
        VPG(rasp_eval) = nullptr;
        VPG(rasp_settings) = nullptr;
        VPG(on_disk_rasp_context) = nullptr;
    }

    /* A record far from every default. */
    static void Scramble()
    {
        // Every field here differs from the value "{}" is expected to write. That lets
        // EmptyObjectSetsEveryDefault show each default was actively stored, not merely left over
        // from the zeroed record.
        VPG(config_id) = 77;
        strcpy(VPG(agent_id), "old-agent");
        strcpy(VPG(rasp_ruleset_version), "old-rules");
        VPG(max_string_len_in_json) = 1;
        VPG(max_filepath_len_in_json) = 1;
        VPG(send_user_provided_data) = 0;
        VPG(max_bytes_in_json) = 1;
        VPG(max_bytes_in_json_auds) = 1;
        VPG(send_last_error) = 0;
        VPG(long_running_secs) = 5;
        VPG(mod_create_mutate_count) = 5;
        VPG(mod_high_risk_count) = 5;
        VPG(stats_interval_force_multiplier) = 1;
        VPG(stats_interval_fail_multiplier) = 1;
        VPG(stats_interval_secs) = 1;
        VPG(signal_wait_time_micro_secs) = 1;
        VPG(send_self_deletion) = 1;
        VPG(send_self_mutation) = 1;
        VPG(rinit_enabled) = 1;
        // These strdup copies belong to the record. Release frees whichever ones the code under
        // test has not already freed and replaced.
        VPG(rasp_eval) = strdup("echo 1;");
        VPG(rasp_settings) = strdup("{}");
        VPG(rasp_eval_op_array) = Compiled();
        VPS(total_rasp_compile_error_count) = 4;
        VPG(on_disk_rasp_enabled) = 1;
        strcpy(VPG(on_disk_rasp_dir), "/srv/rasp");
        strcpy(VPG(on_disk_rasp_file), "main.php");
        VPG(on_disk_rasp_context) = strdup("$x = 1;");
        VPG(on_disk_op_array) = Compiled();
        VPG(on_disk_context_op_array) = Compiled();
        VPG(opcache_invalidate) = 1;
        VPG(opcache_invalidate_pending) = 1;
    }

    /* In-memory code and settings from a valid object with config_id 1. */
    static void HoldCode()
    {
        // Applies config_id 1 with a settings object and encoded code. An ASSERT failure only
        // returns from this helper, so the calling test keeps running and reports later failures
        // too.
        ASSERT_EQ(GetSettingsFromJson(("{\"config_id\":1,\"settings\":{\"k\":1},\"rasp_eval\":" +
                                       Encoded("<?php echo 'held'; ?>") + "}").c_str()),
                  1);
        // The decoder strips "<?php" and "?>" but keeps the spaces beside them, which gives " echo
        // 'held'; ".
        ASSERT_STREQ(VPG(rasp_eval), " echo 'held'; ");
        // The settings value is stored as compact JSON text.
        ASSERT_STREQ(VPG(rasp_settings), "{\"k\":1}");
    }
};

// time(nullptr) is read before and after the call, so each deadline must lie between before+offset
// and after+offset. For example, interval 300 with force multiplier 3 puts the force deadline 900
// seconds after the call. The int64_t casts make the products compute in 64 bits.
void ExpectTimersFrom(int64_t before, int64_t after, int32_t interval, uint32_t force, uint32_t fail)
{
    EXPECT_GE(VPG(next_send_stats), before + interval);
    EXPECT_LE(VPG(next_send_stats), after + interval);
    EXPECT_GE(VPG(force_timeout_deadline), before + (int64_t)interval * force);
    EXPECT_LE(VPG(force_timeout_deadline), after + (int64_t)interval * force);
    EXPECT_GE(VPG(fail_to_default_deadline), before + (int64_t)interval * fail);
    EXPECT_LE(VPG(fail_to_default_deadline), after + (int64_t)interval * fail);
}

}  // namespace

TEST_F(Settings, EmptyObjectSetsEveryDefault)
{
    Scramble();
    const int64_t before = time(nullptr);
    // "{}" has no config_id, so it is applied as a change (see the counters below) and every key
    // falls back to its default.
    EXPECT_EQ(GetSettingsFromJson("{}"), 1);
    const int64_t after = time(nullptr);

    EXPECT_EQ(VPG(config_id), 0u);
    EXPECT_STREQ(VPG(agent_id), "");
    EXPECT_STREQ(VPG(rasp_ruleset_version), "");
    EXPECT_EQ(VPG(max_string_len_in_json), 128);
    EXPECT_EQ(VPG(max_filepath_len_in_json), 4096);
    EXPECT_EQ(VPG(send_user_provided_data), 1);
    EXPECT_EQ(VPG(max_bytes_in_json), 51200u);
    EXPECT_EQ(VPG(max_bytes_in_json_auds), 3072000u);
    EXPECT_EQ(VPG(send_last_error), 1);
    EXPECT_EQ(VPG(long_running_secs), -1);
    EXPECT_EQ(VPG(mod_create_mutate_count), -1);
    EXPECT_EQ(VPG(mod_high_risk_count), -1);
    EXPECT_EQ(VPG(stats_interval_force_multiplier), 3u);
    EXPECT_EQ(VPG(stats_interval_fail_multiplier), 12u);
    EXPECT_EQ(VPG(stats_interval_secs), 300);
    EXPECT_EQ(VPG(signal_wait_time_micro_secs), 500000u);
    EXPECT_EQ(VPG(send_self_deletion), 0);
    EXPECT_EQ(VPG(send_self_mutation), 0);
    EXPECT_EQ(VPG(rinit_enabled), 0);
    // With the default interval 300 and multipliers 3 and 12, the next report falls 300 s after
    // the call, the force deadline 900 s, and the fail deadline 3600 s.
    ExpectTimersFrom(before, after, 300, 3, 12);

    /* no in-memory code, no settings text, no compiled copy */
    EXPECT_EQ(VPG(rasp_eval), nullptr);
    EXPECT_EQ(VPG(rasp_settings), nullptr);
    EXPECT_EQ(VPG(rasp_eval_op_array), nullptr);
    EXPECT_EQ(VPS(total_rasp_compile_error_count), 0u);

    /* on-disk code off and its location forgotten */
    EXPECT_EQ(VPG(on_disk_rasp_enabled), 0);
    EXPECT_STREQ(VPG(on_disk_rasp_dir), "");
    EXPECT_STREQ(VPG(on_disk_rasp_file), "");
    EXPECT_EQ(VPG(on_disk_rasp_context), nullptr);
    EXPECT_EQ(VPG(on_disk_op_array), nullptr);
    EXPECT_EQ(VPG(on_disk_context_op_array), nullptr);
    EXPECT_EQ(VPG(opcache_invalidate), 0);
    EXPECT_EQ(VPG(opcache_invalidate_pending), 0);

    // The change counter is 1 and the unchanged counter is 0, so the object was fully applied
    // rather than skipped.
    EXPECT_EQ(VPS(total_config_check_change), 1u);
    EXPECT_EQ(VPS(total_config_check_ok), 0u);
    // On-disk code is off and no hook list was given, so neither fake may be called and no report
    // is made.
    EXPECT_TRUE(g_invalidated.empty());
    EXPECT_TRUE(g_hook_lists.empty());
    EXPECT_TRUE(vp_recorded_agent_errors.empty());
}

TEST_F(Settings, UnchangedConfigIdOnlyCountsAndRestartsTimers)
{
    // The first object sets config_id 7 and installs one hook, which later assertions must still
    // find after the second object.
    ASSERT_EQ(GetSettingsFromJson(R"({"config_id":7,"agent_id":"first","max_bytes_in_json":100,
                                      "settings":{"a":1},"hook_rasp_functions":["strlen"]})"),
              1);
    // The fake is cleared and the three timers are zeroed, so the checks after the second call can
    // only pass if the unchanged path itself rewrote the timers.
    g_hook_lists.clear();
    VPG(next_send_stats) = 0;
    VPG(fail_to_default_deadline) = 0;
    VPG(force_timeout_deadline) = 0;

    const int64_t before = time(nullptr);
    // Same config_id 7, but every other value differs. The expectations show that only the
    // unchanged counter moves and the timers restart; no other key is read.
    EXPECT_EQ(GetSettingsFromJson(("{\"config_id\":7,\"agent_id\":\"second\",\"max_bytes_in_json\":5,"
                                   "\"stats_interval_secs\":10,\"settings\":{\"b\":2},\"hook_rasp_functions\":[],"
                                   "\"rasp_eval\":" + Encoded("<?php echo 2; ?>") + "}").c_str()),
              1);
    const int64_t after = time(nullptr);

    EXPECT_EQ(VPG(config_id), 7u);
    EXPECT_STREQ(VPG(agent_id), "first");
    EXPECT_EQ(VPG(max_bytes_in_json), 100u);
    // The held interval of 300 is still in force, so the restarted timers use 300 and not the
    // object's 10.
    EXPECT_EQ(VPG(stats_interval_secs), 300);
    EXPECT_STREQ(Text(VPG(rasp_settings)).c_str(), "{\"a\":1}");
    // rasp_eval is still null because the first object carried no code and the second object's
    // code is never decoded.
    EXPECT_EQ(VPG(rasp_eval), nullptr);
    EXPECT_EQ(VPG(hooked_rasp_function_count), 1u);
    EXPECT_TRUE(g_hook_lists.empty());
    EXPECT_EQ(VPS(total_config_check_ok), 1u);
    EXPECT_EQ(VPS(total_config_check_change), 1u);
    ExpectTimersFrom(before, after, 300, 3, 12);
    EXPECT_TRUE(g_invalidated.empty());
}

TEST_F(Settings, UnchangedObjectRunsAPendingOrRequestedInvalidation)
{
    const struct {
        const char *name;
        uint8_t pending;
        const char *object;
        bool invalidated;
    } cases[] = {
        {"pending", 1, R"({"config_id":4})", true},
        {"requested by the object", 0, R"({"config_id":4,"on_disk_rasp":{"opcache_invalidate":true}})", true},
        {"neither", 0, R"({"config_id":4,"on_disk_rasp":{"opcache_invalidate":1}})", false},
    };
    // In all three cases config_id equals the stored 4, so the object counts as unchanged. The
    // invalidation then runs only when one is pending or the object's opcache_invalidate is JSON
    // true; the integer 1 in the third case does not count.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_invalidated.clear();
        VPG(config_id) = 4;
        VPG(on_disk_rasp_enabled) = 1;
        // A valid stored location is needed, because the invalidated path is the directory and
        // file joined with a slash: "/srv/rasp/main.php".
        strcpy(VPG(on_disk_rasp_dir), "/srv/rasp");
        strcpy(VPG(on_disk_rasp_file), "main.php");
        VPG(opcache_invalidate_pending) = c.pending;
        // The skipped counter is set together with pending, so the invalidating cases can show
        // that both are reset to 0 after the call.
        VPS(opcache_invalidate_skipped) = c.pending;
        EXPECT_EQ(GetSettingsFromJson(c.object), 1);
        if (c.invalidated) {
            ASSERT_EQ(g_invalidated.size(), 1u);
            EXPECT_EQ(g_invalidated[0], "/srv/rasp/main.php");
            EXPECT_EQ(VPG(opcache_invalidate_pending), 0);
            EXPECT_EQ(VPS(opcache_invalidate_skipped), 0);
        } else {
            EXPECT_TRUE(g_invalidated.empty());
        }
    }
}

TEST_F(Settings, BooleansAreTrueOnlyForJsonTrue)
{
    struct Key {
        const char *name;
        uint8_t *field;
        uint8_t fallback;
    };
    const Key keys[] = {
        {"send_user_provided_data", &VPG(send_user_provided_data), 1},
        {"send_last_error", &VPG(send_last_error), 1},
        {"send_self_deletion", &VPG(send_self_deletion), 0},
        {"send_self_mutation", &VPG(send_self_mutation), 0},
        {"rinit_enabled", &VPG(rinit_enabled), 0},
    };
    const struct {
        const char *value; /* null: key absent */
        int expected;      /* -1: the default */
    } values[] = {{nullptr, -1}, {"true", 1}, {"false", 0}, {"1", 0}, {"null", 0}, {"\"true\"", 0}, {"{}", 0}};
    for (const Key &k : keys) {
        for (const auto &v : values) {
            SCOPED_TRACE(std::string(k.name) + " = " + (v.value ? v.value : "<absent>"));
            *k.field = 7;
            const std::string object =
                v.value ? std::string("{\"") + k.name + "\":" + v.value + "}" : std::string("{}");
            // Each field was preset to 7, so the check shows the call wrote it. Only JSON true
            // gives 1. The integer 1, null, the string "true" and an object all give 0. An absent
            // key gives the per-key default from the table.
            EXPECT_EQ(GetSettingsFromJson(object.c_str()), 1);
            EXPECT_EQ(*k.field, v.expected < 0 ? k.fallback : v.expected);
        }
    }
}

TEST_F(Settings, StringsAreCutToTheirFields)
{
    // 70 and 40 characters are longer than the fields. The first case expects agent_id cut to 64
    // characters and rasp_ruleset_version cut to 32.
    const std::string seventy(70, 'a');
    const std::string forty(40, 'r');
    const struct {
        const char *object_rest;
        std::string agent_id;
        std::string ruleset;
    } cases[] = {
        {nullptr, seventy.substr(0, 64), forty.substr(0, 32)},
        {R"("agent_id":"abc","rasp_ruleset_version":"1.2.3")", "abc", "1.2.3"},
        {R"("agent_id":5,"rasp_ruleset_version":null)", "", ""},
        {R"("agent_id":["x"],"rasp_ruleset_version":true)", "", ""},
    };
    for (const auto &c : cases) {
        // "old" is preset so the cases with a number, null, array or boolean show that a
        // non-string value stores "" rather than keeping the old text.
        strcpy(VPG(agent_id), "old");
        strcpy(VPG(rasp_ruleset_version), "old");
        const std::string object = c.object_rest ? std::string("{") + c.object_rest + "}"
                                                 : "{\"agent_id\":\"" + seventy + "\",\"rasp_ruleset_version\":\"" +
                                                       forty + "\"}";
        SCOPED_TRACE(object);
        EXPECT_EQ(GetSettingsFromJson(object.c_str()), 1);
        EXPECT_EQ(std::string(VPG(agent_id)), c.agent_id);
        EXPECT_EQ(std::string(VPG(rasp_ruleset_version)), c.ruleset);
    }
}

TEST_F(Settings, NumbersAreTruncatedAndUnusableValuesGiveTheDefault)
{
    enum Kind { I32, U32, I64 };
    struct Key {
        const char *name;
        void *field;
        Kind kind;
        int64_t fallback;
    };
    const Key keys[] = {
        {"max_string_len_in_json", &VPG(max_string_len_in_json), I32, 128},
        {"max_filepath_len_in_json", &VPG(max_filepath_len_in_json), I32, 4096},
        {"max_bytes_in_json", &VPG(max_bytes_in_json), U32, 51200},
        {"max_bytes_in_json_auds", &VPG(max_bytes_in_json_auds), U32, 3072000},
        {"long_running_secs", &VPG(long_running_secs), I64, -1},
        {"mod_create_mutate_count", &VPG(mod_create_mutate_count), I32, -1},
        {"mod_high_risk_count", &VPG(mod_high_risk_count), I32, -1},
        {"stats_interval_force_multiplier", &VPG(stats_interval_force_multiplier), U32, 3},
        {"stats_interval_fail_multiplier", &VPG(stats_interval_fail_multiplier), U32, 12},
        {"stats_interval_secs", &VPG(stats_interval_secs), I32, 300},
        {"signal_wait_time_micro_secs", &VPG(signal_wait_time_micro_secs), U32, 500000},
    };
    /* long_running_secs is read as a signed 32-bit value */
    const struct {
        // Worked rows: "12.9" truncates to 12. "-3.7" truncates toward zero to -3 for signed
        // fields, but unsigned fields take the default. "-0.5" becomes 0 for both. "2147483648" is
        // out of range for the signed column but fits u32. "4294967295.5" truncates to 4294967295,
        // which fits u32.
        const char *value;
        int64_t signed_result;   /* i32 and i64 fields; INT64_MIN: the default */
        int64_t unsigned_result; /* u32 fields */
    } values[] = {
        {"12", 12, 12},
        {"12.9", 12, 12},
        {"-3.7", -3, INT64_MIN},
        {"-0.5", 0, 0},
        {"0", 0, 0},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", -2147483648LL, INT64_MIN},
        {"2147483648", INT64_MIN, 2147483648LL},
        {"-2147483649", INT64_MIN, INT64_MIN},
        {"4294967295.5", INT64_MIN, 4294967295LL},
        {"4294967296", INT64_MIN, INT64_MIN},
        {"1e999", INT64_MIN, INT64_MIN},
        {"-1e999", INT64_MIN, INT64_MIN},
        {"\"12\"", INT64_MIN, INT64_MIN},
        {"null", INT64_MIN, INT64_MIN},
        {"true", INT64_MIN, INT64_MIN},
        {"[1]", INT64_MIN, INT64_MIN},
    };
    for (const Key &k : keys) {
        for (const auto &v : values) {
            SCOPED_TRACE(std::string(k.name) + " = " + v.value);
            const std::string object = std::string("{\"") + k.name + "\":" + v.value + "}";
            EXPECT_EQ(GetSettingsFromJson(object.c_str()), 1);
            // Picks the column for the field's kind, then replaces the INT64_MIN marker with that
            // key's default.
            int64_t expected = k.kind == U32 ? v.unsigned_result : v.signed_result;
            if (expected == INT64_MIN) expected = k.fallback;
            int64_t actual = 0;
            switch (k.kind) {
                // Each field is read through a pointer of its real width. Reading an int32_t or
                // uint32_t through an int64_t pointer would take in neighbouring bytes of the
                // record.
                case I32: actual = *static_cast<int32_t *>(k.field); break;
                case U32: actual = *static_cast<uint32_t *>(k.field); break;
                case I64: actual = *static_cast<int64_t *>(k.field); break;
            }
            EXPECT_EQ(actual, expected);
        }
    }
}

TEST_F(Settings, ConfigIdKeepsTheLowThirtyTwoBits)
{
    const struct {
        const char *value;
        uint32_t config_id;
    } cases[] = {
        {"9", 9},          {"9.99", 9},     {"4294967297", 1}, {"-1", 4294967295u},
        {"\"9\"", 0},      {"1e999", 0},    {"null", 0},       {"1e300", 0},
        /* the largest double below 2^63 is kept, 2^63 itself is out of range */
        {"9223372036854774784", 4294966272u}, {"9223372036854775808", 0},
        {"-9223372036854775807", 0},  /* rounds to -2^63, whose low bits are 0 */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // 12345 is preset so every case, including those expecting 0, shows the value was written.
        VPG(config_id) = 12345;
        EXPECT_EQ(GetSettingsFromJson((std::string("{\"config_id\":") + c.value + "}").c_str()), 1);
        EXPECT_EQ(VPG(config_id), c.config_id);
    }
    /* absent: 0 without comparing, so a stored 0 does not make "{}" unchanged */
    VPG(config_id) = 0;
    const uint32_t changes = VPS(total_config_check_change);
    EXPECT_EQ(GetSettingsFromJson("{}"), 1);
    EXPECT_EQ(VPS(total_config_check_change), changes + 1);
    /* but an explicit 0 then is unchanged */
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":0,"agent_id":"x"})"), 1);
    // The "{}" call above stored the default "" in agent_id. It is still "", so the "x" from the
    // unchanged object was never applied.
    EXPECT_STREQ(VPG(agent_id), "");
    // This is the first unchanged call in the test, so the unchanged counter is exactly 1.
    EXPECT_EQ(VPS(total_config_check_ok), 1u);
}

TEST_F(Settings, StatsIntervalAlsoSetsTheNextReport)
{
    const int64_t before = time(nullptr);
    EXPECT_EQ(GetSettingsFromJson(
                  R"({"stats_interval_secs":60,"stats_interval_force_multiplier":2,"stats_interval_fail_multiplier":5})"),
              1);
    const int64_t after = time(nullptr);
    EXPECT_EQ(VPG(stats_interval_secs), 60);
    // With interval 60 and multipliers 2 and 5, the next report falls 60 s after the call, the
    // force deadline 120 s, and the fail deadline 300 s.
    ExpectTimersFrom(before, after, 60, 2, 5);
}

TEST_F(Settings, CodeComesFromRaspEvalOrElseRinitEval)
{
    const std::string a = Encoded("<?php echo 'a'; ?>");
    const std::string b = Encoded("<?php echo 'b'; ?>");
    const struct {
        std::string keys;
        const char *code; /* null: no in-memory code */
    } cases[] = {
        {"\"rasp_eval\":" + a, " echo 'a'; "},
        {"\"rinit_eval\":" + b, " echo 'b'; "},
        {"\"rasp_eval\":" + a + ",\"rinit_eval\":" + b, " echo 'a'; "},
        {"\"rasp_eval\":\"\",\"rinit_eval\":" + b, nullptr},
        {"\"rasp_eval\":5,\"rinit_eval\":" + b, " echo 'b'; "},
        {"\"rinit_eval\":\"\"", nullptr},
        {"\"rasp_eval\":" + Encoded("<?php ok();?>\r\n"), " ok();"},
        {"\"rasp_eval\":" + Encoded("<?php ok(); ?>12345678"), " ok(); "},
        {"\"rasp_eval\":" + Encoded("<?php?>"), ""},
        {"\"rasp_eval\":" + Encoded("<?php $s = '?>'; f(); ?>"), " $s = '?>'; f(); "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        // HoldCode runs before each case, so an expected null shows that the held code was
        // cleared, not merely left unset.
        HoldCode();
        EXPECT_EQ(GetSettingsFromJson(("{\"config_id\":2," + c.keys + "}").c_str()), 1);
        EXPECT_EQ(Text(VPG(rasp_eval)), Text(c.code));
        // The held settings are dropped because the new object has no "settings" key.
        EXPECT_EQ(VPG(rasp_settings), nullptr);
        EXPECT_EQ(VPG(config_id), 2u);
        EXPECT_TRUE(vp_recorded_agent_errors.empty());
    }
}

TEST_F(Settings, UndecodableCodeClearsTheOldCodeAndIsAppliedAgain)
{
    const struct {
        const char *name;
        std::string value;
        int code;        /* 0: no report */
        const char *text;
    } cases[] = {
        {"nine characters", "\"PD9waHAgZ\"", 0, nullptr},
        {"not base64", "\"PD9waHAg!!!!ZWNobyAxOyA/Pg==\"", 1011, "Failed to decode RASP eval (base64 error)"},
        {"bad length", "\"PD9waHAgZWNobyAxOyA/Pg=\"", 1011, "Failed to decode RASP eval (base64 error)"},
        {"NUL inside", Encoded(std::string("<?php echo 1;\0 ?>", 17)), 1011,
         "Failed to decode RASP eval (length error)"},
        {"no open tag", Encoded("<?ph echo 1; ?>"), 1011, "Failed to decode RASP eval (missing <?php or ?>)"},
        {"no close tag", Encoded("<?php echo 1; echo 2;"), 1011, "Failed to decode RASP eval (missing <?php or ?>)"},
        {"nine characters after the close tag", Encoded("<?php ok(); ?>123456789"), 1011,
         "Failed to decode RASP eval (missing <?php or ?>)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // HoldCode puts code and settings back before each case, and clearing the recorder
        // afterwards keeps its own calls from mixing with this case's reports.
        HoldCode();
        vp_recorded_agent_errors.clear();
        const uint32_t counted = VPS(rinit_eval_base64decode_error);
        const uint32_t changes = VPS(total_config_check_change);
        const std::string object = "{\"config_id\":3,\"agent_id\":\"new\",\"settings\":[1],\"rasp_eval\":" + c.value + "}";
        // The old code and settings are dropped and config_id is stored as 0 instead of 3, while
        // other keys such as agent_id are still applied.
        EXPECT_EQ(GetSettingsFromJson(object.c_str()), 0);
        EXPECT_EQ(VPG(rasp_eval), nullptr);
        EXPECT_EQ(VPG(rasp_settings), nullptr);
        EXPECT_EQ(VPG(config_id), 0u);
        EXPECT_STREQ(VPG(agent_id), "new");
        EXPECT_EQ(VPS(rinit_eval_base64decode_error), counted + 1);
        if (c.code == 0) {
            EXPECT_TRUE(vp_recorded_agent_errors.empty());
        } else {
            ASSERT_EQ(vp_recorded_agent_errors.size(), 1u);
            EXPECT_EQ(vp_recorded_agent_errors[0].first, c.code);
            EXPECT_EQ(vp_recorded_agent_errors[0].second, c.text);
        }
        /* the same object is applied in full again, not found unchanged */
        EXPECT_EQ(GetSettingsFromJson(object.c_str()), 0);
        // Two full applications happened, because config_id was left at 0. The repeated object
        // with 3 is therefore compared against 0 and is never found unchanged.
        EXPECT_EQ(VPS(total_config_check_change), changes + 2);
    }
}

TEST_F(Settings, SetRaspEvalRejectsMissingArgumentsAndTooSmallOutput)
{
    char out[64];
    const std::string encoded = vptest::Base64Encode("<?php echo 123456; ?>");
    const struct {
        const char *name;
        const char *encoded;
        char *out;
        size_t capacity;
    } cases[] = {
        {"no text", nullptr, out, sizeof(out)},
        {"no output", encoded.c_str(), nullptr, sizeof(out)},
        {"no capacity", encoded.c_str(), out, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t counted = VPS(rinit_eval_base64decode_error);
        strcpy(out, "stale");
        // Each missing argument returns 0 and counts a decode error without sending a report. When
        // a buffer with capacity exists, it is left as an empty string rather than "stale".
        EXPECT_EQ(SetRaspEval(c.encoded, c.out, c.capacity), 0);
        EXPECT_EQ(VPS(rinit_eval_base64decode_error), counted + 1);
        if (c.out != nullptr && c.capacity > 0) {
            EXPECT_STREQ(out, "");
        }
    }
    EXPECT_TRUE(vp_recorded_agent_errors.empty());

    /* the code " echo 123456; " is 14 bytes: 14 does not fit, 15 does */
    strcpy(out, "stale");
    // Capacity 14 leaves no room for the terminating NUL after the 14 code bytes. The call fails,
    // empties the buffer, and reports the capacity and the actual length.
    EXPECT_EQ(SetRaspEval(encoded.c_str(), out, 14), 0);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(vp_recorded_agent_errors.size(), 1u);
    EXPECT_EQ(vp_recorded_agent_errors[0].first, 1012);
    EXPECT_EQ(vp_recorded_agent_errors[0].second,
              "Decoded RASP payload longer than 14 (actual: 14). Shouldn't ever see this.");
    // Capacity 15 fits the 14 bytes plus the NUL, so the call returns 1 and the buffer holds the
    // code.
    EXPECT_EQ(SetRaspEval(encoded.c_str(), out, 15), 1);
    EXPECT_STREQ(out, " echo 123456; ");
}

TEST_F(Settings, SettingsAreRenderedUnformattedAndKeptWithTheInMemoryCode)
{
    const std::string code = Encoded("<?php f(); ?>");
    const struct {
        std::string keys;
        const char *settings; /* null: none kept */
    } cases[] = {
        {R"("settings":{ "a" : [1, 2.5, "x"], "b" : {"c" : null} })", R"({"a":[1,2.5,"x"],"b":{"c":null}})"},
        {R"("settings":"text")", "\"text\""},
        {R"("settings":null)", "null"},
        {R"("settings":{"a":1},"rasp_eval":)" + code, R"({"a":1})"},
        {"\"rasp_eval\":" + code, nullptr},
        {R"("settings":{"a":1},"rasp_eval":"!!!!!!!!!!!!")", nullptr},
        {R"("settings":{"a":1},"on_disk_rasp":{"enabled":true,"dir":"/srv","file":"r.php"})", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        HoldCode();
        // The return value is not checked, because the undecodable-code case returns 0 while still
        // belonging to this table.
        GetSettingsFromJson(("{\"config_id\":2," + c.keys + "}").c_str());
        EXPECT_EQ(Text(VPG(rasp_settings)), Text(c.settings));
    }
}

TEST_F(Settings, OnDiskLocationRules)
{
    const std::string code = Encoded("<?php mem(); ?>");
    const struct {
        const char *dir;  /* JSON value */
        const char *file; /* JSON value */
        bool enabled;
        const char *stored_dir;
        const char *stored_file;
    } cases[] = {
        {"\"/var/www/rasp\"", "\"rasp.php\"", true, "/var/www/rasp", "rasp.php"},
        {"\"/var/www/..x\"", "\"rasp.php\"", true, "/var/www/..x", "rasp.php"},
        {"\"/var/www/.\"", "\"r.php\"", true, "/var/www/.", "r.php"},
        {"\"/var/www/../x\"", "\"rasp.php\"", false, "", "rasp.php"},
        {"\"/var/www/..\"", "\"rasp.php\"", false, "", "rasp.php"},
        {"\"/var/.../x\"", "\"rasp.php\"", false, "", "rasp.php"},
        {"\"..\\\\x\"", "\"rasp.php\"", false, "", "rasp.php"},
        {"\"/var/www/it's\"", "\"rasp.php\"", false, "", "rasp.php"},
        {"\"\"", "\"rasp.php\"", false, "", "rasp.php"},
        {"5", "\"rasp.php\"", false, "", "rasp.php"},
        {"\"/srv\"", "\"a/b.php\"", false, "/srv", ""},
        {"\"/srv\"", "\"a\\\\b.php\"", false, "/srv", ""},
        {"\"/srv\"", "\"a..php\"", false, "/srv", ""},
        {"\"/srv\"", "\"it's.php\"", false, "/srv", ""},
        {"\"/srv\"", "\"\"", false, "/srv", ""},
        {"\"/srv\"", "null", false, "/srv", ""},
    };
    for (const auto &c : cases) {
        const std::string object = std::string("{\"config_id\":2,\"rasp_eval\":") + code +
                                   ",\"on_disk_rasp\":{\"enabled\":true,\"dir\":" + c.dir + ",\"file\":" + c.file + "}}";
        SCOPED_TRACE(object);
        HoldCode();
        // The stored directory is cleared, so the shortcut for a directory equal to the stored one
        // cannot bypass the checks.
        VPG(on_disk_rasp_dir)[0] = '\0';
        // The compiled on-disk copy is preset, so every case shows it is reset to null whether or
        // not the location was accepted.
        VPG(on_disk_op_array) = Compiled();
        EXPECT_EQ(GetSettingsFromJson(object.c_str()), 1);
        EXPECT_EQ(VPG(on_disk_rasp_enabled), c.enabled ? 1 : 0);
        EXPECT_STREQ(VPG(on_disk_rasp_dir), c.stored_dir);
        EXPECT_STREQ(VPG(on_disk_rasp_file), c.stored_file);
        EXPECT_EQ(VPG(on_disk_op_array), nullptr);
        /* refused on-disk code falls back to the in-memory code */
        EXPECT_EQ(Text(VPG(rasp_eval)), c.enabled ? "<null>" : " mem(); ");
    }
}

TEST_F(Settings, OnDiskDirEqualToTheStoredOneIsKeptWithoutChecks)
{
    // The stored directory is set equal to the incoming one, so it is kept unchecked even though
    // it contains a ".." component.
    strcpy(VPG(on_disk_rasp_dir), "/srv/../odd");
    EXPECT_EQ(GetSettingsFromJson(R"({"on_disk_rasp":{"enabled":true,"dir":"/srv/../odd","file":"r.php"}})"), 1);
    EXPECT_EQ(VPG(on_disk_rasp_enabled), 1);
    EXPECT_STREQ(VPG(on_disk_rasp_dir), "/srv/../odd");

    /* "enabled" anything but true turns on-disk code off and forgets the location */
    const char *const off[] = {
        R"({"on_disk_rasp":{"enabled":1,"dir":"/srv","file":"r.php"}})",
        R"({"on_disk_rasp":{"dir":"/srv","file":"r.php"}})",
        R"({"on_disk_rasp":true})",
        "{}",
    };
    // Every object here lacks "enabled": true (a 1, a missing key, a non-object, or no
    // on_disk_rasp at all). Each one must turn on-disk code off and clear the location and both
    // invalidation flags.
    for (const char *object : off) {
        SCOPED_TRACE(object);
        strcpy(VPG(on_disk_rasp_dir), "/srv");
        strcpy(VPG(on_disk_rasp_file), "r.php");
        VPG(on_disk_rasp_enabled) = 1;
        VPG(opcache_invalidate) = 1;
        VPG(opcache_invalidate_pending) = 1;
        EXPECT_EQ(GetSettingsFromJson(object), 1);
        EXPECT_EQ(VPG(on_disk_rasp_enabled), 0);
        EXPECT_STREQ(VPG(on_disk_rasp_dir), "");
        EXPECT_STREQ(VPG(on_disk_rasp_file), "");
        EXPECT_EQ(VPG(opcache_invalidate), 0);
        EXPECT_EQ(VPG(opcache_invalidate_pending), 0);
    }
    // Turning on-disk code off never triggers an invalidation, even though one was pending
    // beforehand.
    EXPECT_TRUE(g_invalidated.empty());
}

TEST_F(Settings, OnDiskContext)
{
    const struct {
        const char *on_disk;
        const char *context; /* null: none */
        bool flags_cleared;
    } cases[] = {
        {R"({"enabled":true,"dir":"/srv","file":"r.php","context":"$c = 1;"})", "$c = 1;", true},
        {R"({"enabled":true,"dir":"/srv/../x","file":"r.php","context":"$c = 2;"})", "$c = 2;", true},
        {R"({"enabled":true,"dir":"/srv","file":"r.php","context":""})", nullptr, false},
        {R"({"enabled":true,"dir":"/srv","file":"r.php","context":7})", nullptr, false},
        {R"({"enabled":true,"dir":"/srv","file":"r.php"})", nullptr, false},
        {R"({"enabled":false,"context":"$c = 3;"})", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.on_disk);
        // The old context is freed before replacing it, so the strdup below does not leak across
        // cases.
        free(VPG(on_disk_rasp_context));
        VPG(on_disk_rasp_context) = strdup("old();");
        VPG(on_disk_context_op_array) = Compiled();
        VPS(rasp_on_disk_context_eval_error) = 1;
        VPS(context_eval_error_count) = 3;
        EXPECT_EQ(GetSettingsFromJson((std::string("{\"on_disk_rasp\":") + c.on_disk + "}").c_str()), 1);
        EXPECT_EQ(Text(VPG(on_disk_rasp_context)), Text(c.context));
        // The compiled context is reset to null in every case, including those where the counters
        // stay.
        EXPECT_EQ(VPG(on_disk_context_op_array), nullptr);
        EXPECT_EQ(VPS(rasp_on_disk_context_eval_error), c.flags_cleared ? 0 : 1);
        EXPECT_EQ(VPS(context_eval_error_count), c.flags_cleared ? 0u : 3u);
    }
}

TEST_F(Settings, InvalidationDuringStartUpIsSkippedAndRunByTheNextObject)
{
    const char *object =
        R"({"config_id":5,"on_disk_rasp":{"enabled":true,"opcache_invalidate":true,"dir":"/srv/rasp","file":"r.php"}})";
    // While in_startup is set, the requested invalidation is not run. It is only marked as pending
    // and counted as skipped.
    VPG(in_startup) = 1;
    EXPECT_EQ(GetSettingsFromJson(object), 1);
    EXPECT_TRUE(g_invalidated.empty());
    EXPECT_EQ(VPG(opcache_invalidate_pending), 1);
    EXPECT_EQ(VPS(opcache_invalidate_skipped), 1);

    /* the same object after start-up: unchanged, but the pending invalidation runs */
    VPG(in_startup) = 0;
    // config_id 5 matches, so the object is unchanged (the unchanged counter becomes 1), yet the
    // pending invalidation still runs with the stored location.
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":5})"), 1);
    EXPECT_EQ(VPS(total_config_check_ok), 1u);
    ASSERT_EQ(g_invalidated.size(), 1u);
    EXPECT_EQ(g_invalidated[0], "/srv/rasp/r.php");
    EXPECT_EQ(VPG(opcache_invalidate_pending), 0);
    EXPECT_EQ(VPS(opcache_invalidate_skipped), 0);
    EXPECT_EQ(VPS(opcache_invalidate_failed), 0);

    /* a changed object with a new file invalidates at once; failure sticks */
    g_invalidate_result = false;
    EXPECT_EQ(GetSettingsFromJson(
                  R"({"config_id":6,"on_disk_rasp":{"enabled":true,"opcache_invalidate":true,"dir":"/srv/rasp","file":"s.php"}})"),
              1);
    ASSERT_EQ(g_invalidated.size(), 2u);
    EXPECT_EQ(g_invalidated[1], "/srv/rasp/s.php");
    EXPECT_EQ(VPS(opcache_invalidate_failed), 1);
    g_invalidate_result = true;
    EXPECT_EQ(GetSettingsFromJson(
                  R"({"config_id":7,"on_disk_rasp":{"enabled":true,"opcache_invalidate":true,"dir":"/srv/rasp","file":"s.php"}})"),
              1);
    // The failure counter stays at 1 after a successful invalidation; success does not reset it.
    EXPECT_EQ(VPS(opcache_invalidate_failed), 1);

    /* no invalidation without the flag, or for a refused location */
    g_invalidated.clear();
    // This object has no opcache_invalidate flag, so no invalidation runs.
    GetSettingsFromJson(R"({"config_id":8,"on_disk_rasp":{"enabled":true,"dir":"/srv/rasp","file":"s.php"}})");
    // This directory is refused, so no invalidation runs even though the flag is true.
    GetSettingsFromJson(
        R"({"config_id":9,"on_disk_rasp":{"enabled":true,"opcache_invalidate":true,"dir":"/srv/../x","file":"s.php"}})");
    EXPECT_TRUE(g_invalidated.empty());
}

TEST_F(Settings, InvalidationWithoutTheEngineFunctionFails)
{
    // With no host table, the invalidation counts as failed and pending is still cleared, so the
    // next object does not retry it.
    vp_settings_register_host(nullptr);
    EXPECT_EQ(GetSettingsFromJson(
                  R"({"on_disk_rasp":{"enabled":true,"opcache_invalidate":true,"dir":"/srv","file":"r.php"}})"),
              1);
    EXPECT_EQ(VPS(opcache_invalidate_failed), 1);
    EXPECT_EQ(VPG(opcache_invalidate_pending), 0);
}

TEST_F(Settings, InvalidationPathIsCutAtTheBuffer)
{
    VPG(on_disk_rasp_enabled) = 1;
    memset(VPG(on_disk_rasp_dir), 'd', 4090);
    // The terminator makes the directory exactly 4090 characters long.
    VPG(on_disk_rasp_dir)[4090] = '\0';
    strcpy(VPG(on_disk_rasp_file), "file.php");
    AttemptRaspOnDiskOpcacheInvalidate();
    ASSERT_EQ(g_invalidated.size(), 1u);
    // The joined path keeps 4095 characters: the 4090 d's, the slash and "file". The ".php" is cut
    // off.
    EXPECT_EQ(g_invalidated[0], std::string(4090, 'd') + "/file");
}

TEST_F(Settings, ParseFailureReportsTheRestAndChangesNothing)
{
    HoldCode();
    strcpy(VPG(agent_id), "kept");
    const uint32_t changes = VPS(total_config_check_change);
    // Parsing stops at "oops". The report carries the unparsed remainder, and nothing from the
    // object is applied, not even the keys before the error.
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":9,"agent_id":"x" oops})"), 0);
    ASSERT_EQ(vp_recorded_agent_errors.size(), 1u);
    EXPECT_EQ(vp_recorded_agent_errors[0].first, 1005);
    EXPECT_EQ(vp_recorded_agent_errors[0].second, "Failed to parse JSON from agent: oops}");
    // config_id 1 and the held code both come from HoldCode and survive the failed parse. Neither
    // counter moves.
    EXPECT_EQ(VPG(config_id), 1u);
    EXPECT_STREQ(VPG(agent_id), "kept");
    EXPECT_STREQ(VPG(rasp_eval), " echo 'held'; ");
    EXPECT_EQ(VPS(total_config_check_change), changes);
    EXPECT_EQ(VPS(total_config_check_ok), 0u);
}

TEST_F(Settings, HookListAbsentEmptyOrTooLong)
{
    std::string twenty_one = "[";
    // Builds a JSON array of 21 names, "f0" through "f20", one more than the maximum the report
    // names.
    for (int i = 0; i < 21; ++i) twenty_one += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\"";
    twenty_one += "]";

    ASSERT_EQ(GetSettingsFromJson(R"({"config_id":1,"hook_rasp_functions":["strlen",5,"getcwd"]})"), 1);
    ASSERT_EQ(g_hook_lists.size(), 1u);
    // The non-string entry 5 is skipped, the later names move up, and the count stays 3, leaving
    // an empty string in the third slot.
    EXPECT_EQ(g_hook_lists[0], (std::vector<std::string>{"strlen", "getcwd", ""}));
    EXPECT_EQ(VPG(hooked_rasp_function_count), 3u);
    EXPECT_STREQ(VPG(hooked_rasp_function_list)[0], "strlen");
    EXPECT_STREQ(VPG(hooked_rasp_function_list)[1], "getcwd");
    EXPECT_STREQ(VPG(hooked_rasp_function_list)[2], "");

    /* the same list again: no change of hooks */
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":2,"hook_rasp_functions":["strlen",5,"getcwd"]})"), 1);
    // config_id changed, but the list is equal to the one held, so the hook entry point is not
    // called again.
    EXPECT_EQ(g_hook_lists.size(), 1u);
    /* absent: hooks stay */
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":3})"), 1);
    EXPECT_EQ(g_hook_lists.size(), 1u);
    EXPECT_EQ(VPG(hooked_rasp_function_count), 3u);

    const struct {
        std::string value;
        int error;
    } empties[] = {{"[]", 0}, {twenty_one, 1003}};
    for (const auto &e : empties) {
        SCOPED_TRACE(e.value);
        // First installs ["strlen"], so the following empty or too-long list is a real change that
        // reaches the fake.
        GetSettingsFromJson(R"({"config_id":4,"hook_rasp_functions":["strlen"]})");
        g_hook_lists.clear();
        vp_recorded_agent_errors.clear();
        EXPECT_EQ(GetSettingsFromJson(("{\"config_id\":5,\"hook_rasp_functions\":" + e.value + "}").c_str()), 1);
        ASSERT_EQ(g_hook_lists.size(), 1u);
        // Both an empty list and a 21-name list clear the hooks. Only the long list also reports,
        // with the code and text checked below.
        EXPECT_TRUE(g_hook_lists[0].empty());
        EXPECT_EQ(VPG(hooked_rasp_function_count), 0u);
        EXPECT_STREQ(VPG(hooked_rasp_function_list)[0], "");
        if (e.error != 0) {
            ASSERT_EQ(vp_recorded_agent_errors.size(), 1u);
            EXPECT_EQ(vp_recorded_agent_errors[0].first, 1003);
            EXPECT_EQ(vp_recorded_agent_errors[0].second, "Too many functions in list.  Maximum is 20.");
        } else {
            EXPECT_TRUE(vp_recorded_agent_errors.empty());
        }
    }
}

TEST_F(Settings, HookListOfAnyOtherTypeCountsAsAbsent)
{
    // Each value is neither an array nor absent. All of them leave the two held hooks in place,
    // call nothing and report nothing, exactly as if the key were missing.
    for (const char *value : {"\"strlen\"", "null", "5", "true", "{}", "{\"a\":\"md5\"}"}) {
        SCOPED_TRACE(value);
        GetSettingsFromJson(R"({"config_id":1,"hook_rasp_functions":["strlen","md5"]})");
        g_hook_lists.clear();
        vp_recorded_agent_errors.clear();
        EXPECT_EQ(GetSettingsFromJson((std::string("{\"config_id\":2,\"hook_rasp_functions\":") + value + "}").c_str()),
                  1);
        EXPECT_TRUE(g_hook_lists.empty());
        EXPECT_EQ(VPG(hooked_rasp_function_count), 2u);
        EXPECT_STREQ(VPG(hooked_rasp_function_list)[0], "strlen");
        EXPECT_STREQ(VPG(hooked_rasp_function_list)[1], "md5");
        EXPECT_TRUE(vp_recorded_agent_errors.empty());
        /* the next list is compared with the one kept */
        EXPECT_EQ(GetSettingsFromJson(R"({"config_id":3,"hook_rasp_functions":["strlen","md5"]})"), 1);
        EXPECT_TRUE(g_hook_lists.empty());
        // Returns the hooks to an empty list, so the next iteration's first call installs the two
        // names afresh.
        GetSettingsFromJson(R"({"config_id":4,"hook_rasp_functions":[]})");
    }
}

TEST_F(Settings, ClearingTheInMemoryCode)
{
    VPG(rasp_eval) = strdup("x();");
    VPS(total_rasp_compile_error_count) = 3;
    // With no compiled copy present, clearing frees only the text and leaves the compile-error
    // counter alone.
    ClearRaspInMemoryEval();
    EXPECT_EQ(VPG(rasp_eval), nullptr);
    EXPECT_EQ(VPS(total_rasp_compile_error_count), 3u); /* nothing was compiled */

    VPG(rasp_eval) = strdup("x();");
    VPG(rasp_eval_op_array) = Compiled();
    ClearRaspInMemoryEval();
    EXPECT_EQ(VPG(rasp_eval_op_array), nullptr);
    // With a compiled copy present, clearing it also resets the compile-error counter to 0.
    EXPECT_EQ(VPS(total_rasp_compile_error_count), 0u);

    VPG(rasp_settings) = strdup("{}");
    ClearRaspInMemorySettings();
    EXPECT_EQ(VPG(rasp_settings), nullptr);
    // Calling both clear functions again on already-null fields must do nothing.
    ClearRaspInMemorySettings();
    ClearRaspInMemoryEval();
}

/* Rules follow the config_id rule, survive the defaults of agent silence and
 * a set that does not compile (reported, naming the rule), and go in as a
 * new block each time. */
TEST_F(Settings, RulesOutliveDefaultsAndSetsThatDoNotCompile)
{
    // A valid rules array in a changed object puts one rule in force, with "agent" as its source
    // name.
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":1,"rules":[{"function":"exec","action":"block"}]})"), 1);
    const vp_rules *first = vp_rules_in_force();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->rule_count, 1u);
    EXPECT_STREQ(vp_rules_source_name(), "agent");
    char digest[VP_RULES_DIGEST_HEX_SIZE];
    // The digest of this first set is kept, so later calls can show the rules in force were not
    // replaced.
    vp_rules_digest_hex(first, digest);
    const std::string kept = digest;

    const struct {
        const char *json;
        bool reported;
    } keep[] = {
        {"{}", false},
        {R"({"config_id":2,"agent_id":"a"})", false},
        {R"({"config_id":3,"rules":[{"action":"allow"},{"function":"exec","acton":"allow"}]})", true},
        {R"({"config_id":4,"rules":{"action":"allow"}})", true},
        {R"({"config_id":5,"offline_action":"ask"})", true},
    };
    for (const auto &k : keep) {
        SCOPED_TRACE(k.json);
        vp_recorded_agent_errors.clear();
        EXPECT_EQ(GetSettingsFromJson(k.json), 1);
        ASSERT_NE(vp_rules_in_force(), nullptr);
        vp_rules_digest_hex(vp_rules_in_force(), digest);
        EXPECT_EQ(digest, kept);
        ASSERT_EQ(vp_recorded_agent_errors.size(), k.reported ? 1u : 0u);
        if (k.reported) {
            EXPECT_EQ(vp_recorded_agent_errors[0].first, VP_ERROR_RULES);
        }
    }
    vp_recorded_agent_errors.clear();
    GetSettingsFromJson(R"({"config_id":6,"rules":[{"action":"allow"},{"function":"exec","acton":"allow"}]})");
    ASSERT_EQ(vp_recorded_agent_errors.size(), 1u);
    // The report names the failing entry by its index and quotes the unknown key.
    EXPECT_EQ(vp_recorded_agent_errors[0].second, "Rules not applied (settings): rules[1]: unknown key \"acton\"");

    /* The same config_id again: not looked at. */
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":6,"rules":[]})"), 1);
    // The same config_id 6 is skipped as unchanged, so the empty rules array is never read and the
    // kept digest stands.
    vp_rules_digest_hex(vp_rules_in_force(), digest);
    EXPECT_EQ(digest, kept);

    // A new config_id with an empty, valid rules array replaces the set with zero rules and takes
    // offline_action "block".
    EXPECT_EQ(GetSettingsFromJson(R"({"config_id":7,"rules":[],"offline_action":"block"})"), 1);
    ASSERT_NE(vp_rules_in_force(), nullptr);
    EXPECT_EQ(vp_rules_in_force()->rule_count, 0u);
    EXPECT_EQ(vp_rules_in_force()->offline_action, VP_RULE_BLOCK);
}
