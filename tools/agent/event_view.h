// What verdict rules and the watch output look at in an event: the
// intercepted function, the path-like fields, the request URL and the
// flags.
#pragma once

#include <string>
#include <vector>

#include "json_util.h"

namespace vp::agent {

// One path-like value of an event and where it came from:
//   "path"    the event's "path" (the executing script for verdict requests
//             and command reports, the target for file reports)
//   "source"  the "source" of a copy's file report
//   "file"    a file argument of the intercepted call (first backtrace frame)
//   "command" the command argument of an intercepted command built-in
struct PathField {
  std::string name;
  std::string value;

  bool operator==(const PathField& o) const { return name == o.name && value == o.value; }
};

struct EventView {
  bool has_function = false;
  std::string function;         // "intercepted_function"
  std::vector<PathField> paths;
  bool has_url = false;
  std::string url;              // "url" (web requests only)
  // Top-level keys whose value is true: "is_self_deletion",
  // "is_self_mutation", "is_excess_runtime", a file report's "new".
  std::vector<std::string> flags;
  // "request_id", echoed in verdicts so that the module can tell them apart
  // (empty when the event has none)
  std::string request_id;

  const std::string* function_or_null() const { return has_function ? &function : nullptr; }
};

// Reads the view out of an event's JSON; an empty view for anything that
// is not an object.
EventView ViewOfEvent(const cJSON* json);

// Which arguments of an intercepted built-in are paths or commands: a
// bitmask over argument positions, and whether they are commands. Returns
// false for functions whose arguments are neither (mail, agent code's
// __vrmta, unknown names).
bool PathArguments(const std::string& function, unsigned* positions, bool* commands);

}  // namespace vp::agent
