/*
 * Apache 2.4 with the prefork MPM and the PHP module, for the end-to-end
 * tests.
 *
 * The server runs in the foreground in its own process group (prefork
 * signals its whole group at shut-down), with its configuration, pid file,
 * scoreboard, mutexes and logs in a private temporary directory, listens on
 * a free port of 127.0.0.1 and hands *.php to the PHP module, which reads a
 * php.ini of its own that loads the built module (the machine's conf.d is
 * not read). Children run as www-data. The server is stopped, and every
 * process of it reaped, when the object goes.
 *
 *     ApacheServer apache;                 // StartServers 2, MaxRequestWorkers 4
 *     ASSERT_TRUE(apache.ready());
 *     apache.Publish("index.php", "<?php echo getmypid();");
 *     HttpRequest req;
 *     req.url = apache.Url("/index.php?a=1");
 *     HttpResult r = Http(req);
 *     EXPECT_TRUE(apache.Graceful());
 *     FpmStopResult stop = apache.Stop();
 */
#ifndef VP_TESTS_APACHE_H
#define VP_TESTS_APACHE_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fpm.h"
#include "harness.h"

namespace vptest {

struct ApacheOptions {
    int start_servers = 2;
    int min_spare_servers = 1;
    int max_spare_servers = 3;
    int max_request_workers = 4;
    int max_connections_per_child = 0;       /* 0: children are never recycled */
    bool with_module = true;
    std::vector<std::string> php_ini;        /* further php.ini lines */
    std::vector<std::string> config_lines;   /* further lines of the server configuration */
    std::map<std::string, std::string> env;  /* added to the server's environment */
    int start_timeout_ms = 10000;
};

class ApacheServer {
public:
    explicit ApacheServer(const ApacheOptions &options = ApacheOptions());
    ~ApacheServer();
    ApacheServer(const ApacheServer &) = delete;
    ApacheServer &operator=(const ApacheServer &) = delete;

    /* The parent runs, its first children exist and the port accepts
     * connections. */
    bool ready() const { return ready_; }
    int port() const { return port_; }
    pid_t parent_pid() const { return parent_; }
    /* The parent's children right now (sorted). */
    std::vector<pid_t> ChildPids() const;
    /* "http://127.0.0.1:<port>" followed by path (which starts with '/'). */
    std::string Url(const std::string &path) const;

    /* The document root (readable by www-data) and a directory every child
     * may write to. */
    const std::string &docroot() const { return docroot_; }
    const std::string &work_dir() const { return work_dir_; }
    /* Writes a file into the document root with the given mode; returns its
     * path. */
    std::string Publish(const std::string &name, const std::string &content, mode_t mode = 0644) const;

    const std::string &config_path() const { return config_; }
    const std::string &php_ini_path() const { return php_ini_; }
    std::string ErrorLog() const;
    /* What the parent wrote to its standard output and error. */
    std::string ServerOutput() const;

    /* A graceful restart (SIGUSR1 to the parent): children finish their
     * current request, the parent reads its configuration again and forks new
     * children. True once the parent reports that it serves again and has
     * children. */
    bool Graceful(int timeout_ms = 10000);

    /* SIGTERM to the parent (children end at once, requests in flight are
     * cut), then SIGTERM and SIGKILL to the group after a bound; waits for
     * every process of the group. Later calls, also of GracefulStop(),
     * return the first result. */
    FpmStopResult Stop();
    /* The same with SIGWINCH: children finish their current request first. */
    FpmStopResult GracefulStop();

private:
    bool Start(const ApacheOptions &options);
    void WriteConfig(const ApacheOptions &options);
    size_t ServingNotices() const;
    FpmStopResult StopWith(int sig);

    TempDir dir_;
    std::string docroot_, work_dir_, scan_dir_, run_dir_;
    std::string config_, php_ini_, error_log_, output_;
    int port_ = -1;
    pid_t parent_ = -1;
    bool ready_ = false;
    bool stopped_ = false;
    FpmStopResult stop_result_;
};

/* The lines of an Apache error log that Apache's core and MPM did not write:
 * PHP's messages ("[php:warn] ... PHP Warning: ..."), other modules' and
 * raw text a process wrote to its standard error. */
std::vector<std::string> ForeignLinesIn(const std::string &log);

}  // namespace vptest

#endif
