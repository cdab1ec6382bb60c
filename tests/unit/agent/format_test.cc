#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "format.h"
#include "frame.h"
#include "json_util.h"

namespace vp::agent {
namespace {

Frame MakeFrame(uint32_t type, uint32_t wait, const std::string& text) {
  Frame f;
  f.type = type;
  f.wait = wait;
  f.text = text;
  return f;
}

std::string Watch(const Frame& f, uint64_t conn = 2, uint64_t seq = 7) {
  JsonPtr json = ParseFrameJson(f);
  return WatchFrameText(f, json.get(), conn, seq, "12:00:00.000");
}

TEST(WatchFormatTest, OneCaseForEachMessageType) {
  struct Case {
    uint32_t type;
    uint32_t wait;
    const char* json;
    std::vector<const char*> summary;  // must appear on the first line
  } cases[] = {
      {2, 0, R"({"status":"halted","message":"stop"})",
       {"halt report (2)", "status=\"halted\"", "message=\"stop\""}},
      {3, 0, R"({"path":"/etc/passwd","type":"read"})",
       {"file report (3)", "path=\"/etc/passwd\"", "type=\"read\""}},
      {4, 1, R"({"pid":123,"request_id":9,"counters":[1,2]})",
       {"statistics report (4)", "wait=1", "pid=123", "request_id=9"}},
      {7, 0, R"({"intercepted_function":"exec","message":"ls -l"})",
       {"command report (7)", "intercepted_function=\"exec\"", "message=\"ls -l\""}},
      {8, 1, R"({"path":"/x","intercepted_function":"fopen"})",
       {"signal event (8)", "wait=1", "intercepted_function=\"fopen\" path=\"/x\""}},
      {10, 1, R"({"message":"hi"})", {"direct message (10)", "message=\"hi\""}},
      {11, 0, R"({"message":"boom","status":3})",
       {"error report (11)", "status=3 message=\"boom\""}},
      {5, 0, R"({})", {"unknown (5)", "wait=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = Watch(MakeFrame(c.type, c.wait, c.json));
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string first = text.substr(0, nl);
    EXPECT_EQ(first.rfind("12:00:00.000 conn 2 #7 ", 0), 0u) << first;
    for (const char* s : c.summary) EXPECT_NE(first.find(s), std::string::npos) << first;
    // Second line: the compact JSON, indented; nothing after it.
    JsonPtr json = ParseJson(c.json);
    EXPECT_EQ(text.substr(nl + 1), "    " + PrintCompact(json.get()) + "\n");
  }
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

TEST(WatchFormatTest, LongFieldValuesAreShortened) {
  const std::string msg(500, 'm');
  const std::string text = Watch(MakeFrame(11, 0, "{\"message\":\"" + msg + "\"}"));
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_LT(first.size(), 250u);
  EXPECT_NE(first.find("..."), std::string::npos);
  // The full value is still on the JSON line.
  EXPECT_NE(text.find(msg), std::string::npos);
}

TEST(WatchFormatTest, ConnectionEvents) {
  EXPECT_EQ(WatchConnectText(3, 4242, "t"), "t conn 3 connected (peer pid 4242)\n");
  EXPECT_EQ(WatchCloseText(3, "t"), "t conn 3 closed\n");
}

TEST(RecordFormatTest, ParsedFrameLine) {
  Frame f = MakeFrame(8, 1, R"({ "intercepted_function": "fopen", "args": [1, 2] })");
  f.terminator = 0;
  JsonPtr json = ParseFrameJson(f);
  ASSERT_TRUE(json);
  EXPECT_EQ(RecordFrameLine(f, json.get(), 1, 5, 777),
            R"({"conn":1,"seq":5,"type":8,"wait":1,"terminator":0,"reserved_zero":true,)"
            R"("json":{"intercepted_function":"fopen","args":[1,2]},"peer_pid":777})");
}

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

TEST(RecordFormatTest, ParsedFrameHasNoRawKey) {
  Frame f = MakeFrame(4, 1, "{}");
  JsonPtr json = ParseFrameJson(f);
  EXPECT_EQ(RecordFrameLine(f, json.get(), 1, 1, 1).find("\"raw\""), std::string::npos);
}

TEST(RecordFormatTest, ConnectionEventLines) {
  EXPECT_EQ(RecordConnectLine(4, 1234), R"({"event":"connect","conn":4,"peer_pid":1234})");
  EXPECT_EQ(RecordCloseLine(4), R"({"event":"close","conn":4})");
}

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

TEST(FormatClockTest, LocalTimeWithMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatClock(1700000000123LL), "22:13:20.123");
  EXPECT_EQ(FormatClock(1700000000005LL), "22:13:20.005");
}

TEST(ParseJsonTest, TrailingGarbageIsNotJson) {
  EXPECT_TRUE(ParseJson("{\"a\":1}  \n"));
  EXPECT_FALSE(ParseJson("{\"a\":1} x"));
  EXPECT_FALSE(ParseJson("{\"a\":1}{}"));
  EXPECT_FALSE(ParseJson(""));
}

}  // namespace
}  // namespace vp::agent
