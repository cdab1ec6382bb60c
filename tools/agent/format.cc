#include "format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace vp::agent {

namespace {

// The fields most worth seeing at a glance, in the order they are shown.
const char* const kSummaryFields[] = {
    "intercepted_function", "path", "pid", "request_id", "status", "message", "type",
};
constexpr size_t kMaxSummaryValue = 120;

std::string JsonString(const std::string& s) {
  JsonPtr item(cJSON_CreateString(s.c_str()));
  return item ? PrintCompact(item.get()) : std::string("\"\"");
}

}  // namespace

JsonPtr ParseFrameJson(const Frame& frame) { return ParseJson(frame.text); }

bool FrameFunction(const cJSON* json, std::string* function) {
  if (!cJSON_IsObject(json)) return false;
  const cJSON* fn = cJSON_GetObjectItemCaseSensitive(json, "intercepted_function");
  if (!cJSON_IsString(fn)) return false;
  *function = fn->valuestring;
  return true;
}

bool Filter::Matches(uint32_t type, const std::string* function) const {
  if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end()) {
    return false;
  }
  if (!functions.empty() &&
      (function == nullptr ||
       std::find(functions.begin(), functions.end(), *function) == functions.end())) {
    return false;
  }
  return true;
}

std::string RecordFrameLine(const Frame& frame, const cJSON* json, uint64_t conn,
                            uint64_t seq, int64_t peer_pid) {
  std::string out = "{\"conn\":" + std::to_string(conn) + ",\"seq\":" + std::to_string(seq) +
                    ",\"type\":" + std::to_string(frame.type) +
                    ",\"wait\":" + std::to_string(frame.wait) +
                    ",\"terminator\":" + std::to_string(frame.terminator) +
                    ",\"reserved_zero\":" + (frame.reserved_zero ? "true" : "false") +
                    ",\"json\":";
  if (json != nullptr) {
    out += PrintCompact(json);
  } else {
    out += "null,\"raw\":";
    out += JsonString(frame.text);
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
                           uint64_t seq, const std::string& clock) {
  std::string out = clock + " conn " + std::to_string(conn) + " #" + std::to_string(seq) + " " +
                    MessageTypeName(frame.type) + " (" + std::to_string(frame.type) + ")" +
                    " wait=" + std::to_string(frame.wait);
  if (frame.terminator != kBell) out += " term=NUL";
  if (!frame.reserved_zero) out += " reserved!=0";
  if (cJSON_IsObject(json)) {
    for (const char* key : kSummaryFields) {
      const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
      if (item == nullptr) continue;
      std::string value = PrintCompact(item);
      if (value.size() > kMaxSummaryValue) value = value.substr(0, kMaxSummaryValue) + "...";
      out += " ";
      out += key;
      out += "=";
      out += value;
    }
  }
  out += "\n    ";
  if (json != nullptr) {
    out += PrintCompact(json);
  } else {
    out += "(not JSON) " + JsonString(frame.text);
  }
  out += "\n";
  return out;
}

std::string WatchConnectText(uint64_t conn, int64_t peer_pid, const std::string& clock) {
  return clock + " conn " + std::to_string(conn) + " connected (peer pid " +
         std::to_string(peer_pid) + ")\n";
}

std::string WatchCloseText(uint64_t conn, const std::string& clock) {
  return clock + " conn " + std::to_string(conn) + " closed\n";
}

std::string FormatClock(int64_t unix_ms) {
  const time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm_local;
  localtime_r(&secs, &tm_local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm_local.tm_hour, tm_local.tm_min,
                tm_local.tm_sec, static_cast<int>(unix_ms % 1000));
  return buf;
}

}  // namespace vp::agent
