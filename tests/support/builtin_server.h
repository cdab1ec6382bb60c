/*
 * PHP's built-in web server (php -S) with the built module: one long-lived
 * process that serves every request itself.
 *
 * The server runs as a child in its own process group, on a free port of
 * 127.0.0.1, with -n (no php.ini) and the module loaded by -d. Its standard
 * output and error (the access log) go to a file. Stop() (or the destructor)
 * sends SIGTERM, then SIGKILL to the group after a bound, and reaps it.
 *
 *     BuiltinServerOptions o;
 *     o.docroot = dir.path();
 *     BuiltinServer server(o);
 *     ASSERT_TRUE(server.ready()) << server.Output();
 *     HttpRequest req;
 *     req.url = server.Url("/index.php?a=1");
 *     HttpResult r = Http(req);
 */
#ifndef VP_TESTS_BUILTIN_SERVER_H
#define VP_TESTS_BUILTIN_SERVER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fpm.h"
#include "harness.h"

namespace vptest {

struct BuiltinServerOptions {
    std::string docroot;                     /* -t; required */
    std::string router;                      /* router script, optional */
    bool with_module = true;
    std::vector<std::string> ini;            /* "key=value", passed as -d */
    std::map<std::string, std::string> env;  /* added to a minimal environment */
    int start_timeout_ms = 10000;
};

class BuiltinServer {
public:
    explicit BuiltinServer(const BuiltinServerOptions &options);
    ~BuiltinServer();
    BuiltinServer(const BuiltinServer &) = delete;
    BuiltinServer &operator=(const BuiltinServer &) = delete;

    /* The process runs and accepts connections on its port. */
    bool ready() const { return ready_; }
    bool running() const;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    /* "http://127.0.0.1:<port>" followed by path (which begins with "/"). */
    std::string Url(const std::string &path) const;
    /* Everything the server wrote to its standard output and error. */
    std::string Output() const;

    /* SIGTERM (which ends php -S at once, without the module's shut-down),
     * then SIGKILL to the group after bounds; reaps the server. Later calls
     * return the first result. */
    FpmStopResult Stop(int bound_ms = 3000);

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = -1;
    bool ready_ = false;
    bool stopped_ = false;
    FpmStopResult stop_result_;
};

}  // namespace vptest

#endif
