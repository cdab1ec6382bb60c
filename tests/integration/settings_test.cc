/*
 * The agent's settings inside real PHP: defaults at start-up, objects applied
 * from a script, the reply to a statistics report, and the opcode-cache
 * invalidation of the on-disk code file with and without the cache.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

/* Runs PHP code that prints one JSON document; returns it parsed. Nothing
 * else may reach the output or the error stream. */
cJSON *RunJson(const std::string &code, const std::vector<std::string> &ini = {})
{
    PhpRun run;
    run.code = code;
    run.ini = ini;
    // display_errors=1 puts any notice into the output, where it would break the JSON parse.
    // log_errors=1 with error_reporting=-1 logs every level, and the empty-stream check below
    // catches anything that reaches the error stream.
    run.ini.push_back("display_errors=1");
    run.ini.push_back("error_reporting=-1");
    run.ini.push_back("log_errors=1");
    ProcResult r = RunPhp(run);
    // These are EXPECT checks, not ASSERT, so a failed run still returns. The caller then gets
    // nullptr from the parse, and the later Get calls report each missing key by name.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    cJSON *doc = cJSON_Parse(r.out.c_str());
    EXPECT_NE(doc, nullptr) << r.out;
    return doc;
}

const cJSON *Get(const cJSON *object, const char *key)
{
    // The lookup is case-sensitive. A missing key is recorded as a failure naming the key, and
    // nullptr is still returned so the test keeps going.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_NE(item, nullptr) << key;
    return item;
}

int64_t Int(const cJSON *object, const char *key)
{
    const cJSON *item = Get(object, key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    // The value comes from valuedouble and is cut toward zero. A missing or non-number key gives
    // -1, and the failure above is recorded with it.
    return cJSON_IsNumber(item) ? (int64_t)item->valuedouble : -1;
}

std::string Str(const cJSON *object, const char *key)
{
    const cJSON *item = Get(object, key);
    // A JSON null gives "<null>", and any other non-string gives "<not a string>". That includes a
    // missing key, since cJSON_IsString is false for nullptr, so an expectation can tell an unset
    // value from one of the wrong type.
    if (cJSON_IsNull(item)) return "<null>";
    return cJSON_IsString(item) ? item->valuestring : "<not a string>";
}

std::string PhpQuote(const std::string &text)
{
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "'";
}

/* The opcode cache for the command line, caching files however new. */
std::vector<std::string> Opcache(const std::vector<std::string> &more = {})
{
    std::vector<std::string> ini = OpcacheLoad();
    // enable_cli turns the cache on for a command-line run. file_update_protection=0 lets a file
    // written just before the run be cached at once rather than skipped as too recently changed.
    ini.insert(ini.end(), {"opcache.enable_cli=1", "opcache.file_update_protection=0"});
    ini.insert(ini.end(), more.begin(), more.end());
    return ini;
}

/* Reads what a settings step left: [state, settings]. */
const char *const kSnapshot = "function snap() { return ['state' => __vorlix_test_state(), "
                              "'settings' => __vorlix_test_settings()]; }";

}  // namespace

TEST(SettingsThroughPhp, StartUpAppliesTheDefaults)
{
    // kSnapshot defines snap() in the same code, so the document printed is
    // {"state":…,"settings":…} as start-up left them.
    cJSON *doc = RunJson(std::string(kSnapshot) + "echo json_encode(snap());");
    const cJSON *state = Get(doc, "state");
    const cJSON *settings = Get(doc, "settings");
    EXPECT_EQ(Int(state, "config_id"), 0);
    EXPECT_EQ(Int(state, "max_string_len_in_json"), 128);
    EXPECT_EQ(Int(state, "max_bytes_in_json"), 51200);
    // This is a real -1, not Int's fallback, since that fallback also records a failure.
    EXPECT_EQ(Int(state, "long_running_secs"), -1);
    EXPECT_EQ(Int(state, "signal_wait_time_micro_secs"), 500000);
    EXPECT_EQ(Int(state, "send_user_provided_data"), 1);
    EXPECT_EQ(Int(state, "stats_interval_secs"), 300);
    EXPECT_EQ(Int(settings, "send_last_error"), 1);
    EXPECT_EQ(Int(settings, "stats_interval_fail_multiplier"), 12);
    EXPECT_EQ(Str(settings, "agent_id"), "");
    EXPECT_EQ(Str(settings, "rasp_eval"), "<null>");
    EXPECT_EQ(Str(settings, "rasp_settings"), "<null>");
    EXPECT_EQ(Int(settings, "on_disk_rasp_enabled"), 0);
    cJSON_Delete(doc);
}

// All four steps run in one process. Each snapshot sees what the earlier steps left, and the
// counters are checked as differences between steps.
TEST(SettingsThroughPhp, ObjectsAppliedFromAScript)
{
    /* base64 of "<?php echo 'hi'; ?>" */
    cJSON *doc = RunJson(std::string(kSnapshot) + R"(
        $steps = [];
        $good = json_encode(['config_id' => 3, 'agent_id' => str_repeat('a', 70), 'max_bytes_in_json' => 9000.7,
                             'settings' => ['k' => [1, 2]], 'rasp_eval' => base64_encode("<?php echo 'hi'; ?>"),
                             'hook_rasp_functions' => ['strlen', 5, 'getcwd']]);
        $steps[] = [__vorlix_test_apply_settings($good), snap()];
        $steps[] = [__vorlix_test_apply_settings('{"config_id":3,"agent_id":"other"}'), snap()];
        $steps[] = [__vorlix_test_apply_settings('{"config_id":4,"rasp_eval":"!!!!!!!!!!!!"}'), snap()];
        $steps[] = [__vorlix_test_apply_settings('{"config_id":'), snap()];
        echo json_encode($steps);
    )");
    // The array holds one [result, snapshot] pair per apply call.
    ASSERT_EQ(cJSON_GetArraySize(doc), 4);

    const cJSON *applied = cJSON_GetArrayItem(doc, 0);
    // The result is 1 for an object that was applied; the failing steps below return 0.
    EXPECT_EQ(cJSON_GetArrayItem(applied, 0)->valueint, 1);
    const cJSON *state = Get(cJSON_GetArrayItem(applied, 1), "state");
    const cJSON *settings = Get(cJSON_GetArrayItem(applied, 1), "settings");
    EXPECT_EQ(Int(state, "config_id"), 3);
    // 9000.7 arrives as 9000.
    EXPECT_EQ(Int(state, "max_bytes_in_json"), 9000);
    // The 70-character agent_id is kept to its first 64 characters.
    EXPECT_EQ(Str(settings, "agent_id"), std::string(64, 'a'));
    // The base64 is decoded and the open and close tags are removed, leaving the spaces beside
    // them.
    EXPECT_EQ(Str(settings, "rasp_eval"), " echo 'hi'; ");
    EXPECT_EQ(Str(settings, "rasp_settings"), "{\"k\":[1,2]}");
    EXPECT_EQ(Int(settings, "hooked_rasp_function_count"), 3);
    // Three entries were given, so the count is 3, but only the two strings fill the list; the
    // number 5 leaves a gap at the end. Only the first 24 characters of the compact text are
    // compared.
    EXPECT_EQ(Compact(Get(settings, "hooked_rasp_function_list")).substr(0, 24), "[\"strlen\",\"getcwd\",\"\",\"\"");
    // Kept as a base, so later steps are compared with it rather than with a fixed number.
    const int64_t changes = Int(settings, "total_config_check_change");

    /* unchanged config_id: counted, nothing else */
    const cJSON *unchanged = cJSON_GetArrayItem(doc, 1);
    EXPECT_EQ(cJSON_GetArrayItem(unchanged, 0)->valueint, 1);
    settings = Get(cJSON_GetArrayItem(unchanged, 1), "settings");
    EXPECT_EQ(Str(settings, "agent_id"), std::string(64, 'a'));
    // Repeating config_id 3 counts one check as unchanged. agent_id "other" is ignored.
    EXPECT_EQ(Int(settings, "total_config_check_ok"), 1);
    EXPECT_EQ(Int(settings, "total_config_check_change"), changes);

    /* undecodable code: failure, old code gone, config_id 0 */
    const cJSON *failed = cJSON_GetArrayItem(doc, 2);
    // '!' is outside the base64 alphabet, so decoding fails. The step returns 0, drops the earlier
    // code and settings, and resets config_id to 0.
    EXPECT_EQ(cJSON_GetArrayItem(failed, 0)->valueint, 0);
    state = Get(cJSON_GetArrayItem(failed, 1), "state");
    settings = Get(cJSON_GetArrayItem(failed, 1), "settings");
    EXPECT_EQ(Int(state, "config_id"), 0);
    EXPECT_EQ(Str(settings, "rasp_eval"), "<null>");
    EXPECT_EQ(Str(settings, "rasp_settings"), "<null>");
    EXPECT_EQ(Int(settings, "rinit_eval_base64decode_error"), 1);

    /* unparsable: failure, nothing changed */
    const cJSON *unparsable = cJSON_GetArrayItem(doc, 3);
    EXPECT_EQ(cJSON_GetArrayItem(unparsable, 0)->valueint, 0);
    settings = Get(cJSON_GetArrayItem(unparsable, 1), "settings");
    // The change counter is one above its value after the first step, so exactly one of the two
    // failed steps counted as a change.
    EXPECT_EQ(Int(settings, "total_config_check_change"), changes + 1);
    cJSON_Delete(doc);
}

TEST(SettingsThroughPhp, ReplyToAStatisticsReportIsApplied)
{
    // Every type-4 report with a wait gets this same reply from the agent.
    TestAgent agent(R"({"rules":[
        {"type":4,"reply":{"config_id":9,"agent_id":"abc","settings":{"s":true},"max_string_len_in_json":77}}]})");
    ASSERT_TRUE(agent.ready());
    /* Start from the defaults, whatever start-up received. */
    cJSON *doc = RunJson(std::string(kSnapshot) + R"(
        __vorlix_test_apply_settings('{}');
        $first = __vorlix_test_send(4, '{}', true);
        $after_first = snap();
        $second = __vorlix_test_send(4, '{}', true);
        echo json_encode([$first, $after_first, $second, snap()]);
    )");
    agent.Stop();

    const cJSON *first = cJSON_GetArrayItem(doc, 0);
    EXPECT_EQ(Int(first, "result"), 0);
    // The reply does not come back to the script; only the snapshot shows its effect.
    EXPECT_EQ(Str(first, "reply"), "<null>");  /* consumed by the settings reader */
    const cJSON *state = Get(cJSON_GetArrayItem(doc, 1), "state");
    const cJSON *settings = Get(cJSON_GetArrayItem(doc, 1), "settings");
    EXPECT_EQ(Int(state, "config_id"), 9);
    EXPECT_EQ(Int(state, "max_string_len_in_json"), 77);
    EXPECT_EQ(Str(settings, "agent_id"), "abc");
    EXPECT_EQ(Str(settings, "rasp_settings"), "{\"s\":true}");
    const int64_t ok = Int(settings, "total_config_check_ok");

    /* the same reply again is found unchanged */
    EXPECT_EQ(Int(cJSON_GetArrayItem(doc, 2), "result"), 0);
    settings = Get(cJSON_GetArrayItem(doc, 3), "settings");
    // The second identical reply carries config_id 9 again, so it counts as an unchanged check.
    EXPECT_EQ(Int(settings, "total_config_check_ok"), ok + 1);
    cJSON_Delete(doc);
}

TEST(SettingsThroughPhp, UnparsableReplyIsReportedToTheAgent)
{
    TestAgent agent(R"({"rules":[{"type":4,"reply":"not json"}]})");
    ASSERT_TRUE(agent.ready());
    // config_id 5 and agent_id "kept" are put in force first; the unparsable reply must leave both
    // untouched.
    cJSON *doc = RunJson(R"(
        __vorlix_test_apply_settings('{"config_id":5,"agent_id":"kept"}');
        __vorlix_test_send(4, '{}', true);
        echo json_encode([__vorlix_test_state()['config_id'], __vorlix_test_settings()['agent_id']]);
    )");
    agent.Stop();
    EXPECT_EQ(Compact(doc), "[5,\"kept\"]");

    /* every unparsable reply (start-up's included) is reported once */
    cJSON *records = agent.Records();
    int reports = 0;
    int errors = 0;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        const int64_t type = IntOf(record, "type");
        const cJSON *json = cJSON_GetObjectItemCaseSensitive(record, "json");
        // Only reports sent with wait=1 get the agent's reply, so each one yields a parse failure;
        // start-up's report is counted the same way.
        if (type == 4 && IntOf(record, "wait") == 1) ++reports;
        if (type == 11 && json != nullptr) {
            ++errors;
            EXPECT_EQ(IntOf(json, "type"), 1005);
            EXPECT_EQ(StrOf(json, "message"), "Failed to parse JSON from agent: not json");
        }
    }
    EXPECT_GE(reports, 1);
    // One error report is expected per awaited reply, no more and no fewer.
    EXPECT_EQ(errors, reports);
    cJSON_Delete(records);
    cJSON_Delete(doc);
}

TEST(SettingsThroughPhp, OpcacheInvalidationOfTheOnDiskFile)
{
    TempDir dir;
    // Written before the run, so the include in the script can cache it.
    const std::string file = dir.Write("rasp.php", "<?php return 42;\n");
    // The directory goes through PhpQuote, so a quote in the temporary path cannot end the PHP
    // literal.
    const std::string code = std::string(kSnapshot) + "$dir = " + PhpQuote(dir.path()) + ";\n" + R"(
        $file = $dir . '/rasp.php';
        function on_disk($id, $name) {
            global $dir;
            return json_encode(['config_id' => $id, 'on_disk_rasp' => ['enabled' => true,
                'opcache_invalidate' => true, 'dir' => $dir, 'file' => $name]]);
        }
        /* the cache is there and on for the command line (from 8.5 the
         * engine always has it, off unless asked); a restricted cache
         * refuses the script's own look-ups too */
        $loaded = function_exists('opcache_is_script_cached') && ini_get('opcache.enable_cli') &&
            !ini_get('opcache.restrict_api');
        include $file;
        $out = ['loaded' => $loaded, 'cached_before' => $loaded && opcache_is_script_cached($file)];
        __vorlix_test_apply_settings(on_disk(2, 'rasp.php'), true);
        $out['startup'] = snap()['settings'];
        $out['cached_after_startup'] = $loaded && opcache_is_script_cached($file);
        __vorlix_test_apply_settings('{"config_id":2}');
        $out['retried'] = snap()['settings'];
        $out['cached_after_retry'] = $loaded && opcache_is_script_cached($file);
        __vorlix_test_apply_settings(on_disk(3, 'missing.php'));
        $out['missing'] = snap()['settings'];
        echo json_encode($out);
    )";

    {
        SCOPED_TRACE("opcache loaded and enabled");
        // The code is run three times with different cache settings. The results differ only in
        // what the cache allows.
        cJSON *doc = RunJson(code, Opcache());
        ASSERT_TRUE(cJSON_IsTrue(Get(doc, "loaded")));
        EXPECT_TRUE(cJSON_IsTrue(Get(doc, "cached_before")));
        /* during start-up: only marked */
        const cJSON *startup = Get(doc, "startup");
        // The second argument, true, applies the object as start-up would. The invalidation is
        // only marked pending and counted as skipped, and the file stays cached.
        EXPECT_EQ(Int(startup, "opcache_invalidate_pending"), 1);
        EXPECT_EQ(Int(startup, "opcache_invalidate_skipped"), 1);
        EXPECT_TRUE(cJSON_IsTrue(Get(doc, "cached_after_startup")));
        /* the next, unchanged object runs it */
        const cJSON *retried = Get(doc, "retried");
        // The next object, with the same config_id 2 and no on_disk_rasp part, runs the pending
        // invalidation, and the file leaves the cache.
        EXPECT_EQ(Int(retried, "opcache_invalidate_pending"), 0);
        EXPECT_EQ(Int(retried, "opcache_invalidate_skipped"), 0);
        EXPECT_EQ(Int(retried, "opcache_invalidate_failed"), 0);
        EXPECT_TRUE(cJSON_IsFalse(Get(doc, "cached_after_retry")));
        /* a file that is not there: opcache_invalidate gives false */
        EXPECT_EQ(Int(Get(doc, "missing"), "opcache_invalidate_failed"), 1);
        cJSON_Delete(doc);
    }
    {
        SCOPED_TRACE("without opcache, or with it off");
        // With no cache settings, loaded is false. The pending mark is still cleared on the next
        // object, but the call counts as failed.
        cJSON *doc = RunJson(code);
        EXPECT_TRUE(cJSON_IsFalse(Get(doc, "loaded")));
        EXPECT_EQ(Int(Get(doc, "startup"), "opcache_invalidate_pending"), 1);
        const cJSON *retried = Get(doc, "retried");
        EXPECT_EQ(Int(retried, "opcache_invalidate_pending"), 0);
        EXPECT_EQ(Int(retried, "opcache_invalidate_failed"), 1);
        cJSON_Delete(doc);
    }
    {
        SCOPED_TRACE("opcache refusing the call: its warning stays off the page and the log");
        // restrict_api names a path no script is under, so the cache refuses the call. RunJson's
        // empty-error-stream check covers the warning.
        cJSON *doc = RunJson(code, Opcache({"opcache.restrict_api=/nowhere"}));
        EXPECT_EQ(Int(Get(doc, "retried"), "opcache_invalidate_pending"), 0);
        EXPECT_EQ(Int(Get(doc, "retried"), "opcache_invalidate_failed"), 1);
        cJSON_Delete(doc);
    }
}
