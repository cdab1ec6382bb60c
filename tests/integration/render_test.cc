/*
 * Bounded rendering of PHP values into JSON, driven through real PHP with the
 * developer build's test-only functions:
 *   __vorlix_test_render($value, $key, $depth, $budget, $parent) -> [json, estimate]
 *   __vorlix_test_dump_string($text, $key, $parent)               -> [json, estimate]
 *   __vorlix_test_dump_table($table)                               -> json
 *   __vorlix_test_render_crafted($kind, $key, $as_table)           -> [json, estimate]
 * Each table of rows runs in one PHP process; settings go back to their
 * defaults before every row.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

using namespace vptest;

namespace {

// The UTF-8 form of U+FFFD, the character that invalid or cut-off byte sequences are repaired to
// in the expected JSON.
const std::string kFFFD = "\xEF\xBF\xBD";

// A setting applied with __vorlix_test_set after the row's defaults are restored, so it holds only
// for that row.
struct Setting {
    const char *field;
    long long value;
};

// One rendering case: its settings, the PHP expression to evaluate, and the JSON and estimate it
// must print.
struct Row {
    std::string name;
    std::vector<Setting> settings;
    std::string expr;      /* PHP expression giving [json or null, estimate] */
    std::string json;      /* expected compact JSON; "(none)" for no parent */
    // t() pairs every table with -1, so table rows print the same three fields as value rows.
    long long estimate;    /* expected estimate; -1 for tables */
};

// Parsed from one output line. seen stays false when no line carried the row's index, as after a
// fatal error stopped the script early.
struct Outcome {
    bool seen = false;
    long long estimate = 0;
    std::string json;
};

// vp_defaults restores the three limits, and vp_row prints "#index TAB estimate TAB json". r, s
// and t wrap the test functions with key "k", depth 10, budget 51200 and an object parent. nest(2)
// gives [[1]], with_hole unsets one key to leave a hole, and with_ref turns one element into a
// reference. letters(2, 3) gives ['aa' => 'aaa', 'ab' => 'bbb'].
const char *const kPrelude = R"php(
function vp_defaults() {
    __vorlix_test_set("max_string_len_in_json", 128);
    __vorlix_test_set("max_filepath_len_in_json", 4096);
    __vorlix_test_set("max_bytes_in_json", 51200);
}
function vp_row($i, $r) { echo "#", $i, "\t", $r[1], "\t", $r[0] ?? "(none)", "\n"; }
function r($value, $key = "k", $depth = 10, $budget = 51200, $parent = "object") {
    return __vorlix_test_render($value, $key, $depth, $budget, $parent);
}
function s($text, $key = "k", $parent = "object") { return __vorlix_test_dump_string($text, $key, $parent); }
function t($table) { return [__vorlix_test_dump_table($table), -1]; }
function nest($n) { $v = 1; for ($i = 0; $i < $n; $i++) { $v = [$v]; } return $v; }
function with_hole($a, $k) { unset($a[$k]); return $a; }
function with_ref($a, $k) { $r = &$a[$k]; return $a; }
/* an array holding a reference to itself, rendered, then the cycle broken
 * (the engine does not collect cycles left at shut-down) */
function self_ref_rendered() { $a = []; $a["me"] = &$a; $r = r($a); unset($a["me"]); return $r; }
function closed() { $f = fopen("php://memory", "r"); fclose($f); return $f; }
function letters($n, $len) {
    $t = [];
    for ($i = 0; $i < $n; $i++) { $t["a" . chr(97 + $i)] = str_repeat(chr(97 + $i), $len); }
    return $t;
}
)php";

/* Runs every row in one PHP process and returns the outcomes by row. */
std::vector<Outcome> RunRows(const std::vector<Row> &rows)
{
    // Each row restores the defaults, applies its own settings, then prints its line, so a setting
    // never leaks into a later row.
    std::string code = kPrelude;
    for (size_t i = 0; i < rows.size(); ++i) {
        code += "vp_defaults();\n";
        for (const Setting &s : rows[i].settings) {
            code += "__vorlix_test_set(\"" + std::string(s.field) + "\", " + std::to_string(s.value) + ");\n";
        }
        code += "vp_row(" + std::to_string(i) + ", " + rows[i].expr + ");\n";
    }
    PhpRun run;
    run.code = code;
    // Warnings and notices are displayed, so they would break the line parsing or the empty-stderr
    // check. The raised memory limit leaves room for the megabyte-sized hostile inputs.
    run.ini = {"error_reporting=-1", "display_errors=1", "html_errors=0", "memory_limit=512M"};
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out.substr(0, 2000);
    EXPECT_EQ(r.err, "");

    std::vector<Outcome> outcomes(rows.size());
    size_t start = 0;
    // Output is split at newlines, and a last line without one is still taken. A trailing newline
    // ends the loop, because start then equals the size.
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        size_t tab1 = line.find('\t');
        // tab2 is searched for only once a first tab exists, so a line with fewer than two tabs is
        // reported instead of parsed.
        size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (line.empty() || line[0] != '#' || tab2 == std::string::npos) {
            ADD_FAILURE() << "unexpected output line: " << line.substr(0, 300);
            continue;
        }
        // The index lies between '#' and the first tab and the estimate between the two tabs.
        // Everything after the second tab is the JSON.
        size_t index = std::stoul(line.substr(1, tab1 - 1));
        // An index past the rows is reported rather than written beyond the vector.
        if (index >= outcomes.size()) {
            ADD_FAILURE() << "row out of range: " << index;
            continue;
        }
        outcomes[index].seen = true;
        outcomes[index].estimate = std::stoll(line.substr(tab1 + 1, tab2 - tab1 - 1));
        outcomes[index].json = line.substr(tab2 + 1);
    }
    return outcomes;
}

void CheckRows(const std::vector<Row> &rows)
{
    // ASSERT stops at the first unseen row, whose default outcome would only add mismatches.
    std::vector<Outcome> outcomes = RunRows(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        const Outcome &got = outcomes[i];
        ASSERT_TRUE(got.seen) << row.name;
        EXPECT_EQ(got.json, row.json) << row.name;
        EXPECT_EQ(got.estimate, row.estimate) << row.name;
    }
}

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Formats with %f, as the expected float text does. 1e300 gives 301 integer digits plus ".000000",
// 308 characters in all, which fits the 512-byte buffer.
std::string FloatText(double value)
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

}  // namespace

/* One row per kind of PHP value: the JSON produced and the fixed estimate
 * (key "k" is one byte). */
TEST(RenderEstimates, EveryValueType)
{
    // 128 of the 308 characters are kept and 180 are left. The estimate is 1 key byte + 128 + 3
    // for "..." + 2 for the parentheses + 3 digits + 5 for " more" + 6.
    const std::string big_float = FloatText(1e300);
    ASSERT_GT(big_float.size(), 128u);
    // As the rows show, null, booleans and integers under key "k" cost key length + 4, plus the
    // digits of an integer without its sign. Strings cost key length + text + 6. A container costs
    // key length + 5 plus its children, so r([1, 2]) is 1 + 5 + 5 + 5 = 16.
    const std::vector<Row> rows = {
        {"null", {}, "r(null)", R"j({"k":null})j", 5},
        {"false", {}, "r(false)", R"j({"k":false})j", 5},
        {"true", {}, "r(true)", R"j({"k":true})j", 5},
        {"zero has one digit", {}, "r(0)", R"j({"k":0})j", 6},
        {"one digit", {}, "r(7)", R"j({"k":7})j", 6},
        {"negative counts digits only", {}, "r(-120)", R"j({"k":-120})j", 8},
        {"seven digits", {}, "r(1234567)", R"j({"k":1234567})j", 12},
        {"largest integer", {}, "r(PHP_INT_MAX)", R"j({"k":9223372036854775807})j", 24},
        {"smallest integer", {}, "r(PHP_INT_MIN)", R"j({"k":-9223372036854775808})j", 24},
        {"float as %f text", {}, "r(1.5)", R"j({"k":"1.500000"})j", 15},
        {"negative float", {}, "r(-0.25)", R"j({"k":"-0.250000"})j", 16},
        {"tiny float", {}, "r(1e-7)", R"j({"k":"0.000000"})j", 15},
        {"large float", {}, "r(1e20)", R"j({"k":"100000000000000000000.000000"})j", 35},
        {"infinity", {}, "r(INF)", R"j({"k":"inf"})j", 10},
        {"negative infinity", {}, "r(-INF)", R"j({"k":"-inf"})j", 11},
        {"not a number", {}, "r(NAN)", R"j({"k":"nan"})j", 10},
        {"float past the string limit", {}, "r(1e300)",
         "{\"k\":\"" + big_float.substr(0, 128) + "...(" + std::to_string(big_float.size() - 128) + " more)\"}",
         1 + 128 + 3 + 2 + (long long)std::to_string(big_float.size() - 128).size() + 5 + 6},
        {"float under path uses the path limit", {}, "r(1e300, 'path')", "{\"path\":\"" + big_float + "\"}",
         4 + (long long)big_float.size() + 6},
        {"string", {}, "r('abc')", R"j({"k":"abc"})j", 10},
        {"empty string", {}, "r('')", R"j({"k":""})j", 7},
        {"empty array adds nothing", {}, "r([])", "{}", 0},
        {"array", {}, "r([1, 2])", R"j({"k":[1,2]})j", 16},
        {"object", {}, "r(new stdClass)", R"j({"k":"(object)"})j", 15},
        {"closure object", {}, "r(function () {})", R"j({"k":"(object)"})j", 15},
        {"resource", {}, "r(fopen('php://memory', 'r'))", R"j({"k":"(resource)"})j", 17},
        {"closed resource", {}, "r(closed())", R"j({"k":"(resource)"})j", 17},
        {"reference in an array", {}, "r(with_ref([1], 0))", R"j({"k":["(reference)"]})j", 23},
        {"undefined", {}, "__vorlix_test_render_crafted('undef', 'k')", R"j({"k":"(unknown)"})j", 16},
        {"other engine type", {}, "__vorlix_test_render_crafted('other', 'k')", R"j({"k":"(unknown)"})j", 16},
        {"longer key counts", {}, "r(null, 'abcdef')", R"j({"abcdef":null})j", 10},
        {"no key in an array parent", {}, "r('abc', null, 10, 51200, 'array')", R"j(["abc"])j", 9},
        {"key dropped by an array parent still counts", {}, "r('abc', 'zz', 10, 51200, 'array')", R"j(["abc"])j",
         11},
        {"array into an array parent", {}, "r([1], 'zz', 10, 51200, 'array')", R"j([[1]])j", 12},
        {"no key in an object parent attaches nothing", {}, "r(5, null)", "{}", 5},
        {"null parent", {}, "r(5, 'k', 10, 51200, 'none')", "(none)", 6},
        {"null parent, array value", {}, "r([1, 'x' => 'y'], 'k', 10, 51200, 'none')", "(none)", 1 + 5 + 7 + 5},
        {"parent of another kind", {}, "r('x', 'k', 10, 51200, 'string')", R"j("parent")j", 8},
        {"parent of another kind, array value", {}, "r(['a' => 1], 'k', 10, 51200, 'string')", R"j("parent")j",
         1 + 6 + 5},
    };
    CheckRows(rows);
}

/* The string rule: which limit, the "...(N more)" form, the 4128-byte buffer,
 * NUL bytes and UTF-8 repair. Rows use __vorlix_test_dump_string (estimate =
 * key + stored text) unless they go through r() (+6). */
TEST(RenderStrings, LimitsAndShortening)
{
    // Limits below zero keep no text. Limits past the buffer are bounded by it instead, so
    // INT32_MIN and INT32_MAX are both accepted.
    const char *kMax = "max_string_len_in_json";
    // Only keys exactly "path" or "file" take this limit instead of kMax; "paths", "Path" and
    // "path\xff" do not.
    const char *kPath = "max_filepath_len_in_json";
    // s() estimates key length + stored text, without r()'s 6. "cut to the limit" is 1 +
    // "abcde...(3 more)" (16) = 17. An invalid byte counts as its one input byte, not as U+FFFD's
    // three, so "f\xffg" costs 1 + 3 = 4.
    const std::vector<Row> rows = {
        {"cut to the limit", {{kMax, 5}}, "s('abcdefgh', 'q')", R"j({"q":"abcde...(3 more)"})j", 17},
        {"cut, as a value", {{kMax, 5}}, "r('abcdefgh', 'q')", R"j({"q":"abcde...(3 more)"})j", 23},
        {"exactly the limit is whole", {{kMax, 8}}, "s('abcdefgh')", R"j({"k":"abcdefgh"})j", 9},
        {"one past the limit", {{kMax, 7}}, "s('abcdefgh')", R"j({"k":"abcdefg...(1 more)"})j", 19},
        {"negative limit keeps nothing", {{kMax, -1}}, "s('abcdefgh')", R"j({"k":"...(8 more)"})j", 12},
        {"negative limit, empty string", {{kMax, -1}}, "s('')", R"j({"k":""})j", 1},
        {"most negative limit", {{kMax, INT32_MIN}}, "s('ab')", R"j({"k":"...(2 more)"})j", 12},
        {"zero limit", {{kMax, 0}}, "s('x')", R"j({"k":"...(1 more)"})j", 12},
        {"path keeps the path limit", {{kMax, 3}}, "s('/tmp/a/b/c', 'path')", R"j({"path":"/tmp/a/b/c"})j", 14},
        {"file keeps the path limit", {{kMax, 3}}, "s('/tmp/a/b/c', 'file')", R"j({"file":"/tmp/a/b/c"})j", 14},
        {"paths is not path", {{kMax, 3}}, "s('/tmp/a/b/c', 'paths')", R"j({"paths":"/tm...(7 more)"})j", 19},
        {"Path is not path", {{kMax, 3}}, "s('/tmp/a/b/c', 'Path')", R"j({"Path":"/tm...(7 more)"})j", 18},
        {"path at its limit", {{kMax, 3}, {kPath, 10}}, "s('/tmp/a/b/c', 'path')", R"j({"path":"/tmp/a/b/c"})j", 14},
        {"path past its limit", {{kMax, 500}, {kPath, 9}}, "s('/tmp/a/b/c', 'path')",
         R"j({"path":"/tmp/a/b/...(1 more)"})j", 24},
        {"negative path limit", {{kPath, -5}}, "s('/tmp/a/b/c', 'file')", R"j({"file":"...(10 more)"})j", 16},
        {"huge limit counts as 4128: whole at 4128", {{kMax, INT32_MAX}}, "s(str_repeat('x', 4128))",
         "{\"k\":\"" + Repeat('x', 4128) + "\"}", 4129},
        {"huge limit: the buffer cuts the text", {{kMax, INT32_MAX}}, "s(str_repeat('x', 5000))",
         "{\"k\":\"" + Repeat('x', 4127) + "\"}", 4128},
        {"huge path limit too", {{kPath, 1 << 30}}, "s(str_repeat('p', 5000), 'path')",
         "{\"path\":\"" + Repeat('p', 4127) + "\"}", 4131},
        {"suffix cut by the buffer", {{kMax, 4115}}, "s(str_repeat('y', 5000))",
         "{\"k\":\"" + Repeat('y', 4115) + "...(885 more\"}", 4128},
        {"suffix fits", {{kMax, 4100}}, "s(str_repeat('y', 5000))",
         "{\"k\":\"" + Repeat('y', 4100) + "...(900 more)\"}", 4114},
        {"null text adds nothing", {}, "s(null)", "{}", 0},
        {"null text into an array", {}, "s(null, 'k', 'array')", "[]", 0},
        {"array parent", {}, "s('abc', 'k', 'array')", R"j(["abc"])j", 4},
        {"no key in an object parent", {}, "s('abc', null)", "{}", 3},
        {"null parent", {}, "s('abc', 'k', 'none')", "(none)", 4},
        {"stops at an embedded NUL", {}, "s(\"ab\\0cd\")", R"j({"k":"ab"})j", 3},
        {"NUL and the limit", {{kMax, 3}}, "s(\"ab\\0cd\")", R"j({"k":"ab...(2 more)"})j", 14},
        {"NUL as a value", {}, "r(\"\\0abc\")", R"j({"k":""})j", 7},
        {"invalid byte", {}, "s(\"f\\xffg\")", "{\"k\":\"f" + kFFFD + "g\"}", 4},
        {"valid two bytes", {}, "s(\"\\xc3\\xa9\")", "{\"k\":\"\xC3\xA9\"}", 3},
        {"lead byte at the end", {}, "s(\"ab\\xc3\")", "{\"k\":\"ab" + kFFFD + "\"}", 4},
        {"cut inside a sequence", {{kMax, 1}}, "s(\"\\xc3\\xa9xyz\")", "{\"k\":\"" + kFFFD + "...(4 more)\"}",
         13},
        {"four bytes", {}, "s(\"\\u{1F600}\")", "{\"k\":\"\xF0\x9F\x98\x80\"}", 5},
        {"invalid key", {}, "s('v', \"k\\xff\")", "{\"k" + kFFFD + "\":\"v\"}", 3},
        {"invalid path key is not path", {{kMax, 1}}, "s('abc', \"path\\xff\")",
         "{\"path" + kFFFD + "\":\"a...(2 more)\"}", 5 + 12},
        {"control characters escaped", {}, "s(\"\\x01\\n\\\"\")", R"j({"k":"\u0001\n\""})j", 4},
    };
    // In the NUL rows, the limit is weighed against all five bytes of "ab\0cd" (5 > 3 leaves 2
    // more), while the copy stops at the NUL. The buffer keeps at most 4127 text bytes: 4115 'y'
    // plus "...(885 more" (12) fill it and lose the closing parenthesis, while at 4100 the 13-byte
    // suffix fits, 1 + 4113 = 4114.
    CheckRows(rows);
}

/* The array rule: container kind, keys by position, holes, depth, budget. */
TEST(RenderArrays, ContainerKeysDepthAndBudget)
{
    // Ten opening and ten closing brackets: nest(12) at depth 10 shows only ten nested containers,
    // estimate 1 + 10 × 5 = 51.
    std::string ten_deep = "{\"k\":" + std::string(10, '[') + std::string(10, ']') + "}";
    // 200 bytes, far past its row's 100-byte budget, yet printed whole: the key is not shortened
    // and costs 200 + 1 + 4.
    const std::string long_key = Repeat('K', 200);
    // The budget counts a container's children and is checked after each one. With 12, [1, 2, 3,
    // 4, 5] reaches 5, 10, then 15 ≥ 12, so three are kept and the estimate is 6 + 15 = 21. A
    // nested container gets what is left as its own budget. Object containers name integer-keyed
    // elements no_N_key by filled position, so ['a' => 1, 5 => 2] gives no_2_key.
    const std::vector<Row> rows = {
        {"list is an array", {}, "r([1, 2])", R"j({"k":[1,2]})j", 16},
        {"string key first: object, integer key by position", {}, "r(['a' => 1, 5 => 2])",
         R"j({"k":{"a":1,"no_2_key":2}})j", 25},
        {"integer key first: array, string key dropped", {}, "r([5 => 1, 'a' => 2])", R"j({"k":[1,2]})j", 16},
        {"numeric string key is an integer key", {}, "r(['5' => 1, 'a' => 2])", R"j({"k":[1,2]})j", 16},
        {"strings in an array container", {}, "r([0 => 'a', 'b' => 'c'])", R"j({"k":["a","c"]})j", 20},
        {"position, not value", {}, "r(['a' => 1, PHP_INT_MAX => 2, -4 => 3])",
         R"j({"k":{"a":1,"no_2_key":2,"no_3_key":3}})j", 1 + 6 + 13 + 13 + 5},
        {"hole in a list", {}, "r(with_hole([1, 2, 3], 1))", R"j({"k":[1,3]})j", 16},
        {"holes are not counted as positions", {}, "r(with_hole(['s' => 1, 7 => 2, 8 => 3], 7))",
         R"j({"k":{"s":1,"no_2_key":3}})j", 25},
        {"first element removed", {}, "r(with_hole(['x' => 1, 0 => 2, 1 => 3], 'x'))", R"j({"k":[2,3]})j", 16},
        {"nested", {}, "r(['x' => ['y' => [1]]])", R"j({"k":{"x":{"y":[1]}}})j", 23},
        {"empty child array adds nothing", {}, "r([[], 1])", R"j({"k":[1]})j", 11},
        {"empty first child still decides", {}, "r(['e' => [], 'f' => 1])", R"j({"k":{"f":1}})j", 12},
        {"only empty children", {}, "r([[], []])", R"j({"k":[]})j", 6},
        {"depth 1: empty container", {}, "r([1], 'k', 1)", R"j({"k":[]})j", 6},
        {"depth 1 object", {}, "r(['a' => 1], 'k', 1)", R"j({"k":{}})j", 6},
        {"depth 0", {}, "r([1], 'k', 0)", R"j({"k":[]})j", 6},
        {"negative depth", {}, "r([1], 'k', -3)", R"j({"k":[]})j", 6},
        {"most negative depth", {}, "r([1], 'k', PHP_INT_MIN)", R"j({"k":[]})j", 6},
        {"depth 2", {}, "r([1], 'k', 2)", R"j({"k":[1]})j", 11},
        {"depth 2, two levels", {}, "r(nest(2), 'k', 2)", R"j({"k":[[]]})j", 11},
        {"depth 3, two levels", {}, "r(nest(2), 'k', 3)", R"j({"k":[[1]]})j", 16},
        {"scalar needs no depth", {}, "r(5, 'k', 0)", R"j({"k":5})j", 6},
        {"depth 10: nine levels below rendered", {}, "r(nest(12))", ten_deep, 51},
        {"budget stops after the element that reaches it", {}, "r([1, 2, 3, 4, 5], 'k', 10, 12)",
         R"j({"k":[1,2,3]})j", 21},
        {"budget reached exactly", {}, "r([1, 2, 3, 4, 5], 'k', 10, 15)", R"j({"k":[1,2,3]})j", 21},
        {"budget one more", {}, "r([1, 2, 3, 4, 5], 'k', 10, 16)", R"j({"k":[1,2,3,4]})j", 26},
        {"budget of one byte", {}, "r([1, 2, 3], 'k', 10, 1)", R"j({"k":[1]})j", 11},
        {"budget zero renders nothing", {}, "r([1, 2, 3], 'k', 10, 0)", "{}", 0},
        {"negative budget", {}, "r([1, 2, 3], 'k', 10, -1)", "{}", 0},
        {"negative budget for a scalar", {}, "r('abc', 'k', 10, -1)", "{}", 0},
        {"most negative budget", {}, "r(1, 'k', 10, PHP_INT_MIN)", "{}", 0},
        {"largest budget", {}, "r([1, 2], 'k', 10, PHP_INT_MAX)", R"j({"k":[1,2]})j", 16},
        {"child gets what is left", {}, "r([[1, 2, 3], [4]], 'k', 10, 12)", R"j({"k":[[1,2,3]]})j", 26},
        {"strings are not cut by the budget", {}, "r(['aaaaaaaaaa', 'b'], 'k', 10, 5)", R"j({"k":["aaaaaaaaaa"]})j",
         22},
        {"scalar with one byte of budget", {}, "r('abc', 'k', 10, 1)", R"j({"k":"abc"})j", 10},
        {"reference element", {}, "r(with_ref([1, 2], 1))", R"j({"k":[1,"(reference)"]})j", 28},
        {"self reference ends", {}, "self_ref_rendered()", R"j({"k":{"me":"(reference)"}})j", 25},
        {"object element", {}, "r([new stdClass])", R"j({"k":["(object)"]})j", 20},
        {"resource element under a key", {}, "r(['h' => fopen('php://memory', 'r')])",
         R"j({"k":{"h":"(resource)"}})j", 1 + 17 + 5},
        {"invalid key in an object", {}, "r([\"k\\xff\" => 1])", "{\"k\":{\"k" + kFFFD + "\":1}}", 13},
        {"key cut at NUL", {}, "r([\"a\\0b\" => 1])", R"j({"k":{"a":1}})j", 12},
        {"path element keeps the path limit", {{"max_string_len_in_json", 2}},
         "r(['path' => '/etc/passwd', 'x' => '/etc/passwd'])",
         R"j({"k":{"path":"/etc/passwd","x":"/e...(9 more)"}})j", 1 + (4 + 11 + 6) + (1 + 13 + 6) + 5},
        {"a long nested key counts in full", {}, "r([str_repeat('K', 200) => 1, 'b' => 2], 'k', 10, 100)",
         "{\"k\":{\"" + long_key + "\":1}}", 1 + 205 + 5},
        {"indirect slots followed, undefined ones skipped", {}, "__vorlix_test_render_crafted('indirect', 'k')",
         R"j({"k":{"a":7,"no_2_key":3}})j", 25},
        {"only holes: no container", {}, "__vorlix_test_render_crafted('holes', 'k')", "{}", 0},
    };
    CheckRows(rows);
}

/* "no_%d_key" is written into 11 bytes: from position 1000 the key is cut. */
TEST(RenderArrays, PositionKeysAreCutToTenCharacters)
{
    // The union puts 's' first, so the container is an object and the 10000 integer keys take
    // positions 2 to 10001. The largest budget keeps every element.
    const std::vector<Row> rows = {
        {"ten thousand", {}, "r(['s' => 0] + array_fill(0, 10000, 7), 'k', 10, PHP_INT_MAX)", "", 0},
    };
    std::vector<Outcome> outcomes = RunRows(rows);
    ASSERT_TRUE(outcomes[0].seen);
    // Parsed as JSON because the expected text is too long to write out. The keys are read in
    // order from cJSON's child list.
    cJSON *doc = cJSON_Parse(outcomes[0].json.c_str());
    ASSERT_NE(doc, nullptr);
    const cJSON *object = cJSON_GetObjectItemCaseSensitive(doc, "k");
    ASSERT_TRUE(cJSON_IsObject(object));
    std::vector<std::string> keys;
    for (const cJSON *child = object->child; child != nullptr; child = child->next) {
        keys.push_back(child->string);
    }
    ASSERT_EQ(keys.size(), 10001u);
    EXPECT_EQ(keys[0], "s");
    EXPECT_EQ(keys[1], "no_2_key");
    EXPECT_EQ(keys[998], "no_999_key");
    // "no_1000_key" has 11 characters, so its final 'y' is the first character lost to the 11-byte
    // buffer.
    EXPECT_EQ(keys[999], "no_1000_ke");
    EXPECT_EQ(keys[1000], "no_1001_ke");
    EXPECT_EQ(keys[9998], "no_9999_ke");
    EXPECT_EQ(keys[9999], "no_10000_k");
    EXPECT_EQ(keys[10000], "no_10001_k");
    // The total is 1 for key "k", 6 for 's' => 0 (1 + 1 digit + 4) and 5 for the container. Each
    // position key then adds its kept length (at most 10) + 1 digit + 4.
    long long expected = 1 + (1 + 1 + 4) + 5;
    for (int position = 2; position <= 10001; ++position) {
        std::string key = "no_" + std::to_string(position) + "_key";
        expected += (long long)std::min<size_t>(key.size(), 10) + 1 + 4;
    }
    EXPECT_EQ(outcomes[0].estimate, expected);
    cJSON_Delete(doc);
}

/* Request tables: always an object, integer keys as text, long keys shortened,
 * each entry capped, the whole table under max_bytes_in_json. */
TEST(RenderTables, KeysCapsAndBudget)
{
    const char *kMax = "max_string_len_in_json";
    const char *kBytes = "max_bytes_in_json";
    // ints(1, 3) gives "[1,2,3]", the JSON of an integer list.
    auto ints = [](int from, int to) {
        std::string text = "[";
        for (int i = from; i <= to; ++i) text += (i > from ? "," : "") + std::to_string(i);
        return text + "]";
    };
    // The cap rows agree with a per-entry cap of 4 × max_string_len_in_json + 69, where a negative
    // limit counts as zero: 581 by default and 89 at limit 5. At 89, values 1 to 9 cost 5 each
    // (45) and later ones 6 each, so the 17th reaches 93 ≥ 89. Entries cost key + value + 6
    // against max_bytes_in_json: aa and ab reach 58, then 116 ≥ 100.
    const std::vector<Row> rows = {
        {"empty", {}, "t([])", "{}", -1},
        {"string keys", {}, "t(['a' => 1, 'b' => 'x', 'c' => null])", R"j({"a":1,"b":"x","c":null})j", -1},
        {"list: keys as decimal text", {}, "t([10, 20, 30])", R"j({"0":10,"1":20,"2":30})j", -1},
        {"list with a hole keeps slot numbers", {}, "t(with_hole([10, 20, 30], 1))", R"j({"0":10,"2":30})j", -1},
        {"integer key", {}, "t([42 => 'x'])", R"j({"42":"x"})j", -1},
        {"negative key as unsigned", {}, "t([-1 => 'x'])", R"j({"18446744073709551615":"x"})j", -1},
        {"largest key", {}, "t([PHP_INT_MAX => 1])", R"j({"9223372036854775807":1})j", -1},
        {"key of 63 bytes is whole", {}, "t([str_repeat('k', 63) => 1])", "{\"" + Repeat('k', 63) + "\":1}", -1},
        {"key of 64 bytes", {}, "t([str_repeat('k', 64) => 1])", "{\"" + Repeat('k', 63) + "...(1 more)\":1}", -1},
        {"key of 100 bytes", {}, "t([str_repeat('k', 100) => 1])", "{\"" + Repeat('k', 63) + "...(37 more)\":1}",
         -1},
        {"invalid key", {}, "t([\"a\\xffb\" => 1])", "{\"a" + kFFFD + "b\":1}", -1},
        /* the two bytes left of the cut sequence are one ill-formed subpart */
        {"long key cut inside a sequence, then repaired", {}, "t(['x' . str_repeat(\"\\xe2\\x82\\xac\", 30) => 1])",
         "{\"x" + [] {
             // 'x' plus 30 three-byte sequences is 91 bytes. The 63-byte cut keeps 'x', 20 whole
             // sequences and 2 bytes of the 21st, which become one U+FFFD, and 91 − 63 = 28 more.
             std::string k;
             for (int i = 0; i < 20; ++i) k += "\xE2\x82\xAC";
             return k;
         }() + kFFFD + "...(28 more)\":1}",
         -1},
        {"key cut at NUL", {}, "t([\"a\\0b\" => 1])", R"j({"a":1})j", -1},
        {"path value keeps the path limit", {{kMax, 3}}, "t(['path' => '/etc/passwd', 'file' => 'abcdef', 'q' => 'abcdef'])",
         R"j({"path":"/etc/passwd","file":"abcdef","q":"abc...(3 more)"})j", -1},
        {"nested values", {}, "t(['a' => ['b' => [1, 2]], 'c' => 'd'])", R"j({"a":{"b":[1,2]},"c":"d"})j", -1},
        {"nesting depth 10", {}, "t(['x' => nest(12)])", "{\"x\":" + std::string(10, '[') + std::string(10, ']') + "}",
         -1},
        {"twenty 50-byte values under 100 bytes", {{kBytes, 100}}, "t(letters(20, 50))",
         "{\"aa\":\"" + Repeat('a', 50) + "\",\"ab\":\"" + Repeat('b', 50) + "\"}", -1},
        {"budget stops after the entry that reaches it", {{kBytes, 20}},
         "t(['a' => 1, 'b' => 2, 'c' => 3, 'd' => 4, 'e' => 5])", R"j({"a":1,"b":2,"c":3,"d":4})j", -1},
        {"budget zero", {{kBytes, 0}}, "t(['a' => 1])", "{}", -1},
        {"budget one byte", {{kBytes, 1}}, "t(['a' => 1, 'b' => 2])", R"j({"a":1})j", -1},
        {"negative budget is a huge unsigned one", {{kBytes, -1}}, "t(letters(20, 50))", "", -1},
        {"default cap 581", {}, "t(['x' => range(1, 1000)])", "{\"x\":" + ints(1, 99) + "}", -1},
        {"cap with string limit 5 is 89", {{kMax, 5}}, "t(['x' => range(1, 100)])", "{\"x\":" + ints(1, 17) + "}",
         -1},
        {"cap with string limit 0 is 69", {{kMax, 0}}, "t(['x' => range(1, 100)])", "{\"x\":" + ints(1, 13) + "}",
         -1},
        {"cap with a negative string limit is 69", {{kMax, -10}}, "t(['x' => range(1, 100)])",
         "{\"x\":" + ints(1, 13) + "}", -1},
        {"cap with the largest string limit", {{kMax, INT32_MAX}, {kBytes, 30}}, "t(['x' => range(1, 100)])",
         "{\"x\":" + ints(1, 6) + "}", -1},
        {"remaining budget below the cap", {{kBytes, 40}}, "t(['a' => 1, 'x' => range(1, 100)])",
         "{\"a\":1,\"x\":" + ints(1, 7) + "}", -1},
        {"indirect slots followed", {}, "__vorlix_test_render_crafted('indirect', null, true)", R"j({"a":7,"9":3})j", 0},
        {"only holes", {}, "__vorlix_test_render_crafted('holes', null, true)", "{}", 0},
    };
    /* the row with the unlimited budget: every entry */
    std::vector<Row> checked = rows;
    // The expected JSON of this row is built here, matched by name: budget −1 read as unsigned
    // keeps all 20 letters entries, too long to write inline. The name here and in the table must
    // stay identical.
    for (Row &row : checked) {
        if (row.name == "negative budget is a huge unsigned one") {
            std::string all = "{";
            for (int i = 0; i < 20; ++i) {
                if (i > 0) all += ",";
                all += "\"a" + std::string(1, (char)('a' + i)) + "\":\"" + Repeat((char)('a' + i), 50) + "\"";
            }
            row.json = all + "}";
        }
    }
    CheckRows(checked);
}

/* Hostile input: whatever the value, the JSON stays within its budget. The
 * budget counts estimates, not printed bytes, so the bounds below allow for
 * what the estimate leaves out: 3 bytes for each byte repaired to U+FFFD, 6
 * for each escaped control character, and the quotes, colon and comma around
 * a keyed scalar (false under an empty key prints 9 bytes for an estimate of
 * 4). Plain values stay under 64 KB with the default budget. */
TEST(RenderHostile, OutputStaysWithinBudget)
{
    // max_json bounds the printed bytes. max_estimate bounds the estimate unless it is −1.
    struct Hostile {
        std::string name;
        std::string expr;
        std::vector<Setting> settings;
        size_t max_json;
        long long max_estimate;  /* -1: not an estimate row */
    };
    const size_t k64 = 64 * 1024;
    // A 1 MB string keeps 128 bytes plus "...(1048448 more)", 17 bytes, giving an estimate of at
    // most 1 + 128 + 17 + 6. List rows allow 51200 plus a little, because the element that reaches
    // the budget is still added.
    const std::vector<Hostile> cases = {
        {"1 MB string", "r(str_repeat('A', 1 << 20))", {}, 200, 1 + 128 + 17 + 6},
        {"1 MB string, largest limit", "r(str_repeat('A', 1 << 20))", {{"max_string_len_in_json", INT32_MAX}},
         4200, 1 + 4127 + 6},
        {"1 MB path", "r(str_repeat('A', 1 << 20), 'path')", {}, 4200, 4 + 4096 + 17 + 6},
        {"1 MB string in a table", "t(['q' => str_repeat('A', 1 << 20)])", {}, 200, -1},
        {"1 MB key in a table", "t([str_repeat('K', 1 << 20) => 1])", {}, 200, -1},
        {"1 MB invalid bytes", "r(str_repeat(\"\\xff\", 1 << 20))", {}, 3 * 128 + 40, 1 + 128 + 17 + 6},
        {"100000 integers", "r(range(1, 100000))", {}, k64, 51200 + 20},
        {"100000 integers in a table", "t(range(1, 100000))", {}, k64, -1},
        {"100000 strings in a table", "t(array_fill(0, 100000, str_repeat('x', 1000)))", {}, k64, -1},
        {"100000 arrays", "r(array_fill(0, 100000, [1, 'a' => 'b']))", {}, k64, 51200 + 20},
        {"100000 arrays in a table", "t(array_fill(0, 100000, [1, [2, [3]]]))", {}, k64, -1},
        {"100000 named entries", "r(array_combine(array_map(fn($i) => \"n$i\", range(1, 100000)), range(1, 100000)))",
         {}, k64, 51200 + 30},
        {"nesting 200 deep", "r(nest(200))", {}, 100, 51},
        {"nesting 200 deep in a table", "t(['x' => nest(200)])", {}, 100, -1},
        {"nesting 200 deep without a depth limit", "r(nest(200), 'k', PHP_INT_MAX)", {}, 1000, 1 + 200 * 5 + 5},
        {"100000 binary keys", "t(array_flip(array_map(fn($i) => str_repeat(\"\\xff\", 80) . $i, range(1, 100000))))",
         {}, 3 * 51200 + 4096, -1},
        {"100000 binary keys, nested", "r(array_flip(array_map(fn($i) => \"\\x00\\xfe\" . $i, range(1, 100000))))", {},
         k64, 51200 + 30},
        {"100000 control-character strings", "t(array_fill(0, 100000, str_repeat(\"\\x01\", 200)))", {},
         6 * 51200 + 4096, -1},
        {"100000 falses in a list", "r(array_fill(0, 100000, false))", {}, 6 * (51200 + 16) / 4 + 16, 51200 + 16},
        {"100000 falses under empty keys",
         "r(array_fill_keys(array_map(fn($i) => \"\\0$i\", range(1, 100000)), false))", {},
         9 * (51200 + 16) / 4 + 16, 51200 + 16},
        {"100000 nulls under keys in a table",
         "t(array_fill(0, 1000, array_fill_keys(array_map(fn($i) => \"\\0$i\", range(1, 200)), null)))", {},
         9 * (51200 + 600) / 4 + 64, -1},
    };
    // Expected JSON and estimate stay empty, because these rows are checked only against the
    // bounds below.
    std::vector<Row> rows;
    for (const Hostile &h : cases) {
        rows.push_back({h.name, h.settings, h.expr, "", 0});
    }
    std::vector<Outcome> outcomes = RunRows(rows);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Hostile &h = cases[i];
        const Outcome &got = outcomes[i];
        ASSERT_TRUE(got.seen) << h.name;
        // The printed size is bounded, and parsing shows the cut-down output is still a JSON
        // object with at least one member.
        EXPECT_LE(got.json.size(), h.max_json) << h.name;
        cJSON *doc = cJSON_Parse(got.json.c_str());
        EXPECT_NE(doc, nullptr) << h.name;
        EXPECT_TRUE(cJSON_IsObject(doc)) << h.name;
        EXPECT_NE(doc != nullptr ? doc->child : nullptr, nullptr) << h.name << ": something is rendered";
        cJSON_Delete(doc);
        // Table rows carry −1 and skip the estimate checks.
        if (h.max_estimate >= 0) {
            EXPECT_LE(got.estimate, h.max_estimate) << h.name;
            EXPECT_GT(got.estimate, 0) << h.name;
        }
    }
}
