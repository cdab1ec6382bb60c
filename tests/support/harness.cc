/*
 * Runs the programs a test needs and collects what they print. RunCommand forks a child into its
 * own process group, feeds its standard input and drains its output and error through non-blocking
 * pipes under one deadline. RunPhp builds a PHP command line on top of it; when VP_VALGRIND is 1
 * it wraps the command in valgrind and then fails the test on any non-empty valgrind log. Helpers
 * assemble opcache and JIT settings and a shutdown snippet whose marker ReachedJit looks for.
 * TempDir owns a directory that is removed when it goes, and TestAgent starts the agent, waits for
 * its ready signal and reads its JSON-lines record.
 */
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vptest {

// Uses the monotonic clock, so deadlines built on it don't move when the wall clock is set. For
// example, tv_sec 5 and tv_nsec 250000000 give 5250.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// nanosleep writes the time still left back into ts, so a retry after EINTR sleeps only the rest.
// For example, 1500 ms becomes {1, 500000000}.
void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Each char is cast to unsigned char because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s)
{
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// For example, " a b\n" gives b=1 and e=3, so the result is "a b". A string of only whitespace
// gives "".
std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

namespace {

void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

std::string ModulePath() { return VP_MODULE_PATH; }
// -n keeps any php.ini out. With the module and {"a=1"}, the result is {"-n", "-d",
// "extension=<module>", "-d", "a=1"}, the module always before the caller's settings.
std::vector<std::string> PhpBaseArgs(bool with_module, const std::vector<std::string> &ini)
{
    std::vector<std::string> args = {"-n"};
    if (with_module) {
        args.push_back("-d");
        args.push_back("extension=" + ModulePath());
    }
    for (const auto &setting : ini) {
        args.push_back("-d");
        args.push_back(setting);
    }
    return args;
}

// The hot thresholds of 1 let even short test scripts reach the JIT. file_update_protection=0 lets
// opcache cache a script written moments before it runs.
std::vector<std::string> OpcacheJitIni(const std::string &jit)
{
    std::vector<std::string> ini = OpcacheLoad();
    ini.insert(ini.end(), {"opcache.enable=1",
                           "opcache.enable_cli=1",
                           "opcache.jit_buffer_size=32M",
                           "opcache.jit=" + jit,
                           "opcache.jit_hot_loop=1",
                           "opcache.jit_hot_func=1",
                           "opcache.jit_hot_return=1",
                           "opcache.jit_hot_side_exit=1",
                           "opcache.file_update_protection=0"});
    return ini;
}

// At shutdown it writes " jit=on|off cached=1|0" to standard error. The leading space is part of
// what ReachedJit searches for.
std::string JitCheckPhp()
{
    return "register_shutdown_function(function () {\n"
           "    $s = function_exists('opcache_get_status') ? opcache_get_status(false) : false;\n"
           "    fwrite(STDERR, ' jit=' . (($s['jit']['on'] ?? false) ? 'on' : 'off') . ' cached=' .\n"
           "        (function_exists('opcache_is_script_cached') && opcache_is_script_cached(__FILE__) ? 1 : 0));\n"
           "});\n";
}

// Under valgrind only the "jit off" mode is returned.
std::vector<JitSetting> JitOffAndTracing()
{
    std::vector<JitSetting> modes = {{"jit off", {}, false}};
    if (!UnderValgrind()) {
        modes.push_back({"jit tracing", OpcacheJitIni("tracing"), true});
    }
    return modes;
}

// Modes come in the order off, tracing, function.
std::vector<JitSetting> JitOffFunctionAndTracing()
{
    std::vector<JitSetting> modes = JitOffAndTracing();
    if (!UnderValgrind()) {
        modes.push_back({"jit function", OpcacheJitIni("function"), true});
    }
    return modes;
}

// Both conditions must hold: the JIT was on and the running script was in the opcache.
bool ReachedJit(const std::string &err) { return err.find(" jit=on cached=1") != std::string::npos; }

std::string AgentPath() { return VP_AGENT_PATH; }
// "8.3.12" gives "8.3". With fewer than two dots, second is npos and the whole string is returned.
std::string PhpMinorVersion()
{
    const std::string full = PHP_VERSION_FOR_TESTS;
    const size_t first = full.find('.');
    const size_t second = first == std::string::npos ? first : full.find('.', first + 1);
    return full.substr(0, second);
}

// For 8.5 or later nothing is loaded. Otherwise, or when the version does not parse, it asks php
// for extension_dir; if that run prints nothing, the path becomes "/opcache.so".
std::vector<std::string> OpcacheLoad()
{
    int major = 0, minor = 0;
    if (sscanf(PHP_VERSION_FOR_TESTS, "%d.%d", &major, &minor) == 2 && (major > 8 || (major == 8 && minor >= 5))) {
        return {};
    }
    const ProcResult r = RunCommand({"php", "-n", "-r", "echo ini_get('extension_dir');"}, {}, "", 20000);
    return {"zend_extension=" + r.out + "/opcache.so"};
}

// True only when the output is exactly "yes"; any warning printed on standard output makes it
// false.
bool UopzLoadable()
{
    ProcResult r = RunCommand({"php", "-n", "-d", "extension=uopz.so", "-r",
                               "echo extension_loaded('uopz') ? 'yes' : 'no';"},
                              {{"PATH", "/usr/bin:/bin"}}, "", 30000);
    return r.out == "yes";
}

std::string FixturePath(const std::string &name) { return std::string(VP_FIXTURES_DIR) + "/" + name; }

// Only the exact value "1" counts; "yes" or "true" do not.
bool UnderValgrind()
{
    const char *v = getenv("VP_VALGRIND");
    return v != nullptr && strcmp(v, "1") == 0;
}

ProcResult RunCommand(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                      const std::string &input, int timeout_ms)
{
    ProcResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    /* Close-on-exec: a process another thread of the test starts meanwhile
     * (an agent, a server) must not hold these pipes open, or the reader
     * below would wait for their end as long as that process lives. The
     * child's copies on 0, 1 and 2 lose the flag. */
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    // The child's environment is built from env alone and inherits nothing from the test process.
    std::vector<std::string> env_strings;
    for (const auto &kv : env) {
        env_strings.push_back(kv.first + "=" + kv.second);
    }
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env_strings) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Its own group lets the timeout kill the child's descendants too, through kill(-pid).
        setpgid(0, 0);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Closes any descriptor that was inherited without close-on-exec, so the child holds no
        // other pipes of the test.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execvpe(cargv[0], cargv.data(), cenv.data());
        // 127 marks an exec that failed, as a shell does for a command not found.
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    SetNonBlocking(in_pipe[1]);
    SetNonBlocking(out_pipe[0]);
    SetNonBlocking(err_pipe[0]);

    size_t written = 0;
    // With no input, standard input is closed at once, so the child sees end of file instead of
    // blocking.
    if (input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    long long deadline = NowMs() + timeout_ms;
    bool out_open = true, err_open = true;
    char buf[65536];
    // The loop ends when both output pipes reach end of file, not when the child exits. A
    // grandchild that keeps them open keeps the loop going until the deadline.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
        if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; in_i = n++; }
        long long left = deadline - NowMs();
        // On timeout the whole group is killed and reading stops. Output gathered so far stays in
        // result.
        if (left <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, n, (int)left) < 0 && errno != EINTR) break;
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_pipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += (size_t)w;
            // After the last byte is written, closing the pipe gives the child end of file.
            if (w < 0 || written == input.size()) { close(in_pipe[1]); in_pipe[1] = -1; }
        }
        if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = read(out_pipe[0], buf, sizeof(buf));
            // EAGAIN means nothing is ready yet and the pipe stays open. End of file or any other
            // error stops reading it.
            if (r > 0) result.out.append(buf, (size_t)r); else if (r == 0 || errno != EAGAIN) out_open = false;
        }
        if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = read(err_pipe[0], buf, sizeof(buf));
            if (r > 0) result.err.append(buf, (size_t)r); else if (r == 0 || errno != EAGAIN) err_open = false;
        }
    }
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // The child is reaped only after both pipes have closed, and the wait is retried across signal
    // interruptions.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

// With --log-file vg.%p and --quiet, each process writes its own file, and an empty file means a
// clean run. A missing directory checks nothing.
void CheckValgrindLogs(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "vg.", 3) != 0) continue;
        std::string log = ReadFile(dir + "/" + e->d_name);
        if (!log.empty()) {
            ADD_FAILURE() << "valgrind reported:\n" << log;
        }
    }
    closedir(d);
}

// %p is replaced by each process's pid. With trace_children set, every child process gets its own
// log as well.
std::vector<std::string> ValgrindArgs(const std::string &log_dir, bool trace_children)
{
    return {"valgrind", "--quiet", "--tool=memcheck",
            std::string("--trace-children=") + (trace_children ? "yes" : "no"),
            "--leak-check=full", "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
            "--suppressions=" + FixturePath("valgrind.supp"),
            "--log-file=" + log_dir + "/vg.%p"};
}

ProcResult RunPhp(const PhpRun &run)
{
    std::vector<std::string> argv;
    // PATH and LANG=C are defaults; run.env is applied later and can override them.
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C"},
    };
    TempDir vg_dir;
    int timeout = run.timeout_ms;
    if (UnderValgrind()) {
        argv = ValgrindArgs(vg_dir.path(), false);
        // USE_ZEND_ALLOC=0 sends PHP's allocations through malloc so memcheck sees them.
        // ZEND_DONT_UNLOAD_MODULES keeps module symbols for valgrind's stack traces.
        env["USE_ZEND_ALLOC"] = "0";
        env["ZEND_DONT_UNLOAD_MODULES"] = "1";
        timeout *= 10;
    }
    argv.push_back(run.binary);
    for (const auto &a : PhpBaseArgs(run.with_module, run.ini)) argv.push_back(a);
    // Inline code takes precedence over a script; with neither, PHP reads its program from
    // standard input.
    if (!run.code.empty()) {
        argv.push_back("-r");
        argv.push_back(run.code);
    } else if (!run.script.empty()) {
        argv.push_back(run.script);
    }
    for (const auto &a : run.args) argv.push_back(a);
    for (const auto &kv : run.env) env[kv.first] = kv.second;

    ProcResult result = RunCommand(argv, env, run.input, timeout);
    EXPECT_FALSE(result.timed_out) << "PHP run timed out";
    if (UnderValgrind()) {
        CheckValgrindLogs(vg_dir.path());
    }
    return result;
}

// mkdtemp fills in the XXXXXX. If it fails, the path falls back to "/tmp", which RemoveTree
// refuses to delete.
TempDir::TempDir()
{
    char templ[] = "/tmp/vptest.XXXXXX";
    const char *p = mkdtemp(templ);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() { RemoveTree(path_); }

// Writes in binary mode and replaces any earlier content. Returns the full path of the file.
std::string TempDir::Write(const std::string &name, const std::string &content) const
{
    std::string file = File(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

// A missing or unreadable file gives "".
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Refuses an empty path, "/" and "/tmp"; everything else is removed by an rm -rf child with a
// bounded wait.
void RemoveTree(const std::string &path)
{
    if (path.empty() || path == "/" || path == "/tmp") return;
    RunCommand({"rm", "-rf", path}, {{"PATH", "/usr/bin:/bin"}}, "", 30000);
}

TestAgent::TestAgent(const std::string &scenario, const std::vector<std::string> &extra)
{
    record_ = dir_.File("record.jsonl");
    std::vector<std::string> argv = {AgentPath(), "--record", record_};
    if (!scenario.empty()) {
        argv.push_back("--scenario");
        argv.push_back(dir_.Write("scenario.json", scenario));
    }
    for (const auto &e : extra) argv.push_back(e);
    int ready[2];
    /* close-on-exec for every other process; the agent's copy is made
     * inheritable in its child */
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    argv.push_back("--ready-fd");
    argv.push_back(std::to_string(ready[1]));
    std::vector<char *> cargv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    // The pid is taken before fork so the child can tell whether its parent died before
    // PR_SET_PDEATHSIG took effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        /* Should the test process die, the agent stops too (and releases
         * the standard error it shares with the test). */
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        if (getppid() != parent) _exit(126);
        /* The module waits 100 ms for the first byte of a reply, and so do
         * the tests that count on the agent answering in time (the settings
         * of a start-up report above all). On a machine busy with other
         * work the agent would otherwise wait its turn for the processor
         * past that bound: it runs ahead of ordinary processes. */
        setpriority(PRIO_PROCESS, 0, -10);
        close(ready[0]);
        // Clears close-on-exec on the write end only in this child, so the agent alone inherits it
        // under the number passed in --ready-fd.
        fcntl(ready[1], F_SETFD, 0);
        // Standard error is not redirected; the agent shares it with the test.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(ready[1]);
    struct pollfd pfd = {ready[0], POLLIN, 0};
    char buf[16] = {0};
    // Waits up to 10 s for the agent to write a message starting with "ready". pid_ is set only on
    // success, so Stop does nothing for an agent that failed to start.
    if (poll(&pfd, 1, 10000) == 1 && read(ready[0], buf, sizeof(buf) - 1) > 0 && strncmp(buf, "ready", 5) == 0) {
        pid_ = pid;
    } else {
        ADD_FAILURE() << "test agent did not become ready";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
}

TestAgent::~TestAgent() { Stop(); }

/* Every connection the agent accepted has been closed by its peer, so the
 * agent has read all it will get. */
static bool AllConnectionsClosed(const std::string &record)
{
    const std::string text = ReadFile(record);
    size_t connects = 0, closes = 0;
    // Counts substrings anywhere in the record. For example, two connect events and one close
    // event give false.
    for (size_t at = 0; (at = text.find("\"event\":\"connect\"", at)) != std::string::npos; ++at) ++connects;
    for (size_t at = 0; (at = text.find("\"event\":\"close\"", at)) != std::string::npos; ++at) ++closes;
    return connects == closes;
}

void TestAgent::Stop()
{
    if (pid_ <= 0) return;
    /* Let the agent read what the module's processes sent before they went. */
    const long long deadline = NowMs() + (UnderValgrind() ? 20000 : 2000);
    while (!AllConnectionsClosed(record_) && NowMs() < deadline) {
        usleep(5000);
    }
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Each non-empty line is parsed on its own, and lines that fail to parse are skipped. The caller
// owns the returned array and frees it with cJSON_Delete.
cJSON *TestAgent::Records() const
{
    cJSON *all = cJSON_CreateArray();
    std::istringstream in(ReadFile(record_));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        cJSON *item = cJSON_Parse(line.c_str());
        if (item != nullptr) cJSON_AddItemToArray(all, item);
    }
    return all;
}

// Keeps the lines with no "event" key, leaving out the connect and close records.
std::vector<std::string> TestAgent::FrameLines() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(record_));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.find("\"event\"") == std::string::npos) lines.push_back(line);
    }
    return lines;
}

}  // namespace vptest
