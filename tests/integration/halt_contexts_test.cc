/*
 * A block can arrive wherever PHP code runs: at the top of a script, in a
 * function or method, a destructor, a shutdown function, an error handler,
 * an output-buffer callback, a generator or a fiber. Wherever it comes
 * from, the built-in does not run, nothing after it in the script does, the
 * halt message reaches the client and no PHP error is raised; under the
 * command line and in a PHP-FPM worker that then serves on.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fpm.h"
#include "harness.h"

using namespace vptest;

namespace {

const char kHalt[] = "Vorlix Daduver: malware detected - execution halted";

/* Deletes itself from the context named by the first argument or the
 * "context" query parameter; the agent blocks self-deletion. */
const char kScript[] = R"(<?php
$context = $argv[1] ?? $_GET['context'];
__vorlix_test_set('send_self_deletion', 1);
function vp_block() { unlink(__FILE__); echo 'not halted;'; }
class VpMethod { function run() { vp_block(); } }
class VpDestructor { function __destruct() { vp_block(); } }
function vp_generator() { yield 1; vp_block(); yield 2; }
echo 'start;';
switch ($context) {
    case 'top': unlink(__FILE__); echo 'not halted;'; break;
    case 'function': vp_block(); break;
    case 'method': (new VpMethod())->run(); break;
    case 'destructor': $o = new VpDestructor(); unset($o); break;
    case 'shutdown': register_shutdown_function('vp_block'); break;
    case 'error handler':
        set_error_handler(function () { vp_block(); return true; });
        echo $vp_undefined;
        break;
    case 'output callback':
        ob_start(function ($buffer) { vp_block(); return $buffer; });
        echo 'buffered;';
        ob_end_flush();
        break;
    case 'output callback at the end':
        ob_start(function ($buffer) { vp_block(); return $buffer; });
        echo 'buffered;';
        break;
    case 'generator': foreach (vp_generator() as $v) { echo $v, ';'; } break;
    case 'fiber': $f = new Fiber(function () { vp_block(); }); $f->start(); break;
}
echo 'end;';
)";

const struct {
    const char *context;
    const char *before_halt; /* the script's output before the message */
} kCases[] = {
    {"top", "start;"},
    {"function", "start;"},
    {"method", "start;"},
    {"destructor", "start;"},
    {"shutdown", "start;end;"},
    {"error handler", "start;"},
    {"output callback", "start;buffered;"},
    /* the exit inside the last flush's handler discards that buffer, as
     * PHP's own exit() there does; the message still follows */
    {"output callback at the end", "start;"},
    {"generator", "start;1;"},
    {"fiber", "start;"},
};

const char kBlockSelfDeletion[] = R"({"rules":[{"flag":"is_self_deletion","action":2}]})";

/* Halts before the headers went out: in the header callback (which the
 * first output runs, or, without output, the end of the request) and in an
 * output handler of a script that buffers everything from its first line.
 * The headers must go out as headers and the message after them. */
const char kHeaderScript[] = R"(<?php
__vorlix_test_set('send_self_deletion', 1);
header('X-Script: 1');
$context = $_GET['context'];
if (strpos($context, 'header callback') === 0) {
    header_register_callback(function () {
        header('X-Callback: 1');
        unlink(__FILE__);
        header('X-Not-Halted: 1');
        echo 'not halted;';
    });
    if ($context === 'header callback') {
        echo 'first;';
        echo 'second;';
    }
} else {
    ob_start(function ($buffer) { unlink(__FILE__); return $buffer; });
    echo 'buffered;';
}
)";

const struct {
    const char *context;
    const char *body;
    bool callback_header; /* X-Callback, set in the callback before the halt */
    bool fpm;             /* also in a PHP-FPM worker (see below) */
} kHeaderCases[] = {
    /* the output that ran the callback is on its way; nothing after it */
    {"header callback", "first;", true, true},
    /* The callback runs after the request's end, where the exit unwinding
     * out of it makes the engine drop what it was holding (PHP's own exit()
     * there does the same), and where the server table made for the verdict
     * request is left over: memory only the engine's allocator takes back.
     * Valgrind runs of a worker that serves on report it; php-cgi serves
     * one request. */
    {"header callback without output", "", true, false},
    /* the exit inside the last flush's handler discards that buffer */
    {"output callback before any output", "", false, true},
};

/* A web server's php-cgi run for GET ?context=... */
PhpRun CgiRequest(const std::string &script, const std::string &context)
{
    std::string query = "context=" + context;
    for (char &ch : query) {
        if (ch == ' ') ch = '+';
    }
    PhpRun run;
    run.binary = "php-cgi";
    run.ini = {"display_errors=1", "error_reporting=-1"};
    run.env = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
               {"REQUEST_METHOD", "GET"},         {"SCRIPT_FILENAME", script},
               {"SCRIPT_NAME", "/victim.php"},     {"REQUEST_URI", "/victim.php?" + query},
               {"QUERY_STRING", query},           {"REDIRECT_STATUS", "200"}};
    return run;
}

/* Headers parsed as headers, nothing of them in the body, the message last. */
void ExpectHeadersThenMessage(const FcgiResult &r, const char *body, bool callback_header)
{
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-type"), "text/html; charset=UTF-8") << r.proc.out;
    EXPECT_EQ(r.Header("X-Script"), "1") << r.proc.out;
    EXPECT_EQ(r.Header("X-Callback"), callback_header ? "1" : "") << r.proc.out;
    EXPECT_EQ(r.Header("X-Not-Halted"), "") << r.proc.out;
    EXPECT_EQ(r.body, std::string(body) + kHalt);
}

}  // namespace

TEST(HaltContexts, CommandLine)
{
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.context);
        TestAgent agent(kBlockSelfDeletion);
        ASSERT_TRUE(agent.ready());
        TempDir dir;
        PhpRun php;
        php.ini = {"display_errors=1", "error_reporting=-1"};
        php.script = dir.Write("victim.php", kScript);
        php.args = {c.context};
        ProcResult r = RunPhp(php);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.before_halt) + kHalt);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(access(php.script.c_str(), F_OK), 0) << "the built-in ran";
    }
}

TEST(HaltContexts, FpmWorker)
{
    TestAgent agent(kBlockSelfDeletion);
    ASSERT_TRUE(agent.ready());
    FpmOptions options;
    options.workers = 1;
    options.ini = {"display_errors=1", "error_reporting=-1"};
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    const std::vector<pid_t> workers = pool.WorkerPids();
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("victim.php", kScript);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.context);
        std::string query = std::string("context=") + c.context;
        for (char &ch : query) {
            if (ch == ' ') ch = '+';
        }
        request.query = query;
        FcgiResult r = pool.Request(request);
        EXPECT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::string(c.before_halt) + kHalt);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(access(request.script.c_str(), F_OK), 0) << "the built-in ran";
    }
    EXPECT_EQ(pool.WorkerPids(), workers);
    const std::string log = pool.ErrorLog();
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(log.find("rror"), std::string::npos) << log;
}

TEST(HaltContexts, BeforeTheHeadersUnderCgi)
{
    for (const auto &c : kHeaderCases) {
        SCOPED_TRACE(c.context);
        TestAgent agent(kBlockSelfDeletion);
        ASSERT_TRUE(agent.ready());
        TempDir dir;
        const std::string script = dir.Write("victim.php", kHeaderScript);
        ProcResult proc = RunPhp(CgiRequest(script, c.context));
        FcgiResult r = ParseFcgiResponse(proc);
        EXPECT_TRUE(r.ok) << proc.err;
        ExpectHeadersThenMessage(r, c.body, c.callback_header);
        EXPECT_EQ(proc.err, "");
        EXPECT_EQ(access(script.c_str(), F_OK), 0) << "the built-in ran";
    }
}

TEST(HaltContexts, BeforeTheHeadersInAnFpmWorker)
{
    TestAgent agent(kBlockSelfDeletion);
    ASSERT_TRUE(agent.ready());
    FpmOptions options;
    options.workers = 1;
    options.ini = {"display_errors=1", "error_reporting=-1"};
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    const std::vector<pid_t> workers = pool.WorkerPids();
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("victim.php", kHeaderScript);
    for (int round = 0; round < 2; ++round) {
        for (const auto &c : kHeaderCases) {
            if (!c.fpm) continue;
            SCOPED_TRACE(std::string(c.context) + (round == 0 ? "" : ", again"));
            std::string query = std::string("context=") + c.context;
            for (char &ch : query) {
                if (ch == ' ') ch = '+';
            }
            request.query = query;
            FcgiResult r = pool.Request(request);
            EXPECT_TRUE(r.ok) << r.err;
            ExpectHeadersThenMessage(r, c.body, c.callback_header);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(access(request.script.c_str(), F_OK), 0) << "the built-in ran";
        }
    }
    EXPECT_EQ(pool.WorkerPids(), workers);
    const std::string log = pool.ErrorLog();
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(log.find("rror"), std::string::npos) << log;
}
