/*
 * Starts php -S with the built module in its own process group, waits until it accepts
 * connections, and stops it exactly once. The constructor builds the command line from PhpBaseArgs
 * and spawns it with its output going to server.log in a private directory. It then polls the port
 * for as long as the process stays alive. running() checks the process without reaping it, so Stop
 * can still collect the status. Stop keeps its first result for every later call, including the
 * destructor's.
 */
#include "builtin_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http.h"

namespace vptest {

BuiltinServer::BuiltinServer(const BuiltinServerOptions &o)
{
    port_ = FreeTcpPort();
    // Without a port or a docroot nothing is spawned, ready_ stays false, and Stop returns the
    // default result.
    if (port_ <= 0 || o.docroot.empty()) {
        ADD_FAILURE() << "no port or no document root for php -S";
        return;
    }
    std::vector<std::string> argv = {"php"};
    std::vector<std::string> php_args = PhpBaseArgs(o.with_module, o.ini);
    argv.insert(argv.end(), php_args.begin(), php_args.end());
    argv.push_back("-S");
    argv.push_back("127.0.0.1:" + std::to_string(port_));
    argv.push_back("-t");
    argv.push_back(o.docroot);
    // The router script goes last, after the -t docroot.
    if (!o.router.empty()) argv.push_back(o.router);

    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C"}};
    for (const auto &kv : o.env) env[kv.first] = kv.second;
    pid_ = SpawnProcessGroup(argv, env, dir_.File("server.log"));
    if (pid_ <= 0) return;

    long long deadline = NowMs() + o.start_timeout_ms;
    // The loop also ends as soon as the process exits, instead of waiting out the deadline.
    while (NowMs() < deadline && running()) {
        if (WaitForTcpPort(port_, 100)) {
            // running() is checked again because the process may have accepted a connection and
            // then exited.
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
    // si_pid stays 0 while no exit is pending, which means the process still runs. A failed waitid
    // also reads as not running.
    return info.si_pid == 0;
}

std::string BuiltinServer::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string BuiltinServer::Output() const { return ReadFile(dir_.File("server.log")); }

FpmStopResult BuiltinServer::Stop(int bound_ms)
{
    if (stopped_) return stop_result_;
    stopped_ = true;
    if (pid_ <= 0) return stop_result_;
    stop_result_ = StopProcessGroup(pid_, SIGTERM, bound_ms);
    return stop_result_;
}

}  // namespace vptest
