#include "builtin_server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http.h"

namespace vptest {

namespace {

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

BuiltinServer::BuiltinServer(const BuiltinServerOptions &o)
{
    port_ = FreeTcpPort();
    if (port_ <= 0 || o.docroot.empty()) {
        ADD_FAILURE() << "no port or no document root for php -S";
        return;
    }
    std::vector<std::string> argv = {"php", "-n"};
    if (o.with_module) {
        argv.push_back("-d");
        argv.push_back("extension=" + ModulePath());
    }
    for (const auto &setting : o.ini) {
        argv.push_back("-d");
        argv.push_back(setting);
    }
    argv.push_back("-S");
    argv.push_back("127.0.0.1:" + std::to_string(port_));
    argv.push_back("-t");
    argv.push_back(o.docroot);
    if (!o.router.empty()) argv.push_back(o.router);

    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C"}};
    for (const auto &kv : o.env) env[kv.first] = kv.second;
    std::vector<std::string> env_strings;
    for (const auto &kv : env) env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env_strings) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);
    const std::string log = dir_.File("server.log");

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return;
    }
    if (pid == 0) {
        setpgid(0, 0);
        /* Should the test process die, the server goes with it. */
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != parent) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    setpgid(pid, pid);  /* no race with the first kill(-pid) */
    pid_ = pid;

    long long deadline = NowMs() + o.start_timeout_ms;
    while (NowMs() < deadline && running()) {
        if (WaitForTcpPort(port_, 100)) {
            ready_ = running();
            break;
        }
    }
}

BuiltinServer::~BuiltinServer() { Stop(); }

bool BuiltinServer::running() const
{
    if (pid_ <= 0 || stopped_) return false;
    /* Looks without reaping: Stop() still collects the status. */
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

std::string BuiltinServer::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string BuiltinServer::Output() const { return ReadFile(dir_.File("server.log")); }

BuiltinServerStop BuiltinServer::Stop(int bound_ms)
{
    if (stopped_) return stop_result_;
    stopped_ = true;
    if (pid_ <= 0) return stop_result_;
    BuiltinServerStop r;
    int status = 0;
    bool exited = false;
    kill(-pid_, SIGTERM);
    long long deadline = NowMs() + bound_ms;
    while (NowMs() < deadline) {
        pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w == pid_) {
            exited = true;
            break;
        }
        if (w < 0 && errno != EINTR) break;
        usleep(10 * 1000);
    }
    if (!exited) {
        kill(-pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    /* Anything the server may have started in its group goes as well. */
    kill(-pid_, SIGKILL);
    r.on_term = exited;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    stop_result_ = r;
    return r;
}

}  // namespace vptest
