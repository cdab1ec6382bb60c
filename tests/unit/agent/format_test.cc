/*
 * Checks the text the agent prints in watch mode and the JSON lines it records for each frame it
 * receives. Watch tests build a Frame with MakeFrame, parse its text with ParseFrameJson and
 * compare WatchFrameText output, whose reply line comes from DescribeReply applied to a ReplyPlan.
 * Record tests pass the same frame to RecordFrameLine, then parse the line back with ParseJson to
 * check its keys. Smaller tests cover Filter matching, FrameFunction, FormatClock, and ParseJson's
 * refusal of trailing text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "format.h"
#include "frame.h"
#include "json_util.h"
#include "scenario.h"

namespace vp::agent {
namespace {

// Leaves every other header field at its default, so tests that need a different terminator or
// reserved flag set them after this call.
Frame MakeFrame(uint32_t type, uint32_t wait, const std::string& text) {
  Frame f;
  f.type = type;
  f.wait = wait;
  f.text = text;
  return f;
}

// Formats a frame as watch mode does, with connection 2, sequence 7 and a fixed clock string so
// the output can be compared exactly; text that is not JSON passes a null pointer through.
std::string Watch(const Frame& f, uint64_t conn = 2, uint64_t seq = 7) {
  JsonPtr json = ParseFrameJson(f);
  return WatchFrameText(f, json.get(), conn, seq, "12:00:00.000");
}

// Frames as the module sends them (shortened), and the lines watch mode
// prints for them.
TEST(WatchFormatTest, OneCaseForEachMessageType) {
  // Three plans: a labelled block verdict, a labelled settings reply, and an empty plan whose
  // reply line depends on whether the frame waits.
  ReplyPlan block;
  block.label = "rule 0 \"self-delete\"";
  block.steps.push_back({ReplyStep::Kind::kWrite, 0, "{\"action\":2,\"context\":{\"rule\":\"x\"}}\a"});
  ReplyPlan settings;
  settings.label = "settings file, version 2";
  settings.steps.push_back({ReplyStep::Kind::kWrite, 0, "{\"config_id\":7}\a"});
  ReplyPlan none;

  // Each case holds the header values, the frame text, the plan to describe (null for none) and
  // the expected summary lines.
  struct Case {
    uint32_t type;
    uint32_t wait;
    const char* json;
    const ReplyPlan* plan;
    std::vector<const char*> lines;  // every line but the JSON one
  } cases[] = {
      {8, 1,
       R"({"is_self_deletion":true,"request_id":"7e4a0990-2916","pid":18168,)"
       R"("intercepted_function":"unlink","current_create_mutate_count":3,)"
       R"("path":"/srv/a b.php","backtrace":[{"file":"/srv/a b.php","line":7,)"
       R"("function":"unlink","args":["/srv/a b.php"]}],"url":"http://h/a%20b.php?x=1"})",
       &block,
       {"12:00:00.000 conn 2 #7 verdict request (8) wait=1 function=unlink pid=18168 "
        "request=7e4a0990-2916 self-deletion changed_files=3",
        "    path=\"/srv/a b.php\" file=\"/srv/a b.php\" url=http://h/a%20b.php?x=1",
        "    verdict: block {\"action\":2,\"context\":{\"rule\":\"x\"}} (rule 0 \"self-delete\")"}},
      {8, 1,
       R"({"request_id":"r1","is_excess_runtime":true,"pid":5,"intercepted_function":"copy",)"
       R"("current_high_risk_count":2,"path":"/s.php","backtrace":[{"function":"copy",)"
       R"("args":["/tmp/b","/tmp/c"]}]})",
       &none,
       {"12:00:00.000 conn 2 #7 verdict request (8) wait=1 function=copy pid=5 request=r1 "
        "long-running commands=2",
        "    path=/s.php file=/tmp/b file=/tmp/c",
        "    reply: none (the module goes on without an answer)"}},
      {7, 0,
       R"({"request_id":"r2","pid":9,"intercepted_function":"exec","path":"/s.php",)"
       R"("backtrace":[{"file":"/s.php","line":5,"function":"exec","args":["echo hi",null]}],"action":1})",
       &none,
       {"12:00:00.000 conn 2 #7 command report (7) wait=0 function=exec pid=9 request=r2",
        "    path=/s.php command=\"echo hi\""}},
      {3, 0,
       R"({"request_id":"r3","pid":9,"intercepted_function":"fopen","path":"/tmp/new.txt",)"
       R"("backtrace":[{"function":"fopen","args":["/tmp/new.txt","w"]}],"fi":0,"mode":"w","size":0,"new":true})",
       &none,
       {"12:00:00.000 conn 2 #7 file report (3) wait=0 function=fopen pid=9 request=r3 mode=w "
        "size_before=0 new",
        "    path=/tmp/new.txt file=/tmp/new.txt"}},
      {2, 0,
       R"({"action":2,"request_id":"r4","pid":9,"intercepted_function":"unlink","path":"/s.php",)"
       R"("context":{"rule":"x"}})",
       nullptr,
       {"12:00:00.000 conn 2 #7 halt report (2) wait=0 function=unlink pid=9 request=r4 action=2 "
        "context={\"rule\":\"x\"}",
        "    path=/s.php"}},
      {4, 1,
       R"({"php":"8.2.36","daduver":"5.2.60","sapi":"cli","config_id":0,"status":"startup","stats":{}})",
       &settings,
       {"12:00:00.000 conn 2 #7 statistics report (4) wait=1 status=startup config_id=0 sapi=cli",
        "    settings: {\"config_id\":7} (settings file, version 2)"}},
      {10, 1,
       R"({"request_id":"","pid":9,"intercepted_function":"__vrmta","path":"/s.php",)"
       R"("backtrace":[{"function":"strtoupper","args":["abc"]}],"rasp":{"hello":[1,2.5]}})",
       nullptr,
       {"12:00:00.000 conn 2 #7 direct message (10) wait=1 function=__vrmta pid=9 "
        "rasp={\"hello\":[1,2.5]}",
        "    path=/s.php"}},
      {11, 0,
       R"({"request_id":"r5","pid":9,"message":"Timeout waiting for bell character in ReadAUDS","type":1010})",
       nullptr,
       {"12:00:00.000 conn 2 #7 error report (11) wait=0 pid=9 request=r5 code=1010 "
        "message=\"Timeout waiting for bell character in ReadAUDS\""}},
      {11, 0,
       R"({"php_error_type":"USER_WARNING","message":"hi","type":1001,"rasp_ruleset_version":"r7"})",
       nullptr,
       {"12:00:00.000 conn 2 #7 error report (11) wait=0 code=1001 php_error_type=USER_WARNING "
        "message=hi"}},
      {5, 0, R"({})", &none, {"12:00:00.000 conn 2 #7 unknown (5) wait=0"}},
  };
  // The expected text is the listed lines plus the compact JSON line, each ending in a newline. A
  // waiting frame with the empty plan gains a "reply: none" line. A frame with a null plan, or one
  // that does not wait, gains no reply line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Frame f = MakeFrame(c.type, c.wait, c.json);
    JsonPtr json = ParseFrameJson(f);
    // A case whose text does not parse stops here instead of being compared against a missing JSON
    // line.
    ASSERT_TRUE(json);
    std::string expected;
    for (const char* line : c.lines) expected += std::string(line) + "\n";
    // The JSON line comes from PrintCompact of the parsed value, so spacing in the frame text
    // never reaches the output and these cases only pin the summary lines.
    expected += "    " + PrintCompact(json.get()) + "\n";
    EXPECT_EQ(WatchFrameText(f, json.get(), 2, 7, "12:00:00.000", c.plan), expected);
  }
}

// DescribeReply names the action of a written verdict and drops the trailing bell. For example,
// 1.9 prints as report, and 7 prints as "allow (unknown action)". An empty label is left out. Only
// the first step's delay is shown, as "after N ms". A write followed by a close adds ", then
// closes the connection". Text that is not JSON is quoted. A long reply keeps its first 200
// characters and then "...": the 8-character {"pad":" prefix leaves 192 x's.
TEST(WatchFormatTest, ReplyDescriptions) {
  // Builds a plan from steps and a label, leaving source and rule index at their defaults.
  auto plan = [](std::vector<ReplyStep> steps, const char* label) {
    ReplyPlan p;
    p.steps = std::move(steps);
    p.label = label;
    return p;
  };
  const auto kWrite = ReplyStep::Kind::kWrite;
  const auto kClose = ReplyStep::Kind::kClose;
  struct Case {
    uint32_t type;
    uint32_t wait;
    ReplyPlan plan;
    std::string text;
  } cases[] = {
      {8, 1, plan({}, ""), "reply: none (the module goes on without an answer)"},
      {3, 0, plan({}, ""), ""},  // nothing to say about a frame that does not wait
      {8, 1, plan({{kWrite, 0, "{\"action\":0}\a"}}, "default_action"),
       "verdict: allow {\"action\":0} (default_action)"},
      {8, 1, plan({{kWrite, 20, "{\"action\":1.9}\a"}}, "rule 3"),
       "verdict: report {\"action\":1.9} (rule 3) after 20 ms"},
      {8, 1, plan({{kWrite, 0, "{\"action\":7}\a"}}, ""),
       "verdict: allow (unknown action) {\"action\":7}"},
      {8, 1, plan({{kWrite, 0, "{\"action\":2}"}, {kWrite, 40, "\a"}}, "rule 0"),
       "verdict: block {\"action\":2} (rule 0)"},
      {8, 1, plan({{kClose, 30, ""}}, "rule 1"), "reply: closes the connection (rule 1) after 30 ms"},
      {10, 1, plan({{kWrite, 0, "ok\a"}, {kClose, 0, ""}}, "rule 2"),
       "reply: \"ok\" (rule 2), then closes the connection"},
      {4, 1, plan({{kWrite, 0, "not json\a"}}, "rule 0"), "reply: \"not json\" (rule 0)"},
      {4, 1, plan({{kWrite, 0, "{\"pad\":\"" + std::string(300, 'x') + "\"}\a"}}, ""),
       "settings: {\"pad\":\"" + std::string(200 - 8, 'x') + "..."},
  };
  // The expected text doubles as the trace label, so a failure names what should have been
  // printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DescribeReply(c.type, c.wait, c.plan), c.text);
  }
}

// The last argument false drops only the JSON line; the summary and path lines stay, and "t"
// stands in the clock position.
TEST(WatchFormatTest, BriefLeavesOutOnlyTheJsonLine) {
  const Frame f = MakeFrame(3, 0, R"({"intercepted_function":"touch","path":"/tmp/t","pid":4})");
  JsonPtr json = ParseFrameJson(f);
  EXPECT_EQ(WatchFrameText(f, json.get(), 1, 2, "t", nullptr, false),
            "t conn 1 #2 file report (3) wait=0 function=touch pid=4\n    path=/tmp/t\n");
}

TEST(WatchFormatTest, UnparsedTextAndHeaderOddities) {
  Frame f = MakeFrame(8, 1, "oops\x01");
  f.terminator = 0;
  f.reserved_zero = false;
  const std::string text = Watch(f);
  EXPECT_NE(text.find(" term=NUL"), std::string::npos) << text;
  EXPECT_NE(text.find(" reserved!=0"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    (not JSON) \"oops\\u0001\"\n"), std::string::npos) << text;
}

// A 500-character message is cut so the first line stays under 250 characters and carries "...",
// while the JSON line still holds all of it.
TEST(WatchFormatTest, LongFieldValuesAreShortened) {
  const std::string msg(500, 'm');
  const std::string text = Watch(MakeFrame(11, 0, "{\"message\":\"" + msg + "\"}"));
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_LT(first.size(), 250u);
  EXPECT_NE(first.find("..."), std::string::npos);
  // The full value is still on the JSON line.
  EXPECT_NE(text.find(msg), std::string::npos);
}

// Connection events use the same clock prefix and connection number as frame lines.
TEST(WatchFormatTest, ConnectionEvents) {
  EXPECT_EQ(WatchConnectText(3, 4242, "t"), "t conn 3 connected (peer pid 4242)\n");
  EXPECT_EQ(WatchCloseText(3, "t"), "t conn 3 closed\n");
}

// The "json" value is the parsed value printed again, so the spaces in the frame text are gone.
// The terminator is recorded as a number, and peer_pid comes last.
TEST(RecordFormatTest, ParsedFrameLine) {
  Frame f = MakeFrame(8, 1, R"({ "intercepted_function": "fopen", "args": [1, 2] })");
  f.terminator = 0;
  JsonPtr json = ParseFrameJson(f);
  ASSERT_TRUE(json);
  EXPECT_EQ(RecordFrameLine(f, json.get(), 1, 5, 777),
            R"({"conn":1,"seq":5,"type":8,"wait":1,"terminator":0,"reserved_zero":true,)"
            R"("json":{"intercepted_function":"fopen","args":[1,2]},"peer_pid":777})");
}

// Text with trailing bytes after the object does not parse. The record line must still be a single
// line of valid JSON, with "json" null, reserved_zero false, and "raw" giving back the exact
// bytes, including the quote, backslash, \x01 and \x7f.
TEST(RecordFormatTest, UnparsedTextIsKeptRawAndRoundTrips) {
  const std::string raw = "{\"a\":1} trailing \"quote\" \\ \x01\x7f";
  Frame f = MakeFrame(3, 0, raw);
  f.reserved_zero = false;
  JsonPtr json = ParseFrameJson(f);
  EXPECT_FALSE(json);
  const std::string line = RecordFrameLine(f, json.get(), 2, 9, 1);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  JsonPtr back = ParseJson(line);
  ASSERT_TRUE(back) << line;
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(back.get(), "json")));
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(back.get(), "reserved_zero")));
  const cJSON* raw_item = cJSON_GetObjectItem(back.get(), "raw");
  ASSERT_TRUE(cJSON_IsString(raw_item));
  EXPECT_EQ(std::string(raw_item->valuestring), raw);
}

// "raw" appears only when the text did not parse.
TEST(RecordFormatTest, ParsedFrameHasNoRawKey) {
  Frame f = MakeFrame(4, 1, "{}");
  JsonPtr json = ParseFrameJson(f);
  EXPECT_EQ(RecordFrameLine(f, json.get(), 1, 1, 1).find("\"raw\""), std::string::npos);
}

// The huge integer and 1.10 may print differently once parsed and printed again. The optional
// final true adds a "text" key holding the frame text exactly as sent, and without it no "text"
// key is written.
TEST(RecordFormatTest, TextAsSentOnRequest) {
  Frame f = MakeFrame(10, 0, R"({"rasp":12345678901234567891,"b":1.10})");
  JsonPtr json = ParseFrameJson(f);
  ASSERT_TRUE(json);
  const std::string line = RecordFrameLine(f, json.get(), 1, 1, 1, true);
  JsonPtr back = ParseJson(line);
  ASSERT_TRUE(back) << line;
  const cJSON* text = cJSON_GetObjectItem(back.get(), "text");
  ASSERT_TRUE(cJSON_IsString(text)) << line;
  EXPECT_EQ(std::string(text->valuestring), f.text);
  EXPECT_EQ(RecordFrameLine(f, json.get(), 1, 1, 1).find("\"text\""), std::string::npos);
}

// Connection events are recorded as their own JSON lines with an "event" key.
TEST(RecordFormatTest, ConnectionEventLines) {
  EXPECT_EQ(RecordConnectLine(4, 1234), R"({"event":"connect","conn":4,"peer_pid":1234})");
  EXPECT_EQ(RecordCloseLine(4), R"({"event":"close","conn":4})");
}

// An empty list imposes no condition. A non-empty function list needs a function, so a null one
// never matches. When both lists are given, both must hold.
TEST(FilterTest, TypesAndFunctionsMustBothMatch) {
  const std::string fopen = "fopen", exec = "exec";
  struct Case {
    std::vector<uint32_t> types;
    std::vector<std::string> functions;
    uint32_t type;
    const std::string* function;
    bool matches;
  } cases[] = {
      {{}, {}, 3, nullptr, true},
      {{8}, {}, 8, &fopen, true},
      {{8}, {}, 4, nullptr, false},
      {{4, 8}, {}, 4, nullptr, true},
      {{}, {"fopen"}, 8, &fopen, true},
      {{}, {"fopen"}, 8, &exec, false},
      {{}, {"fopen"}, 4, nullptr, false},  // no function at all
      {{}, {"fopen", "exec"}, 7, &exec, true},
      {{7}, {"fopen"}, 8, &fopen, false},
  };
  for (const auto& c : cases) {
    Filter filter{c.types, c.functions};
    EXPECT_EQ(filter.Matches(c.type, c.function), c.matches)
        << "type " << c.type << " function " << (c.function ? *c.function : "(none)");
  }
}

// Only a string value under that key of an object counts. A number, an array that merely contains
// the key as an element, and a null input all give false.
TEST(FrameFunctionTest, OnlyAStringIntercepedFunctionCounts) {
  std::string fn;
  JsonPtr ok = ParseJson(R"({"intercepted_function":"fopen"})");
  EXPECT_TRUE(FrameFunction(ok.get(), &fn));
  EXPECT_EQ(fn, "fopen");
  JsonPtr number = ParseJson(R"({"intercepted_function":3})");
  EXPECT_FALSE(FrameFunction(number.get(), &fn));
  JsonPtr array = ParseJson(R"(["intercepted_function"])");
  EXPECT_FALSE(FrameFunction(array.get(), &fn));
  EXPECT_FALSE(FrameFunction(nullptr, &fn));
}

// FormatClock takes milliseconds since the epoch and prints local time as HH:MM:SS.mmm. TZ is
// forced to UTC so 1700000000 seconds maps to 22:13:20, and the 5 ms case checks padding to three
// digits. The TZ setting stays for the rest of the process.
TEST(FormatClockTest, LocalTimeWithMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatClock(1700000000123LL), "22:13:20.123");
  EXPECT_EQ(FormatClock(1700000000005LL), "22:13:20.005");
}

// Trailing whitespace is accepted; any other trailing text, a second value, or empty input gives
// null.
TEST(ParseJsonTest, TrailingGarbageIsNotJson) {
  EXPECT_TRUE(ParseJson("{\"a\":1}  \n"));
  EXPECT_FALSE(ParseJson("{\"a\":1} x"));
  EXPECT_FALSE(ParseJson("{\"a\":1}{}"));
  EXPECT_FALSE(ParseJson(""));
}

}  // namespace
}  // namespace vp::agent
