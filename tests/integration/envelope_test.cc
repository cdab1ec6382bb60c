/*
 * The context every event carries, as the agent receives it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

using namespace vptest;

namespace {

// Describes one php-cgi request. The query becomes QUERY_STRING. The body goes to standard input,
// with CONTENT_TYPE and CONTENT_LENGTH set only when the body is non-empty. The env entries are
// applied last, so they can replace any CGI variable set here. ini is passed through to the run.
struct WebRequest {
    std::string query;
    std::map<std::string, std::string> env;
    std::string method = "GET";
    std::string body;
    std::string content_type = "application/x-www-form-urlencoded";
    std::vector<std::string> ini;
};

/* Runs the event fixture through php-cgi as a web request and returns the
 * event the agent received (the caller deletes it), or null. */
cJSON *EventOf(const WebRequest &request, const std::string &binary = "php-cgi")
{
    // The agent is started before PHP runs so that the module has an agent to report to. It is
    // stopped before its records are read, the same order every test here follows.
    TestAgent agent;
    PhpRun run;
    run.binary = binary;
    run.ini = request.ini;
    // Only php-cgi gets the CGI variables. Any other binary, such as "php" in the command-line
    // test, runs the fixture as a plain script, so that event carries no web fields.
    if (binary == "php-cgi") {
        run.env = {{"SCRIPT_FILENAME", FixturePath("event.php")}, {"REDIRECT_STATUS", "1"},
                   {"REQUEST_METHOD", request.method}, {"QUERY_STRING", request.query}};
        if (!request.body.empty()) {
            run.env["CONTENT_TYPE"] = request.content_type;
            run.env["CONTENT_LENGTH"] = std::to_string(request.body.size());
            run.input = request.body;
        }
    } else {
        run.script = FixturePath("event.php");
    }
    // Applied after the CGI variables, so a caller's entry wins over them, e.g. a REQUEST_METHOD
    // in request.env replaces the one taken from request.method.
    for (const auto &kv : request.env) run.env[kv.first] = kv.second;
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("0"), std::string::npos) << r.out;
    agent.Stop();
    cJSON *records = agent.Records();
    cJSON *event = nullptr;
    cJSON *record;
    // Takes the first record of type 3, the event. Detaching its "json" member lets the event
    // outlive cJSON_Delete(records), and the caller then owns it. If there is no such record the
    // result stays null and a failure is recorded.
    cJSON_ArrayForEach(record, records) {
        cJSON *type = cJSON_GetObjectItem(record, "type");
        if (cJSON_IsNumber(type) && type->valueint == 3) {
            event = cJSON_DetachItemFromObject(record, "json");
            break;
        }
    }
    cJSON_Delete(records);
    EXPECT_NE(event, nullptr) << "no event reached the agent";
    return event;
}

// Member names in the order they appear in the object, so tests can check key order and not just
// key presence.
std::vector<std::string> Keys(const cJSON *object)
{
    std::vector<std::string> keys;
    const cJSON *item;
    cJSON_ArrayForEach(item, object) keys.push_back(item->string);
    return keys;
}

std::string Str(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

}  // namespace

// A command-line run has no user_agent, referrer, url or ip, so the envelope starts at request_id
// and ends at backtrace.
TEST(Envelope, KeysInOrderForACommandLineRun)
{
    cJSON *event = EventOf({}, "php");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Keys(event), (std::vector<std::string>{"request_id", "daduver", "pid", "php", "sapi",
                                                     "intercepted_function", "cwd", "time", "request_start_time",
                                                     "runtime_sec", "path", "backtrace"}));
    EXPECT_EQ(Str(event, "daduver"), "5.2.60");
    EXPECT_EQ(Str(event, "php"), PHP_VERSION_FOR_TESTS);
    EXPECT_EQ(Str(event, "sapi"), "cli");
    EXPECT_EQ(Str(event, "intercepted_function"), "fopen");
    EXPECT_EQ(Str(event, "path"), "/srv/www/target.php");
    const double time_s = cJSON_GetObjectItem(event, "time")->valuedouble;
    const double start_ms = cJSON_GetObjectItem(event, "request_start_time")->valuedouble;
    // time is in seconds and request_start_time in milliseconds, so time is scaled by 1000 and
    // allowed one second of slack. With start_ms 5000, a time_s of 4.5 passes (5500 >= 5000) and a
    // time_s of 3.9 fails (4900 < 5000).
    EXPECT_GE(time_s * 1000 + 1000, start_ms);
    EXPECT_GE(cJSON_GetObjectItem(event, "runtime_sec")->valuedouble, 0);
    cJSON_Delete(event);
}

TEST(Envelope, WebRequestAddsUserAgentReferrerUrlAndIp)
{
    WebRequest request;
    request.query = "uri=/shop/cart%3Fid%3D5&ip=203.0.113.9,%2010.0.0.1";
    request.env = {{"HTTP_USER_AGENT", "agent \xFF/1.0"}, {"HTTP_REFERER", "https://ref.example/"},
                   {"HTTP_HOST", "shop.example"}, {"REQUEST_SCHEME", "https"}};
    cJSON *event = EventOf(request);
    ASSERT_NE(event, nullptr);
    std::vector<std::string> keys = Keys(event);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(keys[0], "user_agent");
    EXPECT_EQ(keys[1], "referrer");
    EXPECT_EQ(keys[2], "request_id");
    EXPECT_EQ(keys[keys.size() - 2], "url");
    EXPECT_EQ(keys.back(), "ip");
    // The lone 0xFF byte is not valid UTF-8 and comes back as U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(Str(event, "user_agent"), "agent \xEF\xBF\xBD/1.0");  /* made valid UTF-8 */
    EXPECT_EQ(Str(event, "referrer"), "https://ref.example/");
    EXPECT_EQ(Str(event, "url"), "https://shop.example/shop/cart?id=5");
    EXPECT_EQ(Str(event, "ip"), "203.0.113.9, 10.0.0.1");
    EXPECT_EQ(Str(event, "sapi"), "cgi-fcgi");
    cJSON_Delete(event);
}

// Each case pins down a precedence rule. REQUEST_SCHEME wins over everything. A SERVER_PORT of 443
// gives https, and any other port gives http even with HTTPS "on". Without a port, HTTPS gives
// https only for exactly lowercase "on". With nothing set, the scheme is http.
TEST(Envelope, UrlScheme)
{
    const struct {
        std::map<std::string, std::string> env;
        const char *url;
    } cases[] = {
        {{{"REQUEST_SCHEME", "gopher"}, {"SERVER_PORT", "443"}}, "gopher://h/p"},
        {{{"SERVER_PORT", "443"}}, "https://h/p"},
        {{{"SERVER_PORT", "8443"}, {"HTTPS", "on"}}, "http://h/p"},
        {{{"HTTPS", "on"}}, "https://h/p"},
        {{{"HTTPS", "off"}}, "http://h/p"},
        {{{"HTTPS", "ON"}}, "http://h/p"},
        {{}, "http://h/p"},
    };
    for (const auto &c : cases) {
        WebRequest request;
        request.query = "uri=/p";
        request.env = c.env;
        // Set after copying the case's env so that every case has host "h". The request below
        // leaves the host out and expects no url key at all.
        request.env["HTTP_HOST"] = "h";
        cJSON *event = EventOf(request);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(Str(event, "url"), c.url);
        cJSON_Delete(event);
    }
    WebRequest no_host;
    no_host.query = "uri=/p";
    cJSON *event = EventOf(no_host);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(event, "url"), nullptr);
    cJSON_Delete(event);
}

TEST(Envelope, GlobalVariableStandsInForAMissingServerVariable)
{
    TestAgent agent;
    PhpRun run;
    run.code = "$HTTP_USER_AGENT = 'from a global'; __vorlix_test_event(3, null, null, false);";
    RunPhp(run);
    agent.Stop();
    cJSON *records = agent.Records();
    std::string ua = "<none>";
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        if (cJSON_GetObjectItem(record, "type") && cJSON_GetObjectItem(record, "type")->valueint == 3) {
            ua = Str(cJSON_GetObjectItem(record, "json"), "user_agent");
        }
    }
    EXPECT_EQ(ua, "from a global");
    cJSON_Delete(records);
}

TEST(Envelope, ExcessRuntimeFlag)
{
    const struct {
        const char *query;
        bool present;
    } cases[] = {{"long=5", true}, {"long=-1", false}, {"long=0", false}, {"", false}};
    for (const auto &c : cases) {
        WebRequest request;
        request.query = c.query;
        cJSON *event = EventOf(request);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(event, "is_excess_runtime")), c.present) << c.query;
        cJSON_Delete(event);
    }
}

TEST(Envelope, UserData)
{
    {
        WebRequest request;
        request.method = "POST";
        request.query = "g=1&nobt=1";
        request.body = "name=alice&list%5B%5D=a&list%5B%5D=b";
        cJSON *event = EventOf(request);
        ASSERT_NE(event, nullptr);
        char *text = cJSON_PrintUnformatted(cJSON_GetObjectItem(event, "user_data"));
        // POST comes before GET in user_data, and the repeated list[] field becomes a JSON array.
        EXPECT_STREQ(text, "{\"POST\":{\"name\":\"alice\",\"list\":[\"a\",\"b\"]},\"GET\":{\"g\":\"1\",\"nobt\":\"1\"}}");
        free(text);
        cJSON_Delete(event);
    }
    {
        WebRequest request;
        // With nouser=1, both user_data and user_data_error must be absent.
        request.query = "nobt=1&nouser=1";
        cJSON *event = EventOf(request);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(event, "user_data"), nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(event, "user_data_error"), nullptr);
        cJSON_Delete(event);
    }
}

TEST(Envelope, BacktraceFramesArgsAndAgentFramesLeftOut)
{
    WebRequest request;
    request.query = "";
    cJSON *event = EventOf(request);
    ASSERT_NE(event, nullptr);
    cJSON *frames = cJSON_GetObjectItem(event, "backtrace");
    ASSERT_TRUE(cJSON_IsArray(frames));
    std::vector<std::string> functions;
    cJSON *frame;
    cJSON_ArrayForEach(frame, frames) {
        functions.push_back(Str(frame, "function"));
        // Frames keep function and args but drop object and type.
        EXPECT_EQ(cJSON_GetObjectItem(frame, "object"), nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(frame, "type"), nullptr);
    }
    EXPECT_EQ(functions, (std::vector<std::string>{"__vorlix_test_event", "helper", "outer", "top"}));
    // Frame 2 is "outer". Its arguments are a string and an array, serialised as a JSON array
    // holding a string and an object.
    char *args = cJSON_PrintUnformatted(cJSON_GetObjectItem(cJSON_GetArrayItem(frames, 2), "args"));
    EXPECT_STREQ(args, "[\"first\",{\"k\":\"v\"}]");
    free(args);
    cJSON_Delete(event);

    // agentframe=1 must leave the frame list unchanged, so the extra frame it adds is filtered
    // out.
    request.query = "agentframe=1";
    event = EventOf(request);
    ASSERT_NE(event, nullptr);
    functions.clear();
    cJSON_ArrayForEach(frame, cJSON_GetObjectItem(event, "backtrace")) functions.push_back(Str(frame, "function"));
    EXPECT_EQ(functions, (std::vector<std::string>{"__vorlix_test_event", "helper", "outer", "top"}));
    cJSON_Delete(event);
}

TEST(Envelope, AtMostFiveFramesKept)
{
    TestAgent agent;
    PhpRun run;
    // f(12) recurses thirteen levels before it emits the event, which is well over the five frames
    // the event may keep.
    run.code =
        "function f($n) { return $n === 0 ? __vorlix_test_event(3, null, 'fopen', true) : f($n - 1); } f(12);";
    RunPhp(run);
    agent.Stop();
    cJSON *records = agent.Records();
    int frames = -1;
    cJSON *record;
    cJSON_ArrayForEach(record, records) {
        cJSON *json = cJSON_GetObjectItem(record, "json");
        if (cJSON_GetObjectItem(record, "type") && cJSON_GetObjectItem(record, "type")->valueint == 3) {
            frames = cJSON_GetArraySize(cJSON_GetObjectItem(json, "backtrace"));
        }
    }
    EXPECT_EQ(frames, 5);
    cJSON_Delete(records);
}

TEST(Envelope, HostileRequestStaysWithinBudget)
{
    /* A 1 MB field, an array of 100,000 elements, nesting 200 deep, binary keys. */
    std::string body = "big=" + std::string(1024 * 1024, 'A');
    body.reserve(body.size() + 900000);
    for (int i = 0; i < 100000; ++i) body += "&arr%5B%5D=" + std::to_string(i);
    body += "&deep";
    for (int i = 0; i < 200; ++i) body += "%5Bx%5D";
    body += "=bottom";
    // Each key holds the bytes FF FE and a NUL byte, and each value is the invalid UTF-8 pair C3
    // 28.
    for (int i = 0; i < 16; ++i) body += "&%FF%FE" + std::to_string(i) + "%00z=%C3%28";
    WebRequest request;
    request.method = "POST";
    request.query = "nobt=1";
    request.body = body;
    // These limits are raised so that PHP itself accepts every variable, the full nesting and the
    // roughly 2.6 MB body. Any trimming then has to come from the module.
    request.ini = {"max_input_vars=200000", "max_input_nesting_level=300", "post_max_size=16M"};
    cJSON *event = EventOf(request);
    ASSERT_NE(event, nullptr);
    char *text = cJSON_PrintUnformatted(event);
    const size_t size = strlen(text);
    free(text);
    EXPECT_LE(size, 64u * 1024) << "event of " << size << " bytes";
    cJSON *post = cJSON_GetObjectItem(cJSON_GetObjectItem(event, "user_data"), "POST");
    ASSERT_NE(post, nullptr);
    // The 1 MiB field keeps 128 characters, and the suffix counts the rest: 1048576 - 128 =
    // 1048448.
    EXPECT_EQ(Str(post, "big"), std::string(128, 'A') + "...(1048448 more)");
    cJSON_Delete(event);
}
