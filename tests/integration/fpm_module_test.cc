/*
 * The module under PHP-FPM: forked workers, verdicts under concurrency, a
 * block ending a request, the status endpoint and the statistics timers.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "fpm.h"
#include "harness.h"

using namespace vptest;

namespace {

cJSON *StateOf(const FpmPool &pool)
{
    FcgiRequest request;
    request.script = FixturePath("request_state.php");
    FcgiResult r = pool.Request(request);
    EXPECT_TRUE(r.ok) << r.err;
    return JsonOf(r.body);
}

}  // namespace

// With one worker, every request lands in the same process, so the state StateOf reads is that
// worker's own: it was forked once, its pid is not its parent's, and its parent is the pool's
// master.
TEST(FpmModule, WorkersAreForkedAndCounted)
{
    FpmOptions options;
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    cJSON *first = StateOf(pool);
    EXPECT_EQ(IntOf(first, "forked"), 1);
    EXPECT_NE(IntOf(first, "pid"), IntOf(first, "parent"));
    EXPECT_EQ(IntOf(first, "parent"), pool.master_pid());
    cJSON_Delete(first);

    FcgiRequest request;
    request.script = FixturePath("request_state.php");
    request.params = {{"SCRIPT_FILENAME", FixturePath("request_state.php")}};
    FcgiRequest counters;
    TempDir dir;
    // The script prints four of the module's counters as a JSON array. The request StateOf sent
    // has already ended in this worker; this one is still running while it prints, so each counter
    // reads 1.
    counters.script = dir.Write("c.php", "<?php $s = __vorlix_test_state(); echo json_encode([$s['total_reqeusts'],"
                                         " $s['total_prefork_reqeusts'], $s['total_prefork_fpm_reqeusts'], $s['get']['total']]);");
    FcgiResult r = pool.Request(counters);
    /* the first request has ended in this worker; the current one has not */
    EXPECT_EQ(r.body, "[1,1,1,1]");
}

TEST(FpmModule, ConcurrentRequestsGetTheirOwnVerdicts)
{
    /* file_put_contents is blocked, touch allowed; the agent answers slowly so
     * that both requests wait at the same time. */
    TestAgent agent(R"({"rules":[)"
                    R"({"type":8,"function":"file_put_contents","reply":{"action":2},"delay_ms":60},)"
                    R"({"type":8,"function":"touch","reply":{"action":1},"delay_ms":30}]})");
    // The agent must be listening before the pool starts, so that the master and the workers can
    // connect to it.
    ASSERT_TRUE(agent.ready());
    FpmPool pool;
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    // Each round gets a fresh meet directory, so r0.php and r1.php from an earlier round cannot
    // affect the next one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TempDir meet;
        std::vector<FcgiRequest> requests(2);
        const char *calls[] = {"write", "touch"};
        for (int i = 0; i < 2; ++i) {
            requests[i].script = FixturePath("fpm_verdict.php");
            // Both requests share the same meet directory and n=2, but each names its own file (r0
            // or r1) and its own call. Index 0 makes the blocked write; index 1 makes the allowed
            // touch.
            requests[i].query = "dir=" + meet.path() + "&n=2&name=r" + std::to_string(i) + "&call=" + calls[i];
        }
        std::vector<FcgiResult> results = pool.RequestAll(requests);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_NE(results[0].body.find("Vorlix Daduver: malware detected - execution halted"), std::string::npos)
            << results[0].body;
        EXPECT_EQ(results[0].body.find("changed"), std::string::npos);
        EXPECT_NE(results[1].body.find("changed"), std::string::npos) << results[1].body;
        EXPECT_EQ(results[1].body.find("halted"), std::string::npos);
        // The first 15 bytes of the two bodies must differ. The existing note reads this as each
        // request having been served by a different worker.
        EXPECT_NE(results[0].body.substr(0, 15), results[1].body.substr(0, 15));  /* different workers */
        // rfind with a start position of 0 matches only at the very beginning. A result other than
        // 0 means r0.php does not start with the changed line, so the blocked write never
        // happened.
        EXPECT_NE(ReadFile(meet.File("r0.php")).rfind("<?php // changed", 0), 0u);  /* blocked: unchanged */
    }
    agent.Stop();
    cJSON *records = agent.Records();
    /* one connection per process: the master's and each worker's own */
    int connects = 0;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        if (StrOf(record, "event") == "connect") ++connects;
    }
    // Each process connects on its own, the master and every worker, so there are at least three
    // connects in all; more are allowed.
    EXPECT_GE(connects, 3);
    // Three rounds each contain one blocked write, so exactly three records of type 2 are
    // expected.
    EXPECT_EQ(RecordsOfType(records, 2).size(), 3u);  /* three halt reports */
    cJSON_Delete(records);
}

TEST(FpmModule, BlockEndsTheRequestAndTheWorkerServesOn)
{
    // Every request of type 8 gets the same blocking reply, so the script's self-deletion is
    // blocked.
    TestAgent agent(R"({"rules":[{"type":8,"reply":{"action":2,"context":{"id":9}}}]})");
    FpmOptions options;
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("victim.php",
                            "<?php echo 'start '; __vorlix_test_set('send_self_deletion', 1);"
                            " unlink(__FILE__); echo 'end';");
    FcgiResult first = pool.Request(request);
    EXPECT_EQ(first.status, 200);
    // The body ends with the halt message straight after 'start ', so the script's final echo of
    // 'end' never ran.
    EXPECT_EQ(first.body, "start Vorlix Daduver: malware detected - execution halted");
    // The script file still exists, so the blocked unlink did not run.
    EXPECT_EQ(access(request.script.c_str(), F_OK), 0);
    // The same single worker serves the next request. It still reports one fork, and the pool
    // still has one worker pid, so the halt did not cost the pool its worker.
    cJSON *state = StateOf(pool);
    EXPECT_EQ(IntOf(state, "forked"), 1);
    cJSON_Delete(state);
    EXPECT_EQ(pool.WorkerPids().size(), 1u);
    EXPECT_EQ(pool.ErrorLog().find("WARNING"), std::string::npos) << pool.ErrorLog();
}

TEST(FpmModule, StatusEndpointInAWorker)
{
    TestAgent agent(R"({"rules":[{"type":4,"reply":{"config_id":5,"agent_id":"fpm-agent"}}]})");
    FpmOptions options;
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("page.php", "<?php touch(__DIR__ . '/ran'); echo 'page';");
    // The query parameter carries the agent_id the agent sent in its reply. The request gets a
    // JSON document instead of the page, and the check on the file named ran shows that the page's
    // script never ran.
    request.uri = "/page.php?__vorlix_daduver=fpm-agent";
    FcgiResult r = pool.Request(request);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    cJSON *doc = JsonOf(r.body);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "forked_rinit")));
    EXPECT_NE(IntOf(doc, "pid"), IntOf(doc, "parent_pid"));
    EXPECT_EQ(StrOf(doc, "sapi"), "fpm-fcgi");
    EXPECT_EQ(IntOf(doc, "config_id"), 5);
    cJSON_Delete(doc);
    EXPECT_EQ(access(dir.File("ran").c_str(), F_OK), -1);

    /* the agent goes away: the next report fails and the document shows it */
    agent.Stop();
    // With the agent stopped, a file write makes the worker try to report and fail. The status
    // document requested after it must show that failure.
    FcgiRequest write;
    write.script = dir.Write("w.php", "<?php file_put_contents(__DIR__ . '/x', '1');");
    pool.Request(write);
    r = pool.Request(request);
    doc = JsonOf(r.body);
    ASSERT_NE(doc, nullptr) << r.body;
    EXPECT_EQ(StrOf(doc, "comm_method"), "udp");
    EXPECT_EQ(IntOf(doc, "auds_connect_failure_reason"), 111);
    EXPECT_EQ(StrOf(doc, "auds_connect_failure_error"), "connect() failed: Connection refused");
    cJSON_Delete(doc);
    // After the failed connect, a request that writes a file still completes with status 200.
    EXPECT_EQ(pool.Request(FcgiRequest{write}).status, 200);
}

TEST(FpmModule, RunningReportWhenDueAndFallbackWhenTheAgentIsGone)
{
    // The first reply is used only once (times 1) and carries config_id 11. Every later report is
    // answered with config_id 12. Both set a one-second interval.
    TestAgent agent(R"({"rules":[{"type":4,"times":1,"reply":{"config_id":11,"stats_interval_secs":1,)"
                    R"("stats_interval_fail_multiplier":2}},)"
                    R"({"type":4,"reply":{"config_id":12,"stats_interval_secs":1,"stats_interval_fail_multiplier":2}}]})");
    FpmOptions options;
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("s.php", "<?php $s = __vorlix_test_state(); echo $s['config_id'], ' ',"
                                     " $s['total_config_check_fallback_to_default'];");
    EXPECT_EQ(pool.Request(request).body, "11 0");
    // Sleeping 2.1 s passes the one-second interval, so the next request is due to send a running
    // report. Only the request after that sees config 12.
    usleep(2100 * 1000);
    pool.Request(request);                        /* due: a running report, answered with 12 */
    EXPECT_EQ(pool.Request(request).body, "12 0");

    agent.Stop();
    std::string last;
    // The loop polls at 1.1 s steps, at most six times, until the worker has fallen back to config
    // 0 with the fallback counted once. The loop gives up after about 6.6 s.
    for (int i = 0; i < 6 && last != "0 1"; ++i) {
        usleep(1100 * 1000);
        last = pool.Request(request).body;
    }
    EXPECT_EQ(last, "0 1");  /* back to the defaults, counted once */
}

TEST(FpmModule, RunningReportCountsRequestsByTypeAndFunction)
{
    TestAgent agent(R"({"rules":[{"type":4,"reply":{"config_id":3,"stats_interval_secs":1}}]})");
    FpmOptions options;
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("w.php", "<?php file_put_contents(__DIR__ . '/f', 'x'); exec('true');");
    // These four requests, plus the GET at the end, make five in all: three GETs, one POST and one
    // PUT. The PUT is counted under other.
    for (const char *method : {"GET", "POST", "PUT", "GET"}) {
        request.method = method;
        pool.Request(request);
    }
    usleep(2100 * 1000);  /* whole seconds: strictly past the one-second interval */
    request.method = "GET";
    pool.Request(request);  /* ends after the interval: a running report */
    agent.Stop();
    cJSON *records = agent.Records();
    cJSON *running = nullptr;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        cJSON *json = cJSON_GetObjectItem(record, "json");
        // The loop keeps the last record of type 4 whose status is running. Earlier records of
        // that type in the list are skipped.
        if (IntOf(record, "type") == 4 && StrOf(json, "status") == "running") running = json;
    }
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(StrOf(running, "sapi"), "fpm-fcgi");
    cJSON *stats = cJSON_GetObjectItem(running, "stats");
    EXPECT_EQ(IntOf(stats, "total_reqeusts"), 5);
    EXPECT_EQ(IntOf(stats, "total_prefork_reqeusts"), 5);
    EXPECT_EQ(IntOf(stats, "total_prefork_fpm_reqeusts"), 5);
    EXPECT_EQ(IntOf(stats, "total_requests_get"), 3);
    EXPECT_EQ(IntOf(stats, "total_requests_post"), 1);
    EXPECT_EQ(IntOf(stats, "total_requests_other"), 1);
    // Each of the five requests runs the same script, so f1 and f8 both equal the request count.
    EXPECT_EQ(IntOf(stats, "f1"), 5);
    EXPECT_EQ(IntOf(stats, "f8"), 5);
    EXPECT_NE(cJSON_GetObjectItem(stats, "longest_request_get_ms"), nullptr);
    cJSON_Delete(records);
}

TEST(FpmModule, LateAndUnaskedRepliesNeverPassForAnswers)
{
    /* touch: the verdict comes 10 ms after its wait ended, while the worker
     * waits for the settings; copy: the agent answers a file report with a
     * block nobody asked for, before the next verdict */
    TestAgent agent(R"({"settings":{"config_id":7},"rules":[)"
                    R"({"type":8,"function":"touch","reply":{"action":0},"delay_ms":110},)"
                    R"({"type":3,"wait":0,"function":"copy","reply":{"action":2}},)"
                    R"({"type":8,"function":"file_put_contents","reply":{"action":0}}]})");
    FpmOptions options;
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    FcgiRequest late;
    late.script = dir.Write("late.php",
                            "<?php __vorlix_test_set('send_self_mutation', 1); touch(__FILE__);"
                            " __vorlix_test_send(4, '{}', true); echo __vorlix_test_state()['config_id'];");
    FcgiRequest unasked;
    unasked.script = dir.Write("unasked.php",
                               "<?php __vorlix_test_set('send_self_mutation', 1);"
                               " copy(__FILE__, __DIR__ . '/copy.txt'); usleep(20000);"
                               " file_put_contents(__FILE__, file_get_contents(__FILE__));"
                               " echo 'written ', __vorlix_test_channel()['total_unasked_replies_discarded'];");
    // The discard counter grows by one per round (1, 2, 3) because it adds up over the life of the
    // one worker. Meanwhile, config_id stays at 7 each round: the late reply was never taken for
    // the settings.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pool.Request(late).body, "7");
        EXPECT_EQ(pool.Request(unasked).body, "written " + std::to_string(i));
    }
    EXPECT_EQ(pool.ErrorLog().find("WARNING"), std::string::npos) << pool.ErrorLog();
}

TEST(FpmModule, PoolStartedWithoutTheAgentTakesItsSettingsWithinASecondOfItsArrival)
{
    /* The master's start-up report finds no agent: the workers start on the
     * defaults. Once the agent is there, a worker's next request a second
     * after start-up asks for the settings at its start, and runs by them. */
    FpmOptions options;
    // The pool starts without any agent, so the first request runs on the defaults: config 0 and
    // self-deletion off.
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("s.php", "<?php $s = __vorlix_test_state(); echo $s['config_id'], ' ',"
                                     " $s['send_self_deletion'] ? 'on' : 'off';");
    EXPECT_EQ(pool.Request(request).body, "0 off");

    TestAgent agent(R"({"rules":[{"type":4,"reply":{"config_id":21,"send_self_deletion":true}}]})");
    ASSERT_TRUE(agent.ready());
    // Waiting 1.1 s puts the next request more than a second past start-up, when it asks for the
    // settings.
    usleep(1100 * 1000);
    EXPECT_EQ(pool.Request(request).body, "21 on");
    /* asked once: in force from then on, no further request asks */
    EXPECT_EQ(pool.Request(request).body, "21 on");
    // Exactly one record of type 4 shows that only the first request after the agent arrived asked
    // for the settings.
    EXPECT_EQ(RecordsOfType(agent.Records(), 4).size(), 1u);
}
