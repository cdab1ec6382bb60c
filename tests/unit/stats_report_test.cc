/*
 * Checks the JSON that vp_dump_module_data (the stats report) and vp_dump_status (the status
 * document) build. Each test writes global counters and settings directly, builds a document
 * through the fixture, then compares key order and values after a print-and-parse round trip. The
 * fixture zeroes the globals before every test, so only the values a case sets show up as optional
 * keys. The last test loads rules through the rules module and checks that they appear in both
 * documents.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/rules_in_force.h"
#include "host/globals.h"
#include "host/stats_report.h"

namespace {

// Returns the member names in document order, so comparing against a vector checks both which keys
// are present and their order. cJSON_ArrayForEach yields nothing for a null object, so a missing
// sub-object gives an empty list.
std::vector<std::string> Keys(const cJSON *object)
{
    std::vector<std::string> keys;
    const cJSON *item;
    cJSON_ArrayForEach(item, object) keys.push_back(item->string);
    return keys;
}

/* Whole numbers are written as raw text; print and parse again to read them. */
cJSON *Reparse(cJSON *object)
{
    char *text = cJSON_PrintUnformatted(object);
    // Reparse takes ownership of object: it is freed once printed, and the caller must delete the
    // returned tree instead.
    cJSON_Delete(object);
    cJSON *parsed = cJSON_Parse(text);
    cJSON_free(text);
    return parsed;
}

class StatsReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test writes VPS and VPG values, so clearing the globals here keeps one case's
        // counters and settings from leaking into the next.
        memset(&vorlixprotect_globals, 0, sizeof(vorlixprotect_globals));
        // With these values neither the ini nor the server key is written (see the first two
        // tests); tests that want them set the fields afterwards.
        host_ = {nullptr, "8.2.99", "cli", ""};
    }
    cJSON *Report(int kind)
    {
        cJSON *object = cJSON_CreateObject();
        // kind selects the status string: 0 gives "startup", 1 "running", 2 "shutdown".
        vp_dump_module_data(object, kind, &host_);
        return Reparse(object);
    }
    vp_host_identity host_;
};

}  // namespace

TEST_F(StatsReport, FreshModuleCarriesOnlyTheAlwaysKeys)
{
    // start and total_function_checks are always listed, so setting them does not add keys;
    // config_id 0 is still written.
    VPS(start) = 1797000000;
    VPS(total_function_checks) = 1;
    VPG(config_id) = 0;
    cJSON *report = Report(0);
    EXPECT_EQ(Keys(report), (std::vector<std::string>{"php", "daduver", "sapi", "config_id", "status", "stats"}));
    EXPECT_STREQ(cJSON_GetObjectItem(report, "status")->valuestring, "startup");
    // daduver is not taken from host_, whose version string is "8.2.99".
    EXPECT_STREQ(cJSON_GetObjectItem(report, "daduver")->valuestring, "5.2.60");
    cJSON *stats = cJSON_GetObjectItem(report, "stats");
    // rasp_on_disk_context_eval_error is listed even at zero, as a JSON false, while the other
    // zero counters are left out.
    EXPECT_EQ(Keys(stats), (std::vector<std::string>{"start", "rasp_init", "total_function_checks",
                                                     "rasp_on_disk_context_eval_error"}));
    EXPECT_STREQ(cJSON_GetObjectItem(stats, "rasp_init")->valuestring, "disabled");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(stats, "rasp_on_disk_context_eval_error")));
    cJSON_Delete(report);
}

TEST_F(StatsReport, IniServerAndStatusByKind)
{
    host_.ini = "/etc/php/8.2/cli/php.ini";
    host_.server = "Apache/2.4";
    const char *statuses[] = {"startup", "running", "shutdown"};
    // The key set does not change across the three kinds; only the status string does.
    for (int kind = 0; kind < 3; ++kind) {
        cJSON *report = Report(kind);
        EXPECT_EQ(Keys(report), (std::vector<std::string>{"ini", "php", "daduver", "sapi", "config_id", "status",
                                                         "server", "stats"}));
        EXPECT_STREQ(cJSON_GetObjectItem(report, "status")->valuestring, statuses[kind]);
        cJSON_Delete(report);
    }
}

TEST_F(StatsReport, CountersTimesPerTypeAndPerFunctionKeysInOrder)
{
    VPS(intercepted_calls) = 5;
    VPS(total_reqeusts) = 2;
    VPS(total_prefork_fpm_reqeusts) = 2;
    VPS(rasp_on_disk_context_eval_error) = 1;
    // Times are {seconds, microseconds} and are written in whole milliseconds: 1 s plus 234999 µs
    // gives 1234 ms, with the fraction dropped.
    VPS(total_time_wait_for_agent_signal) = {1, 234999};
    // 999 µs rounds down to 0 ms, and a zero time is left out.
    VPS(total_time_wait_for_agent_module) = {0, 999};  /* below 1 ms: absent */
    VPS(total_requests_by_type)[0] = 1;
    // Index 0 of the per-type arrays is written with the suffix "get" and index 2 with "other";
    // 250500 µs becomes 250 ms.
    VPS(longest_request_by_type)[0] = {0, 250500};
    VPS(shortest_request_by_type)[0] = {0, 250500};
    VPS(total_request_time_by_type)[0] = {0, 250500};
    VPS(total_requests_by_type)[2] = 1;
    // Per-function counts are keyed "f" plus the array index, only where the count is non-zero.
    VPS(function_call_counts)[0] = 3;
    VPS(function_call_counts)[13] = 1;
    VPG(rinit_enabled) = 1;
    strcpy(VPG(rasp_hook_slots)[0].name, "strlen");
    strcpy(VPG(rasp_hook_slots)[1].name, "md5");
    // The hooked-function list stops at the first slot with an empty name, so slot 3 is cut off by
    // the free slot 2.
    strcpy(VPG(rasp_hook_slots)[3].name, "sha1");  /* after a free slot: not listed */
    cJSON *report = Report(1);
    cJSON *stats = cJSON_GetObjectItem(report, "stats");
    // The counters come out in this fixed order, not in the order the test set them.
    EXPECT_EQ(Keys(stats),
              (std::vector<std::string>{"start", "rasp_init", "hooked_rasp_functions", "intercepted_calls",
                                        "total_prefork_fpm_reqeusts", "total_reqeusts",
                                        "rasp_on_disk_context_eval_error", "total_time_wait_for_agent_signal_ms",
                                        "total_requests_get", "longest_request_get_ms", "shortest_request_get_ms",
                                        "total_request_time_get_ms", "total_requests_other", "f0", "f13"}));
    EXPECT_STREQ(cJSON_GetObjectItem(stats, "rasp_init")->valuestring, "enabled");
    char *names = cJSON_PrintUnformatted(cJSON_GetObjectItem(stats, "hooked_rasp_functions"));
    EXPECT_STREQ(names, "[\"strlen\",\"md5\"]");
    cJSON_free(names);
    EXPECT_EQ(cJSON_GetObjectItem(stats, "total_time_wait_for_agent_signal_ms")->valuedouble, 1234);
    EXPECT_EQ(cJSON_GetObjectItem(stats, "longest_request_get_ms")->valuedouble, 250);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(stats, "rasp_on_disk_context_eval_error")));
    cJSON_Delete(report);
}

TEST_F(StatsReport, StatusDocumentKeys)
{
    VPG(parent_pid) = 10;
    VPG(request_pid) = 11;
    // With current_time 1000, next_send_stats 1300 gives 300 seconds left and
    // force_timeout_deadline 900 gives -100.
    VPG(next_send_stats) = 1300;
    // A zero deadline is written as -1 rather than 1000 seconds in the past.
    VPG(fail_to_default_deadline) = 0;
    VPG(force_timeout_deadline) = 900;
    VPG(last_stats_send_time) = 1000;
    VPG(comm_method) = 1;
    VPG(auds_connect_failure_reason) = 111;
    strcpy(VPG(auds_connect_failure_error), "connect() failed: Connection refused");
    cJSON *doc = cJSON_CreateObject();
    vp_dump_status(doc, 1000, 11, &host_);
    doc = Reparse(doc);
    std::vector<std::string> keys = Keys(doc);
    // The first five keys are php, daduver, sapi, config_id and status, checked in the first test,
    // so only the rest is compared here.
    std::vector<std::string> tail(keys.begin() + 5, keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stats", "stats_interval", "stats_interval_force_multiplier",
                                              "stats_interval_fail_multiplier", "current_time", "next_send_stats",
                                              "secs_til_next_send_stats", "secs_til_force_timeout",
                                              "secs_til_fail_to_default", "pid", "parent_pid", "forked_rinit",
                                              "rasp_ruleset_version", "comm_method", "auds_connect_failure_reason",
                                              "auds_connect_failure_error", "unanswered_waits_in_a_row",
                                              "backoff_wait_ms_left", "backoff_wait_period_ms",
                                              "backoff_connect_ms_left", "backoff_connect_period_ms"}));
    EXPECT_EQ(cJSON_GetObjectItem(doc, "secs_til_next_send_stats")->valuedouble, 300);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "secs_til_fail_to_default")->valuedouble, -1);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "secs_til_force_timeout")->valuedouble, -100);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "forked_rinit")));
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "rasp_ruleset_version")->valuestring, "none");
    // comm_method 1 is written as the string "udp".
    EXPECT_STREQ(cJSON_GetObjectItem(doc, "comm_method")->valuestring, "udp");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "stats"), "rasp_init")->valuestring, "disabled");
    cJSON_Delete(doc);
}

TEST_F(StatsReport, StatusDocumentRaspState)
{
    // rasp_code_string_len is the length of this string: "echo 1;" is 7 bytes.
    VPG(rasp_eval) = const_cast<char *>("echo 1;");
    VPG(last_stats_send_time) = 0;
    cJSON *doc = cJSON_CreateObject();
    vp_dump_status(doc, 1000, 1, &host_);
    doc = Reparse(doc);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "rasp_code_string_len")->valuedouble, 7);
    // A last_stats_send_time of 0 is written as -1, not as seconds since the epoch.
    EXPECT_EQ(cJSON_GetObjectItem(doc, "seconds_since_last_config_refresh")->valuedouble, -1);
    EXPECT_EQ(cJSON_GetObjectItem(doc, "rasp_disk"), nullptr);
    cJSON_Delete(doc);
    VPG(rasp_eval) = nullptr;

    VPG(on_disk_rasp_enabled) = 1;
    // An enabled on-disk directory adds the rasp_disk object; a missing file fills error and
    // error_message (strerror text) instead of size.
    strcpy(VPG(on_disk_rasp_dir), "/nonexistent-dir");
    strcpy(VPG(on_disk_rasp_file), "rasp.php");
    VPG(last_stats_send_time) = 1000;
    doc = cJSON_CreateObject();
    vp_dump_status(doc, 1000, 1, &host_);
    doc = Reparse(doc);
    // now equals last_stats_send_time here, so the difference is 0 and the key is left out.
    EXPECT_EQ(cJSON_GetObjectItem(doc, "seconds_since_last_config_refresh"), nullptr);  /* 0 is left out */
    EXPECT_EQ(cJSON_GetObjectItem(doc, "rasp_code_string_len"), nullptr);
    cJSON *disk = cJSON_GetObjectItem(doc, "rasp_disk");
    EXPECT_EQ(Keys(disk), (std::vector<std::string>{"error", "error_message", "enabled", "dir", "file",
                                                    "opcache_invalidate", "opcache_invalidate_failed",
                                                    "opcache_invalidate_skipped", "context_eval_error",
                                                    "context_eval_error_count", "context_eval_bailout_count",
                                                    "eval_error_count", "eval_bailout_count"}));
    EXPECT_STREQ(cJSON_GetObjectItem(disk, "error")->valuestring, "failed to open file");
    EXPECT_STREQ(cJSON_GetObjectItem(disk, "error_message")->valuestring, "No such file or directory");
    cJSON_Delete(doc);

    // mkdtemp replaces the six X's in place, so dir then holds the real directory name that is
    // copied into the settings.
    char dir[] = "/tmp/vp-status-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/rasp.php";
    FILE *f = fopen(file.c_str(), "w");
    fputs("<?php // 12345", f);
    fclose(f);
    strcpy(VPG(on_disk_rasp_dir), dir);
    doc = cJSON_CreateObject();
    vp_dump_status(doc, 1000, 1, &host_);
    doc = Reparse(doc);
    disk = cJSON_GetObjectItem(doc, "rasp_disk");
    EXPECT_EQ(Keys(disk)[0], "size");
    // "<?php // 12345" is 14 bytes, so size is the file's byte length.
    EXPECT_EQ(cJSON_GetObjectItem(disk, "size")->valuedouble, 14);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(disk, "file_path")->valuestring), file);
    cJSON_Delete(doc);
    unlink(file.c_str());
    rmdir(dir);
}

/* The rules in force and the decisions: in every report and the status
 * document while rules are in force, absent (and the counters too) without. */
TEST_F(StatsReport, RulesInForceAndDecisions)
{
    // With no rules loaded, the report has no "rules" key at all.
    cJSON *none = Report(1);
    EXPECT_EQ(cJSON_GetObjectItem(none, "rules"), nullptr);
    cJSON_Delete(none);

    cJSON *settings = cJSON_Parse(R"({"default_action":"ask","offline_action":"block",)"
                                  R"("rules":[{"function":"exec","action":"block"},{"flag":"is_new_file","action":"allow"}]})");
    ASSERT_TRUE(vp_rules_take_from_settings(settings));
    cJSON_Delete(settings);
    // Counters are set directly as well as through vp_rules_count_decision, to check that both
    // feed the same report.
    VPS(rules_decisions)[VP_RULE_BLOCK] = 3;
    VPS(rules_decisions)[VP_RULE_ASK] = 2;
    VPS(rules_offline_decisions) = 1;
    // Index 1 is counted twice, so the per-rule decisions array reads [0,2]; -1 counts as a
    // default decision, giving 1.
    vp_rules_count_decision(1);
    vp_rules_count_decision(1);
    vp_rules_count_decision(-1);
    char digest[VP_RULES_DIGEST_HEX_SIZE];
    vp_rules_digest_hex(vp_rules_in_force(), digest);

    cJSON *status = cJSON_CreateObject();
    vp_dump_status(status, 1797000000, 42, &host_);
    status = Reparse(status);
    // The same checks run on a running report and on the status document; the loop deletes each
    // tree.
    for (cJSON *report : {Report(1), status}) {
        const cJSON *rules = cJSON_GetObjectItem(report, "rules");
        EXPECT_EQ(Keys(rules), (std::vector<std::string>{"source", "count", "digest", "default_action",
                                                          "offline_action", "decisions", "default_decisions"}));
        char *decisions = cJSON_PrintUnformatted(cJSON_GetObjectItem(rules, "decisions"));
        EXPECT_STREQ(decisions, "[0,2]");
        cJSON_free(decisions);
        EXPECT_EQ(cJSON_GetObjectItem(rules, "default_decisions")->valueint, 1);
        EXPECT_STREQ(cJSON_GetObjectItem(rules, "source")->valuestring, "agent");
        EXPECT_EQ(cJSON_GetObjectItem(rules, "count")->valueint, 2);
        EXPECT_STREQ(cJSON_GetObjectItem(rules, "digest")->valuestring, digest);
        EXPECT_STREQ(cJSON_GetObjectItem(rules, "default_action")->valuestring, "ask");
        EXPECT_STREQ(cJSON_GetObjectItem(rules, "offline_action")->valuestring, "block");
        const cJSON *stats = cJSON_GetObjectItem(report, "stats");
        EXPECT_EQ(cJSON_GetObjectItem(stats, "rules_decisions_block")->valueint, 3);
        EXPECT_EQ(cJSON_GetObjectItem(stats, "rules_decisions_ask")->valueint, 2);
        // Allow decisions stay at zero and are left out, like the other zero counters.
        EXPECT_EQ(cJSON_GetObjectItem(stats, "rules_decisions_allow"), nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(stats, "rules_offline_decisions")->valueint, 1);
        cJSON_Delete(report);
    }

    /* a new set counts its own decisions from zero */
    settings = cJSON_Parse(R"({"rules":[{"function":"exec","action":"block"}]})");
    ASSERT_TRUE(vp_rules_take_from_settings(settings));
    cJSON_Delete(settings);
    cJSON *fresh = Report(1);
    // After the new set is taken, default_action, decisions and default_decisions are gone, while
    // offline_action is still written although these settings do not name one.
    EXPECT_EQ(Keys(cJSON_GetObjectItem(fresh, "rules")),
              (std::vector<std::string>{"source", "count", "digest", "offline_action"}));
    cJSON_Delete(fresh);
    // Drops the rules in force so the next test starts with none.
    vp_rules_release();
}
