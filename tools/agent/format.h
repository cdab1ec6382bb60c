// Output of the dev agent: record lines (JSON Lines, also printed by
// --json) and the readable watch-mode lines. Pure string building.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "json_util.h"
#include "scenario.h"

namespace vp::agent {

// Parses a frame's JSON text; null when it is not valid JSON.
JsonPtr ParseFrameJson(const Frame& frame);

// The frame's "intercepted_function" string, when the JSON has one.
bool FrameFunction(const cJSON* json, std::string* function);

// Which frames are printed and recorded: a frame passes when its type is in
// `types` (or `types` is empty) and its intercepted function is in
// `functions` (or `functions` is empty).
struct Filter {
  std::vector<uint32_t> types;
  std::vector<std::string> functions;

  bool Matches(uint32_t type, const std::string* function) const;
};

// One record line, without the trailing newline:
// {"conn":1,"seq":2,"type":8,"wait":1,"terminator":7,"reserved_zero":true,
//  "json":{...},"peer_pid":123}
// When the text is not valid JSON, "json" is null and "raw" holds the text;
// with_text adds "text", the frame's text as sent, to a line with "json".
std::string RecordFrameLine(const Frame& frame, const cJSON* json, uint64_t conn,
                            uint64_t seq, int64_t peer_pid, bool with_text = false);
std::string RecordConnectLine(uint64_t conn, int64_t peer_pid);
std::string RecordCloseLine(uint64_t conn);

// Watch-mode text for a frame, e.g.
//
//   12:00:00.000 conn 2 #7 verdict request (8) wait=1 function=unlink pid=123 request=3ca6... self-deletion
//       path=/srv/www/a.php file=/srv/www/a.php url=http://example.test/a.php
//       verdict: block {"action":2,"context":{"rule":"x"}} (rule 0 "x")
//       {"is_self_deletion":true,"request_id":"3ca6...",...}
//
// The first line: time, connection, frame number, message type by name and
// number, wait flag, then the intercepted function, process id, request id
// and what matters for the type (flags of a verdict request, the status of
// a statistics report, the code and message of an error report, ...). The
// second, when the event has any: its path-like fields (see EventView) and
// its URL. The third, when `plan` is given and the frame waits or gets a
// reply anyway: what the agent answers. Last, unless `with_json` is false,
// the compact JSON. Ends with a newline. `clock` is FormatClock's output.
std::string WatchFrameText(const Frame& frame, const cJSON* json, uint64_t conn,
                           uint64_t seq, const std::string& clock,
                           const ReplyPlan* plan = nullptr, bool with_json = true);

// The reply line's text without indentation or newline, e.g.
// `verdict: block {"action":2} (rule 0)`; empty when nothing is to be said
// (no reply to a frame that does not wait).
std::string DescribeReply(uint32_t type, uint32_t wait, const ReplyPlan& plan);
std::string WatchConnectText(uint64_t conn, int64_t peer_pid, const std::string& clock);
std::string WatchCloseText(uint64_t conn, const std::string& clock);

// HH:MM:SS.mmm in local time.
std::string FormatClock(int64_t unix_ms);

}  // namespace vp::agent
