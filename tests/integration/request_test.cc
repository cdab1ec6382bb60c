/*
 * What request start records: type, id, URI and client address.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "agent_run.h"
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
