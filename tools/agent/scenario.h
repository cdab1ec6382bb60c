// Scenarios (rules files): how the dev agent answers the frames it receives.
//
// A scenario is a JSON file (see the --help text for the full format). Its
// rules either give a verdict on verdict requests, matched by function, path
// and URL, or script any reply to any message type byte by byte:
//
//   {
//     "default_action": "allow",
//     "settings": {"config_id": 7},
//     "rules": [
//       {"name": "uploads", "path_contains": "/uploads/", "action": "block",
//        "context": {"rule": "uploads"}},
//       {"type": 8, "function": "fopen", "reply": {"action": 2}, "times": 1},
//       {"type": 10, "reply": "text", "delay_ms": 150, "chunks": [3]}
//     ]
//   }
//
// Everything here is free of I/O apart from Scenario::LoadFile reading the
// file; the server turns a ReplyPlan into timed writes on a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event_view.h"

namespace vp::agent {

// Upper bounds that catch typos (a reply_size of 10^12 is never meant).
inline constexpr size_t kMaxReplySize = 256u << 20;
inline constexpr uint32_t kMaxDelayMs = 3600u * 1000u;

// Verdict actions.
inline constexpr int kActionAllow = 0;
inline constexpr int kActionReport = 1;
inline constexpr int kActionBlock = 2;

// "allow", "report", "block" for 0, 1, 2; "action N" otherwise.
std::string ActionName(int action);

struct Rule {
  std::string name;           // shown in watch output; may be empty

  // Matching. Every condition given must hold; a list holds when any of
  // its entries does.
  uint32_t type = 0;
  uint32_t wait = 1;          // wait flag the frame must carry
  std::vector<std::string> functions;      // "intercepted_function" equals one
  std::vector<std::string> path_contains;  // a path-like field contains one
  std::vector<std::string> url_contains;   // "url" contains one
  std::vector<std::string> flags;          // the event has one set to true
  int64_t times = -1;         // -1: unlimited

  // A verdict rule ("action") answers a verdict request with
  // {"action":N[,"context":...]}; `reply` holds that text.
  bool is_verdict = false;
  int action = kActionAllow;

  // What to do. A rule with neither a reply nor "close" matches and stays
  // silent (useful to swallow one frame, then let a later rule answer).
  bool has_reply = false;
  std::string reply;          // reply text, bells excluded
  bool has_reply_size = false;
  size_t reply_size = 0;      // exact bytes on the wire, bells included
  uint32_t delay_ms = 0;
  std::vector<size_t> chunks;
  uint32_t chunk_delay_ms = 0;
  bool bell = true;
  bool bell_mid_chunk = false;
  bool close = false;
  bool close_after_reply = false;

  bool sends_reply() const { return has_reply || has_reply_size; }
  // Whether the rule's conditions hold for a frame (times not considered).
  bool Matches(uint32_t frame_type, uint32_t frame_wait, const EventView& event) const;
};

// One step of a reply on a connection.
struct ReplyStep {
  enum class Kind { kWrite, kClose };
  Kind kind = Kind::kWrite;
  // Pause before this step starts: for the first step counted from the
  // moment the reply is queued, for later steps from the end of the
  // previous one.
  uint32_t delay_ms = 0;
  std::string bytes;  // kWrite only; sent with its own write calls
};

struct ReplyPlan {
  enum class Source { kNone, kRule, kDefaultAction, kSettings };
  Source source = Source::kNone;
  int rule_index = -1;  // for kRule: position of the rule in "rules"
  std::string label;    // where the reply came from, for people: rule 2 "uploads",
                        // default_action, the settings' origin
  std::vector<ReplyStep> steps;

  bool empty() const { return steps.empty(); }
};

class Scenario {
 public:
  // Parses scenario text. On failure returns false and sets `error` to a
  // one-line message naming the offending place, e.g.
  //   rules[2]: "times" must be a non-negative integer
  static bool Parse(const std::string& text, Scenario* out, std::string* error);
  // Reads and parses a file; errors are prefixed with the path.
  static bool LoadFile(const std::string& path, Scenario* out, std::string* error);

  // Decides how to answer one frame, described by `event` (see
  // ViewOfEvent). A matching rule with "times" has one use consumed.
  ReplyPlan Plan(uint32_t type, uint32_t wait, const EventView& event);
  // The same for a frame known only by its "intercepted_function" (null
  // when it has none).
  ReplyPlan Plan(uint32_t type, uint32_t wait, const std::string* function);

  // Replaces the settings object that answers statistics reports no rule
  // took (a settings file does this). `origin` names it in watch output.
  void SetSettings(const std::string& compact_json, const std::string& origin);

  // From now on the settings served carry the file's verdict rules (those
  // without "type") and its "default_action", so that the module decides
  // by them itself; without settings, an object of just these is served.
  void PushRules();

  const std::vector<Rule>& rules() const { return rules_; }
  // Verdict requests no rule took are answered when "default_action" is
  // given or any rule is a verdict rule (then with allow unless told).
  bool answers_verdicts_by_default() const { return has_default_action_ || has_verdict_rules_; }
  bool has_default_action() const { return has_default_action_; }
  int default_action() const { return default_action_; }
  bool has_settings() const { return has_settings_; }
  const std::string& settings() const { return settings_; }

 private:
  std::vector<Rule> rules_;
  std::vector<int64_t> used_;
  bool has_default_action_ = false;
  bool has_verdict_rules_ = false;
  int default_action_ = kActionAllow;
  bool has_settings_ = false;
  std::string settings_;  // compact JSON
  std::string settings_origin_ = "scenario settings";
  std::string pushable_ = "{}";  // compact JSON: the keys PushRules adds
  bool push_rules_ = false;
};

// The steps a rule produces (no matching state involved).
std::vector<ReplyStep> BuildReplySteps(const Rule& rule);

// A body of exactly `size` bytes that is valid JSON when size >= 2:
// {"pad":"xxx..."} from 10 bytes on, "{}" followed by spaces below that,
// a single space for size 1.
std::string PaddedJsonBody(size_t size);

}  // namespace vp::agent
