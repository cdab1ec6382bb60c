/*
 * The agent channel on the wire: frames as the agent reads them, replies in
 * every shape the agent may send, connection failures, error reports.
 */
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

/* Runs PHP code that prints one JSON document; returns it parsed. */
cJSON *RunJson(const std::string &code, ProcResult *out = nullptr)
{
    PhpRun run;
    run.code = code;
    ProcResult r = RunPhp(run);
    if (out != nullptr) *out = r;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    cJSON *doc = cJSON_Parse(r.out.c_str());
    EXPECT_NE(doc, nullptr) << r.out;
    return doc;
}

int64_t Int(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    return cJSON_IsNumber(item) ? (int64_t)item->valuedouble : -1;
}

std::string Str(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

int CountEvents(cJSON *records, const char *event)
{
    int n = 0;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        if (Str(record, "event") == event) ++n;
    }
    return n;
}

const char *const kSendDirect = "echo json_encode(['send' => __vorlix_test_send(10, '{\"a\":1}', true), "
                                "'channel' => __vorlix_test_channel()]);";

}  // namespace

TEST(Transport, FrameHeaderTerminatorAndTextAsTheAgentReadsThem)
{
    TestAgent agent(R"({"settings":{}})");
    ASSERT_TRUE(agent.ready());
    cJSON *doc = RunJson(
        "echo json_encode([__vorlix_test_send(3, '{\"z\":1,\"a\":\"x\\\\\\\\\",\"m\":[1,{\"k\":null}]}', false),"
        " __vorlix_test_send(7, '{\"b\":2}', false)]);");
    agent.Stop();
    EXPECT_EQ(cJSON_GetArrayItem(doc, 0)->child->valueint, 0);
    cJSON *records = agent.Records();
    auto files = RecordsOfType(records, 3);
    auto commands = RecordsOfType(records, 7);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(Int(files[0], "wait"), 0);
    EXPECT_EQ(Int(files[0], "terminator"), 7);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(files[0], "reserved_zero")));
    char *text = cJSON_PrintUnformatted(cJSON_GetObjectItem(files[0], "json"));
    /* key order kept; a string ending in a backslash is not dropped */
    EXPECT_STREQ(text, "{\"z\":1,\"a\":\"x\\\\\",\"m\":[1,{\"k\":null}]}");
    free(text);
    EXPECT_EQ(CountEvents(records, "connect"), 1);  /* one connection, made at start-up */
    cJSON_Delete(records);
    cJSON_Delete(doc);
}

TEST(Transport, ReplyShapes)
{
    const struct {
        const char *name;
        const char *rule;
        int result;
        std::string reply;  /* "<null>" for none */
    } cases[] = {
        {"plain", R"({"type":10,"reply":"hello"})", 0, "hello"},
        {"chunks", R"({"type":10,"reply":"abcdefgh","chunks":[3,2],"chunk_delay_ms":20})", 0, "abcdefgh"},
        {"bell inside a chunk", R"({"type":10,"reply":"abcdefgh","chunks":[5],"chunk_delay_ms":20,"bell_mid_chunk":true})",
         0, std::string("ab\x07") + "cdefgh"},
        {"bell alone", R"({"type":10,"reply":""})", 1, "<null>"},
        {"first byte too late", R"({"type":10,"reply":"late","delay_ms":180})", 1, "<null>"},
        {"stall between chunks", R"({"type":10,"reply":"abcdef","chunks":[2],"chunk_delay_ms":180})", 1, "<null>"},
        {"no bell", R"({"type":10,"reply":"abc","bell":false})", 1, "<null>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(std::string("{\"rules\":[") + c.rule + "]}");
        ASSERT_TRUE(agent.ready());
        cJSON *doc = RunJson(kSendDirect);
        cJSON *send = cJSON_GetObjectItem(doc, "send");
        EXPECT_EQ(Int(send, "result"), c.result);
        const cJSON *reply = cJSON_GetObjectItem(send, "reply");
        EXPECT_EQ(cJSON_IsString(reply) ? std::string(reply->valuestring) : "<null>", c.reply);
        /* none of these waits reaches the limit for the whole reply: a stall
         * of one ordinary gap is not the whole-reply time-out */
        EXPECT_EQ(Int(cJSON_GetObjectItem(doc, "channel"), "total_agent_response_umbrella_timeouts"), 0);
        cJSON_Delete(doc);
    }
}

TEST(Transport, WaitCountersAndFirstByteTimeout)
{
    {
        TestAgent agent(R"({"rules":[{"type":10,"reply":"ok","delay_ms":30}]})");
        cJSON *doc = RunJson(kSendDirect);
        cJSON *channel = cJSON_GetObjectItem(doc, "channel");
        EXPECT_EQ(Int(channel, "total_wait_for_response_rasp_direct"), 1);
        EXPECT_EQ(Int(channel, "total_agent_requests"), 2);  /* and the start-up report */
        EXPECT_EQ(Int(channel, "total_timeout_wfa_rasp_direct"), 0);
        /* the wait is timed from after the send: a busy machine may run
         * other work in between, so the bound leaves the delay a margin */
        EXPECT_GE(Int(channel, "total_time_wait_for_agent_rasp_direct_us"), 10000);
        cJSON_Delete(doc);
    }
    {
        TestAgent agent(R"({"rules":[{"type":10,"reply":"late","delay_ms":200}]})");
        cJSON *doc = RunJson(kSendDirect);
        cJSON *channel = cJSON_GetObjectItem(doc, "channel");
        EXPECT_EQ(Int(channel, "total_timeout_wfa_rasp_direct"), 1);
        EXPECT_EQ(Int(channel, "total_agent_response_umbrella_timeouts"), 0);
        cJSON_Delete(doc);
    }
}

TEST(Transport, LargeRepliesGrowOnceThenFail)
{
    {
        TestAgent agent(R"({"rules":[{"type":10,"reply_size":1024000}]})");
        cJSON *doc = RunJson("$r = __vorlix_test_send(10, '{}', true); echo json_encode([$r['result'], strlen($r['reply'] ?? '')]);");
        EXPECT_EQ(cJSON_GetArrayItem(doc, 0)->valueint, 0);
        EXPECT_EQ(cJSON_GetArrayItem(doc, 1)->valueint, 1023999);
        cJSON_Delete(doc);
    }
    {
        TestAgent agent(R"({"rules":[{"type":10,"reply_size":1536000}]})");
        cJSON *doc = RunJson("$r = __vorlix_test_send(10, '{}', true); echo json_encode([$r['result'], $r['reply']]);");
        agent.Stop();
        EXPECT_EQ(cJSON_GetArrayItem(doc, 0)->valueint, 1);
        cJSON *records = agent.Records();
        auto errors = RecordsOfType(records, 11);
        ASSERT_EQ(errors.size(), 1u);
        cJSON *report = cJSON_GetObjectItem(errors[0], "json");
        EXPECT_EQ(Str(report, "message"), "Memory allocation error in ReadAUDS");
        EXPECT_EQ(Int(report, "type"), 1009);
        cJSON_Delete(records);
        cJSON_Delete(doc);
    }
}

TEST(Transport, AgentClosingDuringTheWaitEndsItAtOnceAndReconnects)
{
    TestAgent agent(R"({"settings":{},"rules":[{"type":10,"close":true,"times":1},{"type":10,"reply":"again"}]})");
    cJSON *doc = RunJson(
        "$t = hrtime(true); $a = __vorlix_test_send(10, '{}', true); $ms = (hrtime(true) - $t) / 1e6;"
        "$b = __vorlix_test_send(10, '{}', true);"
        "echo json_encode(['a' => $a, 'ms' => $ms, 'b' => $b, 'channel' => __vorlix_test_channel()]);");
    agent.Stop();
    EXPECT_EQ(Int(cJSON_GetObjectItem(doc, "a"), "result"), 1);
    EXPECT_LT(cJSON_GetObjectItem(doc, "ms")->valuedouble, 300.0);  /* not the 500 ms limit */
    EXPECT_EQ(Str(cJSON_GetObjectItem(doc, "b"), "reply"), "again");
    EXPECT_EQ(Int(cJSON_GetObjectItem(doc, "channel"), "total_agent_response_umbrella_timeouts"), 1);
    cJSON *records = agent.Records();
    EXPECT_EQ(CountEvents(records, "connect"), 2);
    auto errors = RecordsOfType(records, 11);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Int(cJSON_GetObjectItem(errors[0], "json"), "type"), 1010);
    /* the closing has its own text, and the report goes out on the new connection */
    EXPECT_EQ(Str(cJSON_GetObjectItem(errors[0], "json"), "message"),
              "Connection closed by the agent while waiting for the reply in ReadAUDS");
    EXPECT_EQ(Int(errors[0], "conn"), 2);
    cJSON_Delete(records);
    cJSON_Delete(doc);
}

TEST(Transport, NonRootPeerIsRejected)
{
    TestAgent agent("", {"--user", "65534", "--group", "65534"});
    ASSERT_TRUE(agent.ready());
    cJSON *doc = RunJson(kSendDirect);
    cJSON *channel = cJSON_GetObjectItem(doc, "channel");
    EXPECT_EQ(Int(cJSON_GetObjectItem(doc, "send"), "result"), 1);
    EXPECT_EQ(Int(channel, "comm_method"), 1);
    EXPECT_EQ(Int(channel, "auds_connect_failure_reason"), 13);
    EXPECT_EQ(Str(channel, "auds_connect_failure_error"), "AUDS peer uid is 65534, expected 0 (root)");
    /* start-up's connection only: the start-up report and the message come
     * within the back-off period and make no attempt */
    EXPECT_EQ(Int(channel, "total_auds_connect_failure_no_retry"), 1);
    EXPECT_EQ(Int(channel, "total_connect_attempts_skipped"), 2);
    agent.Stop();
    cJSON *records = agent.Records();
    EXPECT_EQ(RecordsOfType(records, 10).size(), 0u);
    cJSON_Delete(records);
    cJSON_Delete(doc);
}

TEST(Transport, NoAgentCostsOneAttemptPerBackoffPeriodAndNoWait)
{
    cJSON *doc = RunJson(
        "$t = hrtime(true);"
        "for ($i = 0; $i < 3; $i++) { $r[] = __vorlix_test_send(10, '{}', true)['result']; }"
        "$ms = (hrtime(true) - $t) / 1e6; $within = __vorlix_test_channel();"
        "usleep(1050000); $r[] = __vorlix_test_send(10, '{}', true)['result'];"
        "$r[] = __vorlix_test_send(10, '{}', true)['result'];"
        "echo json_encode(['r' => $r, 'ms' => $ms, 'within' => $within, 'channel' => __vorlix_test_channel()]);");
    cJSON *within = cJSON_GetObjectItem(doc, "within");
    /* start-up's connection only; the start-up report and 3 messages wait for the period */
    EXPECT_EQ(Int(within, "total_auds_connect_failure_retry"), 1);
    EXPECT_EQ(Int(within, "total_connect_attempts_skipped"), 4);
    EXPECT_EQ(Compact(cJSON_GetObjectItem(doc, "r")), "[1,1,1,1,1]");
    cJSON *channel = cJSON_GetObjectItem(doc, "channel");
    /* after the first period one attempt, then a period twice as long */
    EXPECT_EQ(Int(channel, "total_auds_connect_failure_retry"), 2);
    EXPECT_EQ(Int(channel, "total_connect_attempts_skipped"), 5);
    EXPECT_EQ(Int(channel, "comm_method"), 1);
    EXPECT_EQ(Int(channel, "auds_connect_failure_reason"), 111);
    EXPECT_EQ(Str(channel, "auds_connect_failure_error"), "connect() failed: Connection refused");
    /* No wait: the counters above show no message reached a socket; and the
     * three sends took less than one wait for a reply each (100 ms) would. */
    EXPECT_LT(cJSON_GetObjectItem(doc, "ms")->valuedouble, 300.0);
    cJSON_Delete(doc);
}

TEST(Transport, SizeLimitAtAndPastTheBound)
{
    TestAgent agent;
    /* {"a":"xxxxxxxxxx"} is 18 bytes of JSON text */
    cJSON *doc = RunJson(
        "__vorlix_test_set('max_bytes_in_json_auds', 18); $a = __vorlix_test_send(3, '{\"a\":\"xxxxxxxxxx\"}', false);"
        "__vorlix_test_set('max_bytes_in_json_auds', 17); $b = __vorlix_test_send(3, '{\"a\":\"xxxxxxxxxx\"}', false);"
        "echo json_encode([$a['result'], $b['result'], __vorlix_test_channel()['total_agent_requests_too_big_auds']]);");
    agent.Stop();
    EXPECT_EQ(cJSON_GetArrayItem(doc, 0)->valueint, 0);
    EXPECT_EQ(cJSON_GetArrayItem(doc, 1)->valueint, 1);
    EXPECT_EQ(cJSON_GetArrayItem(doc, 2)->valueint, 1);
    cJSON *records = agent.Records();
    EXPECT_EQ(RecordsOfType(records, 3).size(), 1u);
    cJSON_Delete(records);
    cJSON_Delete(doc);
}

TEST(Transport, ForkedProcessUsesAConnectionOfItsOwn)
{
    TestAgent agent(R"({"rules":[{"type":10,"reply":"mine"}]})");
    PhpRun run;
    run.code =
        "$pid = pcntl_fork();"
        "$r = __vorlix_test_send(10, '{\"from\":' . ($pid === 0 ? '\"child\"' : '\"parent\"') . '}', true);"
        "if ($pid === 0) { echo 'child:', $r['reply'], \"\\n\"; exit(0); }"
        "pcntl_waitpid($pid, $status); echo 'parent:', $r['reply'], \"\\n\";";
    ProcResult r = RunPhp(run);
    agent.Stop();
    EXPECT_NE(r.out.find("child:mine"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("parent:mine"), std::string::npos) << r.out;
    cJSON *records = agent.Records();
    auto frames = RecordsOfType(records, 10);
    ASSERT_EQ(frames.size(), 2u);
    /* each process's message arrived on a different connection */
    EXPECT_NE(Int(frames[0], "conn"), Int(frames[1], "conn"));
    cJSON_Delete(records);
}

TEST(ErrorReports, ModuleAndPhpErrorReportKeys)
{
    TestAgent agent;
    RunJson(
        "__vorlix_test_error(1005, 'bad json');"
        "__vorlix_test_error(1001, 'warned', 2);"
        "__vorlix_test_error(1001, 'fatal', 1);"
        "__vorlix_test_error(1001, 'recoverable', 4096);"
        "__vorlix_test_error(1001, 'deprecated', 8192);"
        "__vorlix_test_error(1005, str_repeat('m', 2000));"
        "echo '{}';");
    agent.Stop();
    cJSON *records = agent.Records();
    auto errors = RecordsOfType(records, 11);
    ASSERT_EQ(errors.size(), 6u);
    cJSON *module = cJSON_GetObjectItem(errors[0], "json");
    EXPECT_EQ(Str(module, "message"), "bad json");
    EXPECT_EQ(Int(module, "type"), 1005);
    EXPECT_EQ(Int(errors[0], "wait"), 0);
    for (const char *absent : {"path", "intercepted_function", "backtrace"}) {
        EXPECT_EQ(cJSON_GetObjectItem(module, absent), nullptr) << absent;
    }
    for (const char *present : {"request_id", "daduver", "pid", "php", "sapi", "cwd", "time"}) {
        EXPECT_NE(cJSON_GetObjectItem(module, present), nullptr) << present;
    }
    /* the last two keys are the message and the code */
    EXPECT_STREQ(cJSON_GetArrayItem(module, cJSON_GetArraySize(module) - 1)->string, "type");

    const char *names[] = {"WARNING", "UNKNOWN", "UNKNOWN", "DEPRECATED"};
    const char *messages[] = {"warned", "fatal", "recoverable", "deprecated"};
    for (int i = 0; i < 4; ++i) {
        cJSON *rasp = cJSON_GetObjectItem(errors[1 + i], "json");
        char *text = cJSON_PrintUnformatted(rasp);
        std::string expected = std::string("{\"php_error_type\":\"") + names[i] + "\",\"message\":\"" +
                               messages[i] +
                               "\",\"type\":1001,\"rasp_ruleset_version\":\"none\"}";
        EXPECT_EQ(text, expected);
        free(text);
    }
    EXPECT_EQ(Str(cJSON_GetObjectItem(errors[5], "json"), "message"), std::string(1023, 'm'));
    cJSON_Delete(records);
}

namespace {

/* A listener on the agent's address that accepts nothing until asked: the
 * module's connections wait in its backlog, and nobody reads them. */
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address;
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        const char name[] = "/tmp/vorlix-agent.socket";
        memcpy(address.sun_path + 1, name, sizeof(name) - 1);
        socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + sizeof(name));
        EXPECT_EQ(bind(fd_, (struct sockaddr *)&address, length), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
    }
    ~SilentListener() { close(fd_); }

    /* Accepts the next waiting connection and reads it to its end. */
    std::string ReadNextConnection()
    {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, 1000) != 1) return "<no connection>";
        int conn = accept(fd_, nullptr, nullptr);
        std::string data;
        char buf[65536];
        for (;;) {
            struct pollfd cp = {conn, POLLIN, 0};
            if (poll(&cp, 1, 1000) != 1) break;
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n <= 0) break;
            data.append(buf, (size_t)n);
        }
        close(conn);
        return data;
    }

private:
    int fd_ = -1;
};

}  // namespace

TEST(Transport, FrameTheSocketTakesOnlyInPartIsNeverFollowedOnTheSameStream)
{
    SilentListener listener;
    PhpRun run;
    run.code =
        "$big = __vorlix_test_send(3, json_encode(['x' => str_repeat('a', 2500000)]), false);"
        "$small = __vorlix_test_send(3, '{\"after\":1}', false);"
        "echo $big['result'], $small['result'];";
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.out, "10");
    /* the start-up report's wait goes unanswered, which closes its connection */
    std::string startup = listener.ReadNextConnection();
    EXPECT_EQ(startup.substr(0, 1), "\x04");
    std::string first = listener.ReadNextConnection();
    EXPECT_GT(first.size(), 0u);
    EXPECT_LT(first.size(), 2500000u);  /* cut short, and nothing after it */
    EXPECT_EQ(first.find("after"), std::string::npos);
    std::string second = listener.ReadNextConnection();
    ASSERT_GE(second.size(), 24u + 11u + 1u);
    EXPECT_EQ(second.substr(24, 11), "{\"after\":1}");
    EXPECT_EQ(second[35], '\x07');  /* whole; the shut-down report may follow */
}

TEST(Transport, FrameRefusedByAFullSendBufferClosesTheConnection)
{
    /* nobody reads: small frames fill the socket until one is refused whole;
     * that gives the connection up, so the next message goes out on a new one */
    SilentListener listener;
    PhpRun run;
    run.code =
        "$n = 0; while ($n < 100000 && __vorlix_test_send(3, '{\"n\":' . $n . '}', false)['result'] === 0) $n++;"
        "$next = __vorlix_test_send(3, '{\"after\":1}', false)['result'];"
        "echo json_encode(['n' => $n, 'next' => $next]);";
    ProcResult r = RunPhp(run);
    cJSON *doc = JsonOf(r.out);
    ASSERT_NE(doc, nullptr) << r.out << r.err;
    EXPECT_GT(Int(doc, "n"), 10);
    EXPECT_LT(Int(doc, "n"), 100000);
    EXPECT_EQ(Int(doc, "next"), 0);
    cJSON_Delete(doc);
}

TEST(Transport, AgentAppearingLaterGetsAMessageOverTheSmallLimitThenBells)
{
    /* After a failed attempt, a message larger than max_bytes_in_json still
     * makes the next attempt and goes out on the new connection (framed
     * while there was none: terminator 0); it is never dropped for the
     * limit of the state without a connection. */
    TempDir dir;
    std::string record = dir.File("record.jsonl");
    PhpRun run;
    run.code =
        "$p = proc_open(['" + AgentPath() + "', '--record', '" + record + "', '--ready-fd', '3'],"
        " [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 3 => ['pipe', 'w']], $pipes);"
        "fgets($pipes[3]); usleep(1050000);"  /* past the pause between connection attempts */
        "$before = __vorlix_test_channel();"
        "$big = __vorlix_test_send(3, json_encode(['x' => str_repeat('a', 51200)]), false);"
        "$first = __vorlix_test_send(3, '{\"n\":1}', false);"
        "$after = __vorlix_test_channel();"
        "usleep(100000); proc_terminate($p); proc_close($p);"
        "echo json_encode([$before['comm_method'], $big['result'], $after['total_agent_requests_too_big_udp'],"
        " $first['result'], $after['comm_method']]);";
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.out, "[1,0,0,0,2]") << r.err;
    std::string lines = ReadFile(record);
    EXPECT_NE(lines.find("\"terminator\":0,\"reserved_zero\":true,\"json\":{\"x\""), std::string::npos) << lines.substr(0, 400);
    EXPECT_NE(lines.find("\"terminator\":7,\"reserved_zero\":true,\"json\":{\"n\":1}"), std::string::npos);
}
