/*
 * The dev agent with real PHP: verdict rules from a rules file halt the
 * scripts they name, and a settings file is served anew once it changes.
 */
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

const char kHalted[] = "Vorlix Daduver: malware detected - execution halted";

/* Replaces a file in one step, as deploy tools do. */
void Replace(const TempDir &dir, const std::string &name, const std::string &content)
{
    const std::string tmp = dir.Write(name + ".new", content);
    ASSERT_EQ(rename(tmp.c_str(), dir.File(name).c_str()), 0);
}

/* php-cgi as a web server starts it for GET `uri` on host site.test. */
PhpRun CgiGet(const std::string &script, const std::string &uri)
{
    PhpRun run;
    run.binary = "php-cgi";
    run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
               {"REQUEST_METHOD", "GET"},        {"SCRIPT_FILENAME", script},
               {"SCRIPT_NAME", uri},             {"REQUEST_URI", uri},
               {"HTTP_HOST", "site.test"},       {"REDIRECT_STATUS", "200"}};
    return run;
}

/* The JSON of the frames of one type, over every run the agent saw. */
std::vector<cJSON *> JsonOfType(const cJSON *records, int type)
{
    std::vector<cJSON *> out;
    for (cJSON *r : RecordsOfType(records, type)) out.push_back(cJSON_GetObjectItem(r, "json"));
    return out;
}

}  // namespace

TEST(DevAgent, PathRuleHaltsTheScriptItNames)
{
    const std::string rules = R"({"rules": [
        {"name": "uploads", "path_contains": "/uploads/", "action": "block",
         "context": {"rule": "uploads"}}]})";
    const struct {
        const char *dir;      /* where the script lives */
        const char *code;     /* after <?php */
        bool halted;
    } cases[] = {
        /* The script path: a script in uploads/ deleting itself. */
        {"uploads", "unlink(__FILE__); echo 'after';", true},
        {"public", "unlink(__FILE__); echo 'after';", false},
        /* A command argument. */
        {"public", "exec('ls /srv/uploads/ 2>/dev/null'); echo 'after';", true},
        {"public", "exec('true'); echo 'after';", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + ": " + c.code);
        TempDir dir;
        const std::string settings =
            dir.Write("settings.json", R"({"config_id": 1, "send_self_deletion": true, "mod_high_risk_count": 1})");
        RunCommand({"mkdir", "-p", dir.File(c.dir)}, {{"PATH", "/usr/bin:/bin"}}, "", 10000);
        const std::string script = dir.Write(std::string(c.dir) + "/s.php", std::string("<?php ") + c.code);

        TestAgent agent(rules, {"--settings", settings});
        ASSERT_TRUE(agent.ready());
        PhpRun php;
        php.script = script;
        const ProcResult r = RunPhp(php);
        agent.Stop();
        cJSON *records = agent.Records();

        const std::vector<cJSON *> verdicts = JsonOfType(records, 8);
        EXPECT_EQ(verdicts.size(), 1u) << Compact(records);
        const std::vector<cJSON *> halts = JsonOfType(records, 2);
        if (c.halted) {
            EXPECT_NE(r.out.find(kHalted), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("after"), std::string::npos) << r.out;
            ASSERT_EQ(halts.size(), 1u);
            EXPECT_EQ(Compact(cJSON_GetObjectItem(halts[0], "context")), R"({"rule":"uploads"})");
        } else {
            EXPECT_EQ(r.out, "after");
            EXPECT_TRUE(halts.empty());
        }
        cJSON_Delete(records);
    }
}

TEST(DevAgent, UrlRuleBlocksOnlyTheRequestsItNames)
{
    TempDir dir;
    const std::string settings = dir.Write("settings.json", R"({"config_id": 1, "mod_high_risk_count": 1})");
    const std::string script = dir.Write("run.php", "<?php exec('true'); echo 'done';");
    TestAgent agent(R"({"rules": [{"url_contains": "/admin/", "action": "block"}]})", {"--settings", settings});
    ASSERT_TRUE(agent.ready());
    const ProcResult admin = RunPhp(CgiGet(script, "/admin/run.php?x=1"));
    /* "/admin/" in the query string is part of the URL too. */
    const ProcResult query = RunPhp(CgiGet(script, "/run.php?x=/admin/"));
    const ProcResult plain = RunPhp(CgiGet(script, "/run.php"));
    agent.Stop();
    EXPECT_NE(admin.out.find(kHalted), std::string::npos) << admin.out;
    EXPECT_EQ(admin.out.find("done"), std::string::npos) << admin.out;
    EXPECT_NE(query.out.find(kHalted), std::string::npos) << query.out;
    EXPECT_EQ(plain.out.find(kHalted), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("done"), std::string::npos) << plain.out;

    cJSON *records = agent.Records();
    const std::vector<cJSON *> verdicts = JsonOfType(records, 8);
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(StrOf(verdicts[0], "url"), "http://site.test/admin/run.php?x=1");
    EXPECT_EQ(StrOf(verdicts[2], "url"), "http://site.test/run.php");
    EXPECT_EQ(JsonOfType(records, 2).size(), 2u);
    cJSON_Delete(records);
}

TEST(DevAgent, SettingsFileIsServedAnewOnceItChanges)
{
    TempDir dir;
    const std::string settings = dir.Write("settings.json", R"({"config_id": 5})");
    const std::string script = dir.Write("s.php", "<?php echo 'ok';");
    TestAgent agent("", {"--settings", settings});
    ASSERT_TRUE(agent.ready());

    /* config_id of each run, as its shut-down report shows what was applied. */
    std::vector<int64_t> applied;
    auto run = [&]() {
        const ProcResult r = RunPhp(CgiGet(script, "/s.php"));
        EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out << r.err;
    };
    run();
    Replace(dir, "settings.json", R"({"config_id": 6, "agent_id": "second"})");
    run();
    /* A broken version keeps the last good settings. */
    Replace(dir, "settings.json", R"({"config_id": 7,)");
    run();
    Replace(dir, "settings.json", R"({"config_id": 8})");
    run();
    agent.Stop();

    cJSON *records = agent.Records();
    for (cJSON *report : JsonOfType(records, 4)) {
        if (StrOf(report, "status") == "shutdown") applied.push_back(IntOf(report, "config_id"));
    }
    EXPECT_EQ(applied, (std::vector<int64_t>{5, 6, 6, 8}));
    cJSON_Delete(records);
}
