/*
 * nginx in front of a PHP-FPM pool, for the end-to-end tests.
 *
 * nginx runs in the foreground (master and workers, as root) in its own
 * process group, with every file it writes (pid, logs, temporary bodies)
 * inside a private temporary directory, listens on a free port of 127.0.0.1
 * and passes *.php to the pool's Unix socket. It is stopped, and every
 * process of it reaped, when the object goes.
 *
 *     FpmPool pool(options);
 *     NginxOptions web;
 *     web.fpm_socket = pool.socket_path();
 *     web.root = docroot.path();
 *     NginxServer nginx(web);
 *     ASSERT_TRUE(nginx.ready());
 *     HttpRequest req;
 *     req.url = nginx.Url("/index.php?a=1");
 *     HttpResult r = Http(req);
 */
#ifndef VP_TESTS_NGINX_H
#define VP_TESTS_NGINX_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "fpm.h"
#include "harness.h"

namespace vptest {

struct NginxOptions {
    std::string fpm_socket;               /* the pool's socket (FpmPool::socket_path()) */
    std::string root;                     /* document root, absolute */
    int workers = 1;                      /* worker_processes */
    std::vector<std::string> http_lines;  /* further lines of the http block */
    std::vector<std::string> server_lines;
    int start_timeout_ms = 10000;
};

class NginxServer {
public:
    explicit NginxServer(const NginxOptions &options);
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    /* The master runs, its workers exist and the port accepts connections. */
    bool ready() const { return ready_; }
    int port() const { return port_; }
    pid_t master_pid() const { return master_; }
    std::vector<pid_t> WorkerPids() const { return ChildPids(master_); }
    /* "http://127.0.0.1:<port>" followed by path (which starts with '/'). */
    std::string Url(const std::string &path) const;
    const std::string &config_path() const { return config_; }
    std::string ErrorLog() const { return ReadFile(dir_.File("error.log")); }
    std::string AccessLog() const { return ReadFile(dir_.File("access.log")); }

    /* SIGQUIT (graceful stop) to the master, then SIGTERM and SIGKILL to the
     * group after a bound; waits for every process of the group. Later calls
     * return the first result. */
    FpmStopResult Stop();

private:
    bool Start(const NginxOptions &options);
    void WriteConfig(const NginxOptions &options);

    TempDir dir_;
    std::string config_;
    int port_ = -1;
    pid_t master_ = -1;
    bool ready_ = false;
    bool stopped_ = false;
    FpmStopResult stop_result_;
};

}  // namespace vptest

#endif
