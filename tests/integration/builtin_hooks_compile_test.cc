/*
 * Hooked built-ins that OPcache's optimizer computes while it compiles a
 * script (dirname() and str_repeat() with literal arguments): the built-in
 * answers the compiler, but the agent code runs only for the calls the
 * script makes, and work waiting for the script's first check point (the
 * request-start code, the end of a status request) is not taken inside the
 * compiler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "base64_encode.h"
#include "harness.h"

using namespace vptest;

namespace {

const char *const kJitModes[] = {"off", "tracing", "function"};

/* The start-up reply: request-start code that is also run by the hooks. */
std::string Scenario(const std::string &agent_php, const std::string &more = "")
{
    return R"({"rules":[{"type":4,"reply":{"config_id":1,"stats_interval_secs":-1,"rinit_enabled":true,"rasp_eval":")" +
           Base64Encode("<?php " + agent_php + " ?>") + R"(","hook_rasp_functions":["str_repeat","dirname"])" + more +
           "}}]}";
}

/* The main script computes both built-ins from literals, which the optimizer
 * evaluates while compiling it; the calls through rt() stay calls. Nothing
 * in the main script keeps the optimizer from it (no $GLOBALS, no variable
 * function names). */
const char *const kScript = R"(<?php
function rt($f, ...$a) { return $f(...$a); }
function report(array $values) {
    echo json_encode(['values' => $values, 'calls' => $GLOBALS['calls'] ?? [],
                      'cached' => opcache_is_script_cached(__FILE__)]);
}
$folded = [str_repeat('ab', 3), dirname('p/q/r')];
file_put_contents(__DIR__ . '/script.txt', 'script');
report([$folded, rt('str_repeat', 'x', 2), rt('dirname', 'a/b/c')]);
)";

const char *const kValues = R"([["ababab","p/q"],"xx","a/b"])";

}  // namespace

TEST(BuiltinHookCompile, TheOptimizerGetsTheAnswerAndTheAgentCodeOnlyTheScriptsCalls)
{
    for (const char *jit : kJitModes) {
        SCOPED_TRACE(jit);
        TempDir dir;
        PhpRun php;
        php.ini = OpcacheJitIni(jit);
        php.script = dir.Write("s.php", kScript);
        AgentRun run(Scenario("$c = __vorlix_test_hook_call(); $GLOBALS['calls'][] = [$c['name'], $c['args'], $c['active']];"),
                     php);
        cJSON *out = JsonOf(run.result().out);
        ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(out, "cached"))) << "the script did not go through OPcache";
        EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "values")), kValues);
        /* the request-start code first, then the two calls of rt() */
        EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "calls")),
                  R"([["cli",null,true],["str_repeat",["x",2],true],["dirname",["a/b/c"],true]])");
        cJSON_Delete(out);
    }
}

/* The agent code's own file write, after a call that lets the engine reach a
 * check point, is still agent code: not reported, and its context (name,
 * active) the same after the write as before. */
TEST(BuiltinHookCompile, RequestStartCodeNeverRunsInsideAHookAndTheContextHolds)
{
    for (const char *jit : kJitModes) {
        SCOPED_TRACE(jit);
        TempDir dir;
        PhpRun php;
        php.ini = OpcacheJitIni(jit);
        php.script = dir.Write("s.php", kScript);
        const std::string agent =
            "$c = __vorlix_test_hook_call();"
            "if ($c['name'] !== 'cli') {"
            "  file_put_contents('" + dir.File("agent-") + "' . $c['name'] . '.txt', 'agent');"
            "  $after = __vorlix_test_hook_call();"
            "  $GLOBALS['calls'][] = [$c['name'], $after['name'], $after['active'], $after['args']];"
            "} else { $GLOBALS['calls'][] = ['cli', __vorlix_test_state()['total_rasp_eval_calls']]; }";
        AgentRun run(Scenario(agent), php);
        cJSON *out = JsonOf(run.result().out);
        ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(out, "cached")));
        EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "values")), kValues);
        /* the request-start code ran on its own, before any hook */
        EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "calls")),
                  R"([["cli",0],["str_repeat","str_repeat",true,["x",2]],["dirname","dirname",true,["a/b/c"]]])");
        cJSON_Delete(out);

        std::vector<std::string> reported;
        for (cJSON *report : run.FramesOfType(3)) {
            if (StrOf(report, "intercepted_function") == "file_put_contents") reported.push_back(StrOf(report, "path"));
        }
        EXPECT_EQ(reported, std::vector<std::string>{dir.File("script.txt")});
        EXPECT_EQ(ReadFile(dir.File("agent-str_repeat.txt")), "agent");
    }
}

/* A status request for a script the optimizer computes a hooked built-in
 * in: the answer is the status document alone; the script runs no
 * statement. The same script asked for normally runs, cached by OPcache. */
TEST(BuiltinHookCompile, StatusRequestStaysTheDocumentAlone)
{
    for (const char *jit : kJitModes) {
        SCOPED_TRACE(jit);
        TempDir dir;
        const std::string page = dir.Write(
            "page.php", "<?php echo json_encode(['page' => str_repeat('ab', 3), 'cached' => opcache_is_script_cached(__FILE__)]);\n");
        for (const std::string query : {"__vorlix_daduver=st-id", "a=1"}) {
            SCOPED_TRACE(query);
            PhpRun cgi;
            cgi.binary = "php-cgi";
            cgi.ini = OpcacheJitIni(jit);
            cgi.env = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
                       {"REQUEST_METHOD", "GET"},        {"SCRIPT_FILENAME", page},
                       {"SCRIPT_NAME", "/page.php"},     {"REQUEST_URI", "/page.php?" + query},
                       {"QUERY_STRING", query},          {"REMOTE_ADDR", "127.0.0.1"},
                       {"REDIRECT_STATUS", "200"}};
            AgentRun run(Scenario("$GLOBALS['agent'] = 1;", R"(,"agent_id":"st-id")"), cgi);
            const std::string &out = run.result().out;
            const size_t at = out.find("\r\n\r\n");
            ASSERT_NE(at, std::string::npos) << out << run.result().err;
            const std::string body = out.substr(at + 4);
            /* one JSON document and nothing after it */
            const char *after = nullptr;
            cJSON *doc = cJSON_ParseWithOpts(body.c_str(), &after, 0);
            ASSERT_NE(doc, nullptr) << body;
            EXPECT_EQ(Trim(after), "") << body;
            if (query == "a=1") {
                EXPECT_EQ(Compact(doc), R"({"page":"ababab","cached":true})");
            } else {
                EXPECT_EQ(IntOf(doc, "config_id"), 1) << body;
                EXPECT_EQ(StrOf(doc, "sapi"), "cgi-fcgi") << body;
            }
            cJSON_Delete(doc);
        }
    }
}
