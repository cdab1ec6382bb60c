/*
 * A small HTTP client for the end-to-end tests: one curl run per request,
 * bounded in time, with the status line, headers and body split apart.
 *
 *     HttpRequest req;
 *     req.url = "http://127.0.0.1:" + std::to_string(port) + "/index.php?a=1";
 *     HttpResult r = Http(req);
 *     EXPECT_EQ(r.status, 200);
 *     std::vector<HttpResult> all = HttpAll({req, req, req});
 */
#ifndef VP_TESTS_HTTP_H
#define VP_TESTS_HTTP_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace vptest {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::string body;                                /* sent as is when not empty */
    std::string content_type = "application/x-www-form-urlencoded";
    std::map<std::string, std::string> headers;
    int timeout_ms = 30000;                          /* the whole exchange */
};

struct HttpResult {
    bool ok = false;          /* curl finished and a status line arrived */
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long long elapsed_ms = 0;
    ProcResult proc;          /* the raw curl run */

    /* First header of that name (case-insensitive), or "". */
    std::string Header(const std::string &name) const;
};

HttpResult Http(const HttpRequest &request);
/* Every request at once, each on its own connection; results in order. */
std::vector<HttpResult> HttpAll(const std::vector<HttpRequest> &requests);

/* Waits until something accepts TCP connections on 127.0.0.1:port. */
bool WaitForTcpPort(int port, int timeout_ms);
/* A TCP port on 127.0.0.1 that nothing listens on right now. */
int FreeTcpPort();

}  // namespace vptest

#endif
