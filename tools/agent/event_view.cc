/*
 * Turns one event's JSON object into an EventView: its intercepted function, its path-like fields,
 * the flags set to true, the URL and the request id. Path fields come in a fixed order: the
 * event's "path", then "source", then arguments of the first backtrace frame. Arguments are taken
 * only when kArgTable lists the function and that frame names the same function. PathArguments is
 * the table lookup that ViewOfEvent and other callers share.
 */
#include "event_view.h"

#include <cstring>

namespace vp::agent {

namespace {

// One row per intercepted built-in: `positions` marks which arguments to read, and `commands`
// makes them "command" fields instead of "file" fields.
struct ArgTable {
  const char* function;
  unsigned positions;  // bit i: argument i
  bool commands;
};

// The intercepted built-ins whose arguments name files or commands.
const ArgTable kArgTable[] = {
    {"fopen", 1u << 0, false},
    {"file_put_contents", 1u << 0, false},
    {"copy", (1u << 0) | (1u << 1), false},
    {"move_uploaded_file", (1u << 0) | (1u << 1), false},
    {"rename", (1u << 0) | (1u << 1), false},
    {"touch", 1u << 0, false},
    {"unlink", 1u << 0, false},
    {"system", 1u << 0, true},
    {"exec", 1u << 0, true},
    {"shell_exec", 1u << 0, true},
    {"passthru", 1u << 0, true},
    {"popen", 1u << 0, true},
    {"proc_open", 1u << 0, true},
};

// Only non-empty strings are kept; a missing item, a number, null or "" adds nothing.
void AddString(const cJSON* item, const char* name, std::vector<PathField>* out) {
  if (cJSON_IsString(item) && item->valuestring[0] != '\0') {
    out->push_back({name, item->valuestring});
  }
}

}  // namespace

// Exact, case-sensitive linear match on the name; on a miss `positions` and `commands` are left as
// the caller set them.
bool PathArguments(const std::string& function, unsigned* positions, bool* commands) {
  for (const ArgTable& row : kArgTable) {
    if (function == row.function) {
      *positions = row.positions;
      *commands = row.commands;
      return true;
    }
  }
  return false;
}

EventView ViewOfEvent(const cJSON* json) {
  EventView view;
  // Anything but an object gives a default view: no function, no URL, empty paths, flags and
  // request id.
  if (!cJSON_IsObject(json)) return view;

  const cJSON* fn = cJSON_GetObjectItemCaseSensitive(json, "intercepted_function");
  if (cJSON_IsString(fn)) {
    view.has_function = true;
    view.function = fn->valuestring;
  }
  AddString(cJSON_GetObjectItemCaseSensitive(json, "path"), "path", &view.paths);
  AddString(cJSON_GetObjectItemCaseSensitive(json, "source"), "source", &view.paths);

  // The first backtrace frame is the intercepted call itself, with its
  // arguments. Only trust it when it names the same function.
  unsigned positions = 0;
  bool commands = false;
  const cJSON* backtrace = cJSON_GetObjectItemCaseSensitive(json, "backtrace");
  // The first element of the array, or null for an empty or absent backtrace.
  const cJSON* first = cJSON_IsArray(backtrace) ? backtrace->child : nullptr;
  // PathArguments runs last, so positions and commands stay 0 and false unless the function is
  // listed.
  if (view.has_function && cJSON_IsObject(first) &&
      PathArguments(view.function, &positions, &commands)) {
    const cJSON* frame_fn = cJSON_GetObjectItemCaseSensitive(first, "function");
    const cJSON* args = cJSON_GetObjectItemCaseSensitive(first, "args");
    if (cJSON_IsString(frame_fn) && view.function == frame_fn->valuestring &&
        cJSON_IsArray(args)) {
      const char* name = commands ? "command" : "file";
      unsigned index = 0;
      // Stops at argument 32 so the shift stays within the mask's bits; e.g. for copy, mask 0b11
      // reads arguments 0 and 1 and skips any third.
      for (const cJSON* arg = args->child; arg != nullptr && index < 32; arg = arg->next, ++index) {
        if ((positions & (1u << index)) == 0) continue;
        // Each non-empty string word of the array becomes its own field; nested arrays and
        // non-strings inside it are dropped.
        if (cJSON_IsArray(arg)) {
          // proc_open takes the command as an array of words too.
          for (const cJSON* word = arg->child; word != nullptr; word = word->next) {
            AddString(word, name, &view.paths);
          }
        } else {
          AddString(arg, name, &view.paths);
        }
      }
    }
  }

  for (const cJSON* item = json->child; item != nullptr; item = item->next) {
    // Each top-level key whose value is JSON true, in the object's order; false, 1 or the string
    // "true" do not count.
    if (cJSON_IsTrue(item) && item->string != nullptr) view.flags.push_back(item->string);
  }

  const cJSON* url = cJSON_GetObjectItemCaseSensitive(json, "url");
  if (cJSON_IsString(url)) {
    view.has_url = true;
    view.url = url->valuestring;
  }
  const cJSON* request_id = cJSON_GetObjectItemCaseSensitive(json, "request_id");
  // Left empty when the key is absent or not a string.
  if (cJSON_IsString(request_id)) view.request_id = request_id->valuestring;
  return view;
}

}  // namespace vp::agent
