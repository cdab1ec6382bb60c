/*
 * The module in PHP-FPM workers: requests through a pool of several workers,
 * at the same time, and a clean stop.
 */
#include <errno.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fpm.h"
#include "harness.h"

using namespace vptest;

namespace {

/* The JSON fpm_request.php prints; the caller deletes it. */
cJSON *Described(const FcgiResult &r)
{
    // If parsing fails, the failure is recorded without stopping the test, along with the status,
    // the process output and the error, and null is returned.
    cJSON *doc = cJSON_Parse(r.body.c_str());
    EXPECT_NE(doc, nullptr) << "status " << r.status << "\n" << r.proc.out << r.err;
    return doc;
}

std::string Str(const cJSON *doc, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, key);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

// Missing or non-numeric items give -1. A numeric value is truncated from its double.
long Num(const cJSON *doc, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, key);
    return cJSON_IsNumber(item) ? (long)item->valuedouble : -1;
}

// A key that is missing, false, or not a boolean all give false.
bool True(const cJSON *doc, const char *key)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc, key));
}

// Signal 0 only checks whether the process exists. Any error other than ESRCH, such as EPERM,
// still means the process exists.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

/* Log lines that are not FPM's own notices: anything a worker wrote to its
 * standard error, every warning and error; not FPM's own lines about a worker
 * that failed its start-up at shut-down, before any PHP ran. */
std::vector<std::string> ForeignLogLines(const std::string &log)
{
    std::vector<std::string> foreign;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || FpmWorkerForkedDuringShutdownLine(line)) continue;
        size_t close = line.find("] ");
        // A line counts as a notice only if it starts with '[' and its first "] " is followed by
        // "NOTICE: ". For example, "[...] WARNING: x" is foreign.
        bool notice = line[0] == '[' && close != std::string::npos && line.compare(close + 2, 8, "NOTICE: ") == 0;
        // A notice that relays a worker's output (" said into std...") is still counted as
        // foreign.
        if (!notice || line.find(" said into std") != std::string::npos) foreign.push_back(line);
    }
    return foreign;
}

FcgiRequest DescribeRequest(const std::string &query = "")
{
    FcgiRequest request;
    request.script = FixturePath("fpm_request.php");
    request.query = query;
    return request;
}

}  // namespace

TEST(Fpm, WorkersServeRequestsWithTheModuleLoaded)
{
    struct Case {
        const char *pm;
        bool with_module;
    } const cases[] = {
        {"static", true},
        {"dynamic", true},
        {"static", false},  /* the check below tells a worker without the module */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pm) + (c.with_module ? " with module" : " without module"));
        FpmOptions options;
        options.pm = c.pm;
        options.workers = 2;
        options.with_module = c.with_module;
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready());
        std::vector<pid_t> workers = pool.WorkerPids();
        EXPECT_EQ(workers.size(), 2u);
        // Four requests across two workers: each reply's pid must belong to one of the pool's
        // workers.
        for (int i = 0; i < 4; ++i) {
            FcgiResult r = pool.Request(DescribeRequest());
            EXPECT_TRUE(r.ok) << r.proc.out << r.err;
            EXPECT_EQ(r.status, 200);
            cJSON *doc = Described(r);
            EXPECT_EQ(Str(doc, "sapi"), "fpm-fcgi");
            EXPECT_EQ(True(doc, "loaded"), c.with_module);
            long pid = Num(doc, "pid");
            EXPECT_NE(std::find(workers.begin(), workers.end(), (pid_t)pid), workers.end())
                << "pid " << pid << " is not a worker of the pool";
            cJSON_Delete(doc);
        }
    }
}

TEST(Fpm, RequestCarriesMethodQueryBodyHeadersAndStatus)
{
    FpmOptions options;
    // The variable is set in the master's environment; the worker's "env" field must show it.
    options.env = {{"VP_FPM_PROBE", "from-master"}};
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());

    // The fixture answers with the status given in the query, 201 here. The %20 in the query
    // reaches $_GET decoded as a space.
    FcgiRequest request = DescribeRequest("status=201&q=x%20y");
    request.method = "POST";
    request.body = "a=1&b=two";
    request.headers = {{"X-Probe", "probe-value"}};
    FcgiResult r = pool.Request(request);
    EXPECT_TRUE(r.ok) << r.proc.out << r.err;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.Header("x-reply"), "probe-value");
    EXPECT_NE(r.Header("Content-Type").find("text/html"), std::string::npos);
    cJSON *doc = Described(r);
    EXPECT_EQ(Str(doc, "method"), "POST");
    EXPECT_EQ(Str(doc, "query"), "status=201&q=x%20y");
    // No uri is set on the request, so the URI the fixture sees is the script path followed by the
    // query string.
    EXPECT_EQ(Str(doc, "uri"), request.script + "?status=201&q=x%20y");
    EXPECT_EQ(Str(doc, "content_type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(Str(doc, "probe"), "probe-value");
    EXPECT_EQ(Str(doc, "server_name"), "localhost");
    EXPECT_EQ(Str(doc, "env"), "from-master");
    EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(doc, "get"), "q"), "x y");
    EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(doc, "post"), "b"), "two");
    cJSON_Delete(doc);

    /* A missing script: FPM's own answer, parsed the same way. */
    FcgiRequest missing;
    // The pool's config path with a suffix names a script that does not exist. FPM itself answers
    // with 404 and reports "Primary script unknown" in the error output.
    missing.script = pool.config_path() + ".missing.php";
    r = pool.Request(missing);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.err.find("Primary script unknown"), std::string::npos) << r.err;
}

TEST(Fpm, ConcurrentRequestsLandInDifferentWorkers)
{
    for (int workers : {2, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        FpmOptions options;
        options.workers = workers;
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready());
        TempDir meet;
        FcgiRequest request;
        request.script = FixturePath("fpm_meet.php");
        // n equals the number of workers. A body containing "alone" means a request was not served
        // at the same time as the others.
        request.query = "dir=" + meet.path() + "&n=" + std::to_string(workers);
        std::vector<FcgiResult> results = pool.RequestAll(std::vector<FcgiRequest>(workers, request));

        std::set<pid_t> served;
        for (const FcgiResult &r : results) {
            EXPECT_TRUE(r.ok) << r.proc.out << r.err;
            EXPECT_EQ(r.body.find("alone"), std::string::npos) << "a request was not served concurrently: " << r.body;
            // Each body starts with the serving worker's pid, which atol reads from the leading
            // digits.
            served.insert((pid_t)atol(r.body.c_str()));
        }
        std::vector<pid_t> pids = pool.WorkerPids();
        // This compares against the set's ascending order, so it needs WorkerPids in ascending
        // order too. It passes only if every worker served at least one request and no other
        // process did.
        EXPECT_EQ(std::vector<pid_t>(served.begin(), served.end()), pids);
    }
}

TEST(Fpm, WorkersReplacedAfterMaxRequestsHaveTheModule)
{
    FpmOptions options;
    options.workers = 1;
    // One worker replaced after every two requests: requests 0 and 1 share one pid, 2 and 3 a
    // second pid, and 4 and 5 a third.
    options.max_requests = 2;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    std::vector<long> pids;
    for (int i = 0; i < 6; ++i) {
        FcgiResult r = pool.Request(DescribeRequest());
        EXPECT_TRUE(r.ok) << r.proc.out << r.err;
        cJSON *doc = Described(r);
        EXPECT_TRUE(True(doc, "loaded")) << "request " << i;
        pids.push_back(Num(doc, "pid"));
        cJSON_Delete(doc);
    }
    // Within each pair the pid stays the same. Across a pair boundary (1→2, 3→4) it must change.
    for (int i = 0; i < 6; i += 2) {
        EXPECT_EQ(pids[i], pids[i + 1]) << "request " << i;
        if (i > 0) {
            EXPECT_NE(pids[i], pids[i - 1]) << "worker not replaced before request " << i;
        }
    }
}

TEST(Fpm, StopLeavesNoProcessBehind)
{
    FpmOptions options;
    options.workers = 3;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    EXPECT_TRUE(pool.Request(DescribeRequest()).ok);
    pid_t master = pool.master_pid();
    std::vector<pid_t> workers = pool.WorkerPids();
    ASSERT_EQ(workers.size(), 3u);

    FpmStopResult stop = pool.Stop();
    EXPECT_TRUE(stop.clean) << "exit " << stop.exit_code << ", signal " << stop.term_signal << "\n" << pool.ErrorLog();
    EXPECT_TRUE(stop.left_behind.empty());
    EXPECT_FALSE(Alive(master));
    for (pid_t pid : workers) EXPECT_FALSE(Alive(pid)) << "worker " << pid;
    // A negative pid targets the process group whose id is the master's pid. A non-zero return
    // means no process of that group is left.
    EXPECT_NE(kill(-master, 0), 0) << "the pool's process group is still there";
    EXPECT_NE(pool.ErrorLog().find("exiting, bye-bye"), std::string::npos) << pool.ErrorLog();
}

TEST(Fpm, ModuleWritesNothingToTheErrorLog)
{
    struct Case {
        const char *query;
        const char *expect_in_log;  /* null: only FPM's own notices */
    } const cases[] = {
        {"", nullptr},
        {"status=500", nullptr},
        /* A worker's own error_log() line shows what the check would see. */
        {"log=marker-from-the-script", "marker-from-the-script"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        FpmOptions options;
        options.max_requests = 2;  /* workers also start and stop on the way */
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready());
        // Two concurrent requests and then three in sequence make five, with max_requests 2. So
        // workers are also stopped and forked again along the way, and those lines must not count
        // as foreign either.
        std::vector<FcgiResult> results = pool.RequestAll(std::vector<FcgiRequest>(2, DescribeRequest(c.query)));
        for (int i = 0; i < 3; ++i) results.push_back(pool.Request(DescribeRequest(c.query)));
        for (const FcgiResult &r : results) EXPECT_TRUE(r.ok) << r.proc.out << r.err;
        EXPECT_TRUE(pool.Stop().clean);

        std::vector<std::string> foreign = ForeignLogLines(pool.ErrorLog());
        std::string joined;
        for (const auto &l : foreign) joined += l + "\n";
        if (c.expect_in_log == nullptr) {
            EXPECT_TRUE(foreign.empty()) << joined;
        } else {
            EXPECT_NE(joined.find(c.expect_in_log), std::string::npos) << pool.ErrorLog();
            // When a marker is expected, every foreign line must contain it, so the script's own
            // error_log() line is the only foreign output.
            for (const auto &l : foreign) EXPECT_NE(l.find(c.expect_in_log), std::string::npos) << l;
        }
        // The master must write nothing to its own output.
        EXPECT_EQ(pool.MasterOutput(), "");
    }
}
