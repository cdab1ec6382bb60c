/*
 * Builds the agent's output strings: JSON Lines records of connects, frames and closes, and the
 * readable watch-mode text. WatchFrameText composes a header line, a path line from ViewOfEvent, a
 * reply line from DescribeReply and the compact JSON. String values pass through Shown, which
 * prints them bare or JSON-quoted and shortened so fields on a line stay apart. The functions keep
 * no state; callers pass the parsed JSON from ParseFrameJson, which is null for frames that are
 * not strict UTF-8 JSON.
 */
#include "format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "event_view.h"
#include "utf8_check.h"

namespace vp::agent {

namespace {

// Byte cap for one field value in watch lines; Shorten adds "..." after it.
constexpr size_t kMaxSummaryValue = 120;
// Byte cap for the reply body shown on the reply line.
constexpr size_t kMaxReplyShown = 200;

// Quotes and escapes through cJSON; if the item cannot be created the result is an empty JSON
// string.
std::string JsonString(const std::string& s) {
  JsonPtr item(cJSON_CreateString(s.c_str()));
  return item ? PrintCompact(item.get()) : std::string("\"\"");
}

// Cuts at a byte count, e.g. 125 bytes with max 120 gives the first 120 bytes plus "...", 123 in
// all.
std::string Shorten(const std::string& s, size_t max) {
  return s.size() > max ? s.substr(0, max) + "..." : s;
}

// A string value as shown: bare when it is made of characters that cannot
// be mistaken for the separators of the line, else quoted as JSON.
std::string Shown(const std::string& value) {
  // An empty value is never bare, so it shows as "" rather than vanishing after "name=".
  bool bare = !value.empty();
  for (unsigned char c : value) {
    // Space, control bytes, quote, backslash, DEL and every byte from 0x80 up force quoting, so
    // any non-ASCII UTF-8 value is shown quoted; e.g. "a b" shows as "a b" in quotes.
    if (c <= ' ' || c == '"' || c == '\\' || c >= 0x7f) {
      bare = false;
      break;
    }
  }
  return Shorten(bare ? value : JsonString(value), kMaxSummaryValue);
}

void AddField(std::string* out, const char* name, const std::string& value) {
  *out += " ";
  *out += name;
  *out += "=";
  *out += value;
}

// Only a JSON true adds the word; false, missing or any other value adds nothing.
void AddFlag(std::string* out, const cJSON* json, const char* key, const char* flag) {
  if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json, key))) {
    *out += " ";
    *out += flag;
  }
}

// Any JSON value under `key`, compact and shortened; strings as Shown.
void AddValue(std::string* out, const cJSON* json, const char* key, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
  // A missing key adds no field; a JSON null still prints as name=null.
  if (item == nullptr) return;
  AddField(out, name,
           cJSON_IsString(item) ? Shown(item->valuestring)
                                : Shorten(PrintCompact(item), kMaxSummaryValue));
}

void AddNumber(std::string* out, const cJSON* json, const char* key, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
  // Non-numbers under the key are skipped rather than shown.
  if (cJSON_IsNumber(item)) AddField(out, name, PrintCompact(item));
}

// What matters most in each message type, after the common fields.
void AddTypeFields(std::string* out, uint32_t type, const cJSON* json) {
  // Command reports and unknown types add nothing beyond the common fields.
  switch (type) {
    case kMsgSignal:
      AddFlag(out, json, "is_self_deletion", "self-deletion");
      AddFlag(out, json, "is_self_mutation", "self-mutation");
      AddFlag(out, json, "is_excess_runtime", "long-running");
      AddNumber(out, json, "current_create_mutate_count", "changed_files");
      AddNumber(out, json, "current_high_risk_count", "commands");
      break;
    case kMsgHalt:
      AddValue(out, json, "action", "action");
      AddValue(out, json, "context", "context");
      break;
    case kMsgFile:
      AddValue(out, json, "mode", "mode");
      AddNumber(out, json, "size", "size_before");
      AddFlag(out, json, "new", "new");
      break;
    case kMsgStatistics:
      AddValue(out, json, "status", "status");
      AddNumber(out, json, "config_id", "config_id");
      AddValue(out, json, "sapi", "sapi");
      break;
    case kMsgDirect:
      AddValue(out, json, "rasp", "rasp");
      break;
    case kMsgError:
      AddNumber(out, json, "type", "code");
      AddValue(out, json, "php_error_type", "php_error_type");
      AddValue(out, json, "message", "message");
      break;
    default:
      break;
  }
}

}  // namespace

// cJSON alone would not reject these bytes, so the UTF-8 check comes first; a null result sends
// the frame down the "raw" paths of the record and watch output.
JsonPtr ParseFrameJson(const Frame& frame) {
  // Strict, as a real agent's decoder: text that is not UTF-8 is no JSON.
  if (!IsStrictUtf8(frame.text.data(), frame.text.size())) return JsonPtr();
  return ParseJson(frame.text);
}

// `function` is written only when true is returned.
bool FrameFunction(const cJSON* json, std::string* function) {
  if (!cJSON_IsObject(json)) return false;
  const cJSON* fn = cJSON_GetObjectItemCaseSensitive(json, "intercepted_function");
  if (!cJSON_IsString(fn)) return false;
  *function = fn->valuestring;
  return true;
}

bool Filter::Matches(uint32_t type, const std::string* function) const {
  // An empty list does not restrict; otherwise the type must be one of the listed values.
  if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end()) {
    return false;
  }
  // Once functions are listed, a frame with no intercepted function never passes.
  if (!functions.empty() &&
      (function == nullptr ||
       std::find(functions.begin(), functions.end(), *function) == functions.end())) {
    return false;
  }
  return true;
}

std::string RecordFrameLine(const Frame& frame, const cJSON* json, uint64_t conn,
                            uint64_t seq, int64_t peer_pid, bool with_text) {
  // The header fields are plain integers and a boolean, so the line is built by concatenation;
  // only the JSON and text parts go through cJSON.
  std::string out = "{\"conn\":" + std::to_string(conn) + ",\"seq\":" + std::to_string(seq) +
                    ",\"type\":" + std::to_string(frame.type) +
                    ",\"wait\":" + std::to_string(frame.wait) +
                    ",\"terminator\":" + std::to_string(frame.terminator) +
                    ",\"reserved_zero\":" + (frame.reserved_zero ? "true" : "false") +
                    ",\"json\":";
  // A parsed frame is reprinted compactly, so the original spacing survives only through the
  // optional "text".
  if (json != nullptr) {
    out += PrintCompact(json);
    if (with_text) {
      out += ",\"text\":";
      out += JsonString(frame.text);
    }
  } else {
    out += "null,\"raw\":";
    out += JsonString(frame.text);
    // Marks that parsing failed on the encoding, not on the JSON syntax.
    if (!IsStrictUtf8(frame.text.data(), frame.text.size())) out += ",\"bad_utf8\":true";
  }
  out += ",\"peer_pid\":" + std::to_string(peer_pid) + "}";
  return out;
}

std::string RecordConnectLine(uint64_t conn, int64_t peer_pid) {
  return "{\"event\":\"connect\",\"conn\":" + std::to_string(conn) +
         ",\"peer_pid\":" + std::to_string(peer_pid) + "}";
}

std::string RecordCloseLine(uint64_t conn) {
  return "{\"event\":\"close\",\"conn\":" + std::to_string(conn) + "}";
}

std::string WatchFrameText(const Frame& frame, const cJSON* json, uint64_t conn,
                           uint64_t seq, const std::string& clock, const ReplyPlan* plan,
                           bool with_json) {
  // E.g. "12:00:00.000 conn 2 #7 verdict request (8) wait=1".
  std::string out = clock + " conn " + std::to_string(conn) + " #" + std::to_string(seq) + " " +
                    MessageTypeName(frame.type) + " (" + std::to_string(frame.type) + ")" +
                    " wait=" + std::to_string(frame.wait);
  // Bell is the usual terminator, so only the other one is called out.
  if (frame.terminator != kBell) out += " term=NUL";
  if (!frame.reserved_zero) out += " reserved!=0";
  // Called even for a null or non-object JSON, which yields an empty view and so no path line.
  const EventView view = ViewOfEvent(json);
  if (cJSON_IsObject(json)) {
    if (view.has_function) AddField(&out, "function", Shown(view.function));
    AddNumber(&out, json, "pid", "pid");
    const cJSON* request = cJSON_GetObjectItemCaseSensitive(json, "request_id");
    // An empty request id is left out instead of printing an empty quoted field.
    if (cJSON_IsString(request) && request->valuestring[0] != '\0') {
      AddField(&out, "request", Shown(request->valuestring));
    }
    AddTypeFields(&out, frame.type, json);
  }
  out += "\n";

  std::string paths;
  // Order is the event's path, source, then file or command arguments, and the URL last.
  for (const PathField& p : view.paths) AddField(&paths, p.name.c_str(), Shown(p.value));
  if (view.has_url) AddField(&paths, "url", Shown(view.url));
  // Three spaces plus AddField's leading space give the same four-space indent as the lines below.
  if (!paths.empty()) out += "   " + paths + "\n";

  if (plan != nullptr) {
    const std::string reply = DescribeReply(frame.type, frame.wait, *plan);
    // DescribeReply returns empty for a frame without wait that gets no reply, so no line is
    // added.
    if (!reply.empty()) out += "    " + reply + "\n";
  }

  if (!with_json) return out;
  out += "    ";
  if (json != nullptr) {
    out += PrintCompact(json);
  } else {
    // Unparsed text is still quoted so control bytes cannot break the watch output.
    out += "(not JSON) " + JsonString(frame.text);
  }
  out += "\n";
  return out;
}

std::string DescribeReply(uint32_t type, uint32_t wait, const ReplyPlan& plan) {
  std::string bytes;
  bool closes = false;
  // All write steps are joined into the reply as sent; any other step kind counts as closing the
  // connection.
  for (const ReplyStep& step : plan.steps) {
    if (step.kind == ReplyStep::Kind::kWrite) {
      bytes += step.bytes;
    } else {
      closes = true;
    }
  }
  // With no steps, only a waiting frame is worth a line, since the module is left without an
  // answer.
  if (plan.steps.empty()) {
    return wait == 1 ? "reply: none (the module goes on without an answer)" : std::string();
  }

  std::string out;
  std::string body = bytes;
  // One trailing bell is stripped so the body can parse as JSON.
  if (!body.empty() && body.back() == static_cast<char>(kBell)) body.pop_back();
  JsonPtr parsed = ParseJson(body);
  const cJSON* action = cJSON_IsObject(parsed.get())
                            ? cJSON_GetObjectItemCaseSensitive(parsed.get(), "action")
                            : nullptr;
  // Steps but no bytes means the only effect is a close; clearing `closes` keeps it from being
  // said twice.
  if (bytes.empty()) {
    out = "reply: closes the connection";
    closes = false;
  } else if (type == kMsgSignal && cJSON_IsNumber(action)) {
    // The module truncates the number toward zero.
    const double a = action->valuedouble;
    // Values outside (-3, 3), NaN included, map to 99; e.g. 2.9 gives 2, -0.5 gives 0, 3.0 gives
    // 99, and -2.5 gives -2, which like 99 falls to the unknown-action text.
    const int n = (a > -3 && a < 3) ? static_cast<int>(a) : 99;
    out = "verdict: " + (n >= 0 && n <= 2 ? ActionName(n) : std::string("allow (unknown action)")) +
          " " + Shorten(body, kMaxReplyShown);
  } else if (type == kMsgStatistics && parsed) {
    out = "settings: " + Shorten(body, kMaxReplyShown);
  } else {
    // Anything else is shown as a quoted JSON string of the bytes.
    out = "reply: " + Shorten(JsonString(body), kMaxReplyShown);
  }
  if (!plan.label.empty()) out += " (" + plan.label + ")";
  // steps is non-empty here; only the first step's delay is reported.
  if (plan.steps.front().delay_ms > 0) {
    out += " after " + std::to_string(plan.steps.front().delay_ms) + " ms";
  }
  if (closes) out += ", then closes the connection";
  return out;
}

std::string WatchConnectText(uint64_t conn, int64_t peer_pid, const std::string& clock) {
  return clock + " conn " + std::to_string(conn) + " connected (peer pid " +
         std::to_string(peer_pid) + ")\n";
}

std::string WatchCloseText(uint64_t conn, const std::string& clock) {
  return clock + " conn " + std::to_string(conn) + " closed\n";
}

// Milliseconds come from unix_ms % 1000, e.g. 1700000000123 gives seconds 1700000000 and ".123";
// hours, minutes and seconds use the local time zone.
std::string FormatClock(int64_t unix_ms) {
  const time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm_local;
  // The reentrant form writes into tm_local instead of shared static storage.
  localtime_r(&secs, &tm_local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm_local.tm_hour, tm_local.tm_min,
                tm_local.tm_sec, static_cast<int>(unix_ms % 1000));
  return buf;
}

}  // namespace vp::agent
