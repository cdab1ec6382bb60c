/*
 * End to end under php-cgi (one process per request) and PHP's built-in web
 * server (one process for every request), with the test agent: what each
 * process reports, when statistics reports go out, how the agent's settings
 * change what later requests see, the fallback to defaults, and a block that
 * ends one request while the server keeps serving.
 */
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_run.h"
#include "builtin_server.h"
#include "harness.h"
#include "http.h"

using namespace vptest;

namespace {

const char kHaltMessage[] = "Vorlix Daduver: malware detected - execution halted";

/* A php-cgi run as a web server would start it for one GET request. */
PhpRun CgiGet(const std::string &script, const std::string &query)
{
    PhpRun run;
    run.binary = "php-cgi";
    std::string name = script.substr(script.rfind('/'));
    run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"},
               {"SERVER_PROTOCOL", "HTTP/1.1"},
               {"SERVER_SOFTWARE", "e2e-cgi/1.0"},
               {"REQUEST_METHOD", "GET"},
               {"SCRIPT_FILENAME", script},
               {"SCRIPT_NAME", name},
               {"REQUEST_URI", query.empty() ? name : name + "?" + query},
               {"QUERY_STRING", query},
               {"REMOTE_ADDR", "127.0.0.1"},
               {"REDIRECT_STATUS", "200"}};
    return run;
}

/* What php-cgi printed after its header block. */
std::string CgiBody(const ProcResult &r)
{
    size_t at = r.out.find("\r\n\r\n");
    return at == std::string::npos ? "<no header block>" : r.out.substr(at + 4);
}

/* The frame records of each connection, in arrival order. */
std::map<int, std::vector<cJSON *>> FramesByConnection(const cJSON *records)
{
    std::map<int, std::vector<cJSON *>> by_conn;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        if (cJSON_GetObjectItem(record, "type") != nullptr) by_conn[(int)IntOf(record, "conn")].push_back(record);
    }
    return by_conn;
}

const cJSON *JsonOfRecord(const cJSON *record) { return cJSON_GetObjectItem(record, "json"); }

/* The "running" statistics reports among the records. */
std::vector<const cJSON *> RunningReports(const cJSON *records)
{
    std::vector<const cJSON *> running;
    for (cJSON *record : RecordsOfType(records, 4)) {
        if (StrOf(JsonOfRecord(record), "status") == "running") running.push_back(JsonOfRecord(record));
    }
    return running;
}

std::string Scenario(const std::string &startup_settings, const std::string &more_rules = "")
{
    return R"({"rules":[{"type":4,"times":1,"reply":)" + startup_settings + "}" +
           (more_rules.empty() ? "" : "," + more_rules) + "]}";
}

/* A document root holding the named fixtures. */
struct DocRoot {
    TempDir dir;
    explicit DocRoot(const std::vector<std::string> &fixtures)
    {
        for (const auto &f : fixtures) dir.Write(f, ReadFile(FixturePath(f)));
    }
};

HttpResult Get(const BuiltinServer &server, const std::string &path)
{
    HttpRequest req;
    req.url = server.Url(path);
    req.timeout_ms = 10000;
    return Http(req);
}

/* True when the response is the module's status document. */
bool IsStatusDocument(const HttpResult &r, int64_t *config_id = nullptr)
{
    if (r.Header("Content-Type").find("application/json") == std::string::npos) return false;
    cJSON *doc = JsonOf(r.body);
    if (doc == nullptr) return false;
    if (config_id != nullptr) *config_id = IntOf(doc, "config_id");
    cJSON_Delete(doc);
    return true;
}

BuiltinServerOptions ServeFrom(const DocRoot &root)
{
    BuiltinServerOptions o;
    o.docroot = root.dir.path();
    return o;
}

/* The running reports the agent has recorded once their count has stopped
 * changing for a moment (the agent records a frame just after it arrives). */
size_t SettledRunningReports(const TestAgent &agent)
{
    size_t last = (size_t)-1;
    for (int i = 0; i < 20; ++i) {
        cJSON *records = agent.Records();
        size_t n = RunningReports(records).size();
        cJSON_Delete(records);
        if (n == last) return n;
        last = n;
        usleep(100 * 1000);
    }
    return last;
}

}  // namespace

/* ---- php-cgi: one process per request ---- */

TEST(E2eCgi, EveryRequestProcessReportsItsOwnStartRequestAndEnd)
{
    TempDir out;
    TestAgent agent(R"({"rules":[)"
                    R"({"type":4,"times":1,"reply":{"config_id":11}},)"
                    R"({"type":4,"times":1,"reply":{"config_id":12}},)"
                    R"({"type":4,"times":1,"reply":{"config_id":13}}]})");
    ASSERT_TRUE(agent.ready());
    const int kRequests = 3;
    for (int i = 0; i < kRequests; ++i) {
        ProcResult r = RunPhp(CgiGet(FixturePath("e2e_work.php"), "out=" + out.File("f" + std::to_string(i))));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(CgiBody(r), "work done\n");
    }
    agent.Stop();
    cJSON *records = agent.Records();
    std::map<int, std::vector<cJSON *>> by_conn = FramesByConnection(records);
    ASSERT_EQ(by_conn.size(), (size_t)kRequests) << Compact(records);

    std::set<int64_t> pids;
    std::set<std::string> request_ids;
    int process = 0;
    for (const auto &conn : by_conn) {
        SCOPED_TRACE("connection " + std::to_string(conn.first));
        const std::vector<cJSON *> &frames = conn.second;
        std::vector<std::pair<int64_t, int64_t>> kinds;  /* type, wait */
        for (cJSON *f : frames) kinds.push_back({IntOf(f, "type"), IntOf(f, "wait")});
        /* start-up report, file report, command report, shut-down report */
        ASSERT_EQ(kinds, (std::vector<std::pair<int64_t, int64_t>>{{4, 1}, {3, 0}, {7, 0}, {4, 0}}));
        const cJSON *startup = JsonOfRecord(frames[0]);
        const cJSON *file = JsonOfRecord(frames[1]);
        const cJSON *command = JsonOfRecord(frames[2]);
        const cJSON *shutdown = JsonOfRecord(frames[3]);
        EXPECT_EQ(StrOf(startup, "status"), "startup");
        EXPECT_EQ(StrOf(startup, "sapi"), "cgi-fcgi");
        EXPECT_EQ(IntOf(startup, "config_id"), 0);  /* before the agent's first reply */
        EXPECT_EQ(StrOf(file, "intercepted_function"), "file_put_contents");
        EXPECT_EQ(StrOf(file, "path"), out.File("f" + std::to_string(process)));
        EXPECT_EQ(StrOf(command, "intercepted_function"), "exec");
        EXPECT_EQ(StrOf(file, "request_id"), StrOf(command, "request_id"));
        EXPECT_EQ(IntOf(file, "pid"), IntOf(command, "pid"));
        pids.insert(IntOf(file, "pid"));
        request_ids.insert(StrOf(file, "request_id"));

        EXPECT_EQ(StrOf(shutdown, "status"), "shutdown");
        EXPECT_EQ(IntOf(shutdown, "config_id"), 11 + process);  /* this process's own reply */
        const cJSON *stats = cJSON_GetObjectItem(shutdown, "stats");
        EXPECT_EQ(IntOf(stats, "total_reqeusts"), 1);
        EXPECT_EQ(IntOf(stats, "total_requests_get"), 1);
        EXPECT_EQ(IntOf(stats, "total_deposits"), 1);
        EXPECT_EQ(IntOf(stats, "f1"), 1);
        EXPECT_EQ(IntOf(stats, "f8"), 1);
        EXPECT_EQ(IntOf(stats, "total_config_check_change"), 1);
        ++process;
    }
    EXPECT_EQ(pids.size(), (size_t)kRequests);
    EXPECT_EQ(request_ids.size(), (size_t)kRequests);
    EXPECT_TRUE(RunningReports(records).empty()) << "no interval ran out in any process";
    cJSON_Delete(records);
}

TEST(E2eCgi, StartupSettingsGovernTheRequestOfThatProcess)
{
    TempDir root;
    std::string page = root.Write("page.php", "<?php echo 'page';");
    /* each process gets the next reply; the status request opens only with
     * the agent_id the serving process itself received */
    TestAgent agent(R"({"rules":[)"
                    R"({"type":4,"times":1,"reply":{"config_id":1,"agent_id":"id-1"}},)"
                    R"({"type":4,"times":1,"reply":{"config_id":2,"agent_id":"id-2"}},)"
                    R"({"type":4,"times":1,"reply":{"config_id":3}}]})");
    ASSERT_TRUE(agent.ready());
    const struct {
        const char *query;
        int64_t status_config;  /* -1: the page itself */
    } cases[] = {
        {"__vorlix_daduver=id-1", 1},
        {"__vorlix_daduver=id-1", -1},  /* this process has id-2 */
        {"__vorlix_daduver=", -1},      /* no agent_id: no status request at all */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        ProcResult r = RunPhp(CgiGet(page, c.query));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.status_config < 0) {
            EXPECT_EQ(CgiBody(r), "page");
        } else {
            cJSON *doc = JsonOf(CgiBody(r));
            ASSERT_NE(doc, nullptr) << r.out;
            EXPECT_EQ(IntOf(doc, "config_id"), c.status_config);
            EXPECT_EQ(StrOf(doc, "sapi"), "cgi-fcgi");
            cJSON_Delete(doc);
        }
    }
}

TEST(E2eCgi, RunningReportOnlyWhenTheIntervalEndsWithinTheRequest)
{
    const struct {
        const char *name;
        const char *settings;
        int sleep_ms;
        bool running;
    } cases[] = {
        {"default interval, long request", R"({"config_id":1})", 2100, false},
        {"1 s interval, long request", R"({"config_id":1,"stats_interval_secs":1})", 2100, true},
        {"1 s interval, short request", R"({"config_id":1,"stats_interval_secs":1})", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        AgentRun run(Scenario(c.settings),
                     CgiGet(FixturePath("e2e_work.php"),
                            "out=" + out.File("f") + "&sleep_ms=" + std::to_string(c.sleep_ms)));
        EXPECT_EQ(CgiBody(run.result()), "work done\n");
        std::vector<std::string> statuses;
        for (cJSON *report : run.FramesOfType(4)) statuses.push_back(StrOf(report, "status"));
        if (c.running) {
            ASSERT_EQ(statuses, (std::vector<std::string>{"startup", "running", "shutdown"}));
            const cJSON *running = RunningReports(run.records())[0];
            EXPECT_EQ(IntOf(running, "config_id"), 1);
            EXPECT_EQ(StrOf(running, "server"), "e2e-cgi/1.0");
            /* sent at the request's end: the request is already counted */
            const cJSON *stats = cJSON_GetObjectItem(running, "stats");
            EXPECT_EQ(IntOf(stats, "total_reqeusts"), 1);
            EXPECT_GE(IntOf(stats, "longest_request_get_ms"), c.sleep_ms);
        } else {
            EXPECT_EQ(statuses, (std::vector<std::string>{"startup", "shutdown"}));
        }
    }
}

TEST(E2eCgi, WithoutAnAgentRequestsRunUnchangedAndQuickly)
{
    TempDir dir;
    /* many reportable calls: each one tries the agent once */
    std::string script = dir.Write("busy.php",
                                   "<?php for ($i = 0; $i < 50; $i++) { file_put_contents(__DIR__ . \"/f$i\", $i); }"
                                   " exec('echo hi', $o); echo implode(',', $o), ' ', count(glob(__DIR__ . '/f*'));");
    PhpRun plain = CgiGet(script, "");
    plain.with_module = false;
    ProcResult expected = RunPhp(plain);
    ASSERT_EQ(CgiBody(expected), "hi 50");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        long long start = NowMs();
        ProcResult r = RunPhp(CgiGet(script, ""));
        long long elapsed = NowMs() - start;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, "");
        /* 52 messages (start-up and shut-down reports, 50 file reports, a
         * command report): waits of 100 ms for them would take over 5 s */
        EXPECT_LT(elapsed, 2000) << "a request without an agent took " << elapsed << " ms";
    }
}

/* ---- php -S: one process serving every request ---- */

TEST(E2eBuiltinServer, StatisticsReportsFollowTheTimerAsRequestsGoOn)
{
    TestAgent agent(R"({"settings":{"config_id":21,"stats_interval_secs":1}})");
    ASSERT_TRUE(agent.ready());
    DocRoot root({"e2e_work.php"});
    BuiltinServer server(ServeFrom(root));
    ASSERT_TRUE(server.ready()) << server.Output();

    int requests = 0;
    const long long until = NowMs() + 4500;
    while (NowMs() < until) {
        HttpResult r = Get(server, "/e2e_work.php");
        ASSERT_EQ(r.status, 200) << r.proc.err;
        EXPECT_EQ(r.body, "work done\n");
        ++requests;
        usleep(150 * 1000);
    }
    SettledRunningReports(agent);
    cJSON *records = agent.Records();
    std::vector<const cJSON *> running = RunningReports(records);
    /* one process, one connection; the running reports come between requests */
    EXPECT_EQ(FramesByConnection(records).size(), 1u);
    EXPECT_EQ(RecordsOfType(records, 3).size(), (size_t)requests);
    EXPECT_GE(running.size(), 2u);
    EXPECT_LE(running.size(), 4u) << "more often than every second";
    int64_t last_total = 0;
    for (const cJSON *report : running) {
        const cJSON *stats = cJSON_GetObjectItem(report, "stats");
        EXPECT_EQ(StrOf(report, "sapi"), "cli-server");
        EXPECT_EQ(IntOf(report, "config_id"), 21);
        EXPECT_GT(IntOf(stats, "total_reqeusts"), last_total);
        EXPECT_EQ(IntOf(stats, "total_reqeusts"), IntOf(stats, "total_requests_get"));
        last_total = IntOf(stats, "total_reqeusts");
    }
    EXPECT_LE(last_total, requests);
    cJSON_Delete(records);

    /* no request ends, no report: the timer runs out unseen */
    sleep(3);
    EXPECT_EQ(SettledRunningReports(agent), running.size());

    /* the next request's end sends the overdue report, with every request counted */
    EXPECT_EQ(Get(server, "/e2e_work.php").status, 200);
    ++requests;
    SettledRunningReports(agent);
    records = agent.Records();
    std::vector<const cJSON *> after = RunningReports(records);
    ASSERT_EQ(after.size(), running.size() + 1);
    EXPECT_EQ(IntOf(cJSON_GetObjectItem(after.back(), "stats"), "total_reqeusts"), requests);
    cJSON_Delete(records);
    EXPECT_TRUE(server.running());
}

TEST(E2eBuiltinServer, SettingsReplyChangesLaterRequests)
{
    /* start-up: a short interval only; the first running report brings an
     * agent_id (status request) and self-mutation checks */
    TestAgent agent(Scenario(R"({"config_id":1,"stats_interval_secs":1})",
                             R"({"type":4,"reply":{"config_id":2,"stats_interval_secs":1,)"
                             R"("agent_id":"later-id","send_self_mutation":true}},)"
                             R"({"type":8,"reply":{"action":0}})"));
    ASSERT_TRUE(agent.ready());
    DocRoot root({"e2e_self_write.php"});
    BuiltinServer server(ServeFrom(root));
    ASSERT_TRUE(server.ready()) << server.Output();

    HttpResult before = Get(server, "/e2e_self_write.php?__vorlix_daduver=later-id");
    EXPECT_EQ(before.body, "before\nafter\n");
    cJSON *records = agent.Records();
    EXPECT_TRUE(RecordsOfType(records, 8).empty()) << "no self-mutation check yet";
    cJSON_Delete(records);

    /* requests until one ends after the interval and brings the new settings */
    const long long until = NowMs() + 6000;
    size_t running = 0;
    while (running == 0 && NowMs() < until) {
        EXPECT_EQ(Get(server, "/e2e_self_write.php").status, 200);
        records = agent.Records();
        running = RunningReports(records).size();
        cJSON_Delete(records);
        usleep(100 * 1000);
    }
    ASSERT_EQ(running, 1u);

    int64_t config_id = -1;
    EXPECT_TRUE(IsStatusDocument(Get(server, "/e2e_self_write.php?__vorlix_daduver=later-id"), &config_id));
    EXPECT_EQ(config_id, 2);
    records = agent.Records();
    size_t verdicts = RecordsOfType(records, 8).size();
    cJSON_Delete(records);
    EXPECT_EQ(Get(server, "/e2e_self_write.php").body, "before\nafter\n");  /* allowed */
    records = agent.Records();
    std::vector<cJSON *> now = RecordsOfType(records, 8);
    ASSERT_EQ(now.size(), verdicts + 1);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(JsonOfRecord(now.back()), "is_self_mutation")));
    cJSON_Delete(records);
}

TEST(E2eBuiltinServer, BlockEndsOneRequestAndTheServerServesTheNext)
{
    TestAgent agent(R"({"settings":{"config_id":5,"send_self_mutation":true},)"
                    R"("rules":[{"type":8,"function":"file_put_contents",)"
                    R"("reply":{"action":2,"context":{"rule":"e2e"}}}]})");
    ASSERT_TRUE(agent.ready());
    DocRoot root({"e2e_self_write.php", "e2e_work.php"});
    BuiltinServer server(ServeFrom(root));
    ASSERT_TRUE(server.ready()) << server.Output();

    const std::string halted = std::string("before\n") + kHaltMessage;
    const struct {
        const char *path;
        std::string body;
    } sequence[] = {
        {"/e2e_work.php", "work done\n"},  {"/e2e_self_write.php", halted}, {"/e2e_work.php", "work done\n"},
        {"/e2e_self_write.php", halted},   {"/e2e_work.php", "work done\n"},
    };
    for (const auto &step : sequence) {
        SCOPED_TRACE(step.path);
        HttpResult r = Get(server, step.path);
        EXPECT_TRUE(r.ok) << r.proc.err;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, step.body);
    }
    EXPECT_TRUE(server.running());
    cJSON *records = agent.Records();
    std::vector<cJSON *> halts = RecordsOfType(records, 2);
    ASSERT_EQ(halts.size(), 2u);
    for (cJSON *h : halts) {
        EXPECT_EQ(Compact(cJSON_GetObjectItem(JsonOfRecord(h), "context")), R"({"rule":"e2e"})");
        EXPECT_EQ(StrOf(JsonOfRecord(h), "sapi"), "cli-server");
    }
    /* the halted requests still ended as requests of the one process */
    EXPECT_EQ(FramesByConnection(records).size(), 1u);
    cJSON_Delete(records);
}

TEST(E2eBuiltinServer, AbsentOrSilentAgentMeansDefaultsGarbageKeepsTheSettings)
{
    const char *settings = R"({"config_id":7,"agent_id":"fb-id","stats_interval_secs":1,)"
                           R"("stats_interval_fail_multiplier":2})";
    const struct {
        const char *name;
        std::string scenario;
        bool stop_agent;
        bool falls_back;
    } cases[] = {
        {"agent gone", Scenario(settings), true, true},
        {"agent silent", Scenario(settings, R"({"type":4})"), false, true},
        {"agent answers garbage", Scenario(settings, R"({"type":4,"reply":"{garbage"})"), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestAgent> agent(new TestAgent(c.scenario));
        ASSERT_TRUE(agent->ready());
        DocRoot root({"e2e_work.php"});
        BuiltinServer server(ServeFrom(root));
        ASSERT_TRUE(server.ready()) << server.Output();
        int64_t config_id = -1;
        ASSERT_TRUE(IsStatusDocument(Get(server, "/e2e_work.php?__vorlix_daduver=fb-id"), &config_id));
        EXPECT_EQ(config_id, 7);
        if (c.stop_agent) agent->Stop();

        /* the fail window is 2 s after the last answer: give it well over that */
        bool status_open = true;
        const long long until = NowMs() + (c.falls_back ? 9000 : 5000);
        while (status_open && NowMs() < until) {
            EXPECT_EQ(Get(server, "/e2e_work.php").body, "work done\n");
            HttpResult r = Get(server, "/e2e_work.php?__vorlix_daduver=fb-id");
            status_open = IsStatusDocument(r, &config_id);
            if (status_open) {
                EXPECT_EQ(config_id, 7);
            } else {
                EXPECT_EQ(r.body, "work done\n");  /* defaults: no agent_id, the page runs */
            }
            usleep(200 * 1000);
        }
        EXPECT_EQ(status_open, !c.falls_back);
        EXPECT_TRUE(server.running());
        if (c.stop_agent) continue;
        cJSON *records = agent->Records();
        std::vector<const cJSON *> running = RunningReports(records);
        EXPECT_GE(running.size(), 1u);
        std::vector<int64_t> errors;
        for (cJSON *r : RecordsOfType(records, 11)) errors.push_back(IntOf(JsonOfRecord(r), "type"));
        if (c.falls_back) {
            EXPECT_TRUE(errors.empty()) << Compact(records);
        } else {
            /* every garbage answer is reported back, and changes nothing */
            EXPECT_EQ(errors, std::vector<int64_t>(running.size(), 1005));
            for (const cJSON *report : running) EXPECT_EQ(IntOf(report, "config_id"), 7);
        }
        cJSON_Delete(records);
    }
}

TEST(E2eBuiltinServer, AgentThatComesBackGetsTheNextMessage)
{
    DocRoot root({"e2e_work.php"});
    std::unique_ptr<TestAgent> agent(new TestAgent(R"({"settings":{"config_id":3,"agent_id":"back-id"}})"));
    ASSERT_TRUE(agent->ready());
    BuiltinServer server(ServeFrom(root));
    ASSERT_TRUE(server.ready()) << server.Output();
    EXPECT_EQ(Get(server, "/e2e_work.php").body, "work done\n");
    agent.reset();

    /* no agent: the request's reports are dropped, the request is served */
    EXPECT_EQ(Get(server, "/e2e_work.php").body, "work done\n");

    agent.reset(new TestAgent(R"({"settings":{"config_id":4}})"));
    ASSERT_TRUE(agent->ready());
    /* the server process tries an absent agent again once its back-off
     * period (1 s after the failed attempt) is over */
    SleepMs(1100);
    EXPECT_EQ(Get(server, "/e2e_work.php").body, "work done\n");
    EXPECT_EQ(Get(server, "/e2e_work.php").body, "work done\n");
    cJSON *records = agent->Records();
    std::map<int, std::vector<cJSON *>> by_conn = FramesByConnection(records);
    ASSERT_EQ(by_conn.size(), 1u) << Compact(records);
    std::vector<std::pair<int64_t, int64_t>> frames;  /* type, terminator */
    for (cJSON *f : by_conn.begin()->second) frames.push_back({IntOf(f, "type"), IntOf(f, "terminator")});
    /* the first frame was framed before the new connection came up */
    EXPECT_EQ(frames, (std::vector<std::pair<int64_t, int64_t>>{{3, 0}, {7, 7}, {3, 7}, {7, 7}}));
    cJSON_Delete(records);
    /* the settings of the first agent are still in force */
    int64_t config_id = -1;
    EXPECT_TRUE(IsStatusDocument(Get(server, "/e2e_work.php?__vorlix_daduver=back-id"), &config_id));
    EXPECT_EQ(config_id, 3);
}
