/*
 * What request start records: type, id, URI and client address.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "agent_run.h"
#include "fpm.h"
#include "harness.h"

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

/* Request start reads nothing that would make the $_SERVER table (the whole
 * environment or every FastCGI parameter, on every request): the status
 * request is told from the server API's own variables, and the URI and the
 * client address are read when an event first needs them. The table is made
 * by the first event that reads a header from it, and the event carries the
 * same URL, address and browser as ever. Checked with an agent id set, so
 * that the status test runs. */
TEST(RequestStart, ServerTableIsLeftUnmadeUntilAnEventReadsIt)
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
        EXPECT_EQ(out.substr(body + 4), "[false,true]");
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
        EXPECT_EQ(pool.Request(request).body, "[false,true]");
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
    for (int i = 0; i < 100 && ReadFile(dir.File("after")).empty(); ++i) {
        usleep(20000);
    }
    usleep(100000);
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
