/*
 * Starts nginx in front of a PHP-FPM Unix socket from a configuration it writes into a private
 * temporary directory. The constructor calls Start up to three times: each call takes a fresh port
 * from FreeTcpPort, rewrites nginx.conf, spawns nginx in its own process group and polls until the
 * wanted number of workers exist and the port accepts connections. Start returns true either when
 * nginx is ready or when the master exited because its port was taken, which makes the constructor
 * try again. Stop sends the graceful stop through StopProcessGroup and caches its result; the
 * destructor calls it unless Stop already ran.
 */
#include "nginx.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "http.h"

namespace vptest {

namespace {

const char kNginxBinary[] = "/usr/sbin/nginx";

long long MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* What nginx's own fastcgi_params file would pass, written out so that the
 * machine's configuration is never read. HTTP_* come from the headers. */
const char *const kFastcgiParams[][2] = {
    {"SCRIPT_FILENAME", "$document_root$fastcgi_script_name"},
    {"SCRIPT_NAME", "$fastcgi_script_name"},
    {"QUERY_STRING", "$query_string"},
    {"REQUEST_METHOD", "$request_method"},
    {"CONTENT_TYPE", "$content_type"},
    {"CONTENT_LENGTH", "$content_length"},
    {"REQUEST_URI", "$request_uri"},
    {"DOCUMENT_URI", "$document_uri"},
    {"DOCUMENT_ROOT", "$document_root"},
    {"SERVER_PROTOCOL", "$server_protocol"},
    {"REQUEST_SCHEME", "$scheme"},
    {"GATEWAY_INTERFACE", "CGI/1.1"},
    {"SERVER_SOFTWARE", "nginx/$nginx_version"},
    {"REMOTE_ADDR", "$remote_addr"},
    {"REMOTE_PORT", "$remote_port"},
    {"SERVER_ADDR", "$server_addr"},
    {"SERVER_PORT", "$server_port"},
    {"SERVER_NAME", "$server_name"},
};

}  // namespace

NginxServer::NginxServer(const NginxOptions &options)
{
    // The same nginx.conf path serves every attempt; WriteConfig overwrites it with the new port.
    config_ = dir_.File("nginx.conf");
    /* A port from FreeTcpPort() may be taken by someone else before nginx
     * binds it; then nginx leaves at once and another port is tried. */
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
        // A false from Start is a failure that another port would not cure, so the loop ends
        // there.
        if (!Start(options)) break;
    }
    // The report includes nginx's own output and the error log to show why it did not start.
    if (!ready_) ADD_FAILURE() << "nginx did not start\n" << ReadFile(dir_.File("nginx.out")) << ErrorLog();
}

NginxServer::~NginxServer()
{
    // Nothing to do when Stop already ran or no master is running.
    if (stopped_ || master_ <= 0) return;
    FpmStopResult r = Stop();
    EXPECT_TRUE(r.clean) << "nginx did not stop cleanly: exit " << r.exit_code << ", signal " << r.term_signal << "\n"
                         << ErrorLog();
    EXPECT_TRUE(r.left_behind.empty()) << "nginx left " << r.left_behind.size() << " processes behind";
}

std::string NginxServer::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void NginxServer::WriteConfig(const NginxOptions &o)
{
    const std::string d = dir_.path();
    std::ostringstream c;
    c << "daemon off;\n"
      << "master_process on;\n"
      << "worker_processes " << o.workers << ";\n"
      /* root, so that the workers reach the pool's socket in a private
       * directory */
      << "user root root;\n"
      << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log notice;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "    access_log " << d << "/access.log;\n"
      << "    client_body_temp_path " << d << "/client_body;\n"
      << "    proxy_temp_path " << d << "/proxy;\n"
      << "    fastcgi_temp_path " << d << "/fastcgi;\n"
      << "    uwsgi_temp_path " << d << "/uwsgi;\n"
      << "    scgi_temp_path " << d << "/scgi;\n"
      << "    default_type application/octet-stream;\n";
    // Extra http lines come after the fixed settings and before the server block.
    for (const auto &l : o.http_lines) c << "    " << l << "\n";
    c << "    server {\n"
      << "        listen 127.0.0.1:" << port_ << ";\n"
      << "        server_name localhost;\n"
      << "        root " << o.root << ";\n";
    // Extra server lines come before the PHP location, so they can add locations or settings of
    // their own.
    for (const auto &l : o.server_lines) c << "        " << l << "\n";
    // The C++ escape yields the regex "\.php$" in the file, matching URIs that end in .php.
    c << "        location ~ \\.php$ {\n"
      << "            fastcgi_pass unix:" << o.fpm_socket << ";\n"
      << "            fastcgi_read_timeout 60s;\n";
    // Each parameter becomes one fastcgi_param line inside the PHP location.
    for (const auto &p : kFastcgiParams) c << "            fastcgi_param " << p[0] << " " << p[1] << ";\n";
    c << "        }\n"
      << "    }\n"
      << "}\n";
    dir_.Write("nginx.conf", c.str());
}

bool NginxServer::Start(const NginxOptions &o)
{
    // A fresh port on each attempt, since the previous one may have been taken.
    port_ = FreeTcpPort();
    if (port_ <= 0) {
        ADD_FAILURE() << "no free TCP port";
        return false;
    }
    WriteConfig(o);
    // The -p prefix keeps nginx's relative paths inside the temporary directory, and -e sends
    // errors to error.log before the configuration is read.
    std::vector<std::string> argv = {kNginxBinary, "-p", dir_.path() + "/", "-e", dir_.File("error.log"),
                                     "-c", config_};
    pid_t pid = SpawnProcessGroup(argv, {{"PATH", "/usr/sbin:/usr/bin:/bin"}, {"LANG", "C"}}, dir_.File("nginx.out"));
    if (pid <= 0) return false;
    master_ = pid;

    // Under valgrind the wait is ten times longer: the default 10000 ms becomes 100000 ms.
    long long deadline = MonotonicMs() + (UnderValgrind() ? 10 : 1) * o.start_timeout_ms;
    while (MonotonicMs() < deadline) {
        int status = 0;
        // The master has already exited, so nginx failed to start.
        if (waitpid(master_, &status, WNOHANG) == master_) {
            /* Reap whatever it may have forked; a lost port race is retried. */
            StopProcessGroup(master_, SIGKILL, 1000);
            master_ = -1;
            // Only a port clash in the error log returns true, so the constructor retries with
            // another port; any other early exit is final.
            return ErrorLog().find("Address already in use") != std::string::npos;
        }
        // Ready needs at least o.workers children of the master and a connect to the port that
        // succeeds within 50 ms.
        if ((int)WorkerPids().size() >= o.workers && WaitForTcpPort(port_, 50)) {
            ready_ = true;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout master_ is still set, so the destructor later stops the running nginx.
    return false;
}

FpmStopResult NginxServer::Stop()
{
    // Set first, so the destructor does not stop the server a second time.
    stopped_ = true;
    // A later call, or a call when nginx never ran, returns the stored result.
    if (master_ <= 0) return stop_result_;
    // The group gets 10 s, or 100 s under valgrind, to stop before StopProcessGroup escalates.
    stop_result_ = StopProcessGroup(master_, SIGQUIT, UnderValgrind() ? 100000 : 10000);
    master_ = -1;
    return stop_result_;
}

}  // namespace vptest
