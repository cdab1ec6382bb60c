/*
 * Runs a prefork Apache with the PHP module out of a private temporary directory. The constructor
 * lays out the directories and paths. Start then picks a port, writes php.ini and httpd.conf
 * through WriteConfig, spawns the server in its own process group and polls the error log, the
 * child list and the port until ready or until the deadline passes. Graceful counts the "resuming
 * normal operations" notices in the error log. StopWith keeps one result in stop_result_, which
 * later stop calls and the destructor reuse.
 */
#include "apache.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "http.h"

namespace vptest {

namespace {

const char kApacheBinary[] = "/usr/sbin/apache2";
const char kModules[] = "/usr/lib/apache2/modules";
/* What the parent logs (level notice) each time it starts serving: at
 * start-up and after every restart. */
const char kServing[] = "resuming normal operations";

// A steady clock keeps the start-up and restart deadlines unaffected by changes to the wall clock.
long long MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* A directory www-data can enter and read (mode 0755), or write (0777). */
std::string MakeDir(const std::string &path, mode_t mode)
{
    // mkdir's mode is masked by the umask, so the chmod afterwards sets exactly the requested
    // mode. A directory that already exists just gets its mode set again.
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    return path;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes past each match, so matches never overlap: counting "aa" in "aaa" gives
    // 1.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

}  // namespace

// Splits the log into lines and keeps each line that does not start with a bracketed timestamp
// followed by a [core:level] or [mpm_prefork:level] tag.
std::vector<std::string> ForeignLinesIn(const std::string &log)
{
    /* "[Sun Dec 13 00:46:10.662612 2026] [mpm_prefork:notice] [pid ...] ..." */
    static const std::regex own(R"(^\[[^\]]*\] \[(core|mpm_prefork):[a-z0-9]+\] )");
    std::vector<std::string> found;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (!std::regex_search(line, own)) found.push_back(line);
    }
    return found;
}

ApacheServer::ApacheServer(const ApacheOptions &options)
{
    /* The children (www-data) walk into the temporary directory. */
    chmod(dir_.path().c_str(), 0755);
    docroot_ = MakeDir(dir_.File("htdocs"), 0755);
    work_dir_ = MakeDir(dir_.File("work"), 0777);
    scan_dir_ = MakeDir(dir_.File("conf.d"), 0755);
    run_dir_ = MakeDir(dir_.File("run"), 0755);
    config_ = dir_.File("httpd.conf");
    php_ini_ = dir_.File("php.ini");
    error_log_ = dir_.File("error.log");
    output_ = dir_.File("apache.out");
    // ready_ records only whether start-up succeeded. A server that was spawned but never became
    // ready still has parent_ set, so the destructor stops it.
    ready_ = Start(options);
}

ApacheServer::~ApacheServer()
{
    if (stopped_ || parent_ <= 0) return;
    FpmStopResult r = Stop();
    EXPECT_TRUE(r.clean) << "Apache did not stop cleanly: exit " << r.exit_code << ", signal " << r.term_signal
                         << "\n" << ErrorLog();
    EXPECT_TRUE(r.left_behind.empty()) << "Apache left " << r.left_behind.size() << " processes behind";
}

void ApacheServer::WriteConfig(const ApacheOptions &o)
{
    std::ostringstream ini;
    // With with_module false the extension line is left out, so PHP runs without the built module.
    if (o.with_module) ini << "extension=" << ModulePath() << "\n";
    /* PHP's messages go to Apache's error log, never into the page. */
    ini << "display_errors=Off\n"
        << "display_startup_errors=Off\n"
        << "log_errors=On\n"
        << "error_reporting=E_ALL\n"
        << "output_buffering=0\n";
    // The caller's lines follow the defaults above, so they can restate any of them.
    for (const auto &l : o.php_ini) ini << l << "\n";
    dir_.Write("php.ini", ini.str());
    // The children run as www-data and must be able to read this file.
    chmod(php_ini_.c_str(), 0644);

    std::ostringstream c;
    // ServerRoot, the pid file, the scoreboard and the mutexes all live in the temporary
    // directory, so several servers can run side by side. ServerLimit is set equal to
    // MaxRequestWorkers because prefork caps its workers at ServerLimit.
    c << "ServerRoot " << dir_.path() << "\n"
      << "ServerName localhost\n"
      << "Listen 127.0.0.1:" << port_ << "\n"
      << "PidFile " << run_dir_ << "/httpd.pid\n"
      << "DefaultRuntimeDir " << run_dir_ << "\n"
      << "ScoreBoardFile " << run_dir_ << "/scoreboard\n"
      << "Mutex file:" << run_dir_ << " default\n"
      << "ErrorLog " << error_log_ << "\n"
      << "LogLevel notice\n"
      << "User www-data\n"
      << "Group www-data\n"
      << "LoadModule mpm_prefork_module " << kModules << "/mod_mpm_prefork.so\n"
      << "LoadModule authz_core_module " << kModules << "/mod_authz_core.so\n"
      << "LoadModule dir_module " << kModules << "/mod_dir.so\n"
      << "LoadModule mime_module " << kModules << "/mod_mime.so\n"
      << "LoadModule php_module " << kModules << "/libphp" << PhpMinorVersion() << ".so\n"
      << "StartServers " << o.start_servers << "\n"
      << "MinSpareServers " << o.min_spare_servers << "\n"
      << "MaxSpareServers " << o.max_spare_servers << "\n"
      << "ServerLimit " << o.max_request_workers << "\n"
      << "MaxRequestWorkers " << o.max_request_workers << "\n"
      << "MaxConnectionsPerChild " << o.max_connections_per_child << "\n"
      << "KeepAlive Off\n"
      << "TypesConfig /dev/null\n"
      << "PHPIniDir " << dir_.path() << "\n"
      << "DocumentRoot " << docroot_ << "\n"
      << "DirectoryIndex index.php\n"
      << "<Directory />\n"
      << "    Require all granted\n"
      << "</Directory>\n"
      << "<FilesMatch \"\\.php$\">\n"
      << "    SetHandler application/x-httpd-php\n"
      << "</FilesMatch>\n";
    // These caller lines come after the whole default configuration.
    for (const auto &l : o.config_lines) c << l << "\n";
    dir_.Write("httpd.conf", c.str());
}

bool ApacheServer::Start(const ApacheOptions &o)
{
    port_ = FreeTcpPort();
    if (port_ <= 0) {
        ADD_FAILURE() << "no free TCP port";
        return false;
    }
    WriteConfig(o);

    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C"},
        /* An empty directory instead of the machine's conf.d. */
        {"PHP_INI_SCAN_DIR", scan_dir_},
    };
    // Apart from UBSAN_OPTIONS, none of the test process's variables reach the server.
    if (const char *ubsan = getenv("UBSAN_OPTIONS")) env["UBSAN_OPTIONS"] = ubsan;
    // Caller entries replace the defaults, including PATH.
    for (const auto &kv : o.env) env[kv.first] = kv.second;
    // -DFOREGROUND keeps the parent from detaching, so it stays a child of this process and
    // waitpid and StopProcessGroup can act on it.
    parent_ = SpawnProcessGroup({kApacheBinary, "-f", config_, "-DFOREGROUND"}, env, output_);
    if (parent_ <= 0) return false;

    long long deadline = MonotonicMs() + o.start_timeout_ms;
    while (MonotonicMs() < deadline) {
        int status = 0;
        // A parent that has exited means start-up failed. Its group is then killed and reaped, and
        // the server counts as stopped.
        if (waitpid(parent_, &status, WNOHANG) == parent_) {
            ADD_FAILURE() << "Apache left during start-up (status " << status << ")\n"
                          << ServerOutput() << ErrorLog();
            StopProcessGroup(parent_, SIGKILL, 0);
            parent_ = -1;
            stopped_ = true;
            return false;
        }
        // Readiness needs all three: at least one serving notice, at least start_servers children,
        // and the port passing WaitForTcpPort.
        if (ServingNotices() >= 1 && ChildPids().size() >= (size_t)o.start_servers &&
            WaitForTcpPort(port_, 0)) {
            return true;
        }
        usleep(20 * 1000);
    }
    ADD_FAILURE() << "Apache did not become ready within " << o.start_timeout_ms << " ms\n"
                  << ServerOutput() << ErrorLog();
    // On a timeout the parent keeps running; the destructor stops it later.
    return false;
}

std::vector<pid_t> ApacheServer::ChildPids() const { return vptest::ChildPids(parent_); }

std::string ApacheServer::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The name is joined to the docroot as given, so any subdirectory in it must already exist.
std::string ApacheServer::Publish(const std::string &name, const std::string &content, mode_t mode) const
{
    std::string path = docroot_ + "/" + name;
    {
        // The inner scope closes the stream, which flushes the content before the chmod and before
        // any request can read the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
    return path;
}

std::string ApacheServer::ErrorLog() const { return ReadFile(error_log_); }

std::string ApacheServer::ServerOutput() const { return ReadFile(output_); }

// The count covers the whole log: 1 after start-up and one more after each restart.
size_t ApacheServer::ServingNotices() const { return Count(ErrorLog(), kServing); }

bool ApacheServer::Graceful(int timeout_ms)
{
    if (parent_ <= 0 || stopped_) return false;
    // The count taken before the signal is the baseline; a notice beyond it shows the restart
    // finished.
    size_t before = ServingNotices();
    kill(parent_, SIGUSR1);
    long long deadline = MonotonicMs() + timeout_ms;
    while (MonotonicMs() < deadline) {
        // Besides the new notice, at least one child must exist at that moment.
        if (ServingNotices() > before && !ChildPids().empty()) return true;
        usleep(20 * 1000);
    }
    ADD_FAILURE() << "Apache did not serve again within " << timeout_ms << " ms of a graceful restart\n"
                  << ErrorLog();
    return false;
}

FpmStopResult ApacheServer::Stop() { return StopWith(SIGTERM); }

FpmStopResult ApacheServer::GracefulStop() { return StopWith(SIGWINCH); }

FpmStopResult ApacheServer::StopWith(int sig)
{
    // Only the first call sends a signal; later calls return the stored result.
    if (stopped_) return stop_result_;
    // stopped_ is set before the parent_ check, so a server that was never spawned also counts as
    // stopped.
    stopped_ = true;
    if (parent_ <= 0) return stop_result_;
    /* The parent signals its children, waits for them (on SIGTERM it kills
     * them after a few seconds) and leaves. */
    stop_result_ = StopProcessGroup(parent_, sig, 15000);
    // Any UBSan "runtime error:" report in the server's output fails the test.
    std::string output = ServerOutput();
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
    // With parent_ cleared, ChildPids returns an empty list and the destructor does nothing more.
    parent_ = -1;
    return stop_result_;
}

}  // namespace vptest
