/*
 * Reads a rules file into a Scenario and, for each frame the agent receives, decides which bytes
 * go back and when. Scenario::Parse checks the whole JSON document before anything is stored: the
 * top-level keys, the action values, and each rule through ParseRule and its RuleReader helper.
 * That way matching never meets a half-valid rule. Plan tries the rules in file order with
 * Rule::Matches, counts each use against "times", and turns the chosen rule into delayed write and
 * close steps through BuildReplySteps. When no rule takes a waiting frame, Plan falls back to the
 * default action for verdict requests or to the settings text for statistics reports. SetSettings
 * and PushRules share settings_ and the push_rules_ flag, so the pushable part of the rules file
 * is merged into whatever settings are current.
 */
#include "scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame.h"
#include "json_util.h"

namespace vp::agent {

// Numbers 0 to 2 map to their names; any other number becomes "action N". ParseAction compares
// strings against these names, so they are also the only spellings the rules file accepts.
std::string ActionName(int action) {
  switch (action) {
    case kActionAllow: return "allow";
    case kActionReport: return "report";
    case kActionBlock: return "block";
    default: return "action " + std::to_string(action);
  }
}

namespace {

// The rules file's keys the module reads: its verdict rules (scripted
// replies, those with "type", are the agent's own), "default_action" and
// "offline_action" (what the module does while it cannot reach an agent:
// nothing this agent does itself).
std::string PushableRules(const cJSON* root) {
  // Copies each rule entry that has no "type" key, plus "default_action" and "offline_action" if
  // present, as deep copies owned by `out`. The result always has a "rules" array, which may be
  // empty. For example,
  // {"rules":[{"action":"block"},{"type":10,"reply":"x"}],"default_action":"allow"} gives
  // {"rules":[{"action":"block"}],"default_action":"allow"}.
  JsonPtr out(cJSON_CreateObject());
  cJSON* list = cJSON_AddArrayToObject(out.get(), "rules");
  const cJSON* rules = cJSON_GetObjectItemCaseSensitive(root, "rules");
  for (const cJSON* r = rules != nullptr ? rules->child : nullptr; r != nullptr; r = r->next) {
    if (cJSON_GetObjectItemCaseSensitive(r, "type") == nullptr) {
      cJSON_AddItemToArray(list, cJSON_Duplicate(r, true));
    }
  }
  for (const char* key : {"default_action", "offline_action"}) {
    if (const cJSON* value = cJSON_GetObjectItemCaseSensitive(root, key)) {
      cJSON_AddItemToObject(out.get(), key, cJSON_Duplicate(value, true));
    }
  }
  return PrintCompact(out.get());
}

// The object `base` with every key of `keys` put in (replacing its own).
std::string WithKeysOf(const std::string& base, const std::string& keys) {
  // If `base` is not a parseable JSON object, or `keys` does not parse, `base` is returned
  // unchanged. Each key is deleted before it is added again, so the object never holds it twice,
  // and a replaced key moves to the end. For example, base {"config_id":2,"rules":[]} with keys
  // {"rules":[1]} gives {"config_id":2,"rules":[1]}.
  JsonPtr object = ParseJson(base);
  JsonPtr extra = ParseJson(keys);
  if (!object || !cJSON_IsObject(object.get()) || !extra) return base;
  for (const cJSON* k = extra->child; k != nullptr; k = k->next) {
    cJSON_DeleteItemFromObjectCaseSensitive(object.get(), k->string);
    cJSON_AddItemToObject(object.get(), k->string, cJSON_Duplicate(k, true));
  }
  return PrintCompact(object.get());
}

// ParseRule refuses any key outside this list, so a new rule key must be added here as well as
// read in ParseRule.
const char* const kRuleKeys[] = {
    "type",   "wait",          "function",  "times",          "reply",
    "reply_size", "delay_ms",  "chunks",    "chunk_delay_ms", "bell",
    "bell_mid_chunk", "close", "close_after_reply", "comment",
    "name",   "path_contains", "url_contains", "action",      "context",
    "flag",
};
// Keys that shape a scripted reply: a verdict rule builds its reply itself.
const char* const kScriptedReplyKeys[] = {
    "reply", "reply_size", "chunks", "chunk_delay_ms", "bell", "bell_mid_chunk",
    "close", "close_after_reply",
};
// "comment" is accepted at the top level and otherwise never read.
const char* const kTopKeys[] = {"rules", "default_action", "offline_action", "settings", "comment"};

// Templated on the array length so that the range-for can walk a plain array; the comparison is
// exact and case-sensitive.
template <size_t N>
bool KnownKey(const char* key, const char* const (&keys)[N]) {
  for (const char* k : keys) {
    if (std::strcmp(k, key) == 0) return true;
  }
  return false;
}

// 1-based line and column of a byte offset, for parse errors.
std::string Position(const std::string& text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

// Accepts a number that IsIntegerInRange allows for 0 to 2, or a string that equals one of
// ActionName's three names exactly; "Block" or "2" as a string fail.
bool ParseAction(const cJSON* item, int* action) {
  if (IsIntegerInRange(item, 0, 2)) {
    *action = static_cast<int>(item->valuedouble);
    return true;
  }
  if (!cJSON_IsString(item)) return false;
  for (int a = kActionAllow; a <= kActionBlock; ++a) {
    if (ActionName(a) == item->valuestring) {
      *action = a;
      return true;
    }
  }
  return false;
}

// Binds one rule object to its "rules[i]" label, so every error message names the rule it came
// from. Fail stores the message and returns false, so checks can be written as `return
// r.Fail(...)`.
class RuleReader {
 public:
  RuleReader(const cJSON* obj, std::string where, std::string* error)
      : obj_(obj), where_(std::move(where)), error_(error) {}

  bool Fail(const std::string& msg) {
    *error_ = where_ + ": " + msg;
    return false;
  }

  const cJSON* Get(const char* key) const {
    return cJSON_GetObjectItemCaseSensitive(obj_, key);
  }

  // Reads an optional integer in [lo, hi]; `present` tells whether it was there.
  bool Int(const char* key, double lo, double hi, const char* what, int64_t* value,
           bool* present = nullptr) {
    const cJSON* item = Get(key);
    if (present != nullptr) *present = item != nullptr;
    // An absent key leaves *value untouched. That is why ParseRule presets `v` with each default
    // before calling: 1 for "wait", -1 for "times".
    if (item == nullptr) return true;
    if (!IsIntegerInRange(item, lo, hi)) {
      return Fail(std::string("\"") + key + "\" must be " + what);
    }
    *value = static_cast<int64_t>(item->valuedouble);
    return true;
  }

  bool Bool(const char* key, bool* value, bool* present = nullptr) {
    const cJSON* item = Get(key);
    if (present != nullptr) *present = item != nullptr;
    // Like Int, an absent key keeps the field's current value, so the Rule's own initial values
    // act as the defaults.
    if (item == nullptr) return true;
    if (!cJSON_IsBool(item)) return Fail(std::string("\"") + key + "\" must be true or false");
    *value = cJSON_IsTrue(item);
    return true;
  }

 private:
  const cJSON* obj_;
  std::string where_;
  std::string* error_;
};

// A string, or an array of one or more strings; none may be empty.
bool StringList(RuleReader* r, const char* key, std::vector<std::string>* out) {
  const cJSON* item = r->Get(key);
  // An absent key adds nothing, and Rule::Matches treats an empty list as no condition at all.
  if (item == nullptr) return true;
  const std::string what = std::string("\"") + key + "\" must be a non-empty string or an array of them";
  if (cJSON_IsString(item)) {
    // Entries are appended to `out` without clearing it first. Empty strings are refused, and so
    // is an empty array (no child).
    if (item->valuestring[0] == '\0') return r->Fail(what);
    out->push_back(item->valuestring);
    return true;
  }
  if (!cJSON_IsArray(item) || item->child == nullptr) return r->Fail(what);
  for (const cJSON* e = item->child; e != nullptr; e = e->next) {
    if (!cJSON_IsString(e) || e->valuestring[0] == '\0') return r->Fail(what);
    out->push_back(e->valuestring);
  }
  return true;
}

// Checks run in a set order: unknown keys first, so a misspelt key is reported before any error
// about meaning; then the verdict or scripted kind, then the matching conditions, the reply fields
// and finally the combinations. Fields are written into *rule as they are read, so on failure the
// rule is only partly filled and must be discarded.
bool ParseRule(const cJSON* obj, size_t index, Rule* rule, std::string* error) {
  RuleReader r(obj, "rules[" + std::to_string(index) + "]", error);
  if (!cJSON_IsObject(obj)) return r.Fail("a rule must be a JSON object");
  for (const cJSON* item = obj->child; item != nullptr; item = item->next) {
    if (!KnownKey(item->string, kRuleKeys)) {
      return r.Fail(std::string("unknown key \"") + item->string + "\"");
    }
  }

  if (const cJSON* name = r.Get("name")) {
    if (!cJSON_IsString(name)) return r.Fail("\"name\" must be a string");
    rule->name = name->valuestring;
  }

  const cJSON* action = r.Get("action");
  // The mere presence of "action" makes a verdict rule; all scripted rules instead need "type".
  rule->is_verdict = action != nullptr;
  if (rule->is_verdict && !ParseAction(action, &rule->action)) {
    return r.Fail("\"action\" must be \"allow\", \"report\", \"block\" or 0, 1, 2");
  }

  int64_t v = 0;
  bool present = false;
  if (!r.Int("type", 0, 4294967295.0, "a message type (non-negative integer)", &v, &present)) {
    return false;
  }
  if (!present && !rule->is_verdict) {
    return r.Fail("\"type\" is required (or \"action\" for a verdict rule)");
  }
  // A verdict rule without "type" gets kMsgSignal, the type Plan treats as a verdict request; an
  // explicit "type" must equal it.
  rule->type = present ? static_cast<uint32_t>(v) : kMsgSignal;
  if (rule->is_verdict && rule->type != kMsgSignal) {
    return r.Fail("a verdict rule (\"action\") answers verdict requests, type 8 only");
  }

  // Preset because Int leaves `v` alone when "wait" is absent, which gives the default of 1.
  v = 1;
  if (!r.Int("wait", 0, 1, "0 or 1", &v)) return false;
  rule->wait = static_cast<uint32_t>(v);
  if (rule->is_verdict && rule->wait != 1) {
    return r.Fail("a verdict rule (\"action\") answers frames that wait, \"wait\" 1 only");
  }

  if (const cJSON* fn = r.Get("function")) {
    // Checked here to give "function" its own message; StringList then refuses empty strings and
    // non-string entries.
    if (!cJSON_IsString(fn) && !cJSON_IsArray(fn)) {
      return r.Fail("\"function\" must be a string or an array of strings");
    }
    if (!StringList(&r, "function", &rule->functions)) return false;
  }
  if (!StringList(&r, "path_contains", &rule->path_contains)) return false;
  if (!StringList(&r, "url_contains", &rule->url_contains)) return false;
  if (!StringList(&r, "flag", &rule->flags)) return false;

  const cJSON* context = r.Get("context");
  // The verdict reply is built once, at parse time. For example,
  // {"action":2,"context":{"rule":"x"}} gives the reply {"action":2,"context":{"rule":"x"}}, and
  // without "context" it is just {"action":2}.
  if (context != nullptr && !rule->is_verdict) {
    return r.Fail("\"context\" goes with \"action\" (it is sent back in the halt report)");
  }
  if (rule->is_verdict) {
    for (const char* key : kScriptedReplyKeys) {
      if (r.Get(key) != nullptr) {
        return r.Fail(std::string("\"action\" builds the reply itself and cannot be combined with \"") +
                      key + "\"");
      }
    }
    rule->has_reply = true;
    rule->reply = "{\"action\":" + std::to_string(rule->action);
    if (context != nullptr) rule->reply += ",\"context\":" + PrintCompact(context);
    rule->reply += "}";
  }

  // -1 means unlimited, because Plan only counts uses when times >= 0; "times": 0 makes a rule
  // that never answers.
  v = -1;
  if (!r.Int("times", 0, 1e15, "a non-negative integer", &v)) return false;
  rule->times = v;

  // A string reply is sent as its raw characters without quotes, so "reply": "abc" sends abc. Any
  // other JSON value is sent as compact JSON, so {"a": 1} sends {"a":1}.
  if (const cJSON* reply = r.Get("reply")) {
    rule->has_reply = true;
    rule->reply = cJSON_IsString(reply) ? std::string(reply->valuestring) : PrintCompact(reply);
  }

  v = 0;
  if (!r.Int("reply_size", 1, static_cast<double>(kMaxReplySize),
             "a byte count from 1 to 268435456", &v, &rule->has_reply_size)) {
    return false;
  }
  rule->reply_size = static_cast<size_t>(v);

  v = 0;
  bool has_delay = false;
  if (!r.Int("delay_ms", 0, kMaxDelayMs, "a delay in milliseconds (0 to 3600000)", &v,
             &has_delay)) {
    return false;
  }
  rule->delay_ms = static_cast<uint32_t>(v);

  v = 0;
  bool has_chunk_delay = false;
  if (!r.Int("chunk_delay_ms", 0, kMaxDelayMs, "a delay in milliseconds (0 to 3600000)", &v,
             &has_chunk_delay)) {
    return false;
  }
  rule->chunk_delay_ms = static_cast<uint32_t>(v);

  // An empty "chunks" array is allowed but still counts as shaping the reply in the combination
  // checks below.
  const cJSON* chunks = r.Get("chunks");
  if (chunks != nullptr) {
    if (!cJSON_IsArray(chunks)) return r.Fail("\"chunks\" must be an array of byte counts");
    for (const cJSON* c = chunks->child; c != nullptr; c = c->next) {
      if (!IsIntegerInRange(c, 1, static_cast<double>(kMaxReplySize))) {
        return r.Fail("\"chunks\" entries must be positive byte counts");
      }
      rule->chunks.push_back(static_cast<size_t>(c->valuedouble));
    }
  }

  bool has_bell = false, has_mid = false, has_close_after = false;
  if (!r.Bool("bell", &rule->bell, &has_bell)) return false;
  if (!r.Bool("bell_mid_chunk", &rule->bell_mid_chunk, &has_mid)) return false;
  if (!r.Bool("close", &rule->close)) return false;
  if (!r.Bool("close_after_reply", &rule->close_after_reply, &has_close_after)) return false;

  // Combinations that cannot mean anything are refused rather than guessed.
  if (rule->has_reply && rule->has_reply_size) {
    return r.Fail("\"reply\" and \"reply_size\" cannot be used together");
  }
  // These flags record whether a key was given at all, not its value, so even "bell": false next
  // to "close" is refused.
  const bool shapes_reply = has_bell || has_mid || has_close_after || chunks != nullptr ||
                            has_chunk_delay;
  if (rule->close && (rule->sends_reply() || shapes_reply)) {
    return r.Fail("\"close\" closes instead of replying and cannot be combined with a reply");
  }
  // A rule with none of "reply", "reply_size" or "close" is still valid and answers by sending
  // nothing; only "delay_ms" may go with "close" alone.
  if (!rule->sends_reply() && !rule->close && (shapes_reply || has_delay)) {
    return r.Fail("reply options given without \"reply\" or \"reply_size\"");
  }
  const size_t bells = (rule->bell ? 1 : 0) + (rule->bell_mid_chunk ? 1 : 0);
  // "reply_size" counts the bells too. Size 1 with only "bell" gives an empty body plus the bell,
  // while size 1 with both bells is refused.
  if (rule->has_reply_size && rule->reply_size < bells) {
    return r.Fail("\"reply_size\" is smaller than the bells it must include");
  }
  // With a first chunk of one byte, the extra bell could only be that chunk's last byte, which
  // BuildReplySteps is meant to avoid.
  if (rule->bell_mid_chunk && !rule->chunks.empty() && rule->chunks[0] < 2) {
    return r.Fail("\"bell_mid_chunk\" needs a first chunk of at least 2 bytes");
  }
  return true;
}

}  // namespace

// Type and wait must match exactly. Each condition given must hold, and inside a list any one
// entry is enough. For example, a rule with "function": ["unlink","rename"] and "path_contains":
// "/uploads/" matches an unlink event whose path is "/srv/www/uploads/a.php". An event with no
// path fields fails every path_contains rule.
bool Rule::Matches(uint32_t frame_type, uint32_t frame_wait, const EventView& event) const {
  if (type != frame_type || wait != frame_wait) return false;
  if (!functions.empty()) {
    if (!event.has_function) return false;
    bool any = false;
    for (const auto& f : functions) any = any || f == event.function;
    if (!any) return false;
  }
  if (!path_contains.empty()) {
    bool any = false;
    for (const auto& needle : path_contains) {
      for (const auto& field : event.paths) {
        any = any || field.value.find(needle) != std::string::npos;
      }
    }
    if (!any) return false;
  }
  if (!flags.empty()) {
    bool any = false;
    for (const auto& f : flags) {
      for (const auto& set : event.flags) any = any || f == set;
    }
    if (!any) return false;
  }
  if (!url_contains.empty()) {
    if (!event.has_url) return false;
    bool any = false;
    for (const auto& needle : url_contains) any = any || event.url.find(needle) != std::string::npos;
    if (!any) return false;
  }
  return true;
}

// The body is meant to be exactly `size` bytes. Ten bytes or more give {"pad":"..."} filled with
// x, so 12 gives {"pad":"xx"}. From 2 to 9 bytes it is "{}" followed by spaces, so 5 gives "{}
// ". Below that the body is all spaces, and 0 gives an empty string.
std::string PaddedJsonBody(size_t size) {
  static const char kHead[] = "{\"pad\":\"";
  static const char kTail[] = "\"}";
  const size_t overhead = sizeof(kHead) - 1 + sizeof(kTail) - 1;  // 10
  if (size >= overhead) {
    std::string out;
    out.reserve(size);
    out += kHead;
    out.append(size - overhead, 'x');
    out += kTail;
    return out;
  }
  if (size >= 2) return "{}" + std::string(size - 2, ' ');
  return std::string(size, ' ');
}

// A close rule gives a single close step carrying the rule's delay, and a rule with no reply gives
// no steps. Otherwise the wire bytes are the body plus the bells, and the body is shortened by the
// bell count so that reply_size is the total on the wire. For example, reply_size 20 with "bell"
// makes a 19-byte {"pad":...} body followed by one bell.
std::vector<ReplyStep> BuildReplySteps(const Rule& rule) {
  std::vector<ReplyStep> steps;
  if (rule.close) {
    ReplyStep s;
    s.kind = ReplyStep::Kind::kClose;
    s.delay_ms = rule.delay_ms;
    steps.push_back(std::move(s));
    return steps;
  }
  if (!rule.sends_reply()) return steps;

  const size_t bells = (rule.bell ? 1 : 0) + (rule.bell_mid_chunk ? 1 : 0);
  std::string wire = rule.has_reply_size
                         ? PaddedJsonBody(rule.reply_size > bells ? rule.reply_size - bells : 0)
                         : rule.reply;
  if (rule.bell) wire.push_back(static_cast<char>(kBell));
  if (rule.bell_mid_chunk) {
    // The extra bell goes in the middle of the first chunk, never as its
    // last byte, so the reader sees a bell arrive inside a chunk.
    const size_t total = wire.size() + 1;
    // `total` is the length after the insert. Taking pos = (first - 1) / 2 keeps the bell before
    // the first chunk's last byte whenever that chunk has at least 2 bytes. For example, wire
    // "abc" plus a bell with chunks [3] gives total 5, pos 1 and a first chunk of "a", bell, "b".
    // With no chunks, pos is 2.
    size_t first = rule.chunks.empty() ? total : rule.chunks[0];
    if (first > total) first = total;
    const size_t pos = first >= 1 ? (first - 1) / 2 : 0;
    wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(kBell));
  }

  size_t offset = 0;
  size_t next_chunk = 0;
  // Chunk sizes are used in order. A size at or above what remains takes the rest, and once the
  // list runs out the remainder goes in one last write. So 10 bytes with [3,4] are written as 3, 4
  // and 3 bytes. Only the first write waits for "delay_ms"; later writes wait for
  // "chunk_delay_ms".
  while (offset < wire.size()) {
    size_t len = wire.size() - offset;
    if (next_chunk < rule.chunks.size() && rule.chunks[next_chunk] < len) {
      len = rule.chunks[next_chunk];
    }
    ++next_chunk;
    ReplyStep s;
    s.kind = ReplyStep::Kind::kWrite;
    s.delay_ms = steps.empty() ? rule.delay_ms : rule.chunk_delay_ms;
    s.bytes.assign(wire, offset, len);
    steps.push_back(std::move(s));
    offset += len;
  }
  if (rule.close_after_reply) {
    ReplyStep s;
    s.kind = ReplyStep::Kind::kClose;
    // The close follows the last write without a pause; it carries the rule's delay only when
    // there was nothing to write, as with an empty "reply".
    s.delay_ms = steps.empty() ? rule.delay_ms : 0;
    steps.push_back(std::move(s));
  }
  return steps;
}

// The result is built in a local Scenario and moved into *out only on success, so a failed parse
// leaves *out as it was. "offline_action" is only checked here; its sole use is inside the
// pushable rules text, which is computed whether or not pushing is asked for.
bool Scenario::Parse(const std::string& text, Scenario* out, std::string* error) {
  size_t error_offset = 0;
  JsonPtr root = ParseJson(text.data(), text.size(), &error_offset);
  if (!root) {
    *error = "not valid JSON (" + Position(text, error_offset) + ")";
    return false;
  }
  if (!cJSON_IsObject(root.get())) {
    *error = "the scenario must be a JSON object";
    return false;
  }
  for (const cJSON* item = root->child; item != nullptr; item = item->next) {
    if (!KnownKey(item->string, kTopKeys)) {
      *error = std::string("unknown top-level key \"") + item->string +
               "\" (expected rules, default_action, offline_action, settings)";
      return false;
    }
  }
  if (const cJSON* oa = cJSON_GetObjectItemCaseSensitive(root.get(), "offline_action")) {
    int action = -1;
    // "report" is refused here although ParseAction accepts it, so only allow and block pass.
    if (!ParseAction(oa, &action) || action == kActionReport) {
      *error = "\"offline_action\" must be 0 or 2 (or \"allow\", \"block\")";
      return false;
    }
  }

  Scenario s;
  if (const cJSON* da = cJSON_GetObjectItemCaseSensitive(root.get(), "default_action")) {
    if (!ParseAction(da, &s.default_action_)) {
      *error = "\"default_action\" must be 0, 1 or 2 (or \"allow\", \"report\", \"block\")";
      return false;
    }
    s.has_default_action_ = true;
  }
  if (const cJSON* st = cJSON_GetObjectItemCaseSensitive(root.get(), "settings")) {
    if (!cJSON_IsObject(st)) {
      *error = "\"settings\" must be a JSON object";
      return false;
    }
    s.has_settings_ = true;
    s.settings_ = PrintCompact(st);
  }
  if (const cJSON* rules = cJSON_GetObjectItemCaseSensitive(root.get(), "rules")) {
    if (!cJSON_IsArray(rules)) {
      *error = "\"rules\" must be an array";
      return false;
    }
    size_t index = 0;
    for (const cJSON* r = rules->child; r != nullptr; r = r->next, ++index) {
      Rule rule;
      if (!ParseRule(r, index, &rule, error)) return false;
      s.has_verdict_rules_ = s.has_verdict_rules_ || rule.is_verdict;
      s.rules_.push_back(std::move(rule));
    }
  }
  // One use counter per rule, all starting at zero; Plan indexes it in step with rules_.
  s.used_.assign(s.rules_.size(), 0);
  s.pushable_ = PushableRules(root.get());
  *out = std::move(s);
  return true;
}

bool Scenario::LoadFile(const std::string& path, Scenario* out, std::string* error) {
  std::string text;
  if (!ReadWholeFile(path, &text, error)) return false;
  // Parse errors get the path in front; errors from ReadWholeFile are passed on as they come.
  if (!Parse(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

void Scenario::SetSettings(const std::string& compact_json, const std::string& origin) {
  has_settings_ = true;
  // While pushing, the pushable keys replace keys of the same name in the given settings. For
  // example, {"config_id":2,"rules":[]} keeps config_id and takes the rules file's "rules". The
  // origin becomes the label Plan reports for settings replies.
  settings_ = push_rules_ ? WithKeysOf(compact_json, pushable_) : compact_json;
  settings_origin_ = origin;
}

void Scenario::PushRules() {
  push_rules_ = true;
  // Without settings, the served object starts from {} and so holds only the pushed keys.
  // settings_origin_ is left as it is.
  settings_ = WithKeysOf(has_settings_ ? settings_ : "{}", pushable_);
  has_settings_ = true;
}

ReplyPlan Scenario::Plan(uint32_t type, uint32_t wait, const std::string* function) {
  // Only the function is known here, so a rule with path, URL or flag conditions cannot match, and
  // with no request id nothing is echoed in a verdict.
  EventView event;
  if (function != nullptr) {
    event.has_function = true;
    event.function = *function;
  }
  return Plan(type, wait, event);
}

namespace {

// A verdict body {"action":N...} with the event's request id after the
// action, so that the module never takes it for another request's answer.
std::string WithRequestId(const std::string& verdict, const EventView& event) {
  // Inserts the id right after the first key's value by finding the first ',' or '}' after the
  // opening brace. This relies on the action being a plain number, as both ParseRule and Plan
  // write it. For example, {"action":2,"context":{}} with the id "ab" becomes
  // {"action":2,"request_id":"ab","context":{}}. cJSON prints the id, so quotes in it are escaped.
  if (event.request_id.empty()) return verdict;
  const size_t end = verdict.find_first_of(",}", 1);
  if (end == std::string::npos) return verdict;
  cJSON* id = cJSON_CreateString(event.request_id.c_str());
  const std::string text = PrintCompact(id);
  cJSON_Delete(id);
  return verdict.substr(0, end) + ",\"request_id\":" + text + verdict.substr(end);
}

}  // namespace

ReplyPlan Scenario::Plan(uint32_t type, uint32_t wait, const EventView& event) {
  ReplyPlan plan;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    // The first matching rule that still has uses left wins; a rule whose "times" is used up
    // passes the frame on to the rules after it.
    if (!r.Matches(type, wait, event)) continue;
    if (r.times >= 0 && used_[i] >= r.times) continue;
    ++used_[i];
    plan.source = ReplyPlan::Source::kRule;
    plan.rule_index = static_cast<int>(i);
    plan.label = "rule " + std::to_string(i);
    if (!r.name.empty()) plan.label += " \"" + r.name + "\"";
    if (r.is_verdict && !event.request_id.empty()) {
      // A copy takes the echoed id, so the stored rule keeps its plain reply for the next request.
      Rule echoed = r;
      echoed.reply = WithRequestId(r.reply, event);
      plan.steps = BuildReplySteps(echoed);
    } else {
      plan.steps = BuildReplySteps(r);
    }
    return plan;
  }
  // Fallbacks apply only to frames that wait. Otherwise the plan keeps its default source and has
  // no steps, which means nothing is sent.
  if (wait != 1) return plan;
  std::string body;
  // A verdict request takes the default action only when answers_verdicts_by_default() holds; a
  // waiting statistics report gets the current settings text. Either fallback is a single write of
  // the body followed by one bell.
  if (type == kMsgSignal && answers_verdicts_by_default()) {
    plan.source = ReplyPlan::Source::kDefaultAction;
    plan.label = "default_action";
    body = WithRequestId("{\"action\":" + std::to_string(default_action_) + "}", event);
  } else if (type == kMsgStatistics && has_settings_) {
    plan.source = ReplyPlan::Source::kSettings;
    plan.label = settings_origin_;
    body = settings_;
  } else {
    return plan;
  }
  ReplyStep step;
  step.bytes = body;
  step.bytes.push_back(static_cast<char>(kBell));
  plan.steps.push_back(std::move(step));
  return plan;
}

}  // namespace vp::agent
