/*
 * The statistics reports as the agent receives them, the settings they bring
 * back, and the local status document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

// Keeps the recorded frames of message type 4, the statistics reports, in the order they were
// sent; every test below reads its reports through this.
std::vector<cJSON *> Reports(const AgentRun &run)
{
    return run.FramesOfType(4);
}

}  // namespace

TEST(StatsReport, StartupReportAndItsReplyInForceInTheFirstRequest)
{
    PhpRun php;
    php.code = "$s = __vorlix_test_state(); echo $s['config_id'];";
    // The single rule answers every type-4 frame with config_id 77, so the startup report's reply
    // is in force before the script runs and the script prints 77. The startup report itself still
    // carries 0, and the shutdown report carries 77.
    AgentRun run(R"({"rules":[{"type":4,"reply":{"config_id":77,"agent_id":"agent-1"}}]})", php);
    EXPECT_EQ(run.result().out, "77");
    std::vector<cJSON *> reports = Reports(run);
    ASSERT_EQ(reports.size(), 2u);
    cJSON *startup = reports[0];
    EXPECT_EQ(StrOf(startup, "status"), "startup");
    // KeysOf is compared as an ordered vector, so both the set of keys and their order are
    // checked.
    EXPECT_EQ(KeysOf(startup), (std::vector<std::string>{"php", "daduver", "sapi", "config_id", "status", "stats"}));
    EXPECT_EQ(StrOf(startup, "php"), PHP_VERSION_FOR_TESTS);
    EXPECT_EQ(IntOf(startup, "config_id"), 0);
    cJSON *stats = cJSON_GetObjectItem(startup, "stats");
    EXPECT_EQ(KeysOf(stats), (std::vector<std::string>{"start", "rasp_init", "total_function_checks",
                                                       "rasp_on_disk_context_eval_error"}));
    EXPECT_EQ(IntOf(stats, "total_function_checks"), 1);

    cJSON *shutdown = reports[1];
    EXPECT_EQ(StrOf(shutdown, "status"), "shutdown");
    EXPECT_EQ(IntOf(shutdown, "config_id"), 77);
}

TEST(StatsReport, WaitFlagsAndShutdownLast)
{
    PhpRun php;
    php.code = "echo 1;";
    AgentRun run("", php);
    // One pair per frame, type first and wait flag second, in the order the agent recorded them.
    std::vector<std::pair<int, int>> frames;  /* type, wait */
    const cJSON *record;
    cJSON_ArrayForEach(record, run.records()) {
        // Records without a "type" member are not frames and are skipped.
        if (cJSON_GetObjectItem(record, "type") != nullptr) {
            frames.push_back({(int)IntOf(record, "type"), (int)IntOf(record, "wait")});
        }
    }
    /* start-up waits for its settings, shut-down does not, and comes last */
    EXPECT_EQ(frames, (std::vector<std::pair<int, int>>{{4, 1}, {4, 0}}));
}

TEST(StatsReport, RunningReportAtRequestEndOnceDue)
{
    TempDir dir;
    // Moving next_send_stats ten seconds into the past makes the running report due at the end of
    // this request. The write, the read-only open and the unlink feed the per-function counters
    // checked below.
    std::string script = dir.Write("s.php",
                                   "<?php __vorlix_test_set('next_send_stats', time() - 10);"
                                   " file_put_contents(__DIR__ . '/f', 'x'); fopen(__DIR__ . '/f', 'r');"
                                   " unlink(__DIR__ . '/f');");
    PhpRun php;
    php.script = script;
    // The first rule answers only once (times 1), so later reports fall through to the second
    // rule. The startup reply sets config_id 1, which the running report carries. The running
    // report's reply sets config_id 2, which the shutdown report carries.
    AgentRun run(R"({"rules":[{"type":4,"times":1,"reply":{"config_id":1}},)"
                 R"({"type":4,"reply":{"config_id":2,"stats_interval_secs":60}}]})",
                 php);
    std::vector<cJSON *> reports = Reports(run);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(StrOf(reports[1], "status"), "running");
    EXPECT_EQ(IntOf(reports[1], "config_id"), 1);
    EXPECT_EQ(IntOf(reports[2], "config_id"), 2);  /* the running report's reply applied */
    cJSON *stats = cJSON_GetObjectItem(reports[1], "stats");
    EXPECT_EQ(IntOf(stats, "total_reqeusts"), 1);
    EXPECT_EQ(IntOf(stats, "total_requests_other"), 1);
    EXPECT_EQ(IntOf(stats, "f1"), 1);
    EXPECT_EQ(IntOf(stats, "f0"), -1);  /* read-only fopen is not counted */
    EXPECT_EQ(IntOf(stats, "f13"), 1);
    EXPECT_EQ(IntOf(stats, "total_deposits"), 1);
    EXPECT_EQ(IntOf(stats, "total_wait_for_response_module"), 1);
}

TEST(StatusEndpoint, AnsweredInsteadOfTheScript)
{
    TempDir dir;
    std::string script = dir.Write("page.php", "<?php file_put_contents(__DIR__ . '/ran', 'yes'); echo 'page';");
    const char *scenario = R"({"rules":[{"type":4,"reply":{"config_id":3,"agent_id":"ID-42"}}]})";
    // Each URI goes with whether the status document is expected instead of the page. The cases
    // show the parameter must come first in the query, may have a longer name, and needs a value
    // that starts with the agent id.
    const struct {
        const char *uri;
        bool status;
    } cases[] = {
        {"/page.php?__vorlix_daduver=ID-42", true},
        {"/page.php?__vorlix_daduver=ID-42extra", true},
        {"/page.php?__vorlix_daduverZZ=ID-42", true},
        {"/page.php?a=1&__vorlix_daduver=ID-42", false},
        {"/page.php?__vorlix_daduver=wrong", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        // Deleting the marker first keeps a previous case's "yes" from showing through in this
        // case's check.
        RemoveTree(dir.File("ran"));
        PhpRun php;
        // php-cgi with these CGI variables writes headers, a blank line and then the body, which
        // is split apart below.
        php.binary = "php-cgi";
        php.env = {{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}, {"REQUEST_METHOD", "GET"},
                   {"REQUEST_URI", c.uri}};
        AgentRun run(scenario, php);
        const std::string &out = run.result().out;
        EXPECT_EQ(run.result().exit_code, 0) << out << run.result().err;
        size_t body_at = out.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos) << out;
        std::string headers = out.substr(0, body_at);
        std::string body = out.substr(body_at + 4);
        if (c.status) {
            EXPECT_NE(headers.find("Content-Type: application/json"), std::string::npos) << headers;
            EXPECT_EQ(headers.find("text/html"), std::string::npos) << headers;
            cJSON *doc = JsonOf(body);
            ASSERT_NE(doc, nullptr) << body;
            EXPECT_EQ(StrOf(doc, "status"), "running");
            EXPECT_EQ(IntOf(doc, "config_id"), 3);
            EXPECT_EQ(StrOf(doc, "comm_method"), "auds");
            // In this single php-cgi process the reported pid and parent_pid are expected to be
            // equal.
            EXPECT_EQ(IntOf(doc, "pid"), IntOf(doc, "parent_pid"));
            cJSON_Delete(doc);
            EXPECT_EQ(ReadFile(dir.File("ran")), "");  /* the script ran no statement */
        } else {
            EXPECT_EQ(body, "page");
            EXPECT_EQ(ReadFile(dir.File("ran")), "yes");
        }
    }
}

TEST(StatusEndpoint, NeverWithoutAnAgentId)
{
    TempDir dir;
    std::string script = dir.Write("page.php", "<?php echo 'page';");
    PhpRun php;
    php.binary = "php-cgi";
    // No agent is started and the parameter is empty, so the page is served as usual.
    php.env = {{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}, {"REQUEST_URI", "/?__vorlix_daduver="}};
    ProcResult r = RunPhp(php);
    EXPECT_EQ(r.out.substr(r.out.find("\r\n\r\n") + 4), "page");
}

TEST(StatsReport, IniKeyOnlyWithAPhpIni)
{
    TempDir dir;
    // The ini file's only line loads the module as an extension.
    std::string ini = dir.Write("php.ini", "extension=" + ModulePath() + "\n");
    TestAgent agent;
    /* php -c loads that file (and the module through it) */
    RunCommand({"php", "-c", ini, "-r", "echo 1;"}, {{"PATH", "/usr/bin:/bin"}}, "", 30000);
    agent.Stop();
    cJSON *records = agent.Records();
    std::vector<std::string> inis;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        // The ini path sits in the "json" member of each type-4 record.
        if (IntOf(record, "type") == 4) inis.push_back(StrOf(cJSON_GetObjectItem(record, "json"), "ini"));
    }
    // Both reports, startup and shutdown, carry the path of the ini file that was loaded.
    EXPECT_EQ(inis, (std::vector<std::string>{ini, ini}));
    cJSON_Delete(records);

    PhpRun php;  /* the harness runs php with -n: no php.ini */
    php.code = "echo 1;";
    AgentRun run("", php);
    // With no php.ini loaded, no report may carry an "ini" key at all.
    for (cJSON *report : run.FramesOfType(4)) {
        EXPECT_EQ(cJSON_GetObjectItem(report, "ini"), nullptr);
    }
}
