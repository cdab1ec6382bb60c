/*
 * Times the module's routines that need no PHP engine, using Google Benchmark. These are the
 * bracket balance check and frame writing over one sample file report, UTF-8 sanitizing over texts
 * of 32, 128 and 4096 bytes, and rule matching over sets of 0, 10 and 50 rules. Each rule bench
 * builds its set from JSON text and checks once that the match gives the intended index before
 * timing. It frees the set on both the skip path and the timed path.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <cjson/cJSON.h>

#include "channel/frame.h"
#include "events/utf8.h"
#include "intercept/tables.h"
#include "policy/rules.h"

namespace {

/* A typical file report's text. */
std::string SampleEvent()
{
    return "{\"request_id\":\"1f2e3d4c-0000-4000-8000-0000a1b2c3d\",\"daduver\":\"5.2.60\",\"pid\":4242,"
           "\"php\":\"8.2.36\",\"sapi\":\"fpm-fcgi\",\"intercepted_function\":\"file_put_contents\","
           "\"cwd\":\"/srv/www\",\"time\":1797100000,\"request_start_time\":1797100000123,\"runtime_sec\":12,"
           "\"path\":\"/srv/www/uploads/a.php\",\"backtrace\":[{\"file\":\"/srv/www/index.php\",\"line\":10,"
           "\"function\":\"file_put_contents\",\"args\":[\"/srv/www/uploads/a.php\",\"<?php echo 1; \\\\\"]}],"
           "\"user_data\":{\"GET\":{\"q\":\"x\"}},\"url\":\"https://example/index.php\",\"ip\":\"203.0.113.9\"}";
}

void BM_BalanceCheck(benchmark::State &state)
{
    std::string text = SampleEvent();
    for (auto _ : state) {
        // DoNotOptimize keeps the result in use, so the compiler cannot drop a scan whose value is
        // otherwise ignored.
        benchmark::DoNotOptimize(CountBalancedBrackets(text.c_str()));
    }
    // Throughput counts the whole text once per iteration.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_BalanceCheck);

void BM_WriteFrame(benchmark::State &state)
{
    std::string text = SampleEvent();
    // The frame holds the text plus VP_FRAME_OVERHEAD bytes: the 24-byte header and the single
    // terminator byte.
    std::vector<uint8_t> frame(text.size() + VP_FRAME_OVERHEAD);
    for (auto _ : state) {
        vp_write_frame(frame.data(), VP_MSG_FILE, 0, text.data(), text.size(), VP_BELL);
        // Nothing reads the frame, so ClobberMemory makes its writes count as observable and keeps
        // them from being optimised away.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WriteFrame);

void BM_SanitizeUtf8(benchmark::State &state)
{
    std::string text(state.range(0), 'a');
    // Every seventh byte starts a two-byte sequence. When the lead byte falls on the last
    // position, its partner is skipped. For 32 bytes the last lead is at 28 with its partner at
    // 29, while for 4096 bytes the lead at 4095 stays alone.
    for (size_t i = 0; i < text.size(); i += 7) text[i] = (char)0xC3, i + 1 < text.size() ? text[i + 1] = (char)0xA9 : 0;
    // Room for three output bytes per input byte, plus one.
    std::vector<char> out(3 * text.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vp_sanitize_utf8_into(text.data(), text.size(), out.data()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_SanitizeUtf8)->Arg(32)->Arg(128)->Arg(4096);

/* Rules of the kinds a site would push, each made distinct by its number;
 * none takes the calls below except the last rule of a set. */
const char *const kRuleShapes[] = {
    R"({"function":["file_put_contents","fopen","copy","rename","move_uploaded_file"],)"
    R"("path_contains":["/uploads-%d/","/wp-content/uploads-%d/"],"action":"block"})",
    R"({"function":["system","exec","shell_exec","passthru","popen","proc_open"],)"
    R"("path_contains":["curl %d","wget %d","| sh%d"],"action":"block"})",
    R"({"url_contains":["/wp-admin-%d/","/admin-%d/"],"action":"report"})",
    R"({"flag":"is_self_deletion","name":"self %d","action":"block"})",
    R"({"path_prefix":["/etc/%d","/root/%d","/proc/%d/"],"action":"block"})",
    R"({"function":"fopen","path_suffix":[".phar%d",".phtml%d"],"action":"ask"})",
    R"({"command_contains":["nc -e %d","bash -i %d"],"action":"block"})",
    R"({"function":["unlink","rename"],"path_contains":"/.git%d/","action":"report"})",
    R"({"flag":["is_self_mutation","is_excess_runtime"],"path_contains":"/vendor-%d/","action":"block"})",
    R"({"function":["fopen","file_put_contents"],"path_contains":"/cache-%d/","url_contains":"?debug%d",)"
    R"("action":"ask"})",
};

/* A new .php file written by a script: what the last rule of a set takes. */
const char kLastRule[] =
    R"({"function":"file_put_contents","path_suffix":".php","flag":"is_new_file","action":"block"})";

// Builds a set of count rules with default action "allow". Rule i takes shape i mod 10 with i
// filled into its placeholders, and the last rule is kLastRule. With count 10, rules 0 to 8 come
// from shapes and rule 9 is kLastRule; count 0 gives an empty list. Returns the compiled set, or
// null after printing the compiler's error.
vp_rules *RealisticRules(int count)
{
    std::string json = "{\"default_action\":\"allow\",\"rules\":[";
    const int shapes = (int)(sizeof kRuleShapes / sizeof kRuleShapes[0]);
    for (int i = 0; i < count; ++i) {
        char rule[512];
        // Every shape is given i three times; shapes with fewer placeholders ignore the surplus
        // arguments.
        snprintf(rule, sizeof rule, kRuleShapes[i % shapes], i, i, i);
        json += (i > 0 ? "," : "") + std::string(i == count - 1 ? kLastRule : rule);
    }
    json += "]}";
    cJSON *tree = cJSON_Parse(json.c_str());
    char error[VP_RULES_ERROR_SIZE];
    vp_rules *rules = vp_rules_compile(tree, error, sizeof error);
    // The tree is deleted once compiled, on success and failure alike.
    cJSON_Delete(tree);
    if (rules == nullptr) fprintf(stderr, "rules: %s\n", error);
    return rules;
}

// Facts for a write call with two paths: the running script first, then file, plus a fixed URL.
// Constant lengths come from sizeof minus the NUL, and the file's length from strlen.
vp_rule_facts WriteFacts(int32_t function, const char *file, uint32_t flags)
{
    static const char kScriptPath[] = "/srv/www/wp-content/plugins/forms/submit.php";
    static const char kUrl[] = "https://example.com/wp-content/plugins/forms/submit.php?form=7&step=2";
    vp_rule_facts facts = {};
    facts.function = function;
    facts.flags = flags;
    facts.path_count = 2;
    facts.paths[0] = {kScriptPath, sizeof kScriptPath - 1};
    facts.paths[1] = {file, strlen(file)};
    facts.url = {kUrl, sizeof kUrl - 1};
    return facts;
}

void MatchBench(benchmark::State &state, const vp_rule_facts &facts, int expected)
{
    vp_rules *rules = RealisticRules((int)state.range(0));
    // With no rules the match must give -1 whatever expected is; otherwise it must give expected.
    // A failed compile or a mismatch skips the bench rather than timing an unintended path.
    if (rules == nullptr || vp_rules_match(rules, &facts) != (state.range(0) > 0 ? expected : -1)) {
        state.SkipWithError("the rule set does not take the call as intended");
        vp_rules_free(rules);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vp_rules_match(rules, &facts));
    }
    vp_rules_free(rules);
}

/* A cache file opened for writing: no rule takes it, every rule is tried. */
void BM_RulesMatchMiss(benchmark::State &state)
{
    MatchBench(state, WriteFacts(VP_FN_FOPEN, "/srv/www/wp-content/cache/page-7.tmp", 0), -1);
}
BENCHMARK(BM_RulesMatchMiss)->Arg(0)->Arg(10)->Arg(50);

/* A new .php file: taken by the last rule, after every other was tried. */
void BM_RulesMatchHit(benchmark::State &state)
{
    // The expected index is count - 1, the last rule's position: 9 for Arg(10) and 49 for Arg(50).
    MatchBench(state, WriteFacts(VP_FN_FILE_PUT_CONTENTS, "/srv/www/wp-content/cache/page-7.php", VP_RULE_FLAG_NEW_FILE),
               (int)state.range(0) - 1);
}
BENCHMARK(BM_RulesMatchHit)->Arg(0)->Arg(10)->Arg(50);

}  // namespace
