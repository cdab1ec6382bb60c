#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vp::agent {

namespace {

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

OptionsResult ParseOptions(int argc, const char* const* argv, Options* options,
                           std::string* error) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return OptionsResult::kHelp;
    if (arg == "--json") {
      opt.json = true;
      continue;
    }

    std::string name = arg, value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    static const char* const kWithValue[] = {
        "--scenario", "--record", "--type",  "--function",  "--ready-fd",
        "--pidfile",  "--user",   "--group", "--max-frame",
    };
    bool known = false;
    for (const char* k : kWithValue) known = known || name == k;
    if (!known) {
      *error = "unknown option " + arg;
      return OptionsResult::kError;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return OptionsResult::kError;
      }
      value = argv[++i];
    }

    unsigned long long n = 0;
    if (name == "--scenario") {
      opt.scenario_path = value;
    } else if (name == "--record") {
      opt.record_path = value;
    } else if (name == "--pidfile") {
      opt.pidfile = value;
    } else if (name == "--user") {
      opt.user = value;
    } else if (name == "--group") {
      opt.group = value;
    } else if (name == "--function") {
      opt.filter.functions.push_back(value);
    } else if (name == "--type") {
      if (!ParseUnsigned(value, 0xffffffffULL, &n)) {
        *error = "--type needs a message type number, got \"" + value + "\"";
        return OptionsResult::kError;
      }
      opt.filter.types.push_back(static_cast<uint32_t>(n));
    } else if (name == "--ready-fd") {
      if (!ParseUnsigned(value, 0x7fffffffULL, &n)) {
        *error = "--ready-fd needs a file descriptor number, got \"" + value + "\"";
        return OptionsResult::kError;
      }
      opt.ready_fd = static_cast<int>(n);
    } else if (name == "--max-frame") {
      if (!ParseUnsigned(value, 1ULL << 40, &n) || n <= kFrameHeaderSize) {
        *error = "--max-frame needs a byte count above " + std::to_string(kFrameHeaderSize) +
                 ", got \"" + value + "\"";
        return OptionsResult::kError;
      }
      opt.max_frame_size = static_cast<size_t>(n);
    }
  }
  if (!opt.group.empty() && opt.user.empty()) {
    *error = "--group needs --user";
    return OptionsResult::kError;
  }
  *options = std::move(opt);
  return OptionsResult::kRun;
}

std::string HelpText(const std::string& program) {
  return "Usage: " + program + R"( [OPTIONS]

Dev agent for the vorlixprotect PHP module. Listens on the abstract Unix
socket "@/tmp/vorlix-agent.socket" (SOCK_STREAM), records the frames the
module sends and answers them as a scenario file says.

Options:
  --scenario FILE    how to answer frames (format below); without it the
                     agent never answers
  --record FILE      append one JSON line per frame and per connection event
                     to FILE, written as soon as it happens
  --json             print the same JSON lines on stdout
  --type N           only print/record frames of message type N (repeatable)
  --function NAME    only print/record frames whose "intercepted_function"
                     is NAME (repeatable); with --type both must match
  --ready-fd N       write "ready\n" to file descriptor N and close it once
                     the socket is listening
  --pidfile FILE     write the agent's pid to FILE (removed on exit when the
                     agent still may)
  --user USER        switch to this user (name or uid) before creating the
                     socket, so the module sees a non-root peer; files given
                     above are opened before the switch
  --group GROUP      group to switch to (name or gid); default: the user's
                     group from the password database, else gid = uid
  --max-frame BYTES  largest frame accepted, header and terminator included
                     (default 16777216); a connection sending a larger one
                     is closed
  -h, --help         this text

Without --record and --json the agent is in watch mode: every frame is
printed readably on stdout (time, connection, message type, wait flag, the
main fields, then the compact JSON).

SIGTERM and SIGINT stop the agent with exit status 0; open connections are
closed (and recorded as closed). SIGPIPE is ignored.

Frames (module -> agent): 24-byte header (u32 message type, u32 wait flag,
16 reserved bytes, host byte order), JSON text, then 0x07 or 0x00. Types:
2 halt report, 3 file report, 4 statistics report, 7 command report,
8 signal event, 10 direct message, 11 error report. Only frames with wait
flag 1 are answered unless a rule says otherwise. A reply is text followed
by one 0x07 byte.

Record lines:
  {"event":"connect","conn":N,"peer_pid":P}
  {"conn":N,"seq":S,"type":T,"wait":W,"terminator":7|0,"reserved_zero":B,
   "json":VALUE|null,["raw":"TEXT",]"peer_pid":P}
  {"event":"close","conn":N}
conn counts connections from 1 in accept order, seq counts frames from 1
over all connections; "raw" is present only when the text is not JSON.

Scenario file (JSON object, every key optional):
  {
    "default_action": 0|1|2,  // type-8 frames no rule matched get {"action":N}
    "settings": {...},        // type-4 frames no rule matched get this object
    "rules": [ RULE, ... ]    // first matching rule in file order wins
  }
RULE keys:
  "type": N                 required; message type to match
  "wait": 0|1               wait flag to match (default 1)
  "function": "NAME"        match "intercepted_function" exactly
  "times": N                match at most N frames, then the rule is skipped
  "reply": "TEXT"           sent verbatim; any other JSON value is sent as
                            its compact JSON text
  "reply_size": N           instead of "reply": exactly N bytes on the wire,
                            bells included: {"pad":"xx..x"} padded to size;
                            below 10 bytes of body "{}" plus spaces, a body
                            of 1 byte is a single space
  "bell": false             no bell after the reply
  "bell_mid_chunk": true    one more 0x07 in the middle of the first chunk
                            (never its last byte)
  "delay_ms": N             wait N ms before the first byte (or the close);
                            other connections are served meanwhile
  "chunks": [N, ...]        send the reply (bells included) as separate
                            writes of these sizes, the rest as a last one
  "chunk_delay_ms": N       pause between chunks (use it to be sure chunks
                            reach the reader as separate reads)
  "close": true             close the connection instead of replying
  "close_after_reply": true close the connection after the reply
  "comment": ...            ignored (also allowed at the top level)
A rule with neither "reply", "reply_size" nor "close" matches and sends
nothing. A frame no rule matches gets no reply unless a default applies.
Unknown keys and meaningless combinations are errors: the agent exits with
status 2 and a message naming the rule.

Example:
  {"settings": {"config_id": 7, "agent_id": "abc"},
   "rules": [
     {"type": 8, "function": "fopen", "reply": {"action": 2}, "times": 1},
     {"type": 8, "function": "unlink", "close": true},
     {"type": 10, "reply": "any text", "delay_ms": 150, "chunks": [3],
      "chunk_delay_ms": 200}]}
)";
}

}  // namespace vp::agent
