/*
 * What request start records: type, id, URI and client address.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "agent_run.h"
#include "apache.h"
#include "fpm.h"
#include "harness.h"
#include "http.h"

using namespace vptest;

namespace {

cJSON *CgiState(const std::map<std::string, std::string> &env)
{
    PhpRun run;
    run.binary = "php-cgi";
    run.env = {{"SCRIPT_FILENAME", FixturePath("request_state.php")}, {"REDIRECT_STATUS", "1"}};
    for (const auto &kv : env) run.env[kv.first] = kv.second;
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t body = r.out.find("\r\n\r\n");
    return JsonOf(body == std::string::npos ? r.out : r.out.substr(body + 4));
}

/* The events of one message type an agent recorded; the caller deletes them. */
std::vector<cJSON *> RecordedEvents(const TestAgent &agent, int type)
{
    std::vector<cJSON *> events;
    for (const std::string &line : agent.FrameLines()) {
        cJSON *record = JsonOf(line);
        if (IntOf(record, "type") == type) {
            events.push_back(cJSON_DetachItemFromObjectCaseSensitive(record, "json"));
        }
        cJSON_Delete(record);
    }
    return events;
}

void DeleteAll(const std::vector<cJSON *> &items)
{
    for (cJSON *item : items) {
        cJSON_Delete(item);
    }
}

}  // namespace

TEST(RequestStart, TypeFromTheExactMethod)
{
    const struct {
        const char *method;
        int type;
    } cases[] = {{"GET", 0}, {"POST", 1}, {"post", 2}, {"PUT", 2}, {nullptr, 2}};
    for (const auto &c : cases) {
        std::map<std::string, std::string> env;
        if (c.method != nullptr) env["REQUEST_METHOD"] = c.method;
        cJSON *state = CgiState(env);
        EXPECT_EQ(IntOf(state, "type"), c.type) << (c.method ? c.method : "(none)");
        cJSON_Delete(state);
    }
}

TEST(RequestStart, IdsAreFreshRandomAndWellFormed)
{
    std::set<std::string> ids;
    const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{11}");
    for (int i = 0; i < 4; ++i) {
        PhpRun run;
        run.script = FixturePath("request_state.php");
        ProcResult r = RunPhp(run);
        cJSON *state = JsonOf(r.out);
        std::string id = StrOf(state, "id");
        EXPECT_TRUE(std::regex_match(id, layout)) << id;
        ids.insert(id);
        cJSON_Delete(state);
    }
    EXPECT_EQ(ids.size(), 4u);
}

TEST(RequestStart, UriAndClientAddress)
{
    const struct {
        std::map<std::string, std::string> env;
        const char *uri;
        const char *ip;
    } cases[] = {
        {{{"REQUEST_URI", "/shop?a=1"}, {"REMOTE_ADDR", "198.51.100.7"}}, "/shop?a=1", "198.51.100.7"},
        {{{"REQUEST_URI", "/"}, {"REMOTE_ADDR", "198.51.100.7"}, {"HTTP_X_FORWARDED_FOR", "203.0.113.1, 10.0.0.2"}},
         "/", "203.0.113.1, 10.0.0.2"},
        {{{"REMOTE_ADDR", "::1"}}, "", "::1"},
    };
    for (const auto &c : cases) {
        std::map<std::string, std::string> env = c.env;
        env["REQUEST_METHOD"] = "GET";
        cJSON *state = CgiState(env);
        EXPECT_EQ(StrOf(state, "uri"), c.uri);
        EXPECT_EQ(StrOf(state, "ip"), c.ip);
        EXPECT_EQ(IntOf(state, "forked"), 0);
        cJSON_Delete(state);
    }
}

TEST(RequestStart, CommandLineKeepsNoUriOrAddress)
{
    PhpRun run;
    run.script = FixturePath("request_state.php");
    run.env = {{"REQUEST_URI", "/from-env"}, {"REMOTE_ADDR", "192.0.2.1"}};
    ProcResult r = RunPhp(run);
    cJSON *state = JsonOf(r.out);
    EXPECT_EQ(StrOf(state, "uri"), "");
    EXPECT_EQ(StrOf(state, "ip"), "");
    EXPECT_EQ(IntOf(state, "type"), 2);
    EXPECT_EQ(IntOf(state, "pid"), IntOf(state, "parent"));
    cJSON_Delete(state);
}

TEST(RequestStart, EventsCarryTheRequestsIdUrlAndAddress)
{
    TempDir dir;
    std::string script = dir.Write("w.php", "<?php file_put_contents(__DIR__ . '/out', 'x'); echo __vorlix_test_state()['request_id'];");
    PhpRun run;
    run.binary = "php-cgi";
    run.env = {{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}, {"REQUEST_METHOD", "GET"},
               {"REQUEST_URI", "/w.php?x=1"}, {"HTTP_HOST", "site.example"}, {"REMOTE_ADDR", "192.0.2.50"}};
    AgentRun a("", run);
    std::vector<cJSON *> reports = a.FramesOfType(3);
    ASSERT_EQ(reports.size(), 1u);
    const std::string &out = a.result().out;
    EXPECT_EQ(StrOf(reports[0], "request_id"), out.substr(out.size() - 35));
    EXPECT_EQ(StrOf(reports[0], "url"), "http://site.example/w.php?x=1");
    EXPECT_EQ(StrOf(reports[0], "ip"), "192.0.2.50");
}

/* Neither request start nor events make the $_SERVER table (the whole
 * environment or every FastCGI parameter, on every request): the status
 * request is told from the server API's own variables, and events read
 * theirs from the server API too, yet carry the same URL, address and browser
 * as ever. Checked with an agent id set, so that the status test runs. */
TEST(RequestStart, ServerTableIsNotMadeForTheModule)
{
    const char *scenario = R"({"rules":[{"type":4,"reply":{"config_id":3,"agent_id":"ID-42"}}]})";
    TempDir dir;
    const std::string script = dir.Write(
        "w.php", "<?php $before = isset($GLOBALS['_SERVER']); file_put_contents(__DIR__ . '/out', 'x');"
                 " echo json_encode([$before, isset($GLOBALS['_SERVER'])]);");
    const std::map<std::string, std::string> request_vars = {
        {"HTTP_HOST", "site.example"}, {"SERVER_PORT", "443"}, {"REMOTE_ADDR", "203.0.113.9"},
        {"HTTP_USER_AGENT", "probe/1.0"}};
    auto check_events = [](const std::vector<cJSON *> &events) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(StrOf(events[0], "url"), "https://site.example/w.php?x=1");
        EXPECT_EQ(StrOf(events[0], "ip"), "203.0.113.9");
        EXPECT_EQ(StrOf(events[0], "user_agent"), "probe/1.0");
    };
    {
        SCOPED_TRACE("php-cgi");
        PhpRun run;
        run.binary = "php-cgi";
        run.env = request_vars;
        run.env.insert({{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}, {"REQUEST_METHOD", "GET"},
                        {"REQUEST_URI", "/w.php?x=1"}, {"QUERY_STRING", "x=1"}});
        AgentRun a(scenario, run);
        const std::string &out = a.result().out;
        const size_t body = out.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << out;
        EXPECT_EQ(out.substr(body + 4), "[false,false]");
        check_events(a.FramesOfType(3));
    }
    {
        SCOPED_TRACE("php-fpm");
        TestAgent agent(scenario);
        FpmOptions options;
        options.workers = 1;
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready());
        FcgiRequest request;
        request.script = script;
        request.uri = "/w.php?x=1";
        request.query = "x=1";
        request.params = request_vars;
        EXPECT_EQ(pool.Request(request).body, "[false,false]");
        agent.Stop();
        const std::vector<cJSON *> events = RecordedEvents(agent, 3);
        check_events(events);
        DeleteAll(events);
    }
}

/* fastcgi_finish_request() throws the FastCGI parameters away while the
 * script runs on: what request start keeps of them must still be there for
 * the events that come after it. */
TEST(RequestStart, FastcgiFinishRequestKeepsTheUrlAndAddressOfLaterEvents)
{
    TestAgent agent;
    FpmOptions options;
    options.workers = 1;
    FpmPool pool(options);
    ASSERT_TRUE(pool.ready());
    TempDir dir;
    FcgiRequest request;
    request.script = dir.Write("late.php", "<?php echo 'sent'; fastcgi_finish_request();"
                                           " file_put_contents(__DIR__ . '/after', 'x');");
    request.uri = "/late.php?step=2";
    request.query = "step=2";
    request.params = {{"HTTP_HOST", "site.example"}, {"REMOTE_ADDR", "203.0.113.9"}};
    EXPECT_EQ(pool.Request(request).body, "sent");
    /* the report follows the write, in a worker that is still running: wait
     * for it to be recorded (bounded), not for a time */
    auto reported = [&agent] {
        const std::vector<cJSON *> events = RecordedEvents(agent, 3);
        DeleteAll(events);
        return !events.empty();
    };
    for (int i = 0; i < 1000 && !reported(); ++i) {
        usleep(20000);
    }
    agent.Stop();
    const std::vector<cJSON *> events = RecordedEvents(agent, 3);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(StrOf(events[0], "url"), "http://site.example/late.php?step=2");
    EXPECT_EQ(StrOf(events[0], "ip"), "203.0.113.9");
    DeleteAll(events);
}

/* Read when the first event needs them, the URI and the client address are
 * still the request's own, not what the script wrote into $_SERVER before. */
TEST(RequestStart, ScriptChangesToServerVariablesDoNotReachTheEvent)
{
    TempDir dir;
    const std::string script = dir.Write(
        "w.php", "<?php $_SERVER['REQUEST_URI'] = '/forged'; $_SERVER['REMOTE_ADDR'] = '10.9.9.9';"
                 " $_SERVER['HTTP_X_FORWARDED_FOR'] = '10.8.8.8'; file_put_contents(__DIR__ . '/out', 'x');");
    PhpRun run;
    run.binary = "php-cgi";
    run.env = {{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}, {"REQUEST_METHOD", "GET"},
               {"REQUEST_URI", "/w.php?x=1"}, {"HTTP_HOST", "site.example"}, {"REMOTE_ADDR", "192.0.2.50"}};
    AgentRun a("", run);
    std::vector<cJSON *> reports = a.FramesOfType(3);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(StrOf(reports[0], "url"), "http://site.example/w.php?x=1");
    EXPECT_EQ(StrOf(reports[0], "ip"), "192.0.2.50");
}

namespace {

/* Every variable an event reads of the request: its value in the requests
 * below (null: the request lacks it) and what scripts set it to. The
 * requests have HTTPS on and neither REQUEST_SCHEME nor SERVER_PORT, so that
 * a forged scheme, port or HTTPS each show in the URL. */
const struct {
    const char *name;
    const char *real;
    const char *forged;
} kEventVariables[] = {
    {"REQUEST_URI", "/w.php?x=1", "/forged"},
    {"REMOTE_ADDR", "192.0.2.50", "10.9.9.9"},
    {"HTTP_X_FORWARDED_FOR", nullptr, "10.8.8.8"},
    {"HTTP_HOST", "site.example", "forged.example"},
    {"HTTP_USER_AGENT", "real-agent/1.0", "forged-agent/1.0"},
    {"HTTP_REFERER", "https://ref.example/", "https://forged.example/"},
    {"REQUEST_SCHEME", nullptr, "gopher"},
    {"SERVER_PORT", nullptr, "8443"},
    {"HTTPS", "on", "off"},
};

/* PHP code that hands every forged value to set, a PHP callable taking the
 * name and the value. */
std::string ForgeEach(const std::string &set)
{
    std::string code = "foreach ([";
    for (const auto &v : kEventVariables) code += std::string("'") + v.name + "' => '" + v.forged + "', ";
    return code + "] as $k => $v) " + set + "($k, $v);";
}

}  // namespace

/* Whatever the script does to the process environment before its first
 * event (putenv: php-cgi's variables are its environment, and $_SERVER is
 * made of it when it is made later, also under FastCGI), the event carries
 * the request's own URL, client address, browser and referrer. */
TEST(RequestStart, ScriptChangesToTheEnvironmentDoNotReachTheEvent)
{
    std::map<std::string, std::string> request_vars;
    for (const auto &v : kEventVariables) {
        if (v.real != nullptr) request_vars[v.name] = v.real;
    }
    const std::string forge = ForgeEach("(fn($k, $v) => putenv(\"$k=$v\"))");
    const struct {
        const char *way;
        std::string code;
    } ways[] = {
        {"putenv", forge},
        {"putenv, then $_SERVER made", forge + " eval('$GLOBALS[\"copy\"] = $_SERVER;');"},
    };
    auto check_event = [](const std::vector<cJSON *> &events) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(StrOf(events[0], "url"), "https://site.example/w.php?x=1");
        EXPECT_EQ(StrOf(events[0], "ip"), "192.0.2.50");
        EXPECT_EQ(StrOf(events[0], "user_agent"), "real-agent/1.0");
        EXPECT_EQ(StrOf(events[0], "referrer"), "https://ref.example/");
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.way);
        TempDir dir;
        const std::string script = dir.Write(
            "w.php", "<?php " + way.code + " file_put_contents(__DIR__ . '/out', 'x'); echo getenv('HTTP_HOST');");
        {
            SCOPED_TRACE("php-cgi");
            PhpRun run;
            run.binary = "php-cgi";
            run.env = request_vars;
            run.env.insert({{"SCRIPT_FILENAME", script}, {"REDIRECT_STATUS", "1"}, {"REQUEST_METHOD", "GET"},
                            {"QUERY_STRING", "x=1"}});
            AgentRun a("", run);
            /* the script did change its environment */
            const std::string &out = a.result().out;
            EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "forged.example");
            check_event(a.FramesOfType(3));
        }
        /* FastCGI parameters stay as they came; what the client did not send
         * (the scheme, the forwarding header) came from the environment when
         * $_SERVER was made, and php-cgi's reader falls back to it */
        FcgiRequest request;
        request.script = script;
        request.uri = "/w.php?x=1";
        request.query = "x=1";
        request.params = request_vars;
        request.params.erase("REQUEST_URI");
        request.params["SERVER_PORT"] = "443";   /* FcgiSend would send 80 */
        {
            SCOPED_TRACE("php-fpm");
            TestAgent agent;
            FpmOptions options;
            options.workers = 1;
            FpmPool pool(options);
            ASSERT_TRUE(pool.ready());
            EXPECT_EQ(pool.Request(request).body, "site.example");
            agent.Stop();
            const std::vector<cJSON *> events = RecordedEvents(agent, 3);
            check_event(events);
            DeleteAll(events);
        }
        {
            SCOPED_TRACE("php-cgi as a FastCGI server");
            TestAgent agent;
            TempDir server_dir;
            const std::string socket = server_dir.File("cgi.sock");
            std::vector<std::string> argv = {"php-cgi"};
            for (const std::string &arg : PhpBaseArgs(true, {})) argv.push_back(arg);
            argv.insert(argv.end(), {"-b", socket});
            const pid_t server = SpawnProcessGroup(argv, {{"PATH", "/usr/bin:/bin"}}, server_dir.File("out"));
            ASSERT_GT(server, 0);
            for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(20000);
            EXPECT_EQ(FcgiSend(socket, request).body, "site.example");
            StopProcessGroup(server, SIGTERM, 3000);
            agent.Stop();
            const std::vector<cJSON *> events = RecordedEvents(agent, 3);
            check_event(events);
            DeleteAll(events);
        }
    }
}

/* Under Apache's handler the server variables are Apache's table, which
 * apache_setenv() writes: what a script writes there before its first event
 * does not reach the event either. */
TEST(RequestStart, ApacheSetenvDoesNotReachTheEvent)
{
    TestAgent agent;
    ApacheOptions options;
    options.start_servers = 1;
    options.min_spare_servers = 1;
    options.max_spare_servers = 1;
    options.max_request_workers = 1;
    ApacheServer apache(options);
    ASSERT_TRUE(agent.ready());
    ASSERT_TRUE(apache.ready());
    const std::string touched = apache.work_dir() + "/touched";
    apache.Publish("w.php", "<?php " + ForgeEach("apache_setenv") + " touch('" + touched +
                                "'); echo apache_getenv('HTTP_HOST');");
    HttpRequest request;
    request.url = apache.Url("/w.php?x=1");
    request.headers = {{"User-Agent", "real-agent/1.0"}, {"Referer", "https://ref.example/"}};
    HttpResult r = Http(request);
    ASSERT_TRUE(r.ok) << r.proc.err;
    EXPECT_EQ(r.body, "forged.example");   /* the script did change the table */
    apache.Stop();
    agent.Stop();
    const std::vector<cJSON *> events = RecordedEvents(agent, 3);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(StrOf(events[0], "path"), touched);
    EXPECT_EQ(StrOf(events[0], "url"), apache.Url("/w.php?x=1"));
    EXPECT_EQ(StrOf(events[0], "ip"), "127.0.0.1");
    EXPECT_EQ(StrOf(events[0], "user_agent"), "real-agent/1.0");
    EXPECT_EQ(StrOf(events[0], "referrer"), "https://ref.example/");
    DeleteAll(events);
}
