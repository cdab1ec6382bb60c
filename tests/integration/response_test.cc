/*
 * The agent's verdict on a signal event, through real PHP: the action and
 * context read from the reply, the PHP code the agent may send to decide the
 * action, and the replies that cannot be used.
 */
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

// Standard padded base64. Every 3 input bytes become a 24-bit value v, which is split into four
// 6-bit alphabet indices. In a final group of 1 or 2 bytes, the missing indices become '='. For
// example, the 4-byte "<?ph" gives one full group and a 1-byte group, so 8 characters ending in
// "==".
std::string Base64(const std::string &bytes)
{
    // The standard alphabet uses '+' and '/'. The URL-safe case below swaps exactly these two
    // characters.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // n is the number of bytes left in this group, from 1 to 3.
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into the
        // high bits of v.
        unsigned v = (unsigned char)bytes[i] << 16;
        if (n > 1) v |= (unsigned char)bytes[i + 1] << 8;
        if (n > 2) v |= (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += n > 1 ? alphabet[v >> 6 & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

/* JSON text of a string value. */
std::string Quote(const std::string &text)
{
    // cJSON prints the string with its quotes and escapes, so any text can be spliced into
    // hand-built JSON. The text ends at its first NUL byte because it is passed through c_str().
    cJSON *s = cJSON_CreateString(text.c_str());
    char *printed = cJSON_PrintUnformatted(s);
    std::string out(printed);
    free(printed);
    cJSON_Delete(s);
    return out;
}

/* A verdict object: the given members, plus "response_php" with the base64
 * of php when php is not empty. */
std::string Verdict(const std::string &members, const std::string &php = "")
{
    // members is raw member text with no braces. A comma is added only when members is not empty,
    // so Verdict("", php) yields an object holding only "response_php". Verdict(R"("action":0)",
    // "<?php ... ?>") gives {"action":0,"response_php":"<base64>"}.
    std::string out = "{" + members;
    if (!php.empty()) {
        out += std::string(members.empty() ? "" : ",") + "\"response_php\":" + Quote(Base64(php));
    }
    return out + "}";
}

/* A scenario answering each signal event, in order, with one of replies
 * (JSON values: objects or strings). */
std::string Scenario(const std::vector<std::string> &replies)
{
    // Each rule has type 8, matching the message type that __vorlix_test_send(8, ...) sends, and
    // answers once. Two replies therefore give {"rules":[{...},{...}]}, and each is used by the
    // next send in turn.
    std::string rules;
    for (const auto &reply : replies) {
        if (!rules.empty()) rules += ",";
        rules += "{\"type\":8,\"reply\":" + reply + ",\"times\":1}";
    }
    return "{\"rules\":[" + rules + "]}";
}

// Failures are recorded with non-fatal EXPECTs, so callers still get a result. The stderr check
// means no warning may reach the process's error output. The caller owns the returned document,
// which is null when stdout is not JSON. out, when given, receives the raw result so that stray
// text such as "RAN" can be searched for.
cJSON *RunJson(const std::string &code, ProcResult *out = nullptr)
{
    PhpRun run;
    run.code = code;
    ProcResult r = RunPhp(run);
    if (out != nullptr) *out = r;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    cJSON *doc = cJSON_Parse(r.out.c_str());
    EXPECT_NE(doc, nullptr) << r.out;
    return doc;
}

/* Runs PHP code whose output is not only JSON. */
ProcResult RunRaw(const std::string &code)
{
    // Unlike RunJson, this does not check stderr or parse stdout, so code that echoes before the
    // JSON can be tested.
    PhpRun run;
    run.code = code;
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r;
}

// A missing or non-numeric member fails the test and returns -999, which can never equal an
// expected value. valuedouble is truncated toward zero.
int64_t Int(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    return cJSON_IsNumber(item) ? (int64_t)item->valuedouble : -999;
}

/* A string member, "<null>" for null, "<none>" for anything else. */
std::string Str(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsNull(item)) return "<null>";
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

/* One verdict in a fresh request: PHP prints ["send", "channel", "before",
 * "now"], with "before" the long-running deadline ahead of the send and
 * long_running_secs set to 1000 so that a moved deadline shows. */
const char *const kOneVerdict =
    "__vorlix_test_set('long_running_secs', 1000);"
    "$before = __vorlix_test_channel()['long_running_deadline'];"
    "$s = __vorlix_test_send(8, '{}', true);"
    "echo json_encode(['send' => $s, 'channel' => __vorlix_test_channel(), 'before' => $before, 'now' => time()]);";

// The defaults of -1 and false are what OneVerdict returns when the output does not parse, so
// every later comparison also fails. context holds a Str() result. deadline_moved records whether
// long_running_deadline changed across the send.
struct Outcome {
    int64_t result = -1;
    int64_t message_type = -1;
    int64_t action = -1;
    std::string context;
    int64_t invalid = -1;
    bool deadline_moved = false;
};

/* prefix: PHP run before the verdict (in the same request). */
Outcome OneVerdict(const std::string &reply, const std::string &prefix = "")
{
    // The agent lives only for this call and answers exactly the one send that kOneVerdict makes.
    TestAgent agent(Scenario({reply}));
    EXPECT_TRUE(agent.ready());
    Outcome o;
    cJSON *doc = RunJson(prefix + kOneVerdict);
    // RunJson has already recorded why parsing failed.
    if (doc == nullptr) return o;
    const cJSON *send = cJSON_GetObjectItem(doc, "send");
    const cJSON *channel = cJSON_GetObjectItem(doc, "channel");
    o.result = Int(send, "result");
    o.message_type = Int(send, "message_type");
    o.action = Int(send, "action");
    o.context = Str(send, "context");
    o.invalid = Int(channel, "total_invalid_action_returned_from_agent");
    const int64_t deadline = Int(channel, "long_running_deadline");
    const int64_t now = Int(doc, "now");
    // A moved deadline must have been set to the send's time plus the 1000 seconds from
    // kOneVerdict. Because "now" is read after the send, the deadline must lie in [now + 998, now
    // + 1000]. This allows up to 2 seconds between the send and the call to time().
    if (deadline != Int(doc, "before")) {
        EXPECT_GE(deadline, now + 1000 - 2);
        EXPECT_LE(deadline, now + 1000);
        o.deadline_moved = true;
    }
    cJSON_Delete(doc);
    return o;
}

}  // namespace

TEST(Response, ActionAndContextFromTheReply)
{
    const struct {
        const char *name;
        std::string reply;
        int64_t action;
        std::string context;  /* compact JSON, or "<null>" */
        bool usable;
    } cases[] = {
        {"report", R"({"action":1,"context":{"r":1}})", 1, R"({"r":1})", true},
        {"block, nested context kept exactly", R"({"action":2,"context":{"a":[1,{"b":"x\u00e9"}],"n":null,"f":1.5}})", 2,
         "{\"a\":[1,{\"b\":\"x\xc3\xa9\"}],\"n\":null,\"f\":1.5}", true},
        {"context of any kind", R"({"action":2,"context":"text"})", 2, "\"text\"", true},
        {"no context", R"({"action":2})", 2, "<null>", true},
        {"1.9 truncates to 1", R"({"action":1.9,"context":{"r":1}})", 1, R"({"r":1})", true},
        {"2.5 truncates to 2", R"({"action":2.5})", 2, "<null>", true},
        {"0 keeps no context", R"({"action":0,"context":{"r":1}})", 0, "<null>", true},
        {"-1", R"({"action":-1,"context":{"r":1}})", 0, "<null>", true},
        {"3", R"({"action":3,"context":{"r":1}})", 0, "<null>", true},
        {"2^32 + 1 does not wrap to 1", R"({"action":4294967297})", 0, "<null>", true},
        {"string \"2\" is not a number", R"({"action":"2","context":{"r":1}})", 0, "<null>", true},
        {"true is not a number", R"({"action":true})", 0, "<null>", true},
        {"keys are case-sensitive", R"({"Action":2,"context":{"r":1}})", 0, "<null>", false},
        {"missing action", R"({"context":{"r":1}})", 0, "<null>", false},
        {"other keys ignored", R"({"verdict":"block","action":1,"extra":[1]})", 1, "<null>", true},
        {"starts with { but is not JSON", Quote("{\"action\":2"), 0, "<null>", false},
        {"not JSON at all", Quote("block"), 0, "<null>", false},
        {"array", R"([{"action":2}])", 0, "<null>", false},
        {"JSON after white space", Quote(" {\"action\":2}"), 0, "<null>", false},
    };
    // Each case starts a fresh agent and request through OneVerdict, so no case can see state left
    // by an earlier one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = OneVerdict(c.reply);
        // The send counts as a success whether or not the reply was usable. Usability shows only
        // through the long-running deadline: an unusable reply moves it, and a usable one leaves
        // it.
        EXPECT_EQ(o.result, 0);  /* a reply arrived: the send succeeds either way */
        EXPECT_EQ(o.message_type, 8);
        EXPECT_EQ(o.action, c.action);
        EXPECT_EQ(o.context, c.context);
        EXPECT_EQ(o.deadline_moved, !c.usable);
        // Out-of-range or non-numeric JSON actions such as 3, -1 or "2" still count as usable and
        // never raise the invalid-action counter; they simply give action 0 with no context.
        EXPECT_EQ(o.invalid, 0);
    }
}

TEST(Response, ResponsePhpDecidesTheAction)
{
    // invalid is the expected count of invalid actions. It rises only when response_php ran but
    // left $vorlix_action unset or not one of the integers 0, 1 or 2. A parse error or a throw
    // leaves the counter at 0 and instead makes the reply unusable.
    const struct {
        const char *name;
        std::string reply;
        int64_t action;
        std::string context;
        int64_t invalid;
        bool usable;
    } cases[] = {
        {"0 overrides the JSON's 2, context kept",
         Verdict(R"("action":2,"context":{"k":"v"})", "<?php $vorlix_action = 0; ?>"), 0, R"({"k":"v"})", 0, true},
        {"2 overrides the JSON's 0", Verdict(R"("action":0)", "<?php $vorlix_action = 2; ?>"), 2, "<null>", 0, true},
        {"1 from code over several lines", Verdict(R"("action":2,"context":[1])", "<?php\n$a = [1, 0];\n$vorlix_action = array_sum($a);\n?>\n"), 1,
         "[1]", 0, true},
        {"close tag directly after the code", Verdict(R"("action":0)", "<?php $vorlix_action=2;?>"), 2, "<null>", 0, true},
        {"string \"2\"", Verdict(R"("action":2)", "<?php $vorlix_action = '2'; ?>"), 0, "<null>", 1, false},
        {"integer 3", Verdict(R"("action":2)", "<?php $vorlix_action = 3; ?>"), 0, "<null>", 1, false},
        {"integer -1", Verdict(R"("action":1,"context":{})", "<?php $vorlix_action = -1; ?>"), 0, "{}", 1, false},
        {"float 1.0", Verdict(R"("action":2)", "<?php $vorlix_action = 1.0; ?>"), 0, "<null>", 1, false},
        {"never assigned", Verdict(R"("action":2)", "<?php $other = 2; ?>"), 0, "<null>", 1, false},
        {"unset", Verdict(R"("action":2)", "<?php $vorlix_action = 1; unset($vorlix_action); ?>"), 0, "<null>", 1, false},
        {"through a reference", Verdict(R"("action":0)", "<?php $x = 2; $vorlix_action = &$x; ?>"), 2, "<null>", 0, true},
        {"JSON without action: its code is not read", Verdict(R"("context":{"r":1})", "<?php $vorlix_action = 2; ?>"), 0,
         "<null>", 0, false},
        {"parse error", Verdict(R"("action":2)", "<?php $vorlix_action = ; ?>"), 0, "<null>", 0, false},
        {"uncaught throw", Verdict(R"("action":2)", "<?php $vorlix_action = 2; throw new Exception('x'); ?>"), 0,
         "<null>", 0, false},
        /* agent code's warnings go to the agent, like all agent code's,
         * never to the page (the output here must stay JSON) */
        {"warning", Verdict(R"("action":0)", "<?php $vorlix_action = 2 + (int)$undefined; ?>"), 2, "<null>", 0, true},
    };
    // In the "integer -1" case, the context {} is still kept even though the action falls to 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = OneVerdict(c.reply);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.action, c.action);
        EXPECT_EQ(o.context, c.context);
        EXPECT_EQ(o.invalid, c.invalid);
        EXPECT_EQ(o.deadline_moved, !c.usable);
    }
}

TEST(Response, MalformedResponsePhpIsIgnoredAndTheJsonActionStands)
{
    /* Each code would set the action to 0 and print if it ran. */
    const std::string body = " $vorlix_action = 0; echo 'RAN'; ";
    // response_php holds the string value exactly as it goes into the reply, already encoded or
    // deliberately malformed, so Verdict is not used. Verdict would also drop the empty case.
    const struct {
        const char *name;
        std::string response_php;  /* the JSON string value */
    } cases[] = {
        {"close tag then two characters", Base64("<?php" + body + "?>\r\n")},
        {"text after the close tag", Base64("<?php" + body + "?> // x")},
        {"no close tag", Base64("<?php" + body)},
        {"no open tag", Base64("<?" + body + "?>")},
        {"upper-case open tag", Base64("<?PHP" + body + "?>")},
        {"white space before the open tag", Base64("\n<?php" + body + "?>")},
        {"four bytes", Base64("<?ph")},
        {"line break in the base64", [&] {
             // A line break after the eighth character breaks the base64 without changing any
             // other byte.
             std::string t = Base64("<?php" + body + "?>");
             return t.substr(0, 8) + "\n" + t.substr(8);
         }()},
        {"URL-safe base64", [&] {
             std::string t = Base64("<?php" + body + "?>");
             // Each '+' becomes '-' and each '/' becomes '_'. The check below makes sure at least
             // one was swapped; otherwise the text would be identical to the well-formed encoding.
             for (auto &ch : t) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
             EXPECT_NE(t.find_first_of("-_"), std::string::npos) << t;
             return t;
         }()},
        {"padding missing", [&] {
             std::string t = Base64("<?php" + body + "?>");
             while (!t.empty() && t.back() == '=') t.pop_back();
             // Stripping the '=' padding must leave a length that is not a multiple of 4, which
             // proves the encoding had padding to lose.
             EXPECT_NE(t.size() % 4, 0u);
             return t;
         }()},
        {"empty string", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A single reply with JSON action 2, a context, and the case's response_php spliced in as
        // a JSON string.
        TestAgent agent(Scenario({R"({"action":2,"context":{"k":1},"response_php":)" + Quote(c.response_php) + "}"}));
        ASSERT_TRUE(agent.ready());
        ProcResult r;
        cJSON *doc = RunJson(kOneVerdict, &r);
        // The agent is stopped before its records are read.
        agent.Stop();
        ASSERT_NE(doc, nullptr);
        // "RAN" is missing from the output, so the body never executed, and the JSON's action 2
        // stands.
        EXPECT_EQ(r.out.find("RAN"), std::string::npos);
        const cJSON *send = cJSON_GetObjectItem(doc, "send");
        EXPECT_EQ(Int(send, "result"), 0);
        EXPECT_EQ(Int(send, "action"), 2);
        EXPECT_EQ(Str(send, "context"), R"({"k":1})");
        EXPECT_EQ(Int(cJSON_GetObjectItem(doc, "channel"), "total_invalid_action_returned_from_agent"), 0);
        // The deadline is unchanged, so the reply still counts as usable despite the bad code.
        EXPECT_EQ(Int(cJSON_GetObjectItem(doc, "channel"), "long_running_deadline"), Int(doc, "before"));
        cJSON *records = agent.Records();
        // The bad code is dropped without any type-11 record, the kind that carries an error
        // report in the NUL test below.
        EXPECT_TRUE(RecordsOfType(records, 11).empty());  /* ignored silently */
        cJSON_Delete(records);
        cJSON_Delete(doc);
    }
    /* the same code, well-formed, does run: the cases above fail for their defect alone */
    {
        // This is the control case. The same body followed by "?>\n" is accepted, whereas "?>\r\n"
        // and trailing text are rejected above.
        TestAgent agent(Scenario({Verdict(R"("action":2)", "<?php" + body + "?>\n")}));
        ASSERT_TRUE(agent.ready());
        const ProcResult r = RunRaw(kOneVerdict);
        // The code echoes during the send, before the script prints its JSON, so parsing starts
        // after those 3 bytes.
        ASSERT_EQ(r.out.substr(0, 3), "RAN") << r.out;
        cJSON *doc = cJSON_Parse(r.out.c_str() + 3);
        ASSERT_NE(doc, nullptr) << r.out;
        EXPECT_EQ(Int(cJSON_GetObjectItem(doc, "send"), "action"), 0);
        cJSON_Delete(doc);
    }
}

TEST(Response, ShortCodeIsNotRunAndForcesActionZero)
{
    /* The script has already set $vorlix_action = 1, so code that runs without
     * assigning it gives 1; code of 6 characters or fewer does not run. */
    const struct {
        const char *name;
        std::string php;
        int64_t action;
        bool usable;
    } cases[] = {
        {"6 characters", "<?php $a=1;?>", 0, false},
        {"6 characters, one character after the tag", "<?php $a=1;?>\n", 0, false},
        {"nothing between the tags", "<?php?>", 0, false},
        {"7 characters run", "<?php $a=11;?>", 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix sets $vorlix_action = 1 in the same request. If code runs but does not assign
        // the variable, the 1 shows through. Code that is skipped forces action 0 and moves the
        // deadline, while the context is still kept.
        const Outcome o = OneVerdict(Verdict(R"("action":2,"context":{"k":1})", c.php), "$vorlix_action = 1;");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.action, c.action);
        EXPECT_EQ(o.context, R"({"k":1})");
        EXPECT_EQ(o.invalid, 0);
        EXPECT_EQ(o.deadline_moved, !c.usable);
    }
}

TEST(Response, ActionVariableStaysForTheRestOfTheRequest)
{
    // The three verdicts, in order, set the variable to 2, leave it alone, and set it to 1.
    TestAgent agent(Scenario({
        Verdict(R"("action":0)", "<?php $vorlix_action = 2; ?>"),
        Verdict(R"("action":0)", "<?php $unrelated = 5; ?>"),
        Verdict(R"("action":2)", "<?php $vorlix_action = 1; ?>"),
    }));
    ASSERT_TRUE(agent.ready());
    // The expected result is [2,2,2,1,1,5,0]. $a = 2 comes from the first code. $seen = 2 shows
    // the assignment is a script global. $b = 2 because the second code leaves the variable
    // untouched. $c = 1 comes from the third code. $unrelated = 5 proves the code's other
    // variables are globals too.
    cJSON *doc = RunJson(
        "$a = __vorlix_test_send(8, '{}', true)['action'];"
        "$seen = $vorlix_action;"
        "$b = __vorlix_test_send(8, '{}', true)['action'];"
        "$c = __vorlix_test_send(8, '{}', true)['action'];"
        "echo json_encode([$a, $seen, $b, $c, $vorlix_action, $unrelated,"
        " __vorlix_test_channel()['total_invalid_action_returned_from_agent']]);");
    ASSERT_NE(doc, nullptr);
    char *printed = cJSON_PrintUnformatted(doc);
    /* the second code does not assign it: the first value is read again; the
     * code's variables are the script's globals */
    EXPECT_STREQ(printed, "[2,2,2,1,1,5,0]");
    free(printed);
    cJSON_Delete(doc);
}

TEST(Response, NulInsideTheDecodedCodeIsReported)
{
    // The NUL falls after the 37 characters of "<?php $vorlix_action = 0; echo 'RAN';", giving 41
    // bytes in total. Base64 carries the NUL through the JSON string intact.
    const std::string php = std::string("<?php $vorlix_action = 0; echo 'RAN';") + '\0' + " ?>";
    TestAgent agent(Scenario({Verdict(R"("action":2,"context":{"k":1})", php)}));
    ASSERT_TRUE(agent.ready());
    ProcResult r;
    cJSON *doc = RunJson(kOneVerdict, &r);
    agent.Stop();
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(r.out.find("RAN"), std::string::npos);
    const cJSON *send = cJSON_GetObjectItem(doc, "send");
    EXPECT_EQ(Int(send, "result"), 0);
    EXPECT_EQ(Int(send, "action"), 2);
    EXPECT_EQ(Str(send, "context"), R"({"k":1})");
    cJSON *records = agent.Records();
    auto errors = RecordsOfType(records, 11);
    ASSERT_EQ(errors.size(), 1u);
    const cJSON *report = cJSON_GetObjectItem(errors[0], "json");
    // The report sent to the agent as a type-11 record has type 1008.
    EXPECT_EQ(Int(report, "type"), 1008);
    // With the bytes above, the expected message reads "decoded length(37), expected(41)". The
    // code stops at the NUL, so its length is compared with the full decoded size.
    const std::string expected = "Invalid PHP code in response: decoded length(" +
                                 std::to_string(php.find('\0')) + "), expected(" + std::to_string(php.size()) + ")";
    EXPECT_EQ(Str(report, "message"), expected);
    // The record's "wait" member must be 0.
    EXPECT_EQ(Int(errors[0], "wait"), 0);
    cJSON_Delete(records);
    cJSON_Delete(doc);
}

TEST(Response, NotEvaluatedWhileAgentCodeRuns)
{
    TestAgent agent(Scenario({
        Verdict(R"("action":2,"context":{"k":1})", "<?php $vorlix_action = 2; echo 'RAN'; ?>"),
        Verdict(R"("action":0)", "<?php $vorlix_action = 2; echo 'RAN2'; ?>"),
    }));
    ASSERT_TRUE(agent.ready());
    // The first send happens while __vorlix_test_rasp_context(true) is in effect, so its code must
    // not run. The expected result is action 0, its context kept as the JSON text {"k":1}, and
    // $vorlix_action still unset. The second send, made after the flag is cleared, runs its code
    // normally and gets action 2.
    const ProcResult r = RunRaw(
        "__vorlix_test_rasp_context(true);"
        "$a = __vorlix_test_send(8, '{}', true);"
        "__vorlix_test_rasp_context(false);"
        "$set = isset($vorlix_action);"
        "$b = __vorlix_test_send(8, '{}', true);"
        "echo json_encode([$a['action'], $a['context'], $set, $b['action'],"
        " __vorlix_test_channel()['total_invalid_action_returned_from_agent']]);");
    /* only the second code ran */
    ASSERT_EQ(r.out.substr(0, 4), "RAN2") << r.out;
    cJSON *doc = cJSON_Parse(r.out.c_str() + 4);
    ASSERT_NE(doc, nullptr) << r.out;
    char *printed = cJSON_PrintUnformatted(doc);
    EXPECT_STREQ(printed, "[0,\"{\\\"k\\\":1}\",false,2,0]");
    free(printed);
    cJSON_Delete(doc);
}

TEST(Response, InterceptedBuiltinsWorkInsideResponsePhp)
{
    TempDir dir;
    const std::string file = dir.File("written.txt");
    // Each intercepted built-in must behave normally inside response code. The code yields 1 only
    // if all of them succeed, and otherwise 3, an out-of-range value that the assertion below
    // would expose.
    const std::string php = "<?php\n"
                            "$n = file_put_contents('" + file + "', 'hello');\n"
                            "$c = file_get_contents('" + file + "');\n"
                            "exec('echo out', $lines, $rc);\n"
                            "$ok = rename('" + file + "', '" + file + ".2') && unlink('" + file + ".2');\n"
                            "$vorlix_action = ($n === 5 && $c === 'hello' && $lines === ['out'] && $rc === 0 && $ok) ? 1 : 3;\n"
                            "?>";
    TestAgent agent(Scenario({Verdict(R"("action":0)", php)}));
    ASSERT_TRUE(agent.ready());
    cJSON *doc = RunJson("echo json_encode([__vorlix_test_send(8, '{}', true)['action'], $n, $c, $lines, $rc, $ok,"
                         " file_exists('" + file + "'), file_exists('" + file + ".2')]);");
    agent.Stop();
    ASSERT_NE(doc, nullptr);
    char *printed = cJSON_PrintUnformatted(doc);
    // The variables set in the code are visible to the script afterward. Both files are gone, so
    // the write, the rename and the unlink all took effect.
    EXPECT_STREQ(printed, "[1,5,\"hello\",[\"out\"],0,true,false,false]");
    free(printed);
    cJSON_Delete(doc);
    /* the agent's own code is not reported back to it while it decides */
    cJSON *records = agent.Records();
    // Exactly one type-8 record, the send itself, reaches the agent. The built-ins called by its
    // code produce no records of type 3 or type 7.
    EXPECT_EQ(RecordsOfType(records, 8).size(), 1u);
    EXPECT_TRUE(RecordsOfType(records, 3).empty());
    EXPECT_TRUE(RecordsOfType(records, 7).empty());
    cJSON_Delete(records);
}

TEST(Response, VerdictWithoutARecordIsReleased)
{
    /* The caller keeps no record: the context read from the reply is dropped
     * inside the send (memcheck runs would report it otherwise). */
    TestAgent agent(Scenario({Verdict(R"("action":2,"context":{"big":[1,2,3,{"x":"y"}]})", "<?php $vorlix_action = 2; ?>")}));
    ASSERT_TRUE(agent.ready());
    // The fourth argument of false sends without keeping a record. The test expects action 0 and a
    // null context even though the code ran, as the final 2 in $vorlix_action shows.
    cJSON *doc = RunJson("$s = __vorlix_test_send(8, '{}', true, false);"
                         "echo json_encode([$s['result'], $s['action'], $s['context'], $vorlix_action]);");
    ASSERT_NE(doc, nullptr);
    char *printed = cJSON_PrintUnformatted(doc);
    EXPECT_STREQ(printed, "[0,0,null,2]");
    free(printed);
    cJSON_Delete(doc);
}

TEST(Response, ActionNameFunctionIsExportedFromTheModule)
{
    // nm -D --defined-only lists the module's dynamic symbols that it defines itself.
    ProcResult r = RunCommand({"nm", "-D", "--defined-only", ModulePath()}, {}, "", 30000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // " T " marks a symbol defined in the text section. The leading space and trailing newline
    // make this an exact match of the whole name.
    EXPECT_NE(r.out.find(" T GetUnsignedActionFromString\n"), std::string::npos) << r.out;
}

/* Response code that calls exit() or dies of a fatal error (memory
 * exhaustion included) ends the request there: the intercepted built-in does
 * not run and no later statement of the script does. */
TEST(Response, ExitOrFatalErrorInResponsePhpEndsTheRequest)
{
    // exit() ends with status 0 and exit(5) with 5. Memory exhaustion and E_USER_ERROR each end
    // PHP with status 255.
    const struct {
        const char *name;
        const char *php;
        int exit_code;
    } cases[] = {
        {"exit()", "<?php echo 'agent;'; exit(); ?>", 0},
        {"exit(5)", "<?php echo 'agent;'; exit(5); ?>", 5},
        {"memory exhausted", "<?php echo 'agent;'; $a = str_repeat('x', 64 * 1024 * 1024); ?>", 255},
        {"user fatal error", "<?php echo 'agent;'; trigger_error('agent fatal', E_USER_ERROR); ?>", 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(Scenario({Verdict(R"("action":0)", c.php)}));
        ASSERT_TRUE(agent.ready());
        TempDir dir;
        PhpRun run;
        // The 16M limit makes the 64 MiB str_repeat fail. display_errors=0 keeps the fatal message
        // off stdout, so the output is exactly "A;agent;".
        run.ini = {"memory_limit=16M", "display_errors=0"};
        /* with the engine allocator off (valgrind runs), the limit is still kept */
        run.env = {{"USE_TRACKED_ALLOC", "1"}};
        // With send_self_deletion set, the script's unlink of its own file is the intercepted call
        // whose reply carries the case's code. "B;" and "C;" must never print.
        run.script = dir.Write("victim.php", "<?php echo 'A;'; __vorlix_test_set('send_self_deletion', 1);"
                                             " unlink(__FILE__); echo 'B;'; echo 'C;';");
        ProcResult r = RunPhp(run);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, "A;agent;");
        // The script file still exists, which proves the intercepted unlink never ran after the
        // agent's code ended the request.
        EXPECT_EQ(access(run.script.c_str(), F_OK), 0) << "the built-in ran";
    }
}
