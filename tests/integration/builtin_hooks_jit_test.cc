/*
 * Built-ins hooked by name while opcache's JIT compiles the calling code: the
 * hook list changes between requests (and differs between FPM workers), and
 * every call must still run its own built-in, with the agent code run exactly
 * for the names hooked in the calling process at the time of the call.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent_run.h"
#include "base64_encode.h"
#include "builtin_server.h"
#include "fpm.h"
#include "harness.h"
#include "http.h"

using namespace vptest;

namespace {

/* Times each call site runs per request (the loop in kWorkPhp). */
constexpr int kRounds = 20;

/* Agent code that records the name of every hooked call it sees. */
const char *const kAgentCode =
    "<?php $c = __vorlix_test_hook_call();"
    " if ($c['name'] !== 'cli' && $c['name'] !== 'rinit') { $GLOBALS['calls'][] = $c['name']; } ?>";

/* The application: direct calls, a variable function name, a callback and
 * call_user_func, each in a loop the JIT compiles; then what happened. The
 * expected values come from functions that are never hooked. */
const char *const kWorkPhp = R"(<?php
function vp_work(string $victim, string $scratch): array {
    $r = [];
    for ($i = 0; $i < 20; $i++) {
        $r['md5'] = md5($victim);
        $f = 'md5';
        $r['md5_var'] = $f($victim);
        $r['md5_map'] = array_map('md5', [$victim])[0];
        $r['strrev'] = strrev('abc');
        $r['strrev_cuf'] = call_user_func('strrev', 'xyz');
        touch($scratch);
        $r['unlink'] = unlink($scratch);
    }
    return $r;
}
function vp_report(): string {
    $list = array_values(array_filter(__vorlix_test_settings()['hooked_rasp_function_list'], 'strlen'));
    $GLOBALS['calls'] = [];
    $victim = __DIR__ . '/victim.txt';
    $r = vp_work($victim, __DIR__ . '/scratch-' . getmypid());
    $expected = ['md5' => hash('md5', $victim), 'md5_var' => hash('md5', $victim),
                 'md5_map' => hash('md5', $victim), 'strrev' => 'cba', 'strrev_cuf' => 'zyx', 'unlink' => true];
    $status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
    return json_encode(['pid' => getmypid(), 'list' => $list, 'results_ok' => $r === $expected, 'results' => $r,
                        'calls' => (object)array_count_values($GLOBALS['calls']),
                        'victim' => file_exists($victim), 'jit' => (bool)($status['jit']['on'] ?? false)]);
}
)";

/* A page that reports one request (optionally after holding its worker). */
const char *const kPagePhp = R"(<?php
require __DIR__ . '/work.php';
if (isset($_GET['hold'])) { usleep((int)$_GET['hold'] * 1000); }
echo vp_report();
)";

/* Agent code calls per request for each hookable name. */
const std::map<std::string, int> kCallsPerName = {{"md5", 3 * kRounds}, {"strrev", 2 * kRounds}, {"unlink", kRounds}};

struct JitMode {
    const char *label;
    std::vector<std::string> ini;
};

const std::vector<JitMode> &Modes()
{
    static const std::vector<JitMode> modes = {{"tracing", OpcacheJitIni("tracing")},
                                               {"function", OpcacheJitIni("function")}};
    return modes;
}

std::string Settings(int config_id, const std::string &hooks, bool with_code)
{
    std::string s = "{\"config_id\":" + std::to_string(config_id) + ",\"stats_interval_secs\":-1";
    if (with_code) s += ",\"rinit_enabled\":true,\"rasp_eval\":\"" + Base64Encode(kAgentCode) + "\"";
    return s + ",\"hook_rasp_functions\":" + hooks + "}";
}

/* The agent answers the start-up report and then each running report (one
 * per request end) with the next settings of the list; the last one stays. */
std::string SettingsSequence(const std::vector<std::string> &hook_lists)
{
    std::string rules;
    for (size_t i = 0; i < hook_lists.size(); ++i) {
        const bool last = i + 1 == hook_lists.size();
        rules += std::string(i ? "," : "") + "{\"type\":4," + (last ? "" : "\"times\":1,") +
                 "\"reply\":" + Settings((int)i + 1, hook_lists[i], true) + "}";
    }
    return "{\"rules\":[" + rules + "]}";
}

std::vector<std::string> Strings(const cJSON *array)
{
    std::vector<std::string> out;
    const cJSON *item;
    cJSON_ArrayForEach(item, array) out.push_back(cJSON_IsString(item) ? item->valuestring : Compact(item));
    return out;
}

/* One request's report: the built-ins answered as themselves, the agent code
 * ran exactly for the names hooked in that process, nothing was deleted,
 * the JIT was on. Returns the hook list the request ran with. */
std::vector<std::string> CheckReport(const std::string &body, const std::string &label)
{
    SCOPED_TRACE(label);
    cJSON *report = JsonOf(body);
    if (report == nullptr) {
        ADD_FAILURE() << "not a report: " << body;
        return {};
    }
    const std::vector<std::string> list = Strings(cJSON_GetObjectItem(report, "list"));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(report, "results_ok")))
        << Compact(cJSON_GetObjectItem(report, "results"));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(report, "victim"))) << "a call deleted the file";
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(report, "jit"))) << "the JIT is off";
    std::map<std::string, int> expected;
    for (const auto &name : list) expected[name] = kCallsPerName.at(name);
    std::map<std::string, int> calls;
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(report, "calls")) calls[item->string] = item->valueint;
    EXPECT_EQ(calls, expected) << body;
    cJSON_Delete(report);
    return list;
}

std::string ListText(const std::vector<std::string> &list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    return out + "]";
}

/* A document root with the application and a file no call may delete. */
struct App {
    TempDir dir;
    App()
    {
        dir.Write("work.php", kWorkPhp);
        dir.Write("index.php", kPagePhp);
        dir.Write("victim.txt", "keep me");
    }
};

}  // namespace

TEST(BuiltinHookJit, CommandLineHookListsChangingUnderCompiledCode)
{
    for (const JitMode &mode : Modes()) {
        SCOPED_TRACE(mode.label);
        App app;
        PhpRun php;
        php.ini = mode.ini;
        const std::string code = Base64Encode(kAgentCode);
        php.script = app.dir.Write("cli.php", R"(<?php
            require __DIR__ . '/work.php';
            $id = 10;
            foreach ([['md5'], ['md5'], ['unlink'], ['unlink'], ['strrev'], ['strrev'], [], []] as $hooks) {
                __vorlix_test_apply_settings(json_encode(['config_id' => ++$id, 'rinit_enabled' => true,
                    'rasp_eval' => ')" + code + R"(', 'hook_rasp_functions' => $hooks]));
                echo vp_report(), "\n";
            })");
        AgentRun run("", php);
        std::vector<std::string> lines;
        size_t at = 0;
        const std::string &out = run.result().out;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            lines.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        ASSERT_EQ(lines.size(), 8u) << out << run.result().err;
        const char *const lists[] = {"[md5]", "[md5]", "[unlink]", "[unlink]", "[strrev]", "[strrev]", "[]", "[]"};
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(ListText(CheckReport(lines[i], "step " + std::to_string(i))), lists[i]);
        }
        EXPECT_EQ(ReadFile(app.dir.File("victim.txt")), "keep me");
    }
}

TEST(BuiltinHookJit, BuiltinServerHookListsFromTheAgentBetweenRequests)
{
    for (const JitMode &mode : Modes()) {
        SCOPED_TRACE(mode.label);
        /* two requests under each list: the second runs code compiled under
         * the list before */
        TestAgent agent(SettingsSequence({R"(["md5"])", R"(["md5"])", R"(["unlink"])", R"(["unlink"])",
                                          R"(["strrev"])", R"(["strrev"])", "[]"}));
        ASSERT_TRUE(agent.ready());
        App app;
        BuiltinServerOptions options;
        options.docroot = app.dir.path();
        options.ini = mode.ini;
        BuiltinServer server(options);
        ASSERT_TRUE(server.ready()) << server.Output();

        const char *const lists[] = {"[md5]", "[md5]", "[unlink]", "[unlink]", "[strrev]", "[strrev]", "[]", "[]"};
        for (size_t i = 0; i < sizeof(lists) / sizeof(lists[0]); ++i) {
            HttpRequest request;
            request.url = server.Url("/index.php");
            request.timeout_ms = 20000;
            const HttpResult r = Http(request);
            EXPECT_EQ(ListText(CheckReport(r.body, "request " + std::to_string(i))), lists[i]) << r.body;
        }
        EXPECT_EQ(ReadFile(app.dir.File("victim.txt")), "keep me");
        EXPECT_TRUE(server.running());
    }
}

TEST(BuiltinHookJit, FpmWorkersWithDifferentHookListsShareCompiledCode)
{
    for (const JitMode &mode : Modes()) {
        SCOPED_TRACE(mode.label);
        /* Both workers start with ["md5"]. Requests go in pairs that hold
         * both workers at once, so each pair's two ends take the next two
         * replies and the workers go on with different lists. */
        TestAgent agent(SettingsSequence({R"(["md5"])", R"(["unlink"])", R"(["strrev"])", "[]", R"(["md5"])",
                                          R"(["unlink"])", R"(["strrev"])", "[]"}));
        ASSERT_TRUE(agent.ready());
        App app;
        FpmOptions options;
        options.workers = 2;
        options.ini = mode.ini;
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready()) << pool.ErrorLog() << pool.MasterOutput();

        FcgiRequest request;
        request.script = app.dir.File("index.php");
        request.query = "hold=400";
        std::vector<std::vector<std::string>> seen;
        int pairs_that_differ = 0;
        for (int pair = 0; pair < 4; ++pair) {
            const std::vector<FcgiResult> results = pool.RequestAll({request, request});
            ASSERT_EQ(results.size(), 2u);
            std::vector<std::string> lists;
            std::vector<int64_t> pids;
            for (size_t i = 0; i < results.size(); ++i) {
                const std::string label = "pair " + std::to_string(pair) + " request " + std::to_string(i);
                EXPECT_EQ(results[i].status, 200) << label << results[i].body;
                lists.push_back(ListText(CheckReport(results[i].body, label)));
                cJSON *report = JsonOf(results[i].body);
                pids.push_back(report != nullptr ? IntOf(report, "pid") : -1);
                cJSON_Delete(report);
            }
            EXPECT_NE(pids[0], pids[1]) << "a pair went to one worker";
            if (pids[0] != pids[1] && lists[0] != lists[1]) ++pairs_that_differ;
            seen.push_back(lists);
        }
        /* the first pair runs the inherited list in both workers; each later
         * pair, lists taken from two different replies */
        EXPECT_EQ(seen[0], (std::vector<std::string>{"[md5]", "[md5]"}));
        EXPECT_GE(pairs_that_differ, 3);
        EXPECT_EQ(ReadFile(app.dir.File("victim.txt")), "keep me");
    }
}

/*
 * Calls the compiler may take over: a built-in the optimizer can evaluate
 * when its arguments are literals (strrev('abc')), and on PHP 8.4 built-ins
 * with frameless variants, whose calls are compiled to opcodes that call the
 * variant without a frame or handler. Compiled before the hooks arrive, each
 * still runs the agent code exactly while hooked, JIT off and on.
 */
TEST(BuiltinHookJit, CallsTheCompilerCouldTakeOverStillReachTheHook)
{
    std::vector<JitMode> modes = {{"off", OpcacheJitIni("off")}};
    modes.insert(modes.end(), Modes().begin(), Modes().end());
    for (const JitMode &mode : modes) {
        SCOPED_TRACE(mode.label);
        TempDir dir;
        PhpRun php;
        php.ini = mode.ini;
        php.script = dir.Write("s.php", std::string(R"(<?php
            function work($s, $a) {
                $r = [];
                for ($i = 0; $i < 3; $i++) {
                    $r[] = [strrev('abc'), str_contains($s, 'b'), in_array($s, $a), dirname($s)];
                }
                return $r;
            }
            function round_with($hooks) {
                static $id = 10;
                __vorlix_test_apply_settings(json_encode(['config_id' => ++$id, 'rinit_enabled' => true,
                    'rasp_eval' => ')") + Base64Encode(kAgentCode) + R"(', 'hook_rasp_functions' => $hooks]));
                $GLOBALS['calls'] = [];
                $r = work('a/b', ['x', 'a/b']);
                return [$r === array_fill(0, 3, ['cba', true, true, 'a']), (object)array_count_values($GLOBALS['calls'])];
            }
            $out = [];
            foreach ([['strrev', 'str_contains', 'in_array', 'dirname'], ['in_array'], []] as $hooks) {
                $out[] = round_with($hooks);
            }
            echo json_encode($out);
        )");
        AgentRun run("", php);
        EXPECT_EQ(run.result().out,
                  R"([[true,{"strrev":3,"str_contains":3,"in_array":3,"dirname":3}],[true,{"in_array":3}],[true,{}]])")
            << run.result().err;
    }
}
