/*
 * A PHP-FPM pool with the built module, and a FastCGI client for it.
 *
 * The pool runs in the foreground in its own process group, listens on a
 * Unix socket in a private temporary directory and is stopped (and every
 * process of it reaped) when the object goes. Requests go through cgi-fcgi.
 *
 *     FpmPool pool(FpmOptions{});          // two static workers
 *     ASSERT_TRUE(pool.ready());
 *     FcgiRequest req;
 *     req.script = FixturePath("fpm_request.php");
 *     req.query = "a=1";
 *     FcgiResult r = pool.Request(req);
 *     EXPECT_EQ(r.status, 200);
 *     std::vector<FcgiResult> all = pool.RequestAll({req, req, req});
 */
#ifndef VP_TESTS_FPM_H
#define VP_TESTS_FPM_H

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace vptest {

struct FpmOptions {
    int workers = 2;                 /* pm.max_children */
    std::string pm = "static";       /* static, dynamic or ondemand */
    int start_servers = 0;           /* dynamic: workers at start-up; 0 = all */
    int max_requests = 0;            /* pm.max_requests; 0 = unlimited */
    bool with_module = true;
    std::vector<std::string> ini;    /* "key=value", passed as -d */
    std::map<std::string, std::string> env;  /* added to the master's environment; workers inherit it */
    std::vector<std::string> global_lines;   /* further lines of [global] */
    std::vector<std::string> pool_lines;     /* further lines of the pool */
    int start_timeout_ms = 10000;    /* ten times longer under valgrind */
};

struct FcgiRequest {
    std::string script;              /* SCRIPT_FILENAME, absolute */
    std::string method = "GET";
    std::string query;               /* QUERY_STRING, without '?' */
    std::string uri;                 /* REQUEST_URI; empty: script path and query */
    std::string body;                /* sent on standard input with CONTENT_LENGTH */
    std::string content_type = "application/x-www-form-urlencoded";
    std::map<std::string, std::string> headers;  /* "X-Foo" -> HTTP_X_FOO */
    std::map<std::string, std::string> params;   /* raw FastCGI parameters, set last */
    int timeout_ms = 30000;          /* ten times longer under valgrind */
};

struct FcgiResult {
    bool ok = false;                 /* cgi-fcgi succeeded and the response had a header block */
    int status = 0;                  /* from the Status header, else 200 */
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string err;                 /* the FastCGI error stream (cgi-fcgi's standard error) */
    ProcResult proc;                 /* the raw cgi-fcgi run */

    /* First header of that name (case-insensitive), or "". */
    std::string Header(const std::string &name) const;
};

/* How the pool ended in Stop(). */
struct FpmStopResult {
    bool clean = false;              /* the master left on SIGQUIT within the bound, with status 0 */
    int exit_code = -1;
    int term_signal = 0;
    std::vector<pid_t> left_behind;  /* processes of the pool still there after the master left */
};

class FpmPool {
public:
    explicit FpmPool(const FpmOptions &options = FpmOptions());
    ~FpmPool();
    FpmPool(const FpmPool &) = delete;
    FpmPool &operator=(const FpmPool &) = delete;

    /* The master runs, the socket listens and the initial workers exist. */
    bool ready() const { return ready_; }
    pid_t master_pid() const { return master_; }
    const std::string &socket_path() const { return socket_; }
    const std::string &config_path() const { return config_; }
    const std::string &error_log_path() const { return error_log_; }
    std::string ErrorLog() const { return ReadFile(error_log_); }
    /* What the master wrote to its standard output and error (start-up
     * messages of the engine and of modules land here, not in the log). */
    std::string MasterOutput() const { return ReadFile(dir_.File("fpm.out")); }

    /* The master's children right now (sorted). */
    std::vector<pid_t> WorkerPids() const;

    FcgiResult Request(const FcgiRequest &request) const;
    /* Every request at once, each through its own cgi-fcgi; results in order. */
    std::vector<FcgiResult> RequestAll(const std::vector<FcgiRequest> &requests) const;

    /* SIGQUIT to the master, SIGKILL to the whole group after a bound; waits
     * for every process of the group. Under valgrind, checks the logs. Later
     * calls return the first result. */
    FpmStopResult Stop();

private:
    void Start(const FpmOptions &options);
    std::string WriteConfig(const FpmOptions &options) const;

    TempDir dir_;
    TempDir vg_dir_;
    std::string socket_, config_, error_log_, pid_file_;
    pid_t master_ = -1;
    bool ready_ = false;
    bool stopped_ = false;
    FpmStopResult stop_result_;
};

/* Sends one request through cgi-fcgi to the FastCGI server listening on the
 * Unix socket, with the parameters FpmPool::Request sends. */
FcgiResult FcgiSend(const std::string &socket, const FcgiRequest &request);

/* Splits what cgi-fcgi printed into status, headers and body. */
FcgiResult ParseFcgiResponse(const ProcResult &proc);

/* Process-group helpers shared by the server fixtures (FPM, nginx). */

/* Forks and executes argv as the leader of a new process group, with the
 * environment env only, standard input from /dev/null and standard output
 * and error into the file output. The child dies with the test process.
 * Returns its pid, or -1 (and fails the test). */
pid_t SpawnProcessGroup(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                        const std::string &output);
/* Live (not yet exited) children of a process, sorted. */
std::vector<pid_t> ChildPids(pid_t parent);
/* Live members of a process group, sorted. */
std::vector<pid_t> ProcessGroupMembers(pid_t group);
/* Sends sig to the group's leader and waits up to bound_ms for it to exit;
 * then SIGTERM to the group (a second), then SIGKILL. Reaps every process of
 * the group; left_behind lists those still alive after the leader went.
 * clean: the leader exited on sig within the bound with status 0. */
FpmStopResult StopProcessGroup(pid_t leader, int sig, int bound_ms);

/* A line FPM itself writes when a worker it forks while the master closes
 * its listening sockets at shut-down fails its own start-up (EBADF on the
 * socket, then "child failed to initialize"), before the worker runs any PHP.
 * PHP 8.5's FPM does this now and then, with the module or without it. */
bool FpmWorkerForkedDuringShutdownLine(const std::string &line);

}  // namespace vptest

#endif
