/*
 * Agent-supplied code at request start: when it runs, what its errors do,
 * and the agent's file on disk.
 */
#include "base64_encode.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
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
    std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_GE(errors.size(), 1u);
    EXPECT_EQ(StrOf(errors[0], "php_error_type"), "USER_ERROR");
    EXPECT_EQ(StrOf(errors[0], "message"), "agent fatal");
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
    const std::string ext = RunCommand({"php", "-n", "-r", "echo ini_get('extension_dir');"},
                                       {{"PATH", "/usr/bin:/bin"}}, "", 10000).out;
    for (const char *jit : {"tracing", "function"}) {
        SCOPED_TRACE(jit);
        PhpRun php;
        php.ini = {"zend_extension=" + ext + "/opcache.so", "opcache.enable_cli=1", std::string("opcache.jit=") + jit,
                   "opcache.jit_buffer_size=16M", "display_startup_errors=1", "error_reporting=-1"};
        php.code = "function f($i) { return $i + 1; } $x = 0; for ($i = 0; $i < 20000; $i++) { $x = f($x); }"
                   "echo json_encode([opcache_get_status()['jit']['on'], $GLOBALS['runs'] ?? null, $x]);";
        AgentRun run(Scenario("$GLOBALS['runs'] = 'agent';"), php);
        EXPECT_EQ(run.result().err, "");
        EXPECT_EQ(run.result().out, R"([true,"agent",20000])");
    }
}
