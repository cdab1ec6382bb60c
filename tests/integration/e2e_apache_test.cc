/*
 * The module inside Apache 2.4 (prefork MPM, PHP as an Apache module):
 * start-up in the parent, forked children, one agent connection per child,
 * a block in the middle of a response, the status endpoint, and graceful
 * restart and stop under load.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"
#include "apache.h"
#include "harness.h"
#include "http.h"

using namespace vptest;

namespace {

const char kHalt[] = "Vorlix Daduver: malware detected - execution halted";

/* One served request, as apache_request.php printed it. */
struct Served {
    int64_t pid = -1;
    int64_t parent = -1;
    int64_t forked = -1;
    int64_t requests = -1;     /* requests this process had finished before */
    int64_t prefork = -1;
    int64_t prefork_fpm = -1;
    std::string request_id;
};

Served ServedBy(const HttpResult &r)
{
    Served s;
    cJSON *doc = JsonOf(r.body);
    EXPECT_NE(doc, nullptr) << "status " << r.status << ": " << r.body << r.proc.err;
    if (doc == nullptr) return s;
    s.pid = IntOf(doc, "pid");
    s.parent = IntOf(doc, "parent");
    s.forked = IntOf(doc, "forked");
    s.requests = IntOf(doc, "requests");
    s.prefork = IntOf(doc, "prefork");
    s.prefork_fpm = IntOf(doc, "prefork_fpm");
    s.request_id = StrOf(doc, "id");
    cJSON_Delete(doc);
    return s;
}

/* The request page, touching work/<name> when name is not empty. */
HttpRequest RequestPage(const ApacheServer &apache, const std::string &name, int sleep_ms = 0)
{
    HttpRequest req;
    std::string query;
    if (!name.empty()) query = "file=" + apache.work_dir() + "/" + name;
    if (sleep_ms > 0) query += std::string(query.empty() ? "" : "&") + "ms=" + std::to_string(sleep_ms);
    req.url = apache.Url("/request.php" + (query.empty() ? "" : "?" + query));
    return req;
}

ApacheOptions SingleChild()
{
    ApacheOptions o;
    o.start_servers = 1;
    o.min_spare_servers = 1;
    o.max_spare_servers = 1;
    o.max_request_workers = 1;
    return o;
}

bool Contains(const std::vector<pid_t> &pids, int64_t pid)
{
    return std::find(pids.begin(), pids.end(), (pid_t)pid) != pids.end();
}

/* The frame records (not connection events). */
std::vector<cJSON *> FrameRecords(const cJSON *records)
{
    std::vector<cJSON *> frames;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        if (cJSON_GetObjectItem(record, "event") == nullptr) frames.push_back(record);
    }
    return frames;
}

/* Every frame is whole: compact JSON after an all-zero reserved block, ended
 * by the bell of a connection that was up. Every event came over the
 * connection its own process made (the agent records the pid of the process
 * that connected, which differs from the event's "pid" when a child writes
 * on a connection it inherited). Every connection was closed by the module's
 * process. */
void ExpectWholeFrames(const cJSON *records)
{
    size_t connects = 0, closes = 0;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        std::string event = StrOf(record, "event");
        if (event == "connect") ++connects;
        if (event == "close") ++closes;
    }
    EXPECT_EQ(connects, closes);
    for (cJSON *frame : FrameRecords(records)) {
        EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(frame, "json"))) << Compact(frame);
        EXPECT_EQ(cJSON_GetObjectItem(frame, "raw"), nullptr) << Compact(frame);
        EXPECT_EQ(IntOf(frame, "terminator"), 7) << Compact(frame);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(frame, "reserved_zero"))) << Compact(frame);
        cJSON *json = cJSON_GetObjectItem(frame, "json");
        if (cJSON_GetObjectItem(json, "pid") != nullptr) {
            EXPECT_EQ(IntOf(json, "pid"), IntOf(frame, "peer_pid")) << Compact(frame);
        }
    }
}

/* The connections each process made, by pid. */
std::map<int64_t, std::set<int64_t>> ConnectionsByPid(const cJSON *records)
{
    std::map<int64_t, std::set<int64_t>> conns;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        if (StrOf(record, "event") == "connect") conns[IntOf(record, "peer_pid")].insert(IntOf(record, "conn"));
    }
    return conns;
}

/* Statistics reports ("startup", "running", "shutdown") sent by one process,
 * in arrival order. */
std::vector<cJSON *> ReportsOf(const cJSON *records, int64_t pid)
{
    std::vector<cJSON *> reports;
    for (cJSON *r : RecordsOfType(records, 4)) {
        if (IntOf(r, "peer_pid") == pid) reports.push_back(r);
    }
    return reports;
}

std::vector<std::string> StatusesOf(const std::vector<cJSON *> &reports)
{
    std::vector<std::string> statuses;
    for (cJSON *r : reports) statuses.push_back(StrOf(cJSON_GetObjectItem(r, "json"), "status"));
    return statuses;
}

/* The file report (type 3) of the file at path; nullptr unless exactly one. */
cJSON *FileReportFor(const cJSON *records, const std::string &path)
{
    std::vector<cJSON *> found;
    for (cJSON *r : RecordsOfType(records, 3)) {
        if (StrOf(cJSON_GetObjectItem(r, "json"), "path") == path) found.push_back(r);
    }
    EXPECT_EQ(found.size(), 1u) << path;
    return found.size() == 1 ? found[0] : nullptr;
}

void ExpectNoPhpMessages(const ApacheServer &apache)
{
    std::vector<std::string> lines = ForeignLinesIn(apache.ErrorLog());
    EXPECT_TRUE(lines.empty()) << "in Apache's error log:\n" << apache.ErrorLog();
}

/* Waits until the agent has recorded n frames of a message type. */
bool WaitForFrames(const TestAgent &agent, int type, size_t n, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        cJSON *records = agent.Records();
        size_t have = RecordsOfType(records, type).size();
        cJSON_Delete(records);
        if (have >= n) return true;
        usleep(20 * 1000);
    }
    return false;
}

/* The test agent with a scenario, and Apache beside it serving the request
 * page (members end in reverse order: Apache stops before the agent). */
struct Site {
    explicit Site(const std::string &scenario, const ApacheOptions &options = ApacheOptions())
        : agent(scenario), apache(options)
    {
        apache.Publish("request.php", ReadFile(FixturePath("apache_request.php")));
    }
    bool ready() const { return agent.ready() && apache.ready(); }

    /* Stops Apache, which must leave cleanly with nothing behind and without
     * a PHP message in its log, then the agent; returns every record (the
     * caller deletes them), each frame checked to be whole. */
    cJSON *Finish(bool graceful = false)
    {
        FpmStopResult stop = graceful ? apache.GracefulStop() : apache.Stop();
        EXPECT_TRUE(stop.clean) << "exit " << stop.exit_code << ", signal " << stop.term_signal << "\n"
                                << apache.ErrorLog();
        EXPECT_TRUE(stop.left_behind.empty()) << stop.left_behind.size() << " processes left behind";
        ExpectNoPhpMessages(apache);
        agent.Stop();
        cJSON *records = agent.Records();
        ExpectWholeFrames(records);
        return records;
    }

    TestAgent agent;
    ApacheServer apache;
};

}  // namespace

TEST(E2eApache, ParentReportsStartUpAndChildrenCountForkedRequests)
{
    Site site(R"({"settings":{"config_id":4}})");
    ASSERT_TRUE(site.ready());
    const ApacheServer &apache = site.apache;
    const pid_t parent = apache.parent_pid();

    std::map<int64_t, int> served;          /* requests per child */
    std::vector<int64_t> pid_of_request;
    std::set<std::string> request_ids;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        HttpResult r = Http(RequestPage(apache, "f" + std::to_string(i)));
        ASSERT_TRUE(r.ok) << r.proc.err;
        EXPECT_EQ(r.status, 200);
        Served s = ServedBy(r);
        EXPECT_NE(s.pid, parent);
        EXPECT_TRUE(Contains(apache.ChildPids(), s.pid)) << s.pid << " is not a child of " << parent;
        EXPECT_EQ(s.parent, parent);        /* start-up ran in the parent */
        EXPECT_EQ(s.forked, 1);
        /* every request a child finished counts as a forked one, none as FPM */
        EXPECT_EQ(s.requests, served[s.pid]);
        EXPECT_EQ(s.prefork, served[s.pid]);
        EXPECT_EQ(s.prefork_fpm, 0);
        served[s.pid] += 1;
        pid_of_request.push_back(s.pid);
        request_ids.insert(s.request_id);
    }
    EXPECT_EQ(request_ids.size(), 6u);

    cJSON *records = site.Finish();
    /* The parent connected first and sent the one start-up report. */
    cJSON *first = cJSON_GetArrayItem(records, 0);
    EXPECT_EQ(StrOf(first, "event"), "connect");
    EXPECT_EQ(IntOf(first, "peer_pid"), parent);
    std::vector<cJSON *> startups;
    for (cJSON *r : RecordsOfType(records, 4)) {
        if (StrOf(cJSON_GetObjectItem(r, "json"), "status") == "startup") startups.push_back(r);
    }
    ASSERT_EQ(startups.size(), 1u);
    EXPECT_EQ(IntOf(startups[0], "peer_pid"), parent);
    EXPECT_EQ(IntOf(startups[0], "wait"), 1);
    cJSON *startup = cJSON_GetObjectItem(startups[0], "json");
    EXPECT_EQ(StrOf(startup, "sapi"), "apache2handler");
    EXPECT_EQ(StrOf(startup, "ini"), apache.php_ini_path());
    EXPECT_EQ(IntOf(startup, "config_id"), 0);

    /* Each request's file report comes from the child that served it. */
    for (size_t i = 0; i < pid_of_request.size(); ++i) {
        SCOPED_TRACE(i);
        cJSON *report = FileReportFor(records, apache.work_dir() + "/f" + std::to_string(i));
        if (report == nullptr) continue;
        EXPECT_EQ(IntOf(report, "peer_pid"), pid_of_request[i]);
        cJSON *json = cJSON_GetObjectItem(report, "json");
        EXPECT_EQ(IntOf(json, "pid"), pid_of_request[i]);
        EXPECT_EQ(StrOf(json, "sapi"), "apache2handler");
        EXPECT_EQ(StrOf(json, "intercepted_function"), "touch");
        EXPECT_EQ(StrOf(json, "url"), "http://127.0.0.1:" + std::to_string(apache.port()) + "/request.php?file=" +
                                          apache.work_dir() + "/f" + std::to_string(i));
        EXPECT_EQ(StrOf(json, "ip"), "127.0.0.1");
    }

    /* Each child's shut-down report counts its requests as forked ones; the
     * parent served none. */
    for (const auto &child : served) {
        SCOPED_TRACE(child.first);
        std::vector<cJSON *> reports = ReportsOf(records, child.first);
        ASSERT_EQ(StatusesOf(reports), std::vector<std::string>{"shutdown"});
        cJSON *stats = cJSON_GetObjectItem(cJSON_GetObjectItem(reports[0], "json"), "stats");
        EXPECT_EQ(IntOf(stats, "total_reqeusts"), child.second);
        EXPECT_EQ(IntOf(stats, "total_prefork_reqeusts"), child.second);
        EXPECT_EQ(IntOf(stats, "total_prefork_fpm_reqeusts"), -1);
        EXPECT_EQ(IntOf(stats, "f5"), child.second);
        EXPECT_EQ(IntOf(cJSON_GetObjectItem(reports[0], "json"), "config_id"), 4);
    }
    std::vector<cJSON *> parent_reports = ReportsOf(records, parent);
    ASSERT_EQ(StatusesOf(parent_reports), (std::vector<std::string>{"startup", "shutdown"}));
    cJSON *parent_stats = cJSON_GetObjectItem(cJSON_GetObjectItem(parent_reports[1], "json"), "stats");
    EXPECT_EQ(IntOf(parent_stats, "total_reqeusts"), -1);
    EXPECT_EQ(IntOf(parent_stats, "total_prefork_reqeusts"), -1);
    cJSON_Delete(records);
}

TEST(E2eApache, OneAgentConnectionPerChild)
{
    Site site(R"({"settings":{"config_id":2}})");
    ASSERT_TRUE(site.ready());
    const ApacheServer &apache = site.apache;

    /* Pairs at once, so that both children serve; nine requests on at most
     * four children: some child serves several. */
    std::map<int64_t, int> served;
    for (int round = 0; round < 3; ++round) {
        std::vector<HttpRequest> batch;
        for (int i = 0; i < 3; ++i) batch.push_back(RequestPage(apache, "r" + std::to_string(round * 3 + i), 50));
        for (const HttpResult &r : HttpAll(batch)) {
            ASSERT_TRUE(r.ok) << r.proc.err;
            served[ServedBy(r).pid] += 1;
        }
    }
    ASSERT_TRUE(WaitForFrames(site.agent, 3, 9, 5000));
    cJSON *records = site.agent.Records();   /* before the stop: no shut-down reports yet */
    std::map<int64_t, std::set<int64_t>> conns_of_pid = ConnectionsByPid(records);
    std::map<int64_t, int> file_reports;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        if (StrOf(record, "event") == "close") ADD_FAILURE() << "a connection closed while the server ran";
    }
    for (cJSON *report : RecordsOfType(records, 3)) file_reports[IntOf(report, "peer_pid")] += 1;
    cJSON_Delete(records);
    EXPECT_EQ(file_reports, served);
    bool reused = false;
    for (const auto &child : served) {
        SCOPED_TRACE(child.first);
        EXPECT_EQ(conns_of_pid[child.first].size(), 1u);
        reused = reused || child.second > 1;
    }
    EXPECT_TRUE(reused);
    EXPECT_EQ(conns_of_pid[apache.parent_pid()].size(), 1u);
    /* the parent's and one per child that had something to send */
    EXPECT_EQ(conns_of_pid.size(), served.size() + 1);
    cJSON_Delete(site.Finish());
}

TEST(E2eApache, BlockEndsScriptMidResponseAndTheChildServesOn)
{
    Site site(R"({"settings":{"config_id":3,"send_self_mutation":true},)"
              R"("rules":[{"type":8,"reply":{"action":2}}]})",
              SingleChild());
    ASSERT_TRUE(site.ready());
    const ApacheServer &apache = site.apache;
    const std::string script = ReadFile(FixturePath("apache_block.php"));
    const std::string path = apache.Publish("block.php", script, 0666);

    HttpRequest block;
    block.url = apache.Url("/block.php");
    HttpResult r = Http(block);
    ASSERT_TRUE(r.ok) << r.proc.err;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("before the call\n") + kHalt);
    EXPECT_EQ(ReadFile(path), script);      /* the write never ran */

    /* The same child serves the next request, which runs to its end. */
    ASSERT_EQ(apache.ChildPids().size(), 1u);
    const pid_t child = apache.ChildPids()[0];
    HttpResult next = Http(RequestPage(apache, "after"));
    ASSERT_TRUE(next.ok) << next.proc.err;
    Served s = ServedBy(next);
    EXPECT_EQ(s.pid, child);
    EXPECT_EQ(s.requests, 1);
    ASSERT_TRUE(WaitForFrames(site.agent, 3, 1, 5000));

    cJSON *records = site.Finish();
    std::vector<cJSON *> verdicts = RecordsOfType(records, 8);
    std::vector<cJSON *> halts = RecordsOfType(records, 2);
    ASSERT_EQ(verdicts.size(), 1u);
    ASSERT_EQ(halts.size(), 1u);
    cJSON *verdict = cJSON_GetObjectItem(verdicts[0], "json");
    cJSON *halt = cJSON_GetObjectItem(halts[0], "json");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(verdict, "is_self_mutation")));
    EXPECT_EQ(StrOf(verdict, "path"), path);
    EXPECT_EQ(IntOf(verdict, "pid"), child);
    EXPECT_EQ(IntOf(halt, "action"), 2);
    EXPECT_EQ(IntOf(halt, "pid"), child);
    EXPECT_EQ(StrOf(halt, "request_id"), StrOf(verdict, "request_id"));
    EXPECT_EQ(StrOf(halt, "intercepted_function"), "file_put_contents");
    /* the halted request wrote nothing: no file report for it */
    for (cJSON *report : RecordsOfType(records, 3)) {
        EXPECT_EQ(StrOf(cJSON_GetObjectItem(report, "json"), "path"), apache.work_dir() + "/after");
    }
    std::vector<cJSON *> reports = ReportsOf(records, child);
    ASSERT_EQ(reports.size(), 1u);
    cJSON *stats = cJSON_GetObjectItem(cJSON_GetObjectItem(reports[0], "json"), "stats");
    EXPECT_EQ(IntOf(stats, "total_activations"), 1);
    EXPECT_EQ(IntOf(stats, "total_reqeusts"), 2);
    cJSON_Delete(records);
}

TEST(E2eApache, StatusEndpointAnswersThroughApache)
{
    Site site(R"({"settings":{"config_id":7,"agent_id":"apache-agent","rasp_ruleset_version":"r2"}})",
              SingleChild());
    ASSERT_TRUE(site.ready());
    const ApacheServer &apache = site.apache;
    apache.Publish("page.php", "<?php touch('" + apache.work_dir() + "/ran'); echo 'page';");

    HttpRequest status;
    status.url = apache.Url("/page.php?__vorlix_daduver=apache-agent");
    HttpResult r = Http(status);
    ASSERT_TRUE(r.ok) << r.proc.err;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    cJSON *doc = JsonOf(r.body);
    ASSERT_NE(doc, nullptr) << r.body;
    EXPECT_EQ(StrOf(doc, "sapi"), "apache2handler");
    EXPECT_EQ(StrOf(doc, "status"), "running");
    EXPECT_EQ(IntOf(doc, "config_id"), 7);
    EXPECT_EQ(StrOf(doc, "rasp_ruleset_version"), "r2");
    EXPECT_EQ(StrOf(doc, "comm_method"), "auds");
    EXPECT_EQ(StrOf(doc, "server").rfind("Apache", 0), 0u) << StrOf(doc, "server");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "forked_rinit")));
    EXPECT_EQ(IntOf(doc, "parent_pid"), apache.parent_pid());
    EXPECT_TRUE(Contains(apache.ChildPids(), IntOf(doc, "pid")));
    cJSON_Delete(doc);
    EXPECT_EQ(access((apache.work_dir() + "/ran").c_str(), F_OK), -1);  /* the page did not run */

    /* Another id is an ordinary request. */
    HttpRequest other;
    other.url = apache.Url("/page.php?__vorlix_daduver=someone-else");
    HttpResult page = Http(other);
    EXPECT_EQ(page.body, "page");
    EXPECT_EQ(access((apache.work_dir() + "/ran").c_str(), F_OK), 0);

    cJSON *records = site.Finish();
    /* the status request sent nothing; the page sent its file report */
    std::vector<cJSON *> events = RecordsOfType(records, 3);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(FrameRecords(records).size(), RecordsOfType(records, 4).size() + events.size());
    cJSON_Delete(records);
}

/* Requests that take a while are in flight while the server restarts
 * gracefully: each finishes, each one's file report arrives, the parent
 * reports shut-down and start-up again, and nothing is left behind. */
TEST(E2eApache, GracefulRestartUnderLoadLosesNoFrames)
{
    Site site(R"({"settings":{"config_id":9}})");
    ASSERT_TRUE(site.ready());
    ApacheServer &apache = site.apache;
    const pid_t parent = apache.parent_pid();
    const std::vector<pid_t> first_children = apache.ChildPids();

    std::vector<HttpRequest> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(RequestPage(apache, "g" + std::to_string(i), 600));
    std::vector<HttpResult> slow_results;
    std::thread load([&] { slow_results = HttpAll(slow); });
    /* the slow requests have made their call and are sleeping */
    EXPECT_TRUE(WaitForFrames(site.agent, 3, slow.size(), 5000));
    EXPECT_TRUE(apache.Graceful());
    load.join();
    std::set<int64_t> old_generation;
    for (const HttpResult &r : slow_results) {
        EXPECT_TRUE(r.ok) << r.proc.err;
        EXPECT_EQ(r.status, 200);
        old_generation.insert(ServedBy(r).pid);
    }

    /* The new generation serves. */
    std::vector<HttpRequest> after;
    for (int i = 0; i < 3; ++i) after.push_back(RequestPage(apache, "n" + std::to_string(i), 50));
    std::set<int64_t> new_generation;
    for (const HttpResult &r : HttpAll(after)) {
        EXPECT_TRUE(r.ok) << r.proc.err;
        Served s = ServedBy(r);
        EXPECT_EQ(s.parent, parent);
        EXPECT_EQ(s.forked, 1);
        new_generation.insert(s.pid);
    }
    for (int64_t pid : new_generation) EXPECT_EQ(old_generation.count(pid), 0u) << pid;

    cJSON *records = site.Finish();
    for (int i = 0; i < 3; ++i) {
        FileReportFor(records, apache.work_dir() + "/g" + std::to_string(i));
        FileReportFor(records, apache.work_dir() + "/n" + std::to_string(i));
    }
    /* The parent: start-up, shut-down at the restart, start-up again, and
     * shut-down at the stop. */
    std::vector<cJSON *> parent_reports = ReportsOf(records, parent);
    EXPECT_EQ(StatusesOf(parent_reports),
              (std::vector<std::string>{"startup", "shutdown", "startup", "shutdown"}));
    for (cJSON *r : parent_reports) {
        EXPECT_EQ(IntOf(r, "wait"), StrOf(cJSON_GetObjectItem(r, "json"), "status") == "startup" ? 1 : 0);
    }
    /* Every child of either generation said goodbye once, over the one
     * connection it made; the parent connected once per generation. */
    std::set<int64_t> children(old_generation);
    children.insert(new_generation.begin(), new_generation.end());
    children.insert(first_children.begin(), first_children.end());
    std::map<int64_t, std::set<int64_t>> conns = ConnectionsByPid(records);
    for (int64_t pid : children) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(StatusesOf(ReportsOf(records, pid)), std::vector<std::string>{"shutdown"});
        EXPECT_EQ(conns[pid].size(), 1u);
    }
    EXPECT_EQ(conns[parent].size(), 2u);
    cJSON_Delete(records);
}

/* The server stops while requests are in the middle of their scripts. On
 * SIGTERM the children end at once and the requests are cut; on SIGWINCH
 * they finish them first. Either way the frames sent are whole, every
 * process reports its shut-down once, and no process is left behind. */
void StopUnderLoad(bool graceful)
{
    Site site(R"({"settings":{"config_id":5}})");
    ASSERT_TRUE(site.ready());
    const ApacheServer &apache = site.apache;
    const pid_t parent = apache.parent_pid();
    std::set<int64_t> children;
    for (pid_t pid : apache.ChildPids()) children.insert(pid);

    std::vector<HttpRequest> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(RequestPage(apache, "s" + std::to_string(i), graceful ? 700 : 5000));
        slow.back().timeout_ms = 10000;
    }
    std::vector<HttpResult> results;
    std::thread load([&] { results = HttpAll(slow); });
    EXPECT_TRUE(WaitForFrames(site.agent, 3, slow.size(), 5000));
    for (pid_t pid : apache.ChildPids()) children.insert(pid);
    cJSON *records = site.Finish(graceful);
    load.join();
    for (const HttpResult &r : results) {
        if (graceful) {
            EXPECT_TRUE(r.ok) << r.proc.err;
            EXPECT_EQ(ServedBy(r).parent, parent);
        } else {
            EXPECT_FALSE(r.ok) << r.body;     /* cut well before its end */
            EXPECT_LT(r.elapsed_ms, 4000);
        }
    }
    for (int i = 0; i < 3; ++i) {
        cJSON *report = FileReportFor(records, apache.work_dir() + "/s" + std::to_string(i));
        if (report != nullptr) {
            EXPECT_EQ(children.count(IntOf(report, "peer_pid")), 1u);
        }
    }
    EXPECT_EQ(StatusesOf(ReportsOf(records, parent)), (std::vector<std::string>{"startup", "shutdown"}));
    for (int64_t pid : children) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(StatusesOf(ReportsOf(records, pid)), std::vector<std::string>{"shutdown"});
    }
    cJSON_Delete(records);
}

TEST(E2eApache, StopUnderLoadCutsRequestsButNoFrames) { StopUnderLoad(false); }

TEST(E2eApache, GracefulStopUnderLoadFinishesRequests) { StopUnderLoad(true); }

/* The error-log check above sees what PHP and a process's standard error
 * put there (the module is loaded, no agent listens). */
TEST(E2eApache, ErrorLogCheckSeesPhpMessagesAndStandardError)
{
    ApacheServer apache;
    ASSERT_TRUE(apache.ready());
    EXPECT_TRUE(ForeignLinesIn(apache.ErrorLog()).empty()) << apache.ErrorLog();
    apache.Publish("noisy.php", "<?php echo $undefined; $e = fopen('php://stderr', 'w');"
                                " fwrite($e, \"raw text\\n\"); fclose($e); echo 'done';");
    HttpRequest req;
    req.url = apache.Url("/noisy.php");
    HttpResult r = Http(req);
    EXPECT_EQ(r.body, "done");
    ASSERT_TRUE(apache.Stop().clean);
    std::vector<std::string> lines = ForeignLinesIn(apache.ErrorLog());
    ASSERT_EQ(lines.size(), 2u) << apache.ErrorLog();
    EXPECT_NE(lines[0].find("PHP Warning:  Undefined variable $undefined"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "raw text");
}
