/*
 * The module talking to tests/agents/minimal_agent.py, an agent written in
 * Python from the protocol document alone: frames arrive whole and parse,
 * a block verdict halts a script (command line and built-in web server), a
 * settings reply is applied, and a verdict that comes too late does not hold
 * the script up beyond the module's wait bound.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "builtin_server.h"
#include "fpm.h"
#include "harness.h"
#include "http.h"

using namespace vptest;

namespace {

const char kPython[] = "/usr/bin/python3";  /* Debian's, not whatever PATH finds first */
const char kHaltMessage[] = "Vorlix Daduver: malware detected - execution halted";

std::string AgentScript() { return FixturePath("../agents/minimal_agent.py"); }

/* Counts a substring. */
size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

/* The Python agent as a child in its own process group (it inherits this
 * test's network namespace, so its abstract address is private). */
class PythonAgent {
public:
    explicit PythonAgent(const std::string &rules)
    {
        log_ = dir_.File("agent.jsonl");
        out_ = dir_.File("agent.out");
        pid_ = SpawnProcessGroup({kPython, AgentScript(), "--log", log_, "--rules", rules},
                                 {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}, out_);
        if (pid_ <= 0) return;
        /* ahead of ordinary processes, as the dev agent runs in the tests:
         * on a busy machine it must still answer a start-up report within
         * the module's 100 ms */
        setpriority(PRIO_PROCESS, pid_, -10);
        const long long deadline = NowMs() + 10000;
        while (!ready_ && NowMs() < deadline) {
            ready_ = Output() == "ready\n";
            if (!ready_) usleep(10 * 1000);
        }
        if (!ready_) ADD_FAILURE() << "the Python agent did not become ready: " << Output();
    }
    ~PythonAgent() { Stop(); }
    PythonAgent(const PythonAgent &) = delete;
    PythonAgent &operator=(const PythonAgent &) = delete;

    bool ready() const { return ready_; }
    /* What the agent wrote to its standard output and error. */
    std::string Output() const { return ReadFile(out_); }

    /* Waits (boundedly) until every connection has been closed by its peer,
     * so that everything sent has been logged; then SIGTERM, SIGKILL after
     * bounds, and reaps the agent. */
    void Stop()
    {
        if (pid_ <= 0) return;
        const long long settle = NowMs() + 3000;
        for (;;) {
            std::string log = ReadFile(log_);
            if (Occurrences(log, "\"event\":\"connect\"") == Occurrences(log, "\"event\":\"close\"")) break;
            if (NowMs() >= settle) break;
            usleep(10 * 1000);
        }
        FpmStopResult r = StopProcessGroup(pid_, SIGTERM, 3000);
        EXPECT_TRUE(r.clean) << "the Python agent did not leave on SIGTERM: exit " << r.exit_code << ", signal "
                             << r.term_signal;
        EXPECT_EQ(Output(), "ready\n") << "the Python agent complained";
        pid_ = -1;
    }

    /* Every log line, parsed; the caller deletes the array. */
    cJSON *Records() const
    {
        cJSON *all = cJSON_CreateArray();
        std::istringstream in(ReadFile(log_));
        std::string line;
        while (std::getline(in, line)) {
            cJSON *item = cJSON_Parse(line.c_str());
            EXPECT_NE(item, nullptr) << "not JSON: " << line;
            if (item != nullptr) cJSON_AddItemToArray(all, item);
        }
        return all;
    }

private:
    TempDir dir_;
    std::string log_, out_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

const cJSON *JsonOfRecord(const cJSON *record) { return cJSON_GetObjectItem(record, "json"); }

/* A copy of a fixture in dir, so that a script may change or delete itself. */
std::string CopyFixture(const TempDir &dir, const std::string &name)
{
    return dir.Write(name, ReadFile(FixturePath(name)));
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

PhpRun Cli(const std::string &script)
{
    PhpRun run;
    run.script = script;
    run.timeout_ms = 20000;
    return run;
}

}  // namespace

TEST(E2ePythonAgent, FramesFromSeveralProcessesAtOnceArriveWholeAndParse)
{
    PythonAgent agent(R"({"settings":{"config_id":4}})");
    ASSERT_TRUE(agent.ready());
    const int kProcesses = 3;
    std::vector<TempDir> dirs(kProcesses);
    std::vector<ProcResult> results(kProcesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
        std::string script = CopyFixture(dirs[i], "e2e_work.php");
        threads.emplace_back([&results, i, script] { results[i] = RunPhp(Cli(script)); });
    }
    for (auto &t : threads) t.join();
    for (const ProcResult &r : results) EXPECT_EQ(r.out, "work done\n") << r.err;
    agent.Stop();

    cJSON *records = agent.Records();
    std::map<int64_t, int64_t> peer_of;                    /* conn -> peer pid */
    std::map<int64_t, std::vector<const cJSON *>> frames;  /* conn -> frames */
    std::map<int64_t, int64_t> partial;                    /* conn -> bytes left at close */
    const cJSON *record;
    cJSON_ArrayForEach(record, records) {
        const std::string event = StrOf(record, "event");
        if (event == "connect") peer_of[IntOf(record, "conn")] = IntOf(record, "peer_pid");
        else if (event == "close") partial[IntOf(record, "conn")] = IntOf(record, "partial");
        else frames[IntOf(record, "conn")].push_back(record);
    }
    ASSERT_EQ(frames.size(), (size_t)kProcesses) << Compact(records);
    EXPECT_EQ(partial.size(), (size_t)kProcesses);
    for (const auto &p : partial) EXPECT_EQ(p.second, 0) << "connection " << p.first;
    std::vector<std::string> paths;
    for (const auto &conn : frames) {
        SCOPED_TRACE("connection " + std::to_string(conn.first));
        std::vector<std::pair<int64_t, int64_t>> kinds;
        for (const cJSON *f : conn.second) {
            kinds.push_back({IntOf(f, "type"), IntOf(f, "wait")});
            EXPECT_EQ(IntOf(f, "terminator"), 7);
            EXPECT_TRUE(cJSON_IsObject(JsonOfRecord(f))) << Compact(f);
            EXPECT_EQ(cJSON_GetObjectItem(f, "raw"), nullptr);
        }
        ASSERT_EQ(kinds, (std::vector<std::pair<int64_t, int64_t>>{{4, 1}, {3, 0}, {7, 0}, {4, 0}}));
        /* only the waiting frame was answered */
        EXPECT_EQ(StrOf(conn.second[0], "reply"), R"({"config_id":4})");
        for (size_t i = 1; i < conn.second.size(); ++i) EXPECT_EQ(StrOf(conn.second[i], "reply"), "<none>");

        const cJSON *file = JsonOfRecord(conn.second[1]);
        EXPECT_EQ(IntOf(file, "pid"), peer_of[conn.first]);
        EXPECT_EQ(StrOf(file, "sapi"), "cli");
        EXPECT_EQ(StrOf(file, "intercepted_function"), "file_put_contents");
        paths.push_back(StrOf(file, "path"));
        EXPECT_EQ(StrOf(JsonOfRecord(conn.second[2]), "intercepted_function"), "exec");
        const cJSON *shutdown = JsonOfRecord(conn.second[3]);
        EXPECT_EQ(StrOf(shutdown, "status"), "shutdown");
        EXPECT_EQ(IntOf(shutdown, "config_id"), 4);
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected;
    for (const TempDir &d : dirs) expected.push_back(d.File("e2e_work.out"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    cJSON_Delete(records);
}

TEST(E2ePythonAgent, BlockVerdictHaltsTheScript)
{
    const char *rules = R"({"settings":{"config_id":5,"send_self_deletion":true},)"
                        R"("verdicts":[{"function":"unlink","action":2,"context":{"rule":"py-self-delete"}}]})";
    for (bool web : {false, true}) {
        SCOPED_TRACE(web ? "php -S" : "php");
        PythonAgent agent(rules);
        ASSERT_TRUE(agent.ready());
        TempDir dir;
        std::string script = CopyFixture(dir, "e2e_self_delete.php");
        std::string page = dir.Write("page.php", "<?php echo 'still serving';");
        const std::string halted = std::string("before\n") + kHaltMessage;
        if (web) {
            BuiltinServerOptions o;
            o.docroot = dir.path();
            BuiltinServer server(o);
            ASSERT_TRUE(server.ready()) << server.Output();
            HttpRequest req;
            req.url = server.Url("/e2e_self_delete.php");
            HttpResult r = Http(req);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, halted);
            req.url = server.Url("/page.php");
            EXPECT_EQ(Http(req).body, "still serving");
        } else {
            ProcResult r = RunPhp(Cli(script));
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, halted);
        }
        EXPECT_TRUE(Exists(script)) << "the blocked unlink ran";
        agent.Stop();
        cJSON *records = agent.Records();
        std::vector<cJSON *> verdicts = RecordsOfType(records, 8);
        std::vector<cJSON *> halts = RecordsOfType(records, 2);
        ASSERT_EQ(verdicts.size(), 1u);
        ASSERT_EQ(halts.size(), 1u);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(JsonOfRecord(verdicts[0]), "is_self_deletion")));
        EXPECT_EQ(StrOf(JsonOfRecord(verdicts[0]), "path"), script);
        const cJSON *halt = JsonOfRecord(halts[0]);
        EXPECT_EQ(IntOf(halt, "action"), 2);
        EXPECT_EQ(StrOf(halt, "intercepted_function"), "unlink");
        EXPECT_EQ(Compact(cJSON_GetObjectItem(halt, "context")), R"({"rule":"py-self-delete"})");
        cJSON_Delete(records);
    }
}

TEST(E2ePythonAgent, SettingsReplyIsApplied)
{
    const struct {
        const char *rules;
        bool verdict_asked;
        int64_t config_id;
    } cases[] = {
        {R"({"settings":{}})", false, 0},
        {R"({"settings":{"config_id":9,"send_self_deletion":true}})", true, 9},
        /* only JSON true switches a check on */
        {R"({"settings":{"config_id":10,"send_self_deletion":1}})", false, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rules);
        PythonAgent agent(c.rules);
        ASSERT_TRUE(agent.ready());
        TempDir dir;
        std::string script = CopyFixture(dir, "e2e_self_delete.php");
        ProcResult r = RunPhp(Cli(script));
        EXPECT_EQ(r.out, "before\nafter\n");  /* allowed (action 0) or not asked at all */
        EXPECT_FALSE(Exists(script));
        agent.Stop();
        cJSON *records = agent.Records();
        EXPECT_EQ(RecordsOfType(records, 8).size(), c.verdict_asked ? 1u : 0u);
        std::vector<cJSON *> reports = RecordsOfType(records, 4);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(IntOf(JsonOfRecord(reports[1]), "config_id"), c.config_id);
        cJSON_Delete(records);
    }
}

TEST(E2ePythonAgent, LateVerdictDoesNotStallTheScript)
{
    /* The agent would block, but answers 400 ms late: the module gives up
     * after 100 ms without a first byte and lets the call run. The stale
     * answer is on the connection when the second verdict is asked for, and
     * must not be taken for its answer. */
    PythonAgent agent(R"({"settings":{"config_id":6,"send_self_mutation":true},)"
                      R"("verdicts":[{"function":"file_put_contents","action":2,"delay_ms":400}]})");
    ASSERT_TRUE(agent.ready());
    TempDir dir;
    std::string script = CopyFixture(dir, "e2e_slow_verdicts.php");
    PhpRun run = Cli(script);
    /* The pause between the two calls leaves the late answer (400 ms after
     * the first question) ample time to arrive before the second one, even
     * on a loaded machine. */
    run.args = {"1200"};
    long long start = NowMs();
    ProcResult r = RunPhp(run);
    long long elapsed = NowMs() - start;
    int first = -1, second = -1;
    char done[8] = {0};
    ASSERT_EQ(sscanf(r.out.c_str(), "%d %d %4s", &first, &second, done), 3) << r.out << r.err;
    EXPECT_STREQ(done, "done");
    EXPECT_EQ(r.out.find(kHaltMessage), std::string::npos);
    for (int ms : {first, second}) {
        EXPECT_GE(ms, 90) << "the module did wait for the first byte";
        /* 400 ms or more would mean it waited for the late answer */
        EXPECT_LT(ms, 350) << "a call waited well past the 100 ms first-byte bound";
    }
    EXPECT_LT(elapsed, 1200 + 2 * 350 + 1500);
    agent.Stop();
    cJSON *records = agent.Records();
    EXPECT_EQ(RecordsOfType(records, 8).size(), 2u);
    EXPECT_TRUE(RecordsOfType(records, 2).empty()) << "a late block was applied";
    std::vector<cJSON *> reports = RecordsOfType(records, 4);
    ASSERT_FALSE(reports.empty());
    const cJSON *stats = cJSON_GetObjectItem(JsonOfRecord(reports.back()), "stats");
    EXPECT_EQ(IntOf(stats, "total_timeout_wfa_signal"), 2);
    EXPECT_EQ(IntOf(stats, "total_activations"), -1);
    cJSON_Delete(records);
}
