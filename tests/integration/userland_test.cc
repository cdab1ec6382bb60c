/*
 * The functions agent code calls (__vrstop, __vrigs, __vrigc, __vrmta,
 * __vrinclude, __vrbfw): refused outside agent code, and what each does
 * inside it, seen from the script and from the agent.
 */
#include "base64_encode.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

const char *const kPong = R"({"type":10,"reply":"pong"})";
const char *const kPongScenario = R"({"rules":[{"type":10,"reply":"pong"}]})";

/* A start-up reply carrying agent code and further settings, then any more rules. */
std::string Scenario(const std::string &php, const std::string &more = R"("rinit_enabled":true,"settings":{"k":1})",
                     const std::string &rules = kPong)
{
    return R"({"rules":[{"type":4,"reply":{"config_id":1,"rasp_eval":")" + vptest::Base64Encode("<?php " + php + " ?>") + "\"," +
           more + "}}" + (rules.empty() ? "" : "," + rules) + "]}";
}

/* The script every agent-code test runs: prints what the agent code left in
 * $GLOBALS['vr'] and the module's state. */
const char *const kPrintScript =
    "<?php echo json_encode(['vr' => $GLOBALS['vr'] ?? 'agent code did not run', 'state' => __vorlix_test_state()]);";

/* (wait flag, "rasp" value) of every direct message, in arrival order. */
std::vector<std::pair<int, std::string>> DirectMessages(const AgentRun &run)
{
    std::vector<std::pair<int, std::string>> out;
    const cJSON *record;
    cJSON_ArrayForEach(record, run.records()) {
        if (IntOf(record, "type") == 10) {
            const cJSON *json = cJSON_GetObjectItemCaseSensitive(record, "json");
            out.push_back({(int)IntOf(record, "wait"), Compact(cJSON_GetObjectItemCaseSensitive(json, "rasp"))});
        }
    }
    return out;
}

/* The body of a php-cgi answer (everything after the headers). */
std::string Body(const std::string &out)
{
    const size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? out : out.substr(end + 4);
}

}  // namespace

/* Application code gets nothing from any of them; every refusal but
 * __vrstop's and the unusable __vrmta mode is counted, nothing is sent, no
 * named function is called and no stop is recorded. */
TEST(UserlandOutsideAgentCode, RefusedAndCounted)
{
    PhpRun php;
    php.code = R"(
        function vr_mark() { $GLOBALS['marked'] = true; return 'marked'; }
        $failed = fn() => __vorlix_test_state()['failed_attempt_to_use_rasp_function'];
        $cases = [
            'vrstop' => fn() => __vrstop(),
            'vrigs' => fn() => __vrigs(),
            'vrigc' => fn() => __vrigc(),
            'vrmta_true' => fn() => __vrmta('{}', true),
            'vrmta_false' => fn() => __vrmta('{}', false),
            'vrmta_wrong_id' => fn() => __vrmta('{}', ['request_id' => 'not-this-request', 'wait_for_response' => true]),
            'vrmta_no_id' => fn() => __vrmta('{}', ['wait_for_response' => true]),
            'vrmta_array_id' => fn() => __vrmta('{}', ['request_id' => [1]]),
            'vrmta_unusable' => fn() => __vrmta('{}', 5),
            'vrinclude' => fn() => __vrinclude('x.php'),
            'vrbfw' => fn() => __vrbfw('vr_mark', []),
            'vrbfw_no_arguments' => fn() => __vrbfw(),
        ];
        $out = [];
        foreach ($cases as $name => $call) {
            $before = $failed();
            $result = $call();
            $out[$name] = [$result, $failed() - $before];
        }
        $out['marked'] = $GLOBALS['marked'] ?? false;
        $out['stop_requested'] = __vorlix_test_state()['stop_requested'];
        echo json_encode($out), ' still running';
    )";
    AgentRun run(kPongScenario, php);
    EXPECT_EQ(run.result().exit_code, 0) << run.result().err;
    EXPECT_EQ(run.result().err, "");
    EXPECT_EQ(run.result().out,
              R"({"vrstop":[null,0],"vrigs":[null,1],"vrigc":[null,1],"vrmta_true":[null,1],"vrmta_false":[null,1],)"
              R"("vrmta_wrong_id":[null,1],"vrmta_no_id":[null,1],"vrmta_array_id":[null,1],"vrmta_unusable":[null,0],)"
              R"("vrinclude":[false,1],"vrbfw":[null,1],"vrbfw_no_arguments":[null,1],"marked":false,)"
              R"("stop_requested":0} still running)");
    EXPECT_TRUE(run.FramesOfType(10).empty());
}

/* Application code that names the current request may send; it waits only
 * when wait_for_response is exactly true. */
TEST(UserlandOutsideAgentCode, VrmtaWithTheCurrentRequestId)
{
    TempDir dir;
    std::string script = dir.Write("s.php", R"(<?php
        $id = __vorlix_test_state()['request_id'];
        $r = [__vrmta('{"n":1}', ['request_id' => $id, 'wait_for_response' => 1]),
              __vrmta('{"n":2}', ['request_id' => $id, 'wait_for_response' => true]),
              __vrmta('{"n":3}', ['request_id' => $id])];
        echo json_encode(['r' => $r, 'id' => $id,
                          'failed' => __vorlix_test_state()['failed_attempt_to_use_rasp_function']]);)");
    PhpRun php;
    php.script = script;
    AgentRun run(kPongScenario, php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "r")), R"([null,"pong",null])");
    EXPECT_EQ(IntOf(out, "failed"), 0);
    EXPECT_EQ(DirectMessages(run),
              (std::vector<std::pair<int, std::string>>{{0, R"({"n":1})"}, {1, R"({"n":2})"}, {0, R"({"n":3})"}}));
    std::vector<cJSON *> frames = run.FramesOfType(10);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(StrOf(frames[0], "request_id"), StrOf(out, "id"));
    EXPECT_EQ(StrOf(frames[0], "intercepted_function"), "__vrmta");
    EXPECT_EQ(StrOf(frames[0], "path"), script);
    cJSON_Delete(out);
}

/* __vrigs and __vrigc at request start, under the command line ("cli") and
 * under CGI ("rinit"); with no settings from the agent __vrigs is null. */
TEST(UserlandInAgentCode, SettingsAndCaller)
{
    struct Case {
        const char *binary;
        const char *more;
        const char *fn_name;
        const char *settings;  /* compact JSON of __vrigs() */
    };
    const Case cases[] = {
        {"php", R"("rinit_enabled":true,"settings":{"k":1})", "cli", R"("{\"k\":1}")"},
        {"php-cgi", R"("rinit_enabled":true,"settings":{"list":[1,"two"]})", "rinit", R"("{\"list\":[1,\"two\"]}")"},
        {"php", R"("rinit_enabled":true)", "cli", "null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.binary) + " " + c.more);
        TempDir dir;
        std::string script = dir.Write("s.php", kPrintScript);
        PhpRun php;
        php.binary = c.binary;
        if (php.binary == "php-cgi") {
            php.env = {{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}, {"REQUEST_METHOD", "GET"}};
        } else {
            php.script = script;
        }
        AgentRun run(Scenario("$GLOBALS['vr'] = ['igs' => __vrigs(), 'igc' => __vrigc()];", c.more), php);
        cJSON *out = JsonOf(Body(run.result().out));
        ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
        cJSON *vr = cJSON_GetObjectItem(out, "vr");
        EXPECT_EQ(Compact(cJSON_GetObjectItem(vr, "igs")), c.settings);
        cJSON *igc = cJSON_GetObjectItem(vr, "igc");
        EXPECT_EQ(KeysOf(igc), (std::vector<std::string>{"fn_name", "request_id", "fn_args"}));
        EXPECT_EQ(StrOf(igc, "fn_name"), c.fn_name);
        cJSON *state = cJSON_GetObjectItem(out, "state");
        EXPECT_EQ(StrOf(igc, "request_id"), StrOf(state, "request_id"));
        EXPECT_FALSE(StrOf(igc, "request_id").empty());
        EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(igc, "fn_args")));
        EXPECT_EQ(IntOf(state, "failed_attempt_to_use_rasp_function"), 0);
        cJSON_Delete(out);
    }
}

/* Only text that is one whole JSON value is sent, as the parsed value under
 * "rasp" after the common fields; anything else sends nothing. */
TEST(UserlandInAgentCode, VrmtaSendsParsedJsonAndReturnsTheAnswer)
{
    TempDir dir;
    std::string script = dir.Write("s.php", kPrintScript);
    PhpRun php;
    php.script = script;
    AgentRun run(Scenario(R"(
        $r['wait'] = __vrmta('{"a":1}', true);
        $r['no_wait'] = __vrmta('{"b":[2,3]}', false);
        $r['unusable_mode'] = __vrmta('{}', 5);
        $r['array_mode'] = __vrmta(' 7 ', ['wait_for_response' => true]);
        foreach (['not json', '{"a":1},"request_id":"forged"', '{"a":', "{}\0{}", '', '{"a":1} x', '{"a":1}{}'] as $text) {
            $r['not_json'][] = __vrmta($text, true);
        }
        $GLOBALS['vr'] = $r;)"),
                 php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "vr")),
              R"({"wait":"pong","no_wait":null,"unusable_mode":null,"array_mode":"pong",)"
              R"("not_json":[null,null,null,null,null,null,null]})");
    EXPECT_EQ(DirectMessages(run),
              (std::vector<std::pair<int, std::string>>{{1, R"({"a":1})"}, {0, R"({"b":[2,3]})"}, {1, "7"}}));

    std::vector<cJSON *> frames = run.FramesOfType(10);
    ASSERT_EQ(frames.size(), 3u);
    std::vector<std::string> keys = KeysOf(frames[0]);
    EXPECT_EQ(keys.back(), "rasp");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "request_id"), 1);
    EXPECT_EQ(StrOf(frames[0], "intercepted_function"), "__vrmta");
    EXPECT_EQ(StrOf(frames[0], "path"), script);
    cJSON *state = cJSON_GetObjectItem(out, "state");
    EXPECT_EQ(StrOf(frames[0], "request_id"), StrOf(state, "request_id"));
    EXPECT_EQ(IntOf(state, "failed_attempt_to_use_rasp_function"), 0);
    cJSON_Delete(out);
}

/* The agent receives the value exactly as the agent code wrote it: digits
 * beyond a double's precision, trailing zeros, escapes and inner spacing. */
TEST(UserlandInAgentCode, VrmtaSendsTheValueAsWritten)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12345678901234567891", "12345678901234567891"},
        {"1.10", "1.10"},
        {R"({"n": 1.10, "s": "\u00e9\/"})", R"({"n": 1.10, "s": "\u00e9\/"})"},
        {" \n[1, -0.0e0] ", "[1, -0.0e0]"},
    };
    std::string code;
    for (const auto &c : cases) code += "__vrmta('" + c.first + "', false);";
    TestAgent agent(Scenario(code, R"("rinit_enabled":true)"), {"--record-text"});
    ASSERT_TRUE(agent.ready());
    PhpRun php;
    php.code = "echo 'done';";
    ProcResult r = RunPhp(php);
    EXPECT_EQ(r.out, "done") << r.err;
    agent.Stop();
    cJSON *records = agent.Records();
    std::vector<std::string> sent;
    for (cJSON *record : RecordsOfType(records, 10)) sent.push_back(StrOf(record, "text"));
    cJSON_Delete(records);
    ASSERT_EQ(sent.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string tail = "\"rasp\":" + cases[i].second + "}";
        ASSERT_GE(sent[i].size(), tail.size());
        EXPECT_EQ(sent[i].substr(sent[i].size() - tail.size()), tail) << sent[i];
    }
}

/* A wait that brings no usable answer (none, an empty one, a closed
 * connection) gives null; the message was still sent. */
TEST(UserlandInAgentCode, VrmtaWithoutAnAnswer)
{
    const char *const rules[] = {
        "",
        R"({"type":10,"reply":""})",
        R"({"type":10,"close":true})",
    };
    for (const char *rule : rules) {
        SCOPED_TRACE(rule);
        TempDir dir;
        PhpRun php;
        php.script = dir.Write("s.php", kPrintScript);
        AgentRun run(Scenario("$GLOBALS['vr'] = [__vrmta('{\"a\":1}', true)];", R"("rinit_enabled":true)", rule), php);
        cJSON *out = JsonOf(run.result().out);
        ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
        EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "vr")), "[null]");
        EXPECT_EQ(DirectMessages(run), (std::vector<std::pair<int, std::string>>{{1, R"({"a":1})"}}));
        cJSON_Delete(out);
    }
}

/* Arguments go by the keys 0..n-1, not by insertion order; an array lacking
 * one of those keys fails without calling anything, as does a name that is
 * not callable; what the function returns or throws comes back unchanged. */
TEST(UserlandInAgentCode, VrbfwCallsByKeyOrder)
{
    PhpRun php;
    TempDir dir;
    php.script = dir.Write("s.php", kPrintScript);
    AgentRun run(Scenario(R"(
        function vr_rec(...$a) { $GLOBALS['calls'][] = $a; return 'rec'; }
        function &vr_ref() { static $v = 5; return $v; }
        function vr_throw() { throw new RuntimeException('thrown'); }
        $rows = [
            'key_order' => ['strncmp', [2 => 1, 0 => 'ab', 1 => 'ac']],
            'length_used' => ['strncmp', [0 => 'ab', 1 => 'ac', 2 => 2]],
            'user_function' => ['vr_rec', [1 => 'q', 0 => 'p']],
            'no_arguments' => ['vr_rec', []],
            'gap' => ['vr_rec', [0 => 'a', 2 => 'c']],
            'no_zero' => ['vr_rec', [1 => 'b']],
            'string_key' => ['vr_rec', ['x' => 'a']],
            'mixed_keys' => ['vr_rec', [0 => 'a', 'x' => 'b']],
            'not_callable' => ['no_such_function_here', [1]],
            'by_reference_result' => ['vr_ref', []],
            'throws' => ['vr_throw', []],
        ];
        foreach ($rows as $name => [$function, $arguments]) {
            $GLOBALS['calls'] = [];
            try {
                $result = __vrbfw($function, $arguments);
            } catch (Throwable $e) {
                $result = get_class($e) . ': ' . $e->getMessage();
            }
            $r[$name] = [$result, $GLOBALS['calls']];
        }
        try {
            __vrbfw('strlen', 'not an array');
            $r['not_array'] = 'accepted';
        } catch (TypeError $e) {
            $r['not_array'] = 'TypeError';
        }
        $GLOBALS['vr'] = $r;)"),
                 php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "vr")),
              R"({"key_order":[0,[]],"length_used":[-1,[]],"user_function":["rec",[["p","q"]]],)"
              R"("no_arguments":["rec",[[]]],"gap":[null,[]],"no_zero":[null,[]],"string_key":[null,[]],)"
              R"("mixed_keys":[null,[]],"not_callable":[null,[]],"by_reference_result":[5,[]],)"
              R"("throws":["RuntimeException: thrown",[]],"not_array":"TypeError"})");
    EXPECT_TRUE(run.FramesOfType(11).empty());
    cJSON_Delete(out);
}

/* Names that could leave the on-disk directory are refused before the file
 * system is asked: every refused name below names a file that exists and
 * would leave a mark if it ran. */
TEST(UserlandInAgentCode, VrincludeRunsOnlyFilesInsideTheDirectory)
{
    TempDir dir;
    TempDir outside;
    auto marker = [](const std::string &mark) { return "<?php $GLOBALS['ran'][] = '" + mark + "';"; };
    dir.Write("plain.php", marker("plain"));
    RunCommand({"mkdir", "-p", dir.File("sub")}, {{"PATH", "/usr/bin:/bin"}}, "", 10000);
    dir.Write("sub/in_sub.php", marker("in_sub"));
    dir.Write("escape.php", marker("escape"));
    dir.Write("a", marker("after_nul"));
    dir.Write("..\\back.php", marker("backslash"));
    dir.Write("x..", marker("trailing_dots"));
    std::string absolute = outside.Write("abs.php", marker("absolute"));
    dir.Write("agent.php", R"(<?php
        $names = ['plain' => 'plain.php', 'in_sub' => 'sub/in_sub.php', 'trailing_dots' => 'x..',
                  'dot_dot_slash' => 'sub/../escape.php', 'leading_slash' => ')" + absolute + R"(',
                  'nul' => "a\0b", 'dot_dot_backslash' => '..\\back.php', 'empty' => '',
                  'too_long' => str_repeat('a', 4097), 'missing' => 'missing.php'];
        foreach ($names as $key => $name) {
            $GLOBALS['vr']['results'][$key] = __vrinclude($name);
        }
        $GLOBALS['vr']['ran'] = $GLOBALS['ran'] ?? [];
        return true;)");
    std::string more = R"("rinit_enabled":false,"on_disk_rasp":{"enabled":true,"dir":")" + dir.path() +
                       R"(","file":"agent.php"})";
    PhpRun php;
    php.script = dir.Write("s.php", kPrintScript);
    AgentRun run(Scenario("unused;", more), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    cJSON *vr = cJSON_GetObjectItem(out, "vr");
    EXPECT_EQ(Compact(cJSON_GetObjectItem(vr, "results")),
              R"({"plain":true,"in_sub":true,"trailing_dots":true,"dot_dot_slash":false,"leading_slash":false,)"
              R"("nul":false,"dot_dot_backslash":false,"empty":false,"too_long":false,"missing":false})");
    EXPECT_EQ(Compact(cJSON_GetObjectItem(vr, "ran")), R"(["plain","in_sub","trailing_dots"])");
    cJSON *state = cJSON_GetObjectItem(out, "state");
    EXPECT_EQ(IntOf(state, "failed_attempt_to_use_rasp_function"), 0);
    EXPECT_EQ(IntOf(state, "on_disk_rasp_enabled"), 1);
    EXPECT_EQ(run.result().exit_code, 0);
    cJSON_Delete(out);
}

/* In-memory agent code with no on-disk directory: false, not counted. */
TEST(UserlandInAgentCode, VrincludeWithoutADirectory)
{
    TempDir dir;
    dir.Write("plain.php", "<?php $GLOBALS['ran'] = true;");
    PhpRun php;
    php.script = dir.Write("s.php", kPrintScript);
    AgentRun run(Scenario("$GLOBALS['vr'] = [__vrinclude('plain.php'), __vrinclude('" + dir.File("plain.php") +
                          "'), $GLOBALS['ran'] ?? false];"),
                 php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "vr")), "[false,false,false]");
    EXPECT_EQ(IntOf(cJSON_GetObjectItem(out, "state"), "failed_attempt_to_use_rasp_function"), 0);
    cJSON_Delete(out);
}

/* __vrstop at request start: the agent code finishes its own statements, the
 * script runs none, and the exit status is 0. A user function the agent code
 * calls after the stop ends the request there, through both guards. */
TEST(UserlandInAgentCode, VrstopEndsTheRequestBeforeTheScript)
{
    struct Case {
        const char *name;
        const char *after_stop;
        const char *expected;  /* what the shutdown function prints */
    };
    const Case cases[] = {
        {"returns", "$GLOBALS['trace'][] = 'after stop';",
         R"({"trace":["agent","after stop"],"zend_bailouts":0,"rinit_bailouts":0,"in_rasp_context":0,)"
         R"("stop_requested":0})"},
        {"calls_a_function", "vr_after(); $GLOBALS['trace'][] = 'not reached';",
         R"({"trace":["agent"],"zend_bailouts":2,"rinit_bailouts":1,"in_rasp_context":0,"stop_requested":0})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PhpRun php;
        php.script = dir.Write("s.php", "<?php $GLOBALS['trace'][] = 'script'; echo 'script ran';");
        std::string agent = std::string(R"(
            function vr_after() { $GLOBALS['trace'][] = 'vr_after'; }
            function vr_report() {
                $s = __vorlix_test_state();
                echo json_encode(['trace' => $GLOBALS['trace'], 'zend_bailouts' => $s['total_rasp_zend_bailouts'],
                                  'rinit_bailouts' => $s['total_rasp_rinit_eval_bailouts'],
                                  'in_rasp_context' => $s['in_rasp_context'], 'stop_requested' => $s['stop_requested']]);
            }
            register_shutdown_function('vr_report');
            $GLOBALS['trace'][] = 'agent';
            __vrstop();
            )") + c.after_stop;
        AgentRun run(Scenario(agent), php);
        EXPECT_EQ(run.result().exit_code, 0) << run.result().err;
        EXPECT_EQ(run.result().out, c.expected);
        EXPECT_EQ(run.result().err, "");
    }
}
