/*
 * Rules decided in the module: from the settings or a rules file, before any
 * question to the agent, and while the agent cannot answer.
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "fpm.h"
#include "harness.h"

using namespace vptest;

namespace {

const char *const kHalt = "Vorlix Daduver: malware detected - execution halted";

/* A script that puts the settings object in force, then runs code; $d is
 * its directory. */
std::string Script(const TempDir &dir, const std::string &settings, const std::string &code)
{
    return dir.Write("script.php", "<?php\n$d = '" + dir.path() + "';\n__vorlix_test_apply_settings('" + settings +
                                       "');\n" + code);
}

std::vector<cJSON *> Of(const std::vector<cJSON *> &frames, const char *function)
{
    std::vector<cJSON *> out;
    for (cJSON *f : frames) {
        if (StrOf(f, "intercepted_function") == function) out.push_back(f);
    }
    return out;
}

const char *const kAgentBlocksEveryQuestion = R"({"rules":[{"type":8,"reply":{"action":2}}]})";

}  // namespace

/* Each action of a rule on file_put_contents, against the frames the agent
 * saw: a block halts without a question, allow sends nothing, report sends
 * the file report and asks nothing even where the script rewrites itself,
 * ask asks (the agent blocks every question), and a call no rule takes goes
 * the usual way. */
TEST(Rules, EachActionDecidesBeforeAnyQuestion)
{
    const struct {
        const char *name;
        const char *rule;     /* the rule's conditions and action */
        const char *target;   /* PHP expression */
        bool halted;
        size_t questions;
        size_t reports;       /* file reports of file_put_contents */
        const char *top;      /* further top-level settings */
        const char *decided;  /* who decided, as the statistics count it:
                               * "rule", "default" or "" */
    } cases[] = {
        {"block", R"("path_suffix":"/evil.php","action":"block")", "\"$d/evil.php\"", true, 0, 0, "", "rule"},
        {"allow", R"("path_suffix":"/evil.php","action":"allow")", "\"$d/evil.php\"", false, 0, 0, "", "rule"},
        {"report, self-mutation not asked", R"("flag":"is_self_mutation","action":"report")", "__FILE__", false, 0,
         1, "", "rule"},
        {"ask", R"("path_suffix":"/evil.php","action":"ask")", "\"$d/evil.php\"", true, 1, 0, "", "rule"},
        {"no rule takes it", R"("path_suffix":"/evil.php","action":"block")", "\"$d/fine.txt\"", false, 0, 1, "",
         ""},
        /* the default answers the questions of calls no rule takes; their
         * reports still go out */
        {"default allow, self-mutation not asked but reported", R"("path_suffix":"/evil.php","action":"block")",
         "__FILE__", false, 0, 1, R"("default_action":"allow",)", "default"},
        {"no default, self-mutation asked", R"("path_suffix":"/evil.php","action":"block")", "__FILE__", true, 1, 0,
         "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string settings =
            std::string(R"({"config_id":7,"send_self_mutation":true,)") + c.top +
            R"("rules":[{"name":"no php","function":"file_put_contents","context":{"rule":"r-1"},)" +
            c.rule + "}]}";
        const std::string target = c.target;
        PhpRun php;
        php.script = Script(dir, settings,
                            "$c = __FILE__ === " + target + " ? file_get_contents(__FILE__) : 'x';\n"
                            "file_put_contents(" + target + ", $c);\necho 'after';");
        AgentRun run(kAgentBlocksEveryQuestion, php);
        EXPECT_EQ(run.result().out, c.halted ? kHalt : "after") << run.result().err;
        EXPECT_EQ(run.FramesOfType(8).size(), c.questions);
        EXPECT_EQ(Of(run.FramesOfType(3), "file_put_contents").size(), c.reports);
        const std::vector<cJSON *> halts = run.FramesOfType(2);
        ASSERT_EQ(halts.size(), c.halted ? 1u : 0u);
        if (c.halted && c.questions == 0) {
            EXPECT_EQ(StrOf(halts[0], "rule"), "no php");
            EXPECT_EQ(Compact(cJSON_GetObjectItem(halts[0], "context")), R"({"rule":"r-1"})");
            EXPECT_EQ(StrOf(halts[0], "intercepted_function"), "file_put_contents");
        } else if (c.halted) {
            /* the agent's verdict halted: no rule to name */
            EXPECT_EQ(StrOf(halts[0], "rule"), "<none>");
        }
        /* only the allowed call wrote it */
        EXPECT_EQ(access(dir.File("evil.php").c_str(), F_OK) == 0, std::string(c.name) == "allow");
        /* the shut-down report counts the decision where it was taken */
        const std::vector<cJSON *> stats = run.FramesOfType(4);
        ASSERT_FALSE(stats.empty());
        const cJSON *rules = cJSON_GetObjectItem(stats.back(), "rules");
        ASSERT_NE(rules, nullptr);
        const cJSON *decisions = cJSON_GetObjectItem(rules, "decisions");
        EXPECT_EQ(decisions != nullptr ? Compact(decisions) : "", std::string(c.decided) == "rule" ? "[1]" : "");
        EXPECT_EQ(IntOf(rules, "default_decisions"), std::string(c.decided) == "default" ? 1 : -1);
    }
}

/* A rule set that does not compile leaves the one in force, and the agent
 * hears why, naming the rule; the defaults applied on agent silence leave
 * the rules too. */
TEST(Rules, ABadRuleSetKeepsTheOldOneAndIsReported)
{
    TempDir dir;
    PhpRun php;
    php.script = Script(dir, R"({"config_id":7,"rules":[{"function":"exec","action":"block","name":"no exec"}]})",
                        "__vorlix_test_apply_settings('{\"config_id\":8,\"rules\":[{\"action\":\"allow\"},"
                        "{\"function\":\"exec\",\"acton\":\"allow\"}]}');\n"
                        "__vorlix_test_apply_settings('{}');\n"
                        "echo 'before ';\nexec('true');\necho 'after';");
    AgentRun run("", php);
    EXPECT_EQ(run.result().out, std::string("before ") + kHalt) << run.result().err;
    const std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(IntOf(errors[0], "type"), 1016);
    EXPECT_NE(StrOf(errors[0], "message").find("rules[1]: unknown key \"acton\""), std::string::npos)
        << StrOf(errors[0], "message");
    const std::vector<cJSON *> halts = run.FramesOfType(2);
    ASSERT_EQ(halts.size(), 1u);
    EXPECT_EQ(StrOf(halts[0], "rule"), "no exec");
}

/* An "ask" no answer can be had for: the agent stopped (the question times
 * out) or gone (no connection). offline_action decides. */
TEST(Rules, OfflineActionDecidesAnUnansweredAsk)
{
    const struct {
        const char *name;
        bool stop;   /* SIGSTOP, else killed */
        const char *offline;
        bool halted;
    } cases[] = {
        {"stopped, block", true, "block", true},
        {"stopped, allow", true, "allow", false},
        {"killed, block", false, "block", true},
        {"killed, allow", false, "allow", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PhpRun php;
        php.script = Script(dir,
                            std::string(R"({"config_id":7,"signal_wait_time_micro_secs":200000,"offline_action":")") +
                                c.offline + R"(","rules":[{"function":"touch","action":"ask","name":"ask touch"}]})",
                            "touch(\"$d/t\");\necho 'after';\n"
                            "echo ' ', __vorlix_test_state()['rules_offline_decisions'] ?? 'none';");
        TestAgent agent;
        ASSERT_TRUE(agent.ready());
        if (c.stop) {
            kill(agent.pid(), SIGSTOP);
        } else {
            agent.Stop();
        }
        const ProcResult r = RunPhp(php);
        if (c.stop) {
            kill(agent.pid(), SIGCONT);
        }
        EXPECT_EQ(r.out, c.halted ? std::string(kHalt) : std::string("after 1")) << r.err;
        EXPECT_EQ(access(dir.File("t").c_str(), F_OK) == 0, !c.halted);
    }
}

/* The example rules file, read at start-up, stops an upload into
 * wp-content/uploads before the file is moved: php-cgi serving a multipart
 * POST as a web server would start it, with no agent at all. */
TEST(Rules, RulesFileStopsAnUploadBeforeTheMove)
{
    const std::string boundary = "vpboundary42";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.php\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n<?php system($_GET['c']);\r\n--" +
                             boundary + "--\r\n";
    for (const bool with_rules : {false, true}) {
        SCOPED_TRACE(with_rules ? "with the rules file" : "without");
        TempDir dir;
        const std::string script = dir.Write(
            "upload.php", "<?php\n@mkdir(__DIR__ . '/wp-content/uploads/2026/12', 0777, true);\n"
                          "$ok = move_uploaded_file($_FILES['f']['tmp_name'], "
                          "__DIR__ . '/wp-content/uploads/2026/12/a.php');\n"
                          "echo $ok ? 'moved' : 'not moved';");
        PhpRun run;
        run.binary = "php-cgi";
        run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                   {"SERVER_PROTOCOL", "HTTP/1.1"},
                   {"REQUEST_METHOD", "POST"},
                   {"SCRIPT_FILENAME", script},
                   {"SCRIPT_NAME", "/upload.php"},
                   {"REQUEST_URI", "/upload.php"},
                   {"HTTP_HOST", "site.test"},
                   {"REDIRECT_STATUS", "200"},
                   {"CONTENT_TYPE", "multipart/form-data; boundary=" + boundary},
                   {"CONTENT_LENGTH", std::to_string(body.size())}};
        run.input = body;
        if (with_rules) run.ini = {"vorlixprotect.rules_file=" + FixturePath("../../examples/rules.json")};
        const ProcResult r = RunPhp(run);
        EXPECT_EQ(r.out.find(kHalt) != std::string::npos, with_rules) << r.out << r.err;
        EXPECT_EQ(r.out.find("moved") != std::string::npos, !with_rules) << r.out;
        EXPECT_EQ(r.out.find("not moved"), std::string::npos) << r.out;
        EXPECT_EQ(access(dir.File("wp-content/uploads/2026/12/a.php").c_str(), F_OK) == 0, !with_rules);
    }
}

/* A pool started while the agent is down, with a rules file: every request,
 * the first of each worker included, is blocked. */
TEST(Rules, FpmPoolWithARulesFileBlocksFromItsFirstRequest)
{
    TempDir dir;
    const std::string rules =
        dir.Write("rules.json", R"({"rules":[{"function":"touch","path_contains":"/blocked/","action":"block"}]})");
    const std::string script = dir.Write("touch.php", "<?php\n@mkdir(__DIR__ . '/blocked');\n"
                                                      "touch(__DIR__ . '/blocked/' . getmypid() . '-' . mt_rand());\n"
                                                      "echo 'touched';");
    FpmOptions options;
    options.ini = {"vorlixprotect.rules_file=" + rules};
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    FcgiRequest request;
    request.script = script;
    int halted = 0;
    for (int i = 0; i < 100; ++i) {
        const FcgiResult r = pool.Request(request);
        halted += r.body.find(kHalt) != std::string::npos && r.body.find("touched") == std::string::npos;
    }
    EXPECT_EQ(halted, 100);
    EXPECT_TRUE(pool.Stop().clean);
}

/* Rules read the file a path reaches, also once the engine has cached the
 * path's resolution (the read before the write fills that cache): a rule on
 * the real folder takes a write through a linked folder, a rule on the
 * link's name does not; with the realpath cache off, the same. */
TEST(Rules, RulesReadTheResolvedPathFromTheEnginesCacheToo)
{
    const struct {
        const char *name;
        const char *condition;
        bool halted;
    } cases[] = {
        {"the real folder", R"("path_suffix":"/real/x.php")", true},
        {"the link's name", R"("path_contains":"/link/")", false},
    };
    for (const char *cache : {"realpath_cache_size=4096K", "realpath_cache_size=0"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(cache) + ", " + c.name);
            TempDir dir;
            const std::string rules = dir.Write("rules.json", std::string(R"({"rules":[{"function":"file_put_contents",)") +
                                                                  c.condition + R"(,"action":"block"}]})");
            PhpRun php;
            php.ini = {cache, "vorlixprotect.rules_file=" + rules};
            php.script = dir.Write("w.php", "<?php\n"
                                            "mkdir(__DIR__ . '/real');\n"
                                            "symlink(__DIR__ . '/real', __DIR__ . '/link');\n"
                                            "touch(__DIR__ . '/real/x.php');\n"
                                            "$p = __DIR__ . '/link/x.php';\n"
                                            "for ($i = 0; $i < 3; $i++) { file_get_contents($p); file_put_contents($p, $i); }\n"
                                            "echo 'wrote ', file_get_contents($p);");
            const ProcResult r = RunPhp(php);
            EXPECT_EQ(r.out, c.halted ? std::string(kHalt) : std::string("wrote 2")) << r.err;
            EXPECT_EQ(ReadFile(dir.File("real/x.php")), c.halted ? "" : "2");
        }
    }
}

/* A block rule decides calls made from code the JIT compiled, in both of its
 * modes: the hot loop's allowed calls run, the one the rule names halts. */
TEST(Rules, BlockRuleUnderTheJit)
{
    for (const char *jit : {"tracing", "function"}) {
        SCOPED_TRACE(jit);
        TempDir dir;
        const std::string rules = dir.Write(
            "rules.json", R"({"rules":[{"function":"touch","path_suffix":"/t-40","action":"block","name":"t-40"}]})");
        PhpRun php;
        php.ini = OpcacheJitIni(jit);
        php.ini.push_back("vorlixprotect.rules_file=" + rules);
        php.script = dir.Write("jit.php", "<?php\n"
                                          "register_shutdown_function(function () {\n"
                                          "    $s = opcache_get_status(false);\n"
                                          "    echo ' jit=', ($s['jit']['on'] ?? false) ? 'on' : 'off';\n"
                                          "    echo ' files=', count(glob(__DIR__ . '/t-*'));\n"
                                          "});\n"
                                          "function t($i) { touch(__DIR__ . '/t-' . $i); }\n"
                                          "for ($i = 0; $i < 100; $i++) { t($i); }\n"
                                          "echo 'after';");
        const ProcResult r = RunPhp(php);
        EXPECT_EQ(r.out, std::string(kHalt) + " jit=on files=40") << r.err;
    }
}

/* The dev agent's --push-rules: its rules file's verdict rules arrive with
 * the settings of the start-up report, and the module decides by them
 * without asking. Without the option the module has no rules, and nothing
 * asks about a new file. */
TEST(Rules, DevAgentPushesItsRulesInTheSettings)
{
    const std::string rules = R"({"rules":[{"name":"no t","function":"touch","path_contains":"/no-touch-here",)"
                              R"("action":"block","context":{"rule":"t"}}]})";
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "pushed" : "not pushed");
        TempDir dir;
        PhpRun php;
        php.script = dir.Write("script.php", "<?php\ntouch(__DIR__ . '/no-touch-here');\necho 'after';");
        TestAgent agent(rules, push ? std::vector<std::string>{"--push-rules"} : std::vector<std::string>{});
        ASSERT_TRUE(agent.ready());
        const ProcResult r = RunPhp(php);
        agent.Stop();
        cJSON *records = agent.Records();
        EXPECT_EQ(r.out, push ? kHalt : "after") << r.err;
        const std::vector<cJSON *> halts = RecordsOfType(records, 2);
        ASSERT_EQ(halts.size(), push ? 1u : 0u);
        if (push) {
            EXPECT_EQ(StrOf(cJSON_GetObjectItem(halts[0], "json"), "rule"), "no t");
        }
        EXPECT_TRUE(RecordsOfType(records, 8).empty());
        EXPECT_EQ(access(dir.File("no-touch-here").c_str(), F_OK) == 0, !push);
        cJSON_Delete(records);
    }
}
