/*
 * Built-ins hooked by name: which names a list hooks and into which slot,
 * what a hooked call runs and in which order, and that taking the hooks off
 * leaves every function as it was.
 */
#include "base64_encode.h"
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

/* The start-up reply: agent code, the switch that lets it run, and a list. */
std::string Scenario(const std::string &agent_php, const std::string &hooks)
{
    // Builds a start-up reply with one rule of type 4 whose reply has config_id 1 and
    // rinit_enabled true. The agent code is wrapped in PHP tags and base64-encoded, so quotes in
    // it cannot break the JSON string. The hooks text is spliced in unescaped, so callers must
    // pass ready JSON such as ["md5"].
    return R"({"rules":[{"type":4,"reply":{"config_id":1,"rinit_enabled":true,"rasp_eval":")" +
           vptest::Base64Encode("<?php " + agent_php + " ?>") + R"(","hook_rasp_functions":)" + hooks + "}}]}";
}

/* Agent code that records every hooked call it sees (not the one at request
 * start) and calls md5 itself, which must not start a second evaluation. */
const char *const kRecordCalls =
    "$c = __vorlix_test_hook_call();"
    "if ($c['name'] !== 'cli') { $c['inner'] = md5('inner'); $GLOBALS['calls'][] = $c; }";

/* PHP helpers for scripts that apply lists themselves. */
const char *const kApplyHelpers = R"(
    $GLOBALS['calls'] = [];
    function apply($extra) {
        static $id = 100;
        return __vorlix_test_apply_settings(json_encode(['config_id' => ++$id] + $extra));
    }
    function snapshot($probe) {
        $h = __vorlix_test_rasp_hooks($probe);
        $s = __vorlix_test_settings();
        return ['slots' => array_map(fn($slot) => $slot['name'], $h['slots']),
                'handlers' => $h['handlers'],
                'count' => $s['hooked_rasp_function_count'],
                'list' => $s['hooked_rasp_function_list']];
    }
)";

// Flattens a JSON array into strings. Non-string items become their compact JSON text, so a number
// or null in the slot list still shows up in a comparison instead of being dropped.
std::vector<std::string> Strings(const cJSON *array)
{
    std::vector<std::string> out;
    const cJSON *item;
    cJSON_ArrayForEach(item, array) out.push_back(cJSON_IsString(item) ? item->valuestring : Compact(item));
    return out;
}

// Pads to the 20 entries the slot snapshot reports, with unused slots as empty strings. For
// example, {"strlen","getcwd"} becomes those two names followed by 18 "" entries.
std::vector<std::string> Padded(std::vector<std::string> names)
{
    names.resize(20);
    return names;
}

// Maps each member of the handlers object, probe name to kind such as "builtin", "user",
// "intercept" or "slot:N"; every value is expected to be a string.
std::map<std::string, std::string> Handlers(const cJSON *object)
{
    std::map<std::string, std::string> out;
    const cJSON *item;
    cJSON_ArrayForEach(item, object) out[item->string] = item->valuestring;
    return out;
}

// Collects the "type" field of every frame of type 11; tests assert the result is empty to show
// that no such frame was sent.
std::vector<int> ErrorCodes(const AgentRun &run)
{
    std::vector<int> codes;
    for (cJSON *e : run.FramesOfType(11)) codes.push_back((int)IntOf(e, "type"));
    return codes;
}

// Twenty distinct built-ins, exactly the maximum list length, so the name at position i is
// expected in slot i; adding one more name makes the whole list too long.
const std::vector<std::string> kTwenty = {"md5",        "crc32",      "strrev",     "ucfirst",    "lcfirst",
                                          "str_repeat", "strtoupper", "strtolower", "trim",       "ltrim",
                                          "rtrim",      "bin2hex",    "hex2bin",    "urlencode",  "rawurlencode",
                                          "nl2br",      "soundex",    "metaphone",  "ucwords",    "str_rot13"};

// Builds a PHP array literal of single-quoted names, e.g. {"md5","sha1"} gives ['md5','sha1'].
// Names are not escaped, so none may contain a quote.
std::string PhpList(const std::vector<std::string> &names)
{
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ",'" : "'") + names[i] + "'";
    return out + "]";
}

}  // namespace

/*
 * Each list is applied after a one-name list ("sha1"), and then an empty list
 * takes it off again: the first application shows where every name went,
 * the second that no function is left on a slot handler.
 */
TEST(BuiltinHook, ListsAndTheSlotsTheyFill)
{
    // A 32-byte name; the case using it expects this entry to get no slot while md5 after it still
    // takes slot 1.
    const std::string n32(32, 'q');
    // Twenty-one names are one over the limit, so the whole list is refused: all slots empty, a
    // recorded count of 0, and the single 1003 frame checked at the end.
    std::vector<std::string> twentyOne = kTwenty;
    twentyOne.push_back("getcwd");
    // Per case: the expected slot names, the handler kinds that differ from the baseline, and the
    // recorded count. The count is the length of the list as given, not the number hooked:
    // ['md5','sha1','md5'] records 3 but fills two slots. A name that is not hooked still uses up
    // its position as an empty slot, as 'StrLen' does at slot 0. A number or a repeated name takes
    // no position, so getcwd after 5 lands in slot 1.
    const struct {
        const char *label;
        std::string list; /* PHP expression */
        std::vector<std::string> slots;
        std::map<std::string, std::string> handlers; /* probe name -> kind; all others "builtin" */
        int count;
    } cases[] = {
        {"twenty names", PhpList(kTwenty), kTwenty, {}, 20},
        {"twenty-one names", PhpList(twentyOne), Padded({}), {}, 0},
        {"a number takes no slot", "['strlen', 5, 'getcwd']", Padded({"strlen", "getcwd"}),
         {{"strlen", "slot:0"}, {"getcwd", "slot:1"}}, 3},
        {"capitals find nothing", "['StrLen', 'md5']", Padded({"", "md5"}), {{"md5", "slot:1"}}, 2},
        {"32 bytes are refused", "['" + n32 + "', 'md5']", Padded({"", "md5"}), {{"md5", "slot:1"}}, 2},
        {"listed twice, hooked once", "['md5', 'sha1', 'md5']", Padded({"md5", "sha1"}),
         {{"md5", "slot:0"}, {"sha1", "slot:1"}}, 3},
        {"user function left alone", "['vp_user_fn', 'md5']", Padded({"", "md5"}),
         {{"vp_user_fn", "user"}, {"md5", "slot:1"}}, 2},
        {"gaps before hooked slots", "['no_such_fn', '', 'no_such_either', 'md5']",
         Padded({"", "", "", "md5"}), {{"md5", "slot:3"}}, 4},
        {"an intercepted built-in", "['fopen', 'md5']", Padded({"fopen", "md5"}),
         {{"fopen", "slot:0"}, {"md5", "slot:1"}}, 2},
        /* recognised by its handler elsewhere: keeps it, takes no slot */
        {"spl_autoload_call left alone", "['spl_autoload_call', 'md5']", Padded({"", "md5"}), {{"md5", "slot:1"}},
         2},
    };
    // The same probe set is snapshotted after every step, covering kTwenty and every extra name a
    // case mentions, so handler maps are compared over one fixed key set.
    std::vector<std::string> probe = kTwenty;
    for (const char *extra : {"sha1", "strlen", "getcwd", "vp_user_fn", "fopen", "spl_autoload_call"}) {
        probe.push_back(extra);
    }

    // vp_user_fn is defined in the script so it exists as a user function for the "user function
    // left alone" case.
    std::string code = std::string(kApplyHelpers) + "function vp_user_fn() {}\n$probe = " + PhpList(probe) +
                       ";\n$out = [];\n";
    // Each case first applies ['sha1'], so the list under test always replaces a non-empty hook
    // set. It then clears with []. This yields two rows per case: the apply result with a
    // snapshot, then a constant 1 with the snapshot taken after clearing.
    for (const auto &c : cases) {
        code += "apply(['hook_rasp_functions' => ['sha1']]);\n"
                "$out[] = [apply(['hook_rasp_functions' => " + c.list + "]), snapshot($probe)];\n"
                "apply(['hook_rasp_functions' => []]);\n"
                "$out[] = [1, snapshot($probe)];\n";
    }
    code += "echo json_encode($out);";
    PhpRun php;
    php.code = code;
    // An empty start-up reply: this script installs every list itself through the test functions,
    // and no agent code is set.
    AgentRun run("", php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    ASSERT_EQ(cJSON_GetArraySize(out), 2 * (int)(sizeof(cases) / sizeof(cases[0])));

    // step walks the rows in pairs: the first row of a pair is the state after the case's list,
    // the second the state after the empty list.
    int step = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const cJSON *applied = cJSON_GetArrayItem(out, step++);
        // The apply call returns 1 in every case, including the refused twenty-one-name list;
        // refusal shows only in the slots, the count and the error frame.
        EXPECT_EQ(cJSON_GetArrayItem(applied, 0)->valueint, 1);
        const cJSON *snap = cJSON_GetArrayItem(applied, 1);
        EXPECT_EQ(Strings(cJSON_GetObjectItem(snap, "slots")), c.slots);
        EXPECT_EQ(IntOf(snap, "count"), c.count);
        std::map<std::string, std::string> expected;
        // Baseline kinds: fopen is already intercepted, vp_user_fn is a user function, and every
        // other probe is a plain built-in.
        for (const auto &name : probe) expected[name] = name == "fopen" ? "intercept" : "builtin";
        expected["vp_user_fn"] = "user";
        // Only the twenty-names case records 20. There each kTwenty[i] maps to "slot:i", e.g. trim
        // at index 8 gives "slot:8". The twenty-one case records 0 and keeps the baseline.
        if (c.count == 20) {
            for (size_t i = 0; i < kTwenty.size(); ++i) expected[kTwenty[i]] = "slot:" + std::to_string(i);
        }
        // Case overrides come last, so "slot:N" entries replace baseline kinds, and "user" for
        // vp_user_fn overrides nothing.
        for (const auto &h : c.handlers) expected[h.first] = h.second;
        EXPECT_EQ(Handlers(cJSON_GetObjectItem(snap, "handlers")), expected);

        /* after the empty list: every slot free, every function as it was */
        const cJSON *cleared = cJSON_GetArrayItem(cJSON_GetArrayItem(out, step++), 1);
        EXPECT_EQ(Strings(cJSON_GetObjectItem(cleared, "slots")), Padded({}));
        std::map<std::string, std::string> original;
        // The baseline again: after clearing, fopen must be back to "intercept", so removing a
        // hook put back the handler that was under it rather than the plain built-in.
        for (const auto &name : probe) original[name] = name == "fopen" ? "intercept" : "builtin";
        original["vp_user_fn"] = "user";
        EXPECT_EQ(Handlers(cJSON_GetObjectItem(cleared, "handlers")), original);
    }
    /* the refused name leaves its entry of the recorded list empty too */
    const cJSON *longName = cJSON_GetArrayItem(cJSON_GetArrayItem(out, 8), 1);
    EXPECT_EQ(Strings(cJSON_GetObjectItem(longName, "list"))[0], "");
    cJSON_Delete(out);

    // Across all twenty cases only the twenty-one-name list produces a frame of type 11.
    std::vector<cJSON *> errors = run.FramesOfType(11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(IntOf(errors[0], "type"), 1003);
    EXPECT_EQ(StrOf(errors[0], "message"), "Too many functions in list.  Maximum is 20.");
}

TEST(BuiltinHook, AnEmptyListUnhooksAndAnyOtherValueKeeps)
{
    // Only an empty array unhooks. Every other value, including a string, a number, null, an
    // object, an associative array or true, leaves the previous md5/sha1 slots in place.
    const struct {
        const char *value; /* PHP expression */
        const char *after; /* what md5 and sha1 are after it */
    } cases[] = {
        {"[]", R"({"md5":"builtin","sha1":"builtin"})"},
        {"'md5'", R"({"md5":"slot:0","sha1":"slot:1"})"},
        {"5", R"({"md5":"slot:0","sha1":"slot:1"})"},
        {"null", R"({"md5":"slot:0","sha1":"slot:1"})"},
        {"new stdClass", R"({"md5":"slot:0","sha1":"slot:1"})"},
        {"['sha1' => 'md5']", R"({"md5":"slot:0","sha1":"slot:1"})"},
        {"(object)['md5']", R"({"md5":"slot:0","sha1":"slot:1"})"},
        {"true", R"({"md5":"slot:0","sha1":"slot:1"})"},
    };
    std::string code = std::string(kApplyHelpers) + "$out = [];\n";
    for (const auto &c : cases) {
        // Per value: hook md5 and sha1, then apply settings without hook_rasp_functions to show
        // that a missing key keeps the hooks. The value under test is applied next, and md5 and
        // sha1 are called to show they still answer. Finally [] is applied so the next case starts
        // unhooked.
        code += "apply(['hook_rasp_functions' => ['md5', 'sha1']]);\n"
                "apply(['agent_id' => 'keep']);\n"
                "$kept = snapshot(['md5', 'sha1'])['handlers'];\n"
                "apply(['hook_rasp_functions' => " + std::string(c.value) + "]);\n"
                "$out[] = [$kept, snapshot(['md5', 'sha1']), md5('a'), sha1('a')];\n"
                "apply(['hook_rasp_functions' => []]);\n";
    }
    code += "echo json_encode($out);";
    PhpRun php;
    php.code = code;
    AgentRun run("", php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    const int count = (int)(sizeof(cases) / sizeof(cases[0]));
    ASSERT_EQ(cJSON_GetArraySize(out), count);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].value);
        const cJSON *row = cJSON_GetArrayItem(out, i);
        // The snapshot taken after the settings without the key always still shows both hooks.
        EXPECT_EQ(Compact(cJSON_GetArrayItem(row, 0)), R"({"md5":"slot:0","sha1":"slot:1"})");
        const cJSON *snap = cJSON_GetArrayItem(row, 1);
        EXPECT_EQ(Compact(cJSON_GetObjectItem(snap, "handlers")), cases[i].after);
        /* kept: the list applied last stays recorded as well */
        EXPECT_EQ(IntOf(snap, "count"), std::string(cases[i].value) == "[]" ? 0 : 2);
        // Hooked or not, both functions return their own built-in results for 'a'; this test sets
        // no agent code, so only the built-ins run.
        EXPECT_EQ(cJSON_GetArrayItem(row, 2)->valuestring, std::string("0cc175b9c0f1b6a831c399e269772661"));
        EXPECT_EQ(cJSON_GetArrayItem(row, 3)->valuestring, std::string("86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"));
    }
    cJSON_Delete(out);
    // None of the odd values produces a frame of type 11.
    EXPECT_TRUE(ErrorCodes(run).empty());
}

TEST(BuiltinHook, TheSameListAgainChangesNothing)
{
    PhpRun php;
    // The agent code goes in base64 inside a single-quoted PHP string, the same encoding the
    // start-up reply uses. The settings array is applied twice unchanged.
    php.code = std::string(kApplyHelpers) + "$code = '" + vptest::Base64Encode(std::string("<?php ") + kRecordCalls + " ?>") + "';" + R"(
        $settings = ['rinit_enabled' => true, 'rasp_eval' => $code, 'hook_rasp_functions' => ['md5', 'sha1']];
        apply($settings);
        $first = snapshot(['md5', 'sha1']);
        apply($settings);
        $second = snapshot(['md5', 'sha1']);
        sha1('x');
        echo json_encode([$first, $second, $GLOBALS['calls']]);
    )";
    AgentRun run("", php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    // The two snapshots must match in full: slots, handlers, count and list.
    EXPECT_EQ(Compact(cJSON_GetArrayItem(out, 0)), Compact(cJSON_GetArrayItem(out, 1)));
    EXPECT_EQ(Compact(cJSON_GetObjectItem(cJSON_GetArrayItem(out, 1), "handlers")),
              R"({"md5":"slot:0","sha1":"slot:1"})");
    /* one evaluation per call: the hook is not stacked on itself */
    const cJSON *calls = cJSON_GetArrayItem(out, 2);
    // kRecordCalls skips the request-start call named 'cli' and the md5 it makes itself. One sha1
    // call therefore records exactly one entry; a hook wrapped around itself would record two.
    ASSERT_EQ(cJSON_GetArraySize(calls), 1);
    EXPECT_EQ(StrOf(cJSON_GetArrayItem(calls, 0), "name"), "sha1");
    cJSON_Delete(out);
}

TEST(BuiltinHook, EveryCallThroughTheFunctionEntryRunsTheAgentCodeFirst)
{
    PhpRun php;
    // strlen('abc') is called directly and is expected unseen. The other hooked calls go through
    // array_map (two strlen calls), call_user_func, a name in a variable, argument unpacking, a
    // call with no arguments, and named arguments.
    php.code = R"(
        $GLOBALS['calls'] = [];
        $r = [];
        $r[] = strlen('abc');
        $r[] = array_map('strlen', ['ab', 'c']);
        $r[] = call_user_func('md5', 'x');
        $f = 'md5';
        $r[] = $f('y');
        $r[] = md5(...['z']);
        $r[] = is_string(getcwd());
        $r[] = str_pad(string: 'p', length: 3, pad_type: STR_PAD_LEFT);
        echo json_encode(['r' => $r, 'calls' => $GLOBALS['calls'], 'state' => __vorlix_test_state()]);
    )";
    // Hooks four functions, getcwd among them, which takes no arguments.
    AgentRun run(Scenario(kRecordCalls, R"(["strlen","md5","getcwd","str_pad"])"), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "r")),
              R"([3,[2,1],"9dd4e461268c8034f5c8564e155c67a6","415290769594460e2e485922904f345d",)"
              R"("fbade9e36a3f36d3d676c1b808451dd7",true,"  p"])");

    /* strlen called directly is an instruction of its own and is not seen;
     * the md5 the agent code calls goes straight to the built-in */
    const std::string inner = "\"inner\":\"ea97586b4aa0c141e4456912f3325f7f\"";
    // Calls are recorded in script order. getcwd reports null args. str_pad's named arguments
    // arrive in positional order, with the omitted pad string filled in as " " and STR_PAD_LEFT as
    // 0. The inner md5 result is the same in every record, since the agent's own md5 call runs the
    // built-in without another evaluation.
    const std::vector<std::string> expected = {
        R"({"active":true,"name":"strlen","args":["ab"],)" + inner + "}",
        R"({"active":true,"name":"strlen","args":["c"],)" + inner + "}",
        R"({"active":true,"name":"md5","args":["x"],)" + inner + "}",
        R"({"active":true,"name":"md5","args":["y"],)" + inner + "}",
        R"({"active":true,"name":"md5","args":["z"],)" + inner + "}",
        R"({"active":true,"name":"getcwd","args":null,)" + inner + "}",
        R"({"active":true,"name":"str_pad","args":["p",3," ",0],)" + inner + "}",
    };
    std::vector<std::string> calls;
    const cJSON *call;
    cJSON_ArrayForEach(call, cJSON_GetObjectItem(out, "calls")) calls.push_back(Compact(call));
    EXPECT_EQ(calls, expected);

    const cJSON *state = cJSON_GetObjectItem(out, "state");
    // Seven evaluations: 2 strlen, 3 md5, 1 getcwd and 1 str_pad. The single request-start run is
    // counted separately, and the inner md5 calls add nothing.
    EXPECT_EQ(IntOf(state, "total_rasp_eval_calls"), 7);
    EXPECT_EQ(IntOf(state, "rinit_eval_error_count"), 0);
    EXPECT_EQ(IntOf(state, "total_rasp_rinit_calls"), 1);
    // When the script reads the state it is no longer inside agent code.
    EXPECT_EQ(IntOf(state, "in_rasp_context"), 0);
    cJSON_Delete(out);
    EXPECT_TRUE(ErrorCodes(run).empty());

    /* the shut-down report carries the counter and the hooked names */
    std::vector<cJSON *> reports = run.FramesOfType(4);
    ASSERT_FALSE(reports.empty());
    cJSON *stats = cJSON_GetObjectItem(reports.back(), "stats");
    EXPECT_EQ(StrOf(reports.back(), "status"), "shutdown");
    EXPECT_EQ(IntOf(stats, "total_rasp_eval_calls"), 7);
    EXPECT_EQ(Compact(cJSON_GetObjectItem(stats, "hooked_rasp_functions")), R"(["strlen","md5","getcwd","str_pad"])");
}

TEST(BuiltinHook, AnInterceptedBuiltInRunsTheAgentCodeThenItsDecisionPath)
{
    TempDir dir;
    const std::string path = dir.File("f.txt");
    PhpRun php;
    // Reads the handler kind before the write, the write's byte count, and entry 1 of
    // function_call_counts after it.
    php.code = "$GLOBALS['calls'] = [];\n"
               "$before = __vorlix_test_rasp_hooks(['file_put_contents'])['handlers'];\n"
               "$written = file_put_contents('" + path + "', '12345');\n"
               "$counted = __vorlix_test_state()['function_call_counts'][1];\n"
               "echo json_encode([$before, $written, $counted, $GLOBALS['calls']]);";
    // At evaluation time, the agent code records whether the target file exists and the same
    // counter entry.
    const std::string agent =
        "$c = __vorlix_test_hook_call();"
        "if ($c['name'] === 'file_put_contents') {"
        "  $GLOBALS['calls'][] = [file_exists($c['args'][0]), __vorlix_test_state()['function_call_counts'][1]];"
        "}";
    AgentRun run(Scenario(agent, R"(["file_put_contents"])"), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    /* hooked on top of the interception (taking the hook off puts the
     * interception back: see the fopen case of ListsAndTheSlotsTheyFill); at
     * the evaluation neither the file nor the decision path's count exists */
    EXPECT_EQ(Compact(out), R"([{"file_put_contents":"slot:0"},5,1,[[false,0]]])");
    cJSON_Delete(out);
    // The built-in still ran after the agent code and wrote the full contents.
    EXPECT_EQ(ReadFile(path), "12345");

    int reported = 0;
    // Exactly one frame of type 3 names file_put_contents with this path, so the hooked call
    // passed through the decision path once.
    for (cJSON *report : run.FramesOfType(3)) {
        if (StrOf(report, "intercepted_function") == "file_put_contents") {
            ++reported;
            EXPECT_EQ(StrOf(report, "path"), path);
        }
    }
    EXPECT_EQ(reported, 1);
}

TEST(BuiltinHook, AgentCodeThatFailsIsReportedAndTheBuiltInStillAnswers)
{
    PhpRun php;
    php.code = "echo json_encode([md5('a'), call_user_func('sha1', 'a'), __vorlix_test_state()]);";
    // The agent code does not compile, so the request-start run and both hooked evaluations fail.
    AgentRun run(Scenario("this is not php;", R"(["md5","sha1"])"), php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    EXPECT_EQ(cJSON_GetArrayItem(out, 0)->valuestring, std::string("0cc175b9c0f1b6a831c399e269772661"));
    EXPECT_EQ(cJSON_GetArrayItem(out, 1)->valuestring, std::string("86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"));
    const cJSON *state = cJSON_GetArrayItem(out, 2);
    // Two hooked evaluations: md5 directly and sha1 through call_user_func. The compile error
    // count of 3 adds the request-start attempt to those two.
    EXPECT_EQ(IntOf(state, "total_rasp_eval_calls"), 2);
    EXPECT_EQ(IntOf(state, "rinit_eval_error_count"), 2);
    /* nothing compiled is kept, so each evaluation tries again */
    EXPECT_EQ(IntOf(state, "total_rasp_compile_error_count"), 3);
    EXPECT_EQ(IntOf(state, "in_rasp_context"), 0);
    cJSON_Delete(out);

    // Frames of type 1001 are left out. The rest come in order: one 1002 for the request-start run
    // named cli, then one 1004 per hooked function name.
    std::vector<std::string> errors;
    for (cJSON *e : run.FramesOfType(11)) {
        if (IntOf(e, "type") != 1001) errors.push_back(std::to_string(IntOf(e, "type")) + " " + StrOf(e, "message"));
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"1002 Error in RASP eval for cli", "1004 Error in RASP eval for md5",
                                                "1004 Error in RASP eval for sha1"}));
    std::vector<cJSON *> reports = run.FramesOfType(4);
    ASSERT_FALSE(reports.empty());
    // The shut-down report carries the same hooked-evaluation error count of 2.
    EXPECT_EQ(IntOf(cJSON_GetObjectItem(reports.back(), "stats"), "rinit_eval_error_count"), 2);
}

TEST(BuiltinHook, WithoutRunnableAgentCodeOnlyTheBuiltInRuns)
{
    PhpRun php;
    php.code = "$GLOBALS['calls'] = [];\n"
               "echo json_encode([md5('a'), $GLOBALS['calls'], __vorlix_test_state()['total_rasp_eval_calls'],\n"
               "                  __vorlix_test_rasp_hooks(['md5'])['handlers']]);";
    // Built by hand because Scenario always sets rinit_enabled true. Here it is false, yet the
    // hook is still installed (md5 shows "slot:0") while the agent code never runs: no records and
    // zero evaluations.
    const std::string scenario =
        R"({"rules":[{"type":4,"reply":{"config_id":1,"rinit_enabled":false,"rasp_eval":")" +
        vptest::Base64Encode(std::string("<?php ") + kRecordCalls + " ?>") + R"(","hook_rasp_functions":["md5"]}}]})";
    AgentRun run(scenario, php);
    EXPECT_EQ(run.result().out, R"(["0cc175b9c0f1b6a831c399e269772661",[],0,{"md5":"slot:0"}])")
        << run.result().err;
    EXPECT_TRUE(ErrorCodes(run).empty());
}

TEST(BuiltinHook, ABailoutInsideTheAgentCodeEndsTheRequestBeforeTheBuiltIn)
{
    TempDir dir;
    const std::string path = dir.File("never.txt");
    PhpRun php;
    // A script file; output before and after the touch call shows where the request stopped.
    php.script = dir.Write("s.php", "<?php echo 'before;'; touch('" + path + "'); echo 'after';");
    const std::string agent =
        "if (__vorlix_test_hook_call()['name'] === 'touch') { trigger_error('agent fatal', E_USER_ERROR); }";
    AgentRun run(Scenario(agent, R"(["touch"])"), php);
    // A fatal user error in the agent code stops the request: only "before;" is printed, the exit
    // status is 255, and the file touch would create never appears.
    EXPECT_EQ(run.result().out, "before;");
    EXPECT_EQ(run.result().exit_code, 255);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the built-in ran after the bailout";
    std::vector<cJSON *> reports = run.FramesOfType(4);
    ASSERT_FALSE(reports.empty());
    cJSON *stats = cJSON_GetObjectItem(reports.back(), "stats");
    // One bailout from the single evaluation for touch; the request-start run is counted
    // elsewhere, as the earlier test shows.
    EXPECT_EQ(IntOf(stats, "total_rasp_eval_bailout_count"), 1);
    EXPECT_EQ(IntOf(stats, "total_rasp_eval_calls"), 1);
}

/* A hooked call whose agent code calls exit() or exhausts memory ends the
 * request there, before the built-in runs. */
TEST(BuiltinHook, AnExitInsideTheAgentCodeEndsTheRequestBeforeTheBuiltIn)
{
    // exit(6) ends the request with status 6 and counts no bailout. Allocating 64 MiB against the
    // 16M limit ends it with 255 and counts one bailout.
    const struct {
        const char *name;
        const char *code;
        int exit_code;
        int bailouts; /* a fatal error counts as the bailout it stands for */
    } cases[] = {
        {"exit(6)", "exit(6);", 6, 0},
        {"memory exhausted", "$a = str_repeat('x', 64 * 1024 * 1024);", 255, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("never.txt");
        PhpRun php;
        // display_errors=0 keeps the out-of-memory message out of stdout, so the output is exactly
        // "before;agent;".
        php.ini = {"memory_limit=16M", "display_errors=0"};
        /* with the engine allocator off (valgrind runs), the limit is still kept */
        php.env = {{"USE_TRACKED_ALLOC", "1"}};
        php.script = dir.Write("s.php", "<?php echo 'before;'; touch('" + path + "'); echo 'after';");
        // The agent code echoes "agent;" before the case's code, proving it ran before touch.
        const std::string agent = std::string("if (__vorlix_test_hook_call()['name'] === 'touch') { echo 'agent;'; ") +
                                  c.code + " }";
        AgentRun run(Scenario(agent, R"(["touch"])"), php);
        EXPECT_EQ(run.result().out, "before;agent;");
        EXPECT_EQ(run.result().exit_code, c.exit_code);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the built-in ran after the exit";
        std::vector<cJSON *> reports = run.FramesOfType(4);
        ASSERT_FALSE(reports.empty());
        cJSON *stats = cJSON_GetObjectItem(reports.back(), "stats");
        // A negative counter value is clamped to 0 before the comparison.
        EXPECT_EQ(std::max<int64_t>(0, IntOf(stats, "total_rasp_eval_bailout_count")), c.bailouts);
    }
}

/*
 * A closure made from a built-in carries a copy of its function entry, and
 * Closure::__invoke an entry the engine builds on the fly: a call through
 * either runs the built-in it names, and the agent code only while that
 * built-in is hooked.
 */
TEST(BuiltinHook, ClosuresOfABuiltInFollowTheHooksOfTheBuiltIn)
{
    PhpRun php;
    // Each step calls the closure three ways (direct, __invoke, call_user_func) and then checks
    // the file still exists. A closure made from md5 while md5 held slot 0 must still run md5
    // after unlink takes that slot: the path survives, and no calls are recorded because md5 is no
    // longer hooked. The closure made while unlink was hooked is called after clearing and
    // likewise records nothing.
    php.code = std::string(kApplyHelpers) + "$code = '" +
               vptest::Base64Encode(std::string("<?php ") + kRecordCalls + " ?>") + "';" + R"(
        $settings = ['rinit_enabled' => true, 'rasp_eval' => $code];
        $path = tempnam(sys_get_temp_dir(), 'vp');
        $out = [];
        $step = function ($label, $fn) use (&$out, $path) {
            $GLOBALS['calls'] = [];
            $r = [$fn($path), $fn->__invoke($path), call_user_func($fn, $path), file_exists($path)];
            $out[$label] = [$r, array_column($GLOBALS['calls'], 'name')];
        };
        apply($settings + ['hook_rasp_functions' => ['md5']]);
        $made_hooked = md5(...);
        $step('hooked', $made_hooked);
        apply($settings + ['hook_rasp_functions' => ['unlink']]);
        $step('slot given to unlink', $made_hooked);
        $made_unhooked = Closure::fromCallable('md5');
        apply($settings + ['hook_rasp_functions' => []]);
        $step('none', $made_unhooked);
        unlink($path);
        $out['expected'] = hash('md5', $path);
        echo json_encode($out);
    )";
    AgentRun run("", php);
    cJSON *out = JsonOf(run.result().out);
    ASSERT_NE(out, nullptr) << run.result().out << run.result().err;
    // The expected digest comes from hash('md5'), which is never hooked, so it is independent of
    // the hook state.
    const std::string md5 = StrOf(out, "expected");
    const std::string results = "[\"" + md5 + "\",\"" + md5 + "\",\"" + md5 + "\",true]";
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "hooked")), "[" + results + R"(,["md5","md5","md5"]])");
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "slot given to unlink")), "[" + results + ",[]]");
    EXPECT_EQ(Compact(cJSON_GetObjectItem(out, "none")), "[" + results + ",[]]");
    cJSON_Delete(out);
}
