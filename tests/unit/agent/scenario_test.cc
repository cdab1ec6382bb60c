/*
 * Tests the scenario layer. Scenario::Parse turns JSON text into rules, a default_action and
 * settings. Scenario::Plan picks where the reply to each incoming frame comes from, given its
 * type, wait flag and optional intercepted function. BuildReplySteps turns one rule into timed
 * write and close steps. The helpers at the top parse a scenario or a single rule, flatten a
 * plan's write steps into one byte string or a list of sizes, and replay a table of frames against
 * one Scenario in order. Because of that order, rule state such as a spent "times" count carries
 * from one row to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame.h"
#include "json_util.h"
#include "scenario.h"

namespace vp::agent {
namespace {

// Records a failed parse as a non-fatal failure, printing the parser's message and the input, and
// still returns the Scenario so the test goes on.
Scenario MustParse(const std::string& text) {
  Scenario s;
  std::string error;
  EXPECT_TRUE(Scenario::Parse(text, &s, &error)) << error << "\n" << text;
  return s;
}

// All bytes a plan writes, in order.
std::string Written(const std::vector<ReplyStep>& steps) {
  std::string out;
  for (const auto& s : steps) {
    // Close steps are skipped, so a plan made only of a close yields an empty string, as the close
    // rows in the tables expect.
    if (s.kind == ReplyStep::Kind::kWrite) out += s.bytes;
  }
  return out;
}

// Sizes of the write steps in order, used to check how a reply is cut into chunks; close steps add
// no entry.
std::vector<size_t> WriteSizes(const std::vector<ReplyStep>& steps) {
  std::vector<size_t> out;
  for (const auto& s : steps) {
    if (s.kind == ReplyStep::Kind::kWrite) out.push_back(s.bytes.size());
  }
  return out;
}

// Wraps one rule object in a one-rule scenario and returns that rule. If parsing left no rules, a
// default Rule is returned so the caller can carry on after the failure MustParse already
// reported.
Rule MustParseRule(const std::string& rule_json) {
  Scenario s = MustParse("{\"rules\":[" + rule_json + "]}");
  return s.rules().empty() ? Rule() : s.rules()[0];
}

// One row of a planning table: the frame's type, wait flag and function or null, then the expected
// plan source, the rule index (checked only for rule plans) and the concatenated written bytes.
struct FrameCase {
  uint32_t type;
  uint32_t wait;
  const char* function;  // null: the frame has no intercepted_function
  ReplyPlan::Source source;
  int rule_index;
  const char* bytes;     // expected bytes written
};

// Plans every row against the same Scenario in order, so earlier rows can use up rules limited by
// "times"; SCOPED_TRACE tags each failure with its row number.
void RunFrameCases(Scenario* s, const std::vector<FrameCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const FrameCase& c = cases[i];
    SCOPED_TRACE("frame #" + std::to_string(i));
    // Plan receives a pointer to fn, so fn must live in this scope; a null pointer stands for a
    // frame without intercepted_function.
    std::string fn = c.function != nullptr ? c.function : "";
    ReplyPlan plan = s->Plan(c.type, c.wait, c.function != nullptr ? &fn : nullptr);
    EXPECT_EQ(plan.source, c.source);
    // Rows whose source is not a rule carry -1 as a rule index, and that value is never compared.
    if (c.source == ReplyPlan::Source::kRule) {
      EXPECT_EQ(plan.rule_index, c.rule_index);
    }
    EXPECT_EQ(Written(plan.steps), c.bytes);
  }
}

// Short names for the plan sources, so each table row fits on one line.
constexpr auto kNone = ReplyPlan::Source::kNone;
constexpr auto kRule = ReplyPlan::Source::kRule;
constexpr auto kDefaultAction = ReplyPlan::Source::kDefaultAction;
constexpr auto kSettings = ReplyPlan::Source::kSettings;

// The rows trace the rule list. The first fopen frame takes rule 0 and spends its single use, so
// the next two fall to rule 1. Other functions, or no function, reach the function-less rule 2. A
// wait 0 frame matches nothing, because rules default to wait 1, while rule 3 asks for wait 0
// explicitly.
TEST(ScenarioPlanTest, FirstMatchingRuleWinsAndTimesRunsOut) {
  Scenario s = MustParse(R"({"rules": [
    {"type": 8, "function": "fopen", "reply": {"action": 2}, "times": 1},
    {"type": 8, "function": "fopen", "reply": "second"},
    {"type": 8, "reply": "any8", "comment": "catch-all for signals"},
    {"type": 3, "wait": 0, "close": true},
    {"type": 10, "reply": "t10"}
  ]})");
  // Type 4 has no rule and the scenario has no settings, so even the waited type 4 frame in the
  // last row gets kNone.
  RunFrameCases(&s, {
      {8, 1, "fopen", kRule, 0, "{\"action\":2}\a"},
      {8, 1, "fopen", kRule, 1, "second\a"},  // rule 0 used up
      {8, 1, "fopen", kRule, 1, "second\a"},
      {8, 1, "unlink", kRule, 2, "any8\a"},
      {8, 1, nullptr, kRule, 2, "any8\a"},    // no function: only function-less rules
      {8, 0, "fopen", kNone, -1, ""},         // rules match wait 1 unless told
      {3, 0, nullptr, kRule, 3, ""},          // close: nothing written
      {3, 1, nullptr, kNone, -1, ""},
      {10, 1, nullptr, kRule, 4, "t10\a"},
      {4, 1, nullptr, kNone, -1, ""},
  });
}

// When no rule takes a waited frame, type 8 gets default_action as {"action":N} and type 4 gets
// the settings object; unwaited frames and other types such as 10 get nothing. A rule without a
// reply still takes the frame, and once its single use is spent the same function falls back to
// the default.
TEST(ScenarioPlanTest, DefaultsApplyOnlyToWaitedFramesNoRuleTook) {
  Scenario s = MustParse(R"({
    "default_action": 1,
    "settings": {"config_id": 7, "agent_id": "abc"},
    "rules": [
      {"type": 8, "function": "exec", "reply": {"action": 2}},
      {"type": 8, "function": "mail", "times": 1}
    ]})");
  RunFrameCases(&s, {
      {8, 1, "exec", kRule, 0, "{\"action\":2}\a"},
      {8, 1, "fopen", kDefaultAction, -1, "{\"action\":1}\a"},
      {8, 1, "mail", kRule, 1, ""},  // a reply-less rule swallows the frame
      {8, 1, "mail", kDefaultAction, -1, "{\"action\":1}\a"},
      {4, 1, nullptr, kSettings, -1, "{\"config_id\":7,\"agent_id\":\"abc\"}\a"},
      {4, 0, nullptr, kNone, -1, ""},
      {8, 0, "fopen", kNone, -1, ""},
      {10, 1, nullptr, kNone, -1, ""},
  });
}

// With no rules, no default_action and no settings, even waited type 8 and type 4 frames get no
// plan.
TEST(ScenarioPlanTest, EmptyScenarioNeverReplies) {
  Scenario s = MustParse("{}");
  RunFrameCases(&s, {{8, 1, "fopen", kNone, -1, ""}, {4, 1, nullptr, kNone, -1, ""}});
}

// A string reply is written verbatim; any other JSON value is printed compactly. A bell follows
// unless "bell" is false. An embedded bell stays in, so that reply carries two bells, and an empty
// string still yields the lone bell.
TEST(ReplyStepsTest, ReplyTextForEachJsonKind) {
  struct Case {
    const char* rule;
    std::string bytes;
  } cases[] = {
      {R"({"type":8,"reply":"not json at all"})", "not json at all\a"},
      {R"({"type":8,"reply":{"a": 1, "b": [1, 2], "c": {"d": "e"}}})",
       "{\"a\":1,\"b\":[1,2],\"c\":{\"d\":\"e\"}}\a"},
      {R"({"type":8,"reply":[1, "x"]})", "[1,\"x\"]\a"},
      {R"({"type":8,"reply":42})", "42\a"},
      {R"({"type":8,"reply":true})", "true\a"},
      {R"({"type":8,"reply":"a\u0007b"})", "a\ab\a"},  // verbatim, bell and all
      {R"({"type":8,"reply":{"x":1},"bell":false})", "{\"x\":1}"},
      {R"({"type":8,"reply":""})", "\a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(Written(BuildReplySteps(MustParseRule(c.rule))), c.bytes);
  }
}

// reply_size asks for exactly N bytes including any bells. The body must hold no bell of its own
// and, from two bytes on, must parse as JSON. The sizes sit around the points where PaddedJsonBody
// changes shape, up to 3 MiB.
TEST(ReplyStepsTest, ReplySizeIsExactAndValidJsonWhenRoomAllows) {
  const size_t sizes[] = {1, 2, 3, 4, 10, 11, 12, 13, 100, 4096, 3u << 20};
  for (size_t n : sizes) {
    for (bool bell : {true, false}) {
      for (bool mid : {false, true}) {
        // A final bell and a mid-chunk bell each take one byte of N; for example, N=1 with both
        // set needs 2 bytes and is skipped.
        const size_t bells = (bell ? 1 : 0) + (mid ? 1 : 0);
        if (n < bells) continue;  // refused by the parser (tested below)
        SCOPED_TRACE("N=" + std::to_string(n) + " bell=" + std::to_string(bell) +
                     " mid=" + std::to_string(mid));
        const std::string rule = "{\"type\":4,\"reply_size\":" + std::to_string(n) +
                                 ",\"bell\":" + (bell ? "true" : "false") +
                                 ",\"bell_mid_chunk\":" + (mid ? "true" : "false") + "}";
        const std::string bytes = Written(BuildReplySteps(MustParseRule(rule)));
        ASSERT_EQ(bytes.size(), n);
        if (bell) {
          EXPECT_EQ(bytes.back(), '\a');
        }
        std::string body;
        for (char ch : bytes) {
          if (ch != '\a') body.push_back(ch);
        }
        EXPECT_EQ(body.size(), n - bells);  // the padding itself holds no bell
        // A one-byte body is a lone space (see PaddedJsonBody(1)), which is not JSON, so the parse
        // check starts at two bytes.
        if (body.size() >= 2) {
          EXPECT_TRUE(ParseJson(body)) << body.substr(0, 40);
        }
      }
    }
  }
}

// Below 10 bytes the body is "{}" padded with spaces, and a single byte is just a space. From 10
// bytes on it is {"pad":"..."}, with x characters filling the rest: 13 bytes is the 10-byte frame
// plus 3 x's.
TEST(PaddedJsonBodyTest, ShapesAroundTheThreshold) {
  EXPECT_EQ(PaddedJsonBody(0), "");
  EXPECT_EQ(PaddedJsonBody(1), " ");
  EXPECT_EQ(PaddedJsonBody(2), "{}");
  EXPECT_EQ(PaddedJsonBody(9), "{}       ");
  EXPECT_EQ(PaddedJsonBody(10), "{\"pad\":\"\"}");
  EXPECT_EQ(PaddedJsonBody(13), "{\"pad\":\"xxx\"}");
}

// The reply is 10 bytes plus a bell, 11 in all. Chunk sizes are taken in order and any rest goes
// in one final chunk. A size larger than what is left is cut to fit, and no empty chunk follows:
// [4,4,4] gives 4, 4 and the 3 left, and [10] leaves the bell alone at the end.
TEST(ReplyStepsTest, ChunkSizesAndRemainder) {
  struct Case {
    const char* extra;
    std::vector<size_t> sizes;
  } cases[] = {
      {"", {11}},
      {R"(,"chunks":[2,3])", {2, 3, 6}},
      {R"(,"chunks":[4,4,4])", {4, 4, 3}},  // last chunk cut to what is left
      {R"(,"chunks":[11])", {11}},
      {R"(,"chunks":[20,5])", {11}},        // no empty chunks
      {R"(,"chunks":[10])", {10, 1}},       // the bell alone in the last chunk
      {R"(,"chunks":[1,1],"bell":false)", {1, 1, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto steps =
        BuildReplySteps(MustParseRule(std::string(R"({"type":10,"reply":"0123456789")") +
                                      c.extra + "}"));
    EXPECT_EQ(WriteSizes(steps), c.sizes);
    // Only the last row sets "bell":false, and no other extra contains that word.
    const bool bell = std::string(c.extra).find("false") == std::string::npos;
    EXPECT_EQ(Written(steps), bell ? "0123456789\a" : "0123456789");
  }
}

// delay_ms applies before the first chunk, and chunk_delay_ms before each later chunk, including
// the remainder chunk.
TEST(ReplyStepsTest, DelaysAreCarriedIntoTheSteps) {
  const auto steps = BuildReplySteps(MustParseRule(
      R"({"type":10,"reply":"0123456789","delay_ms":150,"chunks":[3,3],"chunk_delay_ms":40})"));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].delay_ms, 150u);
  EXPECT_EQ(steps[1].delay_ms, 40u);
  EXPECT_EQ(steps[2].delay_ms, 40u);
  for (const auto& s : steps) EXPECT_EQ(s.kind, ReplyStep::Kind::kWrite);
}

// With bell_mid_chunk, a bell lands strictly inside the first chunk and takes one of its bytes:
// [4] gives "a", bell, "bc". Without chunks it sits inside the whole reply. The final bell is
// separate and still follows "bell".
TEST(ReplyStepsTest, BellMidChunkLandsInsideTheFirstChunk) {
  struct Case {
    const char* extra;
    std::vector<std::string> chunks;
  } cases[] = {
      {R"(,"chunks":[4])", {"a\abc", "defgh\a"}},
      {R"(,"chunks":[2])", {"\aa", "bcdefgh\a"}},
      {"", {"abcd\aefgh\a"}},
      {R"(,"chunks":[3],"bell":false)", {"a\ab", "cdefgh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto steps = BuildReplySteps(MustParseRule(
        std::string(R"({"type":8,"reply":"abcdefgh","bell_mid_chunk":true)") + c.extra + "}"));
    std::vector<std::string> got;
    for (const auto& s : steps) got.push_back(s.bytes);
    EXPECT_EQ(got, c.chunks);
    ASSERT_FALSE(got.empty());
    const std::string& first = got[0];
    const size_t pos = first.find('\a');
    ASSERT_NE(pos, std::string::npos);
    EXPECT_LT(pos, first.size() - 1);
  }
}

// A close rule yields one close step that keeps delay_ms. close_after_reply appends a close with
// no delay after the write, and the write keeps delay_ms.
TEST(ReplyStepsTest, CloseInsteadOfReplyAndAfterReply) {
  auto steps = BuildReplySteps(MustParseRule(R"({"type":8,"close":true,"delay_ms":30})"));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, ReplyStep::Kind::kClose);
  EXPECT_EQ(steps[0].delay_ms, 30u);

  steps = BuildReplySteps(
      MustParseRule(R"({"type":8,"reply":"x","delay_ms":5,"close_after_reply":true})"));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].kind, ReplyStep::Kind::kWrite);
  EXPECT_EQ(steps[0].bytes, "x\a");
  EXPECT_EQ(steps[0].delay_ms, 5u);
  EXPECT_EQ(steps[1].kind, ReplyStep::Kind::kClose);
  EXPECT_EQ(steps[1].delay_ms, 0u);
}

// Each input must fail, and the error must contain the fragment. JSON syntax errors carry a line
// number, rule errors are prefixed with rules[i] (the last rule case names rules[1]), and
// forbidden key combinations and out-of-range values are each refused.
TEST(ScenarioParseTest, MalformedScenariosAreRefusedWithAPointedMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"not json", "not valid JSON (line 1"},
      {"{\n\"rules\": [\n  {\"type\": 8,}\n]}", "line 3"},
      {"[]", "must be a JSON object"},
      {R"({"rulez": []})", "unknown top-level key \"rulez\""},
      {R"({"rules": {}})", "\"rules\" must be an array"},
      {R"({"rules": [5]})", "rules[0]: a rule must be a JSON object"},
      {R"({"rules": [{"reply": "x"}]})", "rules[0]: \"type\" is required"},
      {R"({"rules": [{"type": -1}]})", "\"type\" must be"},
      {R"({"rules": [{"type": 8.5}]})", "\"type\" must be"},
      {R"({"rules": [{"type": "8"}]})", "\"type\" must be"},
      {R"({"rules": [{"type": 8, "wait": 2}]})", "\"wait\" must be 0 or 1"},
      {R"({"rules": [{"type": 8, "times": "1"}]})", "\"times\" must be a non-negative integer"},
      {R"({"rules": [{"type": 8, "functon": "fopen"}]})", "unknown key \"functon\""},
      {R"({"rules": [{"type": 8, "function": 3}]})", "\"function\" must be a string"},
      {R"({"rules": [{"type": 8, "reply": "x", "reply_size": 10}]})", "cannot be used together"},
      {R"({"rules": [{"type": 8, "close": true, "reply": "x"}]})", "\"close\" closes instead"},
      {R"({"rules": [{"type": 8, "close": true, "chunks": [1]}]})", "\"close\" closes instead"},
      {R"({"rules": [{"type": 8, "chunks": [3]}]})", "without \"reply\""},
      {R"({"rules": [{"type": 8, "delay_ms": 3}]})", "without \"reply\""},
      {R"({"rules": [{"type": 8, "reply": "x", "chunks": [0]}]})", "positive byte counts"},
      {R"({"rules": [{"type": 8, "reply": "x", "chunks": 3}]})", "\"chunks\" must be an array"},
      {R"({"rules": [{"type": 8, "reply": "x", "bell": "no"}]})", "\"bell\" must be true or false"},
      {R"({"rules": [{"type": 8, "reply": "x", "bell_mid_chunk": true, "chunks": [1]}]})",
       "first chunk of at least 2 bytes"},
      {R"({"rules": [{"type": 8, "reply_size": 1, "bell_mid_chunk": true}]})",
       "smaller than the bells"},
      {R"({"rules": [{"type": 8, "reply_size": 0}]})", "\"reply_size\" must be"},
      {R"({"rules": [{"type": 8, "reply": "x", "delay_ms": -5}]})", "\"delay_ms\" must be"},
      {R"({"rules": [{"type": 8, "reply": "x", "delay_ms": 99999999}]})", "\"delay_ms\" must be"},
      {R"({"rules": [{"type": 1}, {"type": 2, "bogus": 1}]})", "rules[1]: unknown key \"bogus\""},
      {R"({"default_action": 3})", "\"default_action\" must be 0, 1 or 2"},
      {R"({"settings": [1]})", "\"settings\" must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Scenario s;
    std::string error;
    EXPECT_FALSE(Scenario::Parse(c.text, &s, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << "error was: " << error;
  }
}

// A scenario path that cannot be opened must appear in the error text.
TEST(ScenarioParseTest, MissingFileNamesThePath) {
  Scenario s;
  std::string error;
  EXPECT_FALSE(Scenario::LoadFile("/nonexistent/scenario.json", &s, &error));
  EXPECT_NE(error.find("/nonexistent/scenario.json"), std::string::npos) << error;
}

}  // namespace
}  // namespace vp::agent
