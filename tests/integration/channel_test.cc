/*
 * The agent channel against agents that are strict, late, unasked, silent or
 * gone: frames are always valid UTF-8, a reply is only ever read as the answer
 * to the question just sent, and a silent agent costs little.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

/* PHP single-quoted text of arbitrary bytes, as "\xNN" escapes in double quotes. */
std::string PhpBytes(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + "\"";
}

/* Every frame the agent got decoded as strict UTF-8 JSON. */
void ExpectEveryFrameDecoded(const cJSON *records)
{
    const cJSON *record;
    int frames = 0;
    cJSON_ArrayForEach(record, records) {
        if (cJSON_GetObjectItemCaseSensitive(record, "type") == nullptr) continue;
        ++frames;
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(record, "bad_utf8"), nullptr) << Compact(record);
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(record, "json"))) << Compact(record);
    }
    EXPECT_GT(frames, 0);
}

}  // namespace

TEST(Channel, EveryFrameIsValidUtf8)
{
    const struct {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"four-byte character kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"U+10FFFF kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"overlong three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"overlong four bytes", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
        {"overlong two bytes", "\xC0\xAF", kFffd + kFffd},
        {"cut short", "\xE2\x82", kFffd},
    };
    TempDir dir;
    std::string code = "<?php\n";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        /* a file name (path), a command argument and request data per case */
        code += "file_put_contents('" + dir.path() + "/" + std::to_string(i) + "-' . " + PhpBytes(cases[i].in) +
                ", 'x');\n";
    }
    code += "$_GET['k' . " + PhpBytes(cases[2].in) + "] = " + PhpBytes(cases[3].in) + ";\n"
            "__vorlix_test_set('send_user_provided_data', 1); __vorlix_test_set('log_all_commands', 1);\n"
            "exec('true ' . " + PhpBytes(cases[4].in) + ");\n"
            "__vorlix_test_set('send_self_deletion', 1); unlink(__FILE__); echo 'not halted';\n";
    const std::string script = dir.Write("script.php", code);
    /* the agent blocks with a context holding a surrogate, echoed in the halt report */
    PhpRun php;
    php.script = script;
    AgentRun run(std::string(R"({"settings":{},"rules":[{"type":8,"reply":{"action":2,"context":{"r":")") +
                     "\xED\xA0\x80" + R"("}}}]})",
                 php);
    ExpectEveryFrameDecoded(run.records());

    std::vector<cJSON *> files = run.FramesOfType(3);
    ASSERT_EQ(files.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(StrOf(files[i], "path"), dir.path() + "/" + std::to_string(i) + "-" + cases[i].out);
    }
    std::vector<cJSON *> halts = run.FramesOfType(2);
    ASSERT_EQ(halts.size(), 1u) << run.result().out;
    EXPECT_EQ(Compact(cJSON_GetObjectItem(halts[0], "context")), "{\"r\":\"" + kFffd + kFffd + kFffd + "\"}");
    EXPECT_EQ(run.result().out.find("not halted"), std::string::npos);
}

namespace {

/* Runs code beside an agent with the scenario; the output is one JSON document. */
struct ChannelRun {
    std::unique_ptr<AgentRun> run;
    cJSON *doc = nullptr;
    ChannelRun(const std::string &scenario, const std::string &code)
    {
        PhpRun php;
        php.code = code;
        run.reset(new AgentRun(scenario, php));
        doc = JsonOf(run->result().out);
        EXPECT_NE(doc, nullptr) << run->result().out << run->result().err;
    }
    ~ChannelRun() { cJSON_Delete(doc); }
    const cJSON *Get(const char *key) const { return cJSON_GetObjectItemCaseSensitive(doc, key); }
};

}  // namespace

TEST(Channel, LateVerdictIsNeverTakenForTheSettings)
{
    /* the verdict comes 50 ms after its wait ended, that is during the wait
     * for the statistics reply that follows; on a busy machine it may still
     * make its own wait, and either way the settings are the settings */
    ChannelRun r(R"({"settings":{"config_id":7,"max_string_len_in_json":99},)"
                 R"("rules":[{"type":8,"reply":{"action":0},"delay_ms":150}]})",
                 "$v = __vorlix_test_send(8, '{}', true); $s = __vorlix_test_send(4, '{}', true);"
                 "$st = __vorlix_test_state();"
                 "echo json_encode(['v' => $v['result'], 's' => $s['result'], 'config_id' => $st['config_id'],"
                 " 'len' => $st['max_string_len_in_json']]);");
    EXPECT_EQ(IntOf(r.doc, "s"), 0);
    EXPECT_EQ(IntOf(r.doc, "config_id"), 7);
    EXPECT_EQ(IntOf(r.doc, "len"), 99);
}

TEST(Channel, LateStatisticsReplyIsNeverTakenForTheVerdict)
{
    /* the settings come 50 ms after the statistics wait ended (start-up's
     * report and the one asked here), during the verdict's wait */
    ChannelRun r(R"({"rules":[{"type":4,"reply":{"config_id":7},"delay_ms":150,"times":2},)"
                 R"({"type":8,"reply":{"action":2}}]})",
                 "$s = __vorlix_test_send(4, '{}', true); $v = __vorlix_test_send(8, '{}', true);"
                 "echo json_encode(['s' => $s['result'], 'v' => $v['result'], 'action' => $v['action'],"
                 " 'config_id' => __vorlix_test_state()['config_id']]);");
    EXPECT_EQ(IntOf(r.doc, "v"), 0);
    EXPECT_EQ(IntOf(r.doc, "action"), 2);
    if (IntOf(r.doc, "s") == 1) {
        /* the statistics reply missed its wait: it was applied nowhere */
        EXPECT_EQ(IntOf(r.doc, "config_id"), 0);
    }
}

TEST(Channel, UnaskedBlockIsDiscardedCountedAndReported)
{
    ChannelRun r(R"({"settings":{},"rules":[{"type":3,"wait":0,"reply":{"action":2}},)"
                 R"({"type":8,"reply":{"action":0},"delay_ms":20}]})",
                 "__vorlix_test_send(3, '{}', false); usleep(50000);"
                 "$t = hrtime(true); $v = __vorlix_test_send(8, '{}', true); $ms = (hrtime(true) - $t) / 1e6;"
                 "echo json_encode(['action' => $v['action'], 'result' => $v['result'], 'ms' => $ms,"
                 " 'channel' => __vorlix_test_channel()]);");
    EXPECT_EQ(IntOf(r.doc, "result"), 0);
    EXPECT_EQ(IntOf(r.doc, "action"), 0);
    EXPECT_EQ(IntOf(r.Get("channel"), "total_unasked_replies_discarded"), 1);
    std::vector<cJSON *> errors = r.run->FramesOfType(11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(IntOf(errors[0], "type"), 1015);
    EXPECT_EQ(StrOf(errors[0], "message"), "Discarded 13 bytes the agent sent before the question");
}

TEST(Channel, WaitedVerdictDoesNotWaitForSilenceFirst)
{
    /* 200 verdicts from an agent that answers at once. A wait for silence
     * before each question would put the process to sleep until its time
     * ran out, on top of the sleep until the answer: the process sleeps at
     * most once per question (voluntary context switches, which a busy
     * machine does not add; being preempted counts apart). */
    ChannelRun r(R"({"settings":{},"rules":[{"type":8,"reply":{"action":1}}]})",
                 "function sleeps() { return preg_match('/voluntary_ctxt_switches:\\s+(\\d+)/',"
                 " file_get_contents('/proc/self/status'), $m) ? (int)$m[1] : -1; }"
                 "__vorlix_test_send(8, '{}', true);"
                 "$p = sleeps(); usleep(2000); $counted = sleeps() > $p;"
                 "$before = sleeps(); $a = 0;"
                 "for ($i = 0; $i < 200; $i++) { $a += __vorlix_test_send(8, '{}', true)['action']; }"
                 "echo json_encode(['sleeps' => sleeps() - $before, 'counted' => $counted, 'a' => $a]);");
    EXPECT_EQ(IntOf(r.doc, "a"), 200);
    if (!cJSON_IsTrue(cJSON_GetObjectItem(r.doc, "counted"))) {
        /* some virtual machines' kernels do not count a process's sleeps */
        GTEST_SKIP() << "this kernel does not count voluntary context switches";
    }
    /* (an answer that is there before the process waits for it costs no
     * sleep at all: none is the least) */
    EXPECT_LT(IntOf(r.doc, "sleeps"), 300) << "more than one sleep per question";
}

TEST(Channel, SilentAgentCostsARequestLittleAndIsUsedAgainOnceItAnswers)
{
    /* three questions go unanswered, then the agent answers again */
    ChannelRun r(R"({"settings":{},"rules":[{"type":8,"times":3},{"type":8,"reply":{"action":2}}]})",
                 "$t = hrtime(true); $r = [];"
                 "for ($i = 0; $i < 3; $i++) { $r[] = __vorlix_test_send(8, '{}', true)['result']; }"
                 "$silent = (hrtime(true) - $t) / 1e6;"
                 /* asked, not awaited: the answer is left on the connection */
                 "$r[] = __vorlix_test_send(8, '{}', true)['result']; usleep(30000);"
                 "$again = __vorlix_test_send(8, '{}', true);"
                 "echo json_encode(['r' => $r, 'silent' => $silent, 'again' => $again['action'],"
                 " 'channel' => __vorlix_test_channel()]);");
    EXPECT_EQ(Compact(r.Get("r")), "[1,1,1,1]");
    EXPECT_LT(cJSON_GetObjectItem(r.doc, "silent")->valuedouble, 450.0);
    EXPECT_EQ(IntOf(r.doc, "again"), 2);  /* within the one-second period */
    const cJSON *channel = r.Get("channel");
    EXPECT_EQ(IntOf(channel, "total_backoff_periods"), 1);
    EXPECT_EQ(IntOf(channel, "total_waits_skipped_backoff"), 1);
    EXPECT_EQ(IntOf(channel, "total_late_replies_discarded"), 1);
    EXPECT_EQ(IntOf(channel, "total_unasked_replies_discarded"), 0);
    EXPECT_EQ(RecordsOfType(r.run->records(), 8).size(), 5u);  /* every question was sent */
}

TEST(Channel, FiftyWaitedCallsAgainstASilentAgent)
{
    TempDir dir;
    const std::string script = dir.Write(
        "script.php",
        "<?php\n__vorlix_test_set('send_self_mutation', 1); $t = hrtime(true);\n"
        "for ($i = 0; $i < 50; $i++) { file_put_contents(__FILE__, file_get_contents(__FILE__)); }\n"
        "echo json_encode(['ms' => (hrtime(true) - $t) / 1e6, 'channel' => __vorlix_test_channel()]);\n");
    PhpRun php;
    php.script = script;
    AgentRun run(R"({"settings":{},"rules":[{"type":8}]})", php);
    cJSON *doc = JsonOf(run.result().out);
    ASSERT_NE(doc, nullptr) << run.result().out;
    /* three waits of 100 ms, then none: far from the 5 s of fifty waits,
     * however busy the machine */
    EXPECT_LT(cJSON_GetObjectItem(doc, "ms")->valuedouble, 3000.0);
    const cJSON *channel = cJSON_GetObjectItem(doc, "channel");
    EXPECT_EQ(IntOf(channel, "total_wait_for_response_signal"), 50);
    EXPECT_EQ(IntOf(channel, "total_timeout_wfa_signal"), 3);
    EXPECT_EQ(IntOf(channel, "total_waits_skipped_backoff"), 47);
    EXPECT_EQ(RecordsOfType(run.records(), 8).size(), 50u);
    cJSON_Delete(doc);
}

TEST(Channel, WholeReplyLimitHoldsWithinAFewMilliseconds)
{
    /* a byte every 30 ms, well inside the gap allowed between chunks: the
     * wait is ended by the limit for the whole reply (the counter tells
     * which bound fired), at 500 ms and not before */
    ChannelRun r(R"({"settings":{},"rules":[{"type":10,"reply":")" + std::string(40, 'a') + R"(","chunks":[)"
                 R"(1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],)"
                 R"("chunk_delay_ms":30}]})",
                 "$t = hrtime(true); $v = __vorlix_test_send(10, '{}', true);"
                 "echo json_encode(['ms' => (hrtime(true) - $t) / 1e6, 'result' => $v['result'],"
                 " 'channel' => __vorlix_test_channel()]);");
    EXPECT_EQ(IntOf(r.doc, "result"), 1);
    EXPECT_EQ(IntOf(r.Get("channel"), "total_agent_response_umbrella_timeouts"), 1);
    EXPECT_GE(cJSON_GetObjectItem(r.doc, "ms")->valuedouble, 495.0);
}

TEST(Channel, ReplyNearTheMemoryLimitCostsTheScriptNothing)
{
    if (UnderValgrind()) {
        GTEST_SKIP() << "the engine's allocator, which enforces the limit, is off under valgrind";
    }
    /* a few hundred KB below the limit, a verdict and a bell-only reply must
     * not cost the script the built-in (or its life) */
    const struct {
        const char *name;
        const char *rule;
    } cases[] = {
        {"verdict", R"({"type":8,"reply":{"action":0}})"},
        {"bell alone", R"({"type":8,"reply":""})"},
        /* replies far larger than the room left are read and parsed
         * outside the script's memory */
        {"verdict of 300 KB", nullptr},
        {"context of 150 KB with a report", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string script = dir.Write(
            "script.php",
            "<?php\n__vorlix_test_set('send_self_mutation', 1);\n"
            /* strings of 100 KB fill the allocator's chunks evenly up to
             * 600 to 700 KB below the limit */
            "$keep = []; while (memory_get_usage() < 8 * 1024 * 1024 - 700 * 1024) {"
            " $keep[] = str_repeat('x', 100000); }\n"
            "$n = file_put_contents(__FILE__, file_get_contents(__FILE__));\n"
            "echo $n > 0 ? 'written' : 'not written';\n");
        PhpRun php;
        php.script = script;
        php.ini = {"memory_limit=8M"};
        std::string rule = c.rule != nullptr ? c.rule : "";
        if (rule.empty()) {
            const bool large_verdict = std::string(c.name).find("300") != std::string::npos;
            rule = large_verdict ? R"({"type":8,"reply":{"action":0,"padding":")" + std::string(300000, 'p') + R"("}})"
                                 : R"({"type":8,"reply":{"action":1,"context":{"why":")" + std::string(150000, 'c') +
                                       R"("}}})";
        }
        AgentRun run(std::string(R"({"settings":{},"rules":[)") + rule + "]}", php);
        EXPECT_EQ(run.result().out, "written") << run.result().err;
        EXPECT_EQ(run.result().exit_code, 0);
        EXPECT_EQ(RecordsOfType(run.records(), 8).size(), 1u);
    }
}

TEST(Channel, AnswerStillInFlightToAnUnawaitedQuestionIsNeverTakenForTheNext)
{
    /* Three silent questions start a back-off; the fourth is asked during it
     * and not waited for, and its answer (a block) comes late, around when
     * the fifth, asked once the back-off is over, waits for its own answer
     * (no block). The fifth goes out on a new connection, so the fourth's
     * answer can never pass for its own. */
    ChannelRun r(R"({"settings":{},"rules":[{"type":8,"times":3},)"
                 R"({"type":8,"times":1,"reply":{"action":2},"delay_ms":1100},)"
                 R"({"type":8,"reply":{"action":0},"delay_ms":40}]})",
                 "for ($i = 0; $i < 3; $i++) { __vorlix_test_send(8, '{}', true); }"
                 "$during = __vorlix_test_send(8, '{}', true); usleep(1050000);"
                 "$after = __vorlix_test_send(8, '{}', true);"
                 "echo json_encode(['during' => $during['result'], 'result' => $after['result'],"
                 " 'action' => $after['action'], 'channel' => __vorlix_test_channel()]);");
    EXPECT_EQ(IntOf(r.doc, "during"), 1);  /* asked, not awaited */
    EXPECT_EQ(IntOf(r.doc, "result"), 0);
    EXPECT_EQ(IntOf(r.doc, "action"), 0);
    EXPECT_EQ(IntOf(r.Get("channel"), "total_waits_skipped_backoff"), 1);
    EXPECT_EQ(RecordsOfType(r.run->records(), 8).size(), 5u);
}

TEST(Channel, VerdictNamingAnotherRequestIsDroppedAndTheWaitGoesOn)
{
    /* a block for another request arrives first, unasked; this question's
     * own answer follows 30 ms later within the same wait */
    const struct {
        const char *name;
        const char *first;
        int action;
        int dropped;
    } cases[] = {
        {"another request", R"({\"action\":2,\"request_id\":\"00000000-0000-0000-0000-000000000000\"})", 0, 1},
        {"no request id", R"({\"action\":2})", 2, 0},
        {"request id not a string", R"({\"action\":2,\"request_id\":7})", 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = c.first;
        /* the first reply with its bell in one chunk, the second after a pause */
        const size_t first_length = first.size() - std::count(first.begin(), first.end(), '\\') + 1;
        TempDir dir;
        const std::string script = dir.Write(
            "script.php", "<?php\n__vorlix_test_set('send_self_mutation', 1);\n"
                          "$n = file_put_contents(__FILE__, file_get_contents(__FILE__));\n"
                          "echo json_encode(['written' => $n > 0, 'channel' => __vorlix_test_channel()]);\n");
        PhpRun php;
        php.script = script;
        AgentRun run(std::string(R"({"settings":{},"rules":[{"type":8,"reply":")") + first +
                         R"(\u0007{\"action\":0}","chunks":[)" + std::to_string(first_length) +
                         R"(],"chunk_delay_ms":30}]})",
                     php);
        if (c.action == 2) {
            EXPECT_NE(run.result().out.find("malware detected"), std::string::npos) << run.result().out;
            continue;
        }
        cJSON *doc = JsonOf(run.result().out);
        ASSERT_NE(doc, nullptr) << run.result().out << run.result().err;
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "written")));
        EXPECT_EQ(IntOf(cJSON_GetObjectItem(doc, "channel"), "total_mismatched_replies_discarded"), c.dropped);
        cJSON_Delete(doc);
    }
}

TEST(Channel, SignalDuringTheWaitDoesNotEndIt)
{
    /* A child process signals the script while it waits for a verdict that
     * comes 60 ms late: the handler runs, and the wait goes on to the block.
     * On a machine so busy that the reply misses the 100 ms bound, the wait
     * ends by that bound, and says so; it never ends by the signal (which
     * would count no time-out and take no block). */
    ChannelRun r(R"({"settings":{},"rules":[{"type":8,"reply":{"action":2},"delay_ms":60}]})",
                 "pcntl_async_signals(true); $got = 0;"
                 "pcntl_signal(SIGUSR1, function () use (&$got) { $got++; });"
                 "$parent = getmypid(); $pid = pcntl_fork();"
                 "if ($pid === 0) { usleep(15000); pcntl_exec('/bin/kill', ['-USR1', (string)$parent]); exit(1); }"
                 "$v = __vorlix_test_send(8, '{}', true); pcntl_waitpid($pid, $status);"
                 "echo json_encode(['result' => $v['result'], 'action' => $v['action'], 'got' => $got,"
                 " 'channel' => __vorlix_test_channel()]);");
    EXPECT_EQ(IntOf(r.doc, "got"), 1);
    const int64_t timeouts = IntOf(r.Get("channel"), "total_timeout_wfa_signal");
    if (timeouts == 0) {
        EXPECT_EQ(IntOf(r.doc, "result"), 0);
        EXPECT_EQ(IntOf(r.doc, "action"), 2);
    } else {
        EXPECT_EQ(timeouts, 1);  /* the bound ended it, not the signal */
    }
}
