/*
 * Agent-supplied code at request start: when it runs, what its errors do,
 * and the agent's file on disk.
 */
#include "base64_encode.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_run.h"
#include "fpm.h"
#include "harness.h"

using namespace vptest;

namespace {

/* A start-up reply carrying agent code (and any further settings). */
std::string Scenario(const std::string &php, const std::string &more = "\"rinit_enabled\":true")
{
    return R"({"rules":[{"type":4,"reply":{"config_id":1,"rasp_eval":")" + vptest::Base64Encode("<?php " + php + " ?>") + "\"," +
           more + "}}]}";
}

/* The script prints the agent code's trace and the state counters. */
const char *const kScript =
    "echo json_encode(['trace' => $GLOBALS['trace'] ?? [], 'state' => __vorlix_test_state()]);";

/* Settings that load opcache with its JIT in the given mode; none for "off". */
std::vector<std::string> JitIni(const std::string &mode)
{
    if (mode == "off") return {};
    /* file_update_protection=0: a script written just before it runs is
     * cached (and so compiled by the JIT) rather than left to the executor */
    std::vector<std::string> ini = OpcacheLoad();
    ini.insert(ini.end(), {"opcache.enable_cli=1", "opcache.jit=" + mode, "opcache.jit_buffer_size=16M",
                           "opcache.file_update_protection=0"});
    return ini;
}

}  // namespace

TEST(AgentCode, RunsOnceBeforeTheFirstStatement)
{
    TempDir dir;
    std::string script = dir.Write("s.php",
                                   "<?php $GLOBALS['trace'][] = 'script'; function f() {} f(); f();\n"
                                   "echo json_encode(['trace' => $GLOBALS['trace'], 'state' => __vorlix_test_state()]);");
    std::string prepend = dir.Write("prepend.php", "<?php $GLOBALS['trace'][] = 'prepend';");
    PhpRun php;
    php.script = script;
    php.ini = {"auto_prepend_file=" + prepend};
    AgentRun run(Scenario("$GLOBALS['trace'][] = 'agent';"), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "trace")), R"(["agent","prepend","script"])");
    cJSON *state = cJSON_GetObjectItem(out, "state");
    EXPECT_EQ(IntOf(state, "total_rasp_rinit_calls"), 1);
    EXPECT_EQ(IntOf(state, "in_rasp_context"), 0);
    cJSON_Delete(out);
}

TEST(AgentCode, NeedsTheSwitchUnlessOnDisk)
{
    PhpRun php;
    php.code = kScript;
    AgentRun run(Scenario("$GLOBALS['trace'][] = 'agent';", "\"rinit_enabled\":false"), php);
    cJSON *out = JsonOf(run.result().out);
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "trace")), "[]");
    cJSON_Delete(out);
}

TEST(AgentCode, WarningIsReportedAndTheEvaluationSucceeds)
{
    PhpRun php;
    php.code = kScript;
    php.ini = {"display_errors=1", "error_reporting=-1"};
    AgentRun run(Scenario("$GLOBALS['trace'][] = $undefined_variable ?? 'x'; echo $undefined; $GLOBALS['trace'][] = 'after';"),
                 php);
    EXPECT_EQ(run.result().out.find("Warning"), std::string::npos) << run.result().out;
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "trace")), R"(["x","after"])");
    EXPECT_EQ(IntOf(cJSON_GetObjectItem(out, "state"), "total_rasp_rinit_eval_error"), 0);
    cJSON_Delete(out);
    std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(StrOf(errors[0], "php_error_type"), "WARNING");
    EXPECT_EQ(StrOf(errors[0], "message"), "Undefined variable $undefined");
    EXPECT_EQ(IntOf(errors[0], "type"), 1001);
}

TEST(AgentCode, CodeThatDoesNotCompileIsReportedAndTheScriptRuns)
{
    PhpRun php;
    php.code = kScript;
    AgentRun run(Scenario("this is not php;"), php);
    EXPECT_EQ(run.result().exit_code, 0) << run.result().err;
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out;
    cJSON *state = cJSON_GetObjectItem(out, "state");
    EXPECT_EQ(IntOf(state, "total_rasp_compile_error_count"), 1);
    EXPECT_EQ(IntOf(state, "total_rasp_rinit_eval_error"), 1);
    cJSON_Delete(out);
    std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(StrOf(errors[0], "message"), "Error in RASP eval for cli");
    EXPECT_EQ(IntOf(errors[0], "type"), 1002);
}

TEST(AgentCode, UncaughtExceptionOfTheAgentCodeDoesNotReachTheScript)
{
    PhpRun php;
    php.code = kScript;
    AgentRun run(Scenario("$GLOBALS['trace'][] = 'agent'; throw new RuntimeException('agent bug');"), php);
    EXPECT_EQ(run.result().exit_code, 0);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "trace")), R"(["agent"])");
    cJSON_Delete(out);
}

TEST(AgentCode, FatalErrorIsReportedAndEndsTheRequestInOrder)
{
    PhpRun php;
    php.code = "echo 'script ran';";
    AgentRun run(Scenario("trigger_error('agent fatal', E_USER_ERROR);"), php);
    EXPECT_EQ(run.result().out, "");
    EXPECT_EQ(run.result().exit_code, 255);
    /* PHP 8.4 first reports that E_USER_ERROR is deprecated: the report of
     * the error itself is the last one. */
    std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_GE(errors.size(), 1u);
    EXPECT_EQ(StrOf(errors.back(), "php_error_type"), "USER_ERROR");
    EXPECT_EQ(StrOf(errors.back(), "message"), "agent fatal");
    for (size_t i = 0; i + 1 < errors.size(); ++i) EXPECT_EQ(StrOf(errors[i], "php_error_type"), "DEPRECATED");
    std::vector<cJSON *> reports = run.FramesOfType(4);
    ASSERT_EQ(reports.size(), 2u);
    cJSON *stats = cJSON_GetObjectItem(reports[1], "stats");
    EXPECT_EQ(IntOf(stats, "total_rasp_zend_bailouts"), 2);
    EXPECT_EQ(IntOf(stats, "total_rasp_rinit_eval_bailouts"), 1);
    EXPECT_EQ(IntOf(stats, "total_reqeusts"), 1);
}

TEST(AgentCode, WebRequestsUseTheRinitLabel)
{
    TempDir dir;
    std::string script = dir.Write("s.php", "<?php echo 'ok';");
    PhpRun php;
    php.binary = "php-cgi";
    php.env = {{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}};
    AgentRun run(Scenario("this is not php;"), php);
    std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(StrOf(errors[0], "message"), "Error in RASP eval for rinit");
}

TEST(AgentCode, OnDiskFileRunsWithoutTheSwitch)
{
    TempDir dir;
    dir.Write("rasp.php", "<?php function __vlx_rasp_invoke() { $GLOBALS['trace'][] = 'invoked'; }\n"
                          "$GLOBALS['trace'][] = 'included'; return true;");
    std::string more = "\"rinit_enabled\":false,\"on_disk_rasp\":{\"enabled\":true,\"dir\":\"" + dir.path() +
                       "\",\"file\":\"rasp.php\",\"context\":\"$GLOBALS['trace'][] = 'context';\"}";
    PhpRun php;
    php.code = kScript;
    AgentRun run(Scenario("unused;", more), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "trace")), R"(["context","included"])");
    EXPECT_EQ(IntOf(cJSON_GetObjectItem(out, "state"), "on_disk_rasp_enabled"), 1);
    cJSON_Delete(out);
}

TEST(AgentCode, OnDiskFileReturningFalseSwitchesOnDiskModeOff)
{
    TempDir dir;
    dir.Write("rasp.php", "<?php return false;");
    std::string more = "\"on_disk_rasp\":{\"enabled\":true,\"dir\":\"" + dir.path() + "\",\"file\":\"rasp.php\"}";
    PhpRun php;
    php.code = kScript;
    AgentRun run(Scenario("unused;", more), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr);
    cJSON *state = cJSON_GetObjectItem(out, "state");
    EXPECT_EQ(IntOf(state, "eval_error_count"), 1);
    EXPECT_EQ(IntOf(state, "on_disk_rasp_enabled"), 0);
    cJSON_Delete(out);
    std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(IntOf(errors[0], "type"), 1002);
}

TEST(AgentCode, OnDiskContextThatDoesNotCompileIsReportedOnce)
{
    TempDir dir;
    dir.Write("rasp.php", "<?php return true;");
    std::string more = "\"on_disk_rasp\":{\"enabled\":true,\"dir\":\"" + dir.path() +
                       "\",\"file\":\"rasp.php\",\"context\":\"this is not php;\"}";
    PhpRun php;
    php.code = kScript;
    AgentRun run(Scenario("unused;", more), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out;
    cJSON *state = cJSON_GetObjectItem(out, "state");
    EXPECT_EQ(IntOf(state, "context_eval_error_count"), 1);
    EXPECT_EQ(IntOf(state, "on_disk_rasp_enabled"), 0);
    cJSON_Delete(out);
    std::vector<int> codes;
    for (cJSON *e : run.FramesOfType(11)) codes.push_back((int)IntOf(e, "type"));
    EXPECT_EQ(codes, (std::vector<int>{1013, 1002}));
}

TEST(AgentCode, CompiledOncePerRequestAndRunForEveryHookedCall)
{
    /* A static of the compiled code counts its runs: one compiled copy serves
     * the request-start run and every hooked call. */
    PhpRun php;
    php.code = "md5('a'); md5('bb'); echo json_encode($GLOBALS['runs']);";
    AgentRun run(Scenario("static $n = 0; $n++; $GLOBALS['runs'][] = $n;",
                          "\"rinit_enabled\":true,\"hook_rasp_functions\":[\"md5\"]"),
                 php);
    EXPECT_EQ(run.result().out, "[1,2,3]") << run.result().err;
}

TEST(AgentCode, OpcacheJitStaysOnAndAgentCodeRuns)
{
    for (const char *jit : {"tracing", "function"}) {
        SCOPED_TRACE(jit);
        TempDir dir;
        PhpRun php;
        php.ini = JitIni(jit);
        php.ini.insert(php.ini.end(), {"display_startup_errors=1", "error_reporting=-1"});
        /* a script file, so that OPcache caches it and the JIT compiles it
         * (code given with -r never goes through either) */
        php.script = dir.Write(
            "s.php", "<?php function f($i) { return $i + 1; } $x = 0; for ($i = 0; $i < 20000; $i++) { $x = f($x); }"
                     "$s = opcache_get_status(true);"
                     "echo json_encode([$s['jit']['on'], isset($s['scripts'][__FILE__]), $GLOBALS['runs'] ?? null, $x]);");
        AgentRun run(Scenario("$GLOBALS['runs'] = 'agent';"), php);
        EXPECT_EQ(run.result().err, "");
        EXPECT_EQ(run.result().out, R"([true,true,"agent",20000])");
    }
}

/* An exit() or a fatal error in the request-start agent code ends the request
 * before the script's first statement: exit() with the status PHP gives it
 * and the output so far, a fatal error with status 255, counted as a bailout. */
TEST(AgentCode, ExitOrFatalErrorAtRequestStartEndsTheRequest)
{
    const struct {
        const char *name;
        const char *code;
        int exit_code;
        const char *out;
        int bailouts;
    } cases[] = {
        {"exit()", "echo 'agent;'; exit();", 0, "agent;", 0},
        {"exit(3)", "echo 'agent;'; exit(3);", 3, "agent;", 0},
        {"exit from a function", "function vp_leave() { echo 'agent;'; exit(4); } vp_leave();", 4, "agent;", 0},
        {"memory exhausted", "echo 'agent;'; $a = str_repeat('x', 64 * 1024 * 1024);", 255, "agent;", 1},
        {"compile error", "echo 'never;'; break;", 255, "", 1},
        {"user fatal error", "echo 'agent;'; trigger_error('agent fatal', E_USER_ERROR);", 255, "agent;", 1},
    };
    for (const std::string jit : {"off", "tracing", "function"})
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + (" (JIT " + jit + ")"));
        TempDir dir;
        const std::string marker = dir.File("marker");
        PhpRun php;
        php.ini = JitIni(jit);
        php.ini.push_back("memory_limit=16M");
        /* with the engine allocator off (valgrind runs), the limit is still kept */
        php.env = {{"USE_TRACKED_ALLOC", "1"}};
        php.script = dir.Write("s.php", "<?php file_put_contents('" + marker + "', 'x'); echo 'script ran';");
        AgentRun run(Scenario(c.code), php);
        EXPECT_EQ(run.result().exit_code, c.exit_code) << run.result().err;
        EXPECT_EQ(run.result().out, c.out);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the script ran";
        std::vector<cJSON *> reports = run.FramesOfType(4);
        ASSERT_FALSE(reports.empty());
        cJSON *stats = cJSON_GetObjectItem(reports.back(), "stats");
        EXPECT_EQ(std::max<int64_t>(0, IntOf(stats, "total_rasp_rinit_eval_bailouts")), c.bailouts);
        EXPECT_EQ(IntOf(stats, "total_reqeusts"), 1);
    }
}

/* Agent code that fails at compile time, with a fatal error or with an
 * exception leaves PHP's own error handling in place: in the same PHP-FPM
 * worker, the next request's warning is shown as PHP shows it and does not
 * go to the agent. The first request's agent code fails; the running report
 * at its end brings settings without agent code. */
TEST(AgentCode, PhpErrorHandlingIsBackForTheNextRequest)
{
    const struct {
        const char *name;
        const char *code;
    } cases[] = {
        {"compile error", "break;"},
        {"fatal error", "trigger_error('agent fatal', E_USER_ERROR);"},
        {"exception", "throw new RuntimeException('agent bug');"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(R"({"rules":[{"type":4,"times":1,"reply":{"config_id":1,"stats_interval_secs":1,)"
                        R"("rinit_enabled":true,"rasp_eval":")" +
                        vptest::Base64Encode(std::string("<?php ") + c.code + " ?>") +
                        R"("}},{"type":4,"reply":{"config_id":2,"stats_interval_secs":300,"rinit_enabled":false}}]})");
        ASSERT_TRUE(agent.ready());
        FpmOptions options;
        options.workers = 1;
        options.ini = {"display_errors=1", "html_errors=0", "error_reporting=-1", "log_errors=0"};
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready());
        TempDir dir;
        FcgiRequest first;
        first.script = dir.Write("first.php", "<?php echo 'first';");
        FcgiRequest next;
        next.script = dir.Write("next.php", "<?php echo $vp_missing ?? 'set', ';'; echo $vp_missing; echo 'next';");
        usleep(2100 * 1000); /* the running report is due at the end of the first request */
        pool.Request(first);
        FcgiResult r = pool.Request(next);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("Warning: Undefined variable $vp_missing in " + next.script + " on line 1"),
                  std::string::npos)
            << r.body;
        EXPECT_EQ(r.body.compare(0, 4, "set;"), 0) << r.body;
        EXPECT_TRUE(r.body.size() > 4 && r.body.compare(r.body.size() - 4, 4, "next") == 0) << r.body;
        EXPECT_EQ(pool.WorkerPids().size(), 1u);
        agent.Stop();
        cJSON *records = agent.Records();
        for (cJSON *record : RecordsOfType(records, 11)) {
            EXPECT_EQ(StrOf(cJSON_GetObjectItem(record, "json"), "message").find("vp_missing"), std::string::npos);
        }
        cJSON_Delete(records);
    }
}

/* The same in a PHP-FPM worker: the request ends before the script's first
 * statement with the agent code's output, and the worker serves the next
 * request (which ends the same way). */
TEST(AgentCode, ExitOrFatalErrorAtRequestStartInAnFpmWorker)
{
    const struct {
        const char *name;
        const char *code;
    } cases[] = {
        {"exit()", "echo 'agent;'; exit();"},
        {"memory exhausted", "echo 'agent;'; $a = str_repeat('x', 64 * 1024 * 1024);"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(Scenario(c.code));
        ASSERT_TRUE(agent.ready());
        FpmOptions options;
        options.workers = 1;
        options.ini = {"memory_limit=16M", "display_errors=0"};
        /* with the engine allocator off (valgrind runs), the limit is still kept */
        options.env = {{"USE_TRACKED_ALLOC", "1"}};
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready());
        const std::vector<pid_t> workers = pool.WorkerPids();
        TempDir dir;
        const std::string marker = dir.File("marker");
        FcgiRequest request;
        request.script = dir.Write("s.php", "<?php file_put_contents('" + marker + "', 'x'); echo 'script ran';");
        for (int i = 0; i < 2; ++i) {
            FcgiResult r = pool.Request(request);
            EXPECT_TRUE(r.ok) << r.err;
            EXPECT_EQ(r.body, "agent;");
        }
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the script ran";
        EXPECT_EQ(pool.WorkerPids(), workers);
    }
}

/* Work for the engine's next check point that arises while agent code runs
 * (here queued by the hooked call's agent code itself) waits for the end of
 * the agent code: the request-start code does not run inside it, and the
 * request does not end inside it. The check points inside the agent code
 * come right after each call it makes. */
TEST(AgentCode, WorkForTheNextCheckPointWaitsForTheEndOfAgentCode)
{
    const struct {
        const char *kind;
        const char *trace;
    } cases[] = {
        {"rinit", R"(["cli","hook:strrev","hook ends:strrev","cli","script:ba"])"},
        {"end", R"(["cli","hook:strrev","hook ends:strrev"])"},
        {"stop", R"(["cli","hook:strrev","hook ends:strrev"])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        PhpRun php;
        php.code = std::string("$GLOBALS['kind'] = '") + c.kind +
                   "'; register_shutdown_function(function () { echo json_encode($GLOBALS['trace']); });"
                   "$GLOBALS['trace'][] = 'script:' . strrev('ab');";
        AgentRun run(Scenario("$c = __vorlix_test_hook_call();"
                              "if ($c['name'] === 'strrev') {"
                              "  $GLOBALS['trace'][] = 'hook:' . $c['name'];"
                              "  __vorlix_test_queue_work($GLOBALS['kind']);"
                              "  $GLOBALS['trace'][] = 'hook ends:' . __vorlix_test_hook_call()['name'];"
                              "} else { $GLOBALS['trace'][] = $c['name']; }",
                              "\"rinit_enabled\":true,\"hook_rasp_functions\":[\"strrev\"]"),
                     php);
        EXPECT_EQ(run.result().exit_code, 0) << run.result().err;
        EXPECT_EQ(run.result().out, c.trace) << run.result().err;
    }
}

/* A run of agent code started inside another gives the outer run its own
 * context back when it ends: the name, the arguments, and that agent code
 * runs (so the outer run's own file write is not reported). */
TEST(AgentCode, ARunInsideAnotherGivesTheOuterContextBack)
{
    TempDir dir;
    const std::string written = dir.File("outer.txt");
    PhpRun php;
    php.code = "__vorlix_test_run_agent_code('outer', ['o', 1]);"
               "echo json_encode([$GLOBALS['trace'], __vorlix_test_hook_call()]);";
    AgentRun run(Scenario("$c = __vorlix_test_hook_call();"
                          "if ($c['name'] === 'outer') {"
                          "  __vorlix_test_run_agent_code('inner', ['i']);"
                          "  file_put_contents('" + written + "', 'outer');"
                          "  $GLOBALS['trace'][] = __vorlix_test_hook_call();"
                          "} elseif ($c['name'] === 'inner') { $GLOBALS['trace'][] = $c; }"),
                 php);
    EXPECT_EQ(run.result().out,
              R"([[{"active":true,"name":"inner","args":["i"]},{"active":true,"name":"outer","args":["o",1]}],)"
              R"({"active":false,"name":"","args":null}])")
        << run.result().err;
    EXPECT_EQ(ReadFile(written), "outer");
    for (cJSON *report : run.FramesOfType(3)) {
        EXPECT_NE(StrOf(report, "path"), written) << "the outer run's write was reported";
    }
}
