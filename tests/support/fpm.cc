/*
 * Starts and stops php-fpm pools, sends FastCGI requests through the cgi-fcgi client, and supplies
 * the process-group helpers the other servers use. SpawnProcessGroup forks a new group leader with
 * a minimal environment and file output, and makes this process a subreaper so orphans return to
 * it. StopProcessGroup signals the leader, moves on to SIGTERM and then SIGKILL for the whole
 * group, and reaps whatever is left. Process lists come from parsing /proc/<pid>/stat. FpmPool
 * writes its configuration, spawns the master and waits for the ready notice, the socket and the
 * initial workers.
 */
#include "fpm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vptest {

namespace {

const char kFcgiClient[] = "cgi-fcgi";

// Under valgrind every bound is ten times longer, so 1000 ms becomes 10000 ms.
int Scaled(int ms) { return UnderValgrind() ? ms * 10 : ms; }

struct ProcInfo {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t pgrp;
};

/* Every process in /proc with its state, parent and group. */
std::vector<ProcInfo> AllProcesses()
{
    std::vector<ProcInfo> procs;
    DIR *d = opendir("/proc");
    if (d == nullptr) return procs;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        // Only entries whose whole name is a positive number are processes; "self" and similar
        // entries are skipped.
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
        /* "pid (comm) state ppid pgrp ..."; comm may hold anything. */
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        // A stat line that does not yield a state, a parent and a group is skipped.
        if (sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        procs.push_back({(pid_t)pid, state, (pid_t)ppid, (pid_t)pgrp});
    }
    closedir(d);
    return procs;
}

/* Kills what is left of a process group and reaps it: orphans come back to
 * this process, which is a subreaper while a pool exists. */
void KillAndReapGroup(pid_t group)
{
    // The negative pid sends the signal to every member of the group.
    kill(-group, SIGKILL);
    long long deadline = NowMs() + 10000;
    while (NowMs() < deadline) {
        // Reaps each finished group member without blocking. This works only for processes whose
        // parent or subreaper is this process.
        while (waitpid(-group, nullptr, WNOHANG) > 0) {
        }
        bool any = false;
        for (const ProcInfo &p : AllProcesses()) {
            // Zombies still count here, so the loop keeps waiting until they have been reaped as
            // well.
            if (p.pgrp == group) any = true;
        }
        if (!any) return;
        SleepMs(10);
    }
    // After 10 s the test is failed, and the remaining processes are left as they are.
    ADD_FAILURE() << "processes of group " << group << " are still there";
}

/* "X-Foo-Bar" -> "HTTP_X_FOO_BAR" */
std::string HeaderParam(const std::string &name)
{
    std::string param = "HTTP_";
    for (char c : name) param += c == '-' ? '_' : (char)toupper((unsigned char)c);
    return param;
}

std::string DirName(const std::string &path)
{
    size_t slash = path.rfind('/');
    // A path with no slash, or a file directly under /, gives "/". "/srv/a/index.php" gives
    // "/srv/a".
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::vector<pid_t> ProcessGroupMembers(pid_t group)
{
    std::vector<pid_t> members;
    for (const ProcInfo &p : AllProcesses()) {
        // Zombie ('Z') and dead ('X') entries are left out; they have exited but are not yet
        // reaped.
        if (p.pgrp == group && p.state != 'Z' && p.state != 'X') members.push_back(p.pid);
    }
    std::sort(members.begin(), members.end());
    return members;
}

std::vector<pid_t> ChildPids(pid_t parent)
{
    std::vector<pid_t> children;
    if (parent <= 0) return children;
    for (const ProcInfo &p : AllProcesses()) {
        if (p.ppid == parent && p.state != 'Z' && p.state != 'X') children.push_back(p.pid);
    }
    std::sort(children.begin(), children.end());
    return children;
}

pid_t SpawnProcessGroup(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                        const std::string &output)
{
    /* Processes orphaned by a dying leader come back to this process, so
     * that they can be reaped. */
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::vector<std::string> env_strings;
    // Only these variables reach the program, as sorted "KEY=value" strings.
    for (const auto &kv : env) env_strings.push_back(kv.first + "=" + kv.second);
    // The argument and environment arrays are built before the fork, so the child only has to set
    // up descriptors and exec.
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env_strings) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    // The pid is taken before the fork so the child can tell whether this process has already
    // died.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // setpgid runs in both the child and the parent, so the group exists whichever of them
        // runs first.
        setpgid(0, 0);
        /* Should the test process die, the leader is told to stop; the
         * servers started here take their children with them on SIGTERM. */
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        // If the parent died before PR_SET_PDEATHSIG took effect, the child was already reparented
        // and would never get the signal, so it exits with 126.
        if (getppid() != parent) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit code 126 marks a set-up failure and 127 a failed exec, so a caller can tell them
        // apart.
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Closes descriptors 3 to 1023 so the test's sockets and pipes are not inherited by the
        // server.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

FpmStopResult StopProcessGroup(pid_t leader, int sig, int bound_ms)
{
    FpmStopResult r;
    if (leader <= 0) return r;
    int status = 0;
    bool exited = false;
    kill(leader, sig);
    struct Stage {
        int signal;
        int bound_ms;
    };
    // Stage one only waits bound_ms for the leader to act on its own signal. Stage two sends
    // SIGTERM to the group and waits 1 s; stage three sends SIGKILL and waits 10 s. Both of the
    // later bounds are scaled under valgrind.
    const Stage stages[] = {{0, bound_ms}, {SIGTERM, Scaled(1000)}, {SIGKILL, Scaled(10000)}};
    for (const Stage &stage : stages) {
        if (stage.signal != 0) kill(-leader, stage.signal);
        long long deadline = NowMs() + stage.bound_ms;
        bool gone = false;
        while (NowMs() < deadline) {
            pid_t w = waitpid(leader, &status, WNOHANG);
            // ECHILD means the leader is no longer a child to wait for; this counts as gone but
            // never as a clean exit.
            if (w == leader || (w < 0 && errno == ECHILD)) {
                gone = true;
                // exited is true only if the leader was reaped in the first stage, that is, from
                // the requested signal alone.
                if (stage.signal == 0) exited = w == leader;
                break;
            }
            SleepMs(10);
        }
        if (gone) break;
    }
    // If the leader was never reaped, status stays 0 and reads as exit code 0. clean still stays
    // false, because exited is false.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    r.clean = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // This is taken before the final kill, so it lists what the leader left alive.
    r.left_behind = ProcessGroupMembers(leader);
    KillAndReapGroup(leader);
    return r;
}

std::string FcgiResult::Header(const std::string &name) const
{
    for (const auto &h : headers) {
        // The match ignores case and the first one wins; an absent header gives "".
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "";
}

FcgiResult ParseFcgiResponse(const ProcResult &proc)
{
    FcgiResult result;
    result.proc = proc;
    result.err = proc.err;
    const std::string &out = proc.out;
    // A CRLF blank line is preferred, with a bare LF blank line as the fallback.
    size_t sep = out.find("\r\n\r\n");
    size_t body_at = sep + 4;
    if (sep == std::string::npos) {
        sep = out.find("\n\n");
        body_at = sep + 2;
    }
    // Without any blank line the whole output becomes the body, and status and ok keep their
    // defaults.
    if (sep == std::string::npos) {
        result.body = out;
        return result;
    }
    result.body = out.substr(body_at);
    // CGI output without a Status header means 200.
    result.status = 200;
    std::istringstream lines(out.substr(0, sep));
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string::npos) continue;
        std::string name = Trim(line.substr(0, colon));
        std::string value = Trim(line.substr(colon + 1));
        // "Status: 404 Not Found" gives 404, because atoi stops at the space.
        if (Lower(name) == "status") result.status = atoi(value.c_str());
        result.headers.emplace_back(name, value);
    }
    // ok depends only on the client process finishing in time with exit code 0, not on the HTTP
    // status.
    result.ok = !proc.timed_out && proc.exit_code == 0;
    return result;
}

FpmPool::FpmPool(const FpmOptions &options)
{
    socket_ = dir_.File("fpm.sock");
    config_ = dir_.File("fpm.conf");
    error_log_ = dir_.File("fpm.log");
    pid_file_ = dir_.File("fpm.pid");
    Start(options);
}

FpmPool::~FpmPool()
{
    // A pool that is already stopped or was never started is left alone; for any other pool, an
    // unclean stop or leftover processes fail the test.
    if (stopped_ || master_ <= 0) return;
    FpmStopResult r = Stop();
    EXPECT_TRUE(r.clean) << "FPM did not stop cleanly: exit " << r.exit_code << ", signal " << r.term_signal
                         << "\n" << ErrorLog();
    EXPECT_TRUE(r.left_behind.empty()) << "FPM left " << r.left_behind.size() << " processes behind";
}

std::string FpmPool::WriteConfig(const FpmOptions &o) const
{
    std::ostringstream c;
    c << "[global]\n"
      << "pid = " << pid_file_ << "\n"
      << "error_log = " << error_log_ << "\n"
      << "log_level = notice\n"
      << "daemonize = no\n";
    for (const auto &l : o.global_lines) c << l << "\n";
    c << "\n[www]\n"
      << "listen = " << socket_ << "\n"
      << "listen.mode = 0666\n"
      << "user = root\n"
      << "group = root\n"
      << "pm = " << o.pm << "\n"
      << "pm.max_children = " << o.workers << "\n";
    if (o.pm == "dynamic") {
        // A start_servers of 0 or less starts all workers at once.
        int start = o.start_servers > 0 ? o.start_servers : o.workers;
        c << "pm.start_servers = " << start << "\n"
          << "pm.min_spare_servers = 1\n"
          << "pm.max_spare_servers = " << o.workers << "\n";
    }
    if (o.max_requests > 0) c << "pm.max_requests = " << o.max_requests << "\n";
    // catch_workers_output carries worker stderr into the error log. clear_env = no lets workers
    // inherit the environment given to the master.
    c << "catch_workers_output = yes\n"
      << "clear_env = no\n";
    for (const auto &l : o.pool_lines) c << l << "\n";
    return dir_.Write("fpm.conf", c.str());
}

void FpmPool::Start(const FpmOptions &o)
{
    WriteConfig(o);

    std::vector<std::string> argv;
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C"},
    };
    if (UnderValgrind()) {
        /* Workers are forked, not executed, so they stay under valgrind
         * with a log of their own. */
        argv = ValgrindArgs(vg_dir_.path(), true);
        argv.push_back("--suppressions=" + FixturePath("valgrind-fpm.supp"));
        env["USE_ZEND_ALLOC"] = "0";
        env["ZEND_DONT_UNLOAD_MODULES"] = "1";
    }
    const std::string fpm_binary = "/usr/sbin/php-fpm" + PhpMinorVersion();
    // -F keeps the master in the foreground so it stays this process's child. -R allows running as
    // root, which user = root requires.
    argv.insert(argv.end(), {fpm_binary, "-F", "-R", "-y", config_});
    std::vector<std::string> php_args = PhpBaseArgs(o.with_module, o.ini);
    argv.insert(argv.end(), php_args.begin(), php_args.end());
    for (const auto &kv : o.env) env[kv.first] = kv.second;

    std::string output = dir_.File("fpm.out");
    pid_t pid = SpawnProcessGroup(argv, env, output);
    if (pid <= 0) return;
    master_ = pid;

    // The expected workers at start: all of them for static, start_servers (or all workers) for
    // dynamic, and none for any other pm.
    size_t initial = o.pm == "static" ? (size_t)o.workers
                     : o.pm == "dynamic" ? (size_t)(o.start_servers > 0 ? o.start_servers : o.workers)
                                         : 0;
    long long deadline = NowMs() + Scaled(o.start_timeout_ms);
    struct stat st;
    while (NowMs() < deadline) {
        int status = 0;
        if (waitpid(master_, &status, WNOHANG) == master_) {
            ADD_FAILURE() << "FPM left during start-up (status " << status << ")\n"
                          << ReadFile(output) << ErrorLog();
            KillAndReapGroup(master_);
            master_ = -1;
            return;
        }
        // The pool is ready once the log shows "ready to handle connections", the path is a
        // socket, and enough workers have forked.
        if (ErrorLog().find("ready to handle connections") != std::string::npos &&
            stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && WorkerPids().size() >= initial) {
            ready_ = true;
            return;
        }
        SleepMs(20);
    }
    // master_ stays set after a timeout, so the destructor still stops the master.
    ADD_FAILURE() << "FPM did not become ready within " << Scaled(o.start_timeout_ms) << " ms\n"
                  << ReadFile(output) << ErrorLog();
}

std::vector<pid_t> FpmPool::WorkerPids() const { return ChildPids(master_); }

FcgiResult FpmPool::Request(const FcgiRequest &request) const { return FcgiSend(socket_, request); }

FcgiResult FcgiSend(const std::string &socket, const FcgiRequest &request)
{
    // A fixed CGI environment. The caller's headers and params are applied afterwards and replace
    // entries with the same name.
    std::map<std::string, std::string> params = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_SOFTWARE", "vptest"},
        {"SERVER_NAME", "localhost"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_PORT", "80"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "40000"},
        {"HTTP_HOST", "localhost"},
        {"DOCUMENT_ROOT", DirName(request.script)},
        {"SCRIPT_FILENAME", request.script},
        {"SCRIPT_NAME", request.script},
        {"REQUEST_METHOD", request.method},
        {"QUERY_STRING", request.query},
        {"REQUEST_URI", !request.uri.empty() ? request.uri : request.query.empty() ? request.script : request.script + "?" + request.query},
    };
    // POST and PUT always carry a content type and a length, so an empty body sends CONTENT_LENGTH
    // "0".
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        params["CONTENT_TYPE"] = request.content_type;
        params["CONTENT_LENGTH"] = std::to_string(request.body.size());
    }
    // Headers become HTTP_* params; explicit params come after them and win on a clash.
    for (const auto &h : request.headers) params[HeaderParam(h.first)] = h.second;
    for (const auto &p : request.params) params[p.first] = p.second;

    ProcResult proc = RunCommand({kFcgiClient, "-bind", "-connect", socket}, params, request.body,
                                 Scaled(request.timeout_ms));
    EXPECT_FALSE(proc.timed_out) << "FastCGI request to " << request.script << " timed out";
    return ParseFcgiResponse(proc);
}

std::vector<FcgiResult> FpmPool::RequestAll(const std::vector<FcgiRequest> &requests) const
{
    // The results are sized up front so each thread writes only its own slot. Every request runs
    // at once, one thread per request.
    std::vector<FcgiResult> results(requests.size());
    std::vector<std::thread> threads;
    threads.reserve(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        threads.emplace_back([this, &requests, &results, i] { results[i] = Request(requests[i]); });
    }
    for (auto &t : threads) t.join();
    return results;
}

FpmStopResult FpmPool::Stop()
{
    // A second call finds master_ cleared and returns the stored result.
    stopped_ = true;
    if (master_ <= 0) return stop_result_;
    // SIGQUIT asks FPM for a graceful stop, in which workers finish before the master exits; the
    // first stage waits up to 10 s.
    FpmStopResult r = StopProcessGroup(master_, SIGQUIT, Scaled(10000));
    if (UnderValgrind()) CheckValgrindLogs(vg_dir_.path());
    master_ = -1;
    stop_result_ = r;
    return r;
}

// True for either of two exact worker stderr lines relayed through catch_workers_output; any other
// line gives false.
bool FpmWorkerForkedDuringShutdownLine(const std::string &line)
{
    return line.find(" said into stderr: \"WARNING: failed to get attributes of listening socket, errno: 9\"") !=
               std::string::npos ||
           line.find(" said into stderr: \"ERROR: [pool www] child failed to initialize\"") != std::string::npos;
}

}  // namespace vptest
