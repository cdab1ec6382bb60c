/*
 * Runs each HTTP request as a curl child process through RunCommand and splits curl's -i output
 * into status, headers and body. Http builds the curl command line, feeds any body on standard
 * input, times the run and hands the output to Parse. HttpAll runs Http on one thread per request,
 * each writing its own slot of a presized vector. WaitForTcpPort polls loopback connects until a
 * deadline, and FreeTcpPort has the kernel pick a loopback port and releases it at once.
 */
#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace vptest {

namespace {

/* curl -i prints one header block per response; 1xx blocks come first. */
void Parse(const std::string &out, HttpResult &r)
{
    size_t at = 0;
    for (;;) {
        size_t sep = out.find("\r\n\r\n", at);
        // A block counts as a header block only when the text at `at` starts with "HTTP/" and a
        // blank line follows; otherwise everything left is the body.
        if (sep == std::string::npos || out.compare(at, 5, "HTTP/") != 0) {
            r.body = out.substr(at);
            return;
        }
        std::istringstream lines(out.substr(at, sep - at));
        std::string line;
        std::getline(lines, line);
        size_t sp = line.find(' ');
        // The number after the first space is the status, so "HTTP/1.1 100 Continue" gives 100; a
        // line without a space gives 0.
        r.status = sp == std::string::npos ? 0 : atoi(line.c_str() + sp + 1);
        // Cleared per block, so only the final response's headers remain after a 100 Continue
        // block.
        r.headers.clear();
        while (std::getline(lines, line)) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            r.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
        // For "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n...", status 100 loops on to the
        // second block, and status 200 takes the rest as body.
        at = sep + 4;
        if (r.status >= 200) {
            r.body = out.substr(at);
            return;
        }
    }
}

}  // namespace

std::string HttpResult::Header(const std::string &name) const
{
    std::string want = Lower(name);
    for (const auto &h : headers)
        if (Lower(h.first) == want) return h.second;
    return "";
}

HttpResult Http(const HttpRequest &request)
{
    // --max-time takes whole seconds, rounded up: 30000 ms gives 30, 1500 ms gives 2.
    std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--noproxy", "*", "--max-time",
                                      std::to_string((request.timeout_ms + 999) / 1000), "-X", request.method};
    for (const auto &h : request.headers) {
        argv.push_back("-H");
        argv.push_back(h.first + ": " + h.second);
    }
    if (!request.body.empty()) {
        argv.push_back("-H");
        argv.push_back("Content-Type: " + request.content_type);
        argv.push_back("--data-binary");
        // "@-" makes curl read the body from standard input, which RunCommand fills with
        // request.body.
        argv.push_back("@-");
    }
    argv.push_back(request.url);
    long long start = NowMs();
    HttpResult r;
    // The process limit is 5 s beyond curl's own, so curl's --max-time normally ends the run
    // first.
    r.proc = RunCommand(argv, {{"PATH", "/usr/bin:/bin"}}, request.body, request.timeout_ms + 5000);
    r.elapsed_ms = NowMs() - start;
    Parse(r.proc.out, r);
    r.ok = r.proc.exit_code == 0 && r.status != 0;
    return r;
}

std::vector<HttpResult> HttpAll(const std::vector<HttpRequest> &requests)
{
    std::vector<HttpResult> results(requests.size());
    std::vector<std::thread> threads;
    threads.reserve(requests.size());
    for (size_t i = 0; i < requests.size(); ++i)
        threads.emplace_back([&requests, &results, i] { results[i] = Http(requests[i]); });
    for (auto &t : threads) t.join();
    return results;
}

bool WaitForTcpPort(int port, int timeout_ms)
{
    long long deadline = NowMs() + timeout_ms;
    for (;;) {
        // A new socket for each attempt; a failed socket() ends the wait with false.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
        close(fd);
        if (ok) return true;
        // The deadline is checked after an attempt, so a timeout of 0 still tries one connect.
        if (NowMs() >= deadline) return false;
        usleep(20 * 1000);
    }
}

int FreeTcpPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose; the socket is closed before returning, so another process can
    // take the port before the caller binds it.
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace vptest
