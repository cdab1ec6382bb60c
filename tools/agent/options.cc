/*
 * Turns the command line into an Options value and provides the usage text. ParseOptions walks
 * argv once. Four switches that take no value are set directly. Every other argument must be one
 * of the value-taking names, written as `--name=value` or as `--name` followed by the next
 * argument. Numeric values go through ParseUnsigned with a ceiling set per option. Everything is
 * collected in a local Options and moved out only when the whole line is accepted, so on kHelp or
 * kError the caller's Options is left untouched.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vp::agent {

namespace {

// Accepts only plain decimal digits no greater than `max`. The first-character test matters
// because strtoull on its own skips leading spaces and accepts a sign, so "-1" would wrap around
// to the largest value. errno catches values past unsigned long long, and the `*end` test rejects
// trailing text such as "12abc". For example, "--ready-fd 2147483648" parses but exceeds
// 0x7fffffff and is refused. On failure `*value` keeps its old contents.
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

// A single left-to-right pass. Within each option the last occurrence wins, except
// --rules/--scenario, which may appear only once, and --type/--function, which accumulate. The
// --group check is made after the loop, so option order does not matter for it.
OptionsResult ParseOptions(int argc, const char* const* argv, Options* options,
                           std::string* error) {
  // Filled locally and copied out only on kRun, so any error or --help leaves *options as the
  // caller passed it.
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --help returns at once, so arguments after it are never checked; an error earlier on the
    // line is still reported first.
    if (arg == "--help" || arg == "-h") return OptionsResult::kHelp;
    // These four switches match only their exact spelling. A form like "--json=1" falls through to
    // the value-option check below and is reported as an unknown option.
    if (arg == "--json") {
      opt.json = true;
      continue;
    }
    if (arg == "--record-text") {
      opt.record_text = true;
      continue;
    }
    if (arg == "--brief") {
      opt.brief = true;
      continue;
    }
    if (arg == "--push-rules") {
      opt.push_rules = true;
      continue;
    }

    // Only arguments starting with "--" are split, and the split is at the first '='. So
    // "--rules=a=b.json" gives the name "--rules" and the value "a=b.json", while "-h=x" stays
    // whole and is unknown.
    std::string name = arg, value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // Every option that takes a value. A new value option must be listed here and also handled in
    // the chain of branches below, or it is accepted and then silently ignored.
    static const char* const kWithValue[] = {
        "--scenario", "--record", "--type",  "--function",  "--ready-fd",
        "--pidfile",  "--user",   "--group", "--max-frame", "--rules",
        "--settings",
    };
    bool known = false;
    for (const char* k : kWithValue) known = known || name == k;
    // Any argument that is neither a switch nor a listed name is an error, including stray
    // positional arguments.
    if (!known) {
      *error = "unknown option " + arg;
      return OptionsResult::kError;
    }
    if (!has_value) {
      // The separate value is taken as it stands, even when it starts with "--": "--record --json"
      // records to a file named "--json".
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return OptionsResult::kError;
      }
      value = argv[++i];
    }

    unsigned long long n = 0;
    // Both spellings fill the same field, so a second occurrence of either one ("--rules a
    // --scenario b" or "--rules a --rules b") is an error rather than a silent replacement.
    if (name == "--scenario" || name == "--rules") {
      if (!opt.scenario_path.empty()) {
        *error = "--rules and --scenario are one option: give one file";
        return OptionsResult::kError;
      }
      opt.scenario_path = value;
    } else if (name == "--settings") {
      opt.settings_path = value;
    } else if (name == "--record") {
      opt.record_path = value;
    } else if (name == "--pidfile") {
      opt.pidfile = value;
    } else if (name == "--user") {
      opt.user = value;
    } else if (name == "--group") {
      opt.group = value;
    } else if (name == "--function") {
      // Each --function adds one name to the filter; the help text says --type and --function must
      // both match when both are given.
      opt.filter.functions.push_back(value);
    } else if (name == "--type") {
      // Any value from 0 to 4294967295 fits the uint32_t message type.
      if (!ParseUnsigned(value, 0xffffffffULL, &n)) {
        *error = "--type needs a message type number, got \"" + value + "\"";
        return OptionsResult::kError;
      }
      opt.filter.types.push_back(static_cast<uint32_t>(n));
    } else if (name == "--ready-fd") {
      // The ceiling 0x7fffffff is INT_MAX for a 32-bit int, so the cast to int keeps the value
      // exactly.
      if (!ParseUnsigned(value, 0x7fffffffULL, &n)) {
        *error = "--ready-fd needs a file descriptor number, got \"" + value + "\"";
        return OptionsResult::kError;
      }
      opt.ready_fd = static_cast<int>(n);
    } else if (name == "--max-frame") {
      // The size must be above the header size, since it counts the header and terminator too, and
      // is capped at 2^40 bytes. For example, "--max-frame=0" and any value not above
      // kFrameHeaderSize are refused.
      if (!ParseUnsigned(value, 1ULL << 40, &n) || n <= kFrameHeaderSize) {
        *error = "--max-frame needs a byte count above " + std::to_string(kFrameHeaderSize) +
                 ", got \"" + value + "\"";
        return OptionsResult::kError;
      }
      opt.max_frame_size = static_cast<size_t>(n);
    }
  }
  // Checked only after the loop, so "--group g --user u" is accepted as well as the reverse order.
  if (!opt.group.empty() && opt.user.empty()) {
    *error = "--group needs --user";
    return OptionsResult::kError;
  }
  *options = std::move(opt);
  return OptionsResult::kRun;
}

// Builds the usage text around the program name as given in argv[0]; the name is spliced into the
// Usage line and into each example through separate raw-string pieces joined with +.
std::string HelpText(const std::string& program) {
  // This text is the only description the user gets of the options, the rules-file keys, the
  // record-line fields and the exit statuses, so it has to change together with ParseOptions and
  // Scenario::Parse.
  return "Usage: " + program + R"( [OPTIONS]

Dev agent for the vorlixprotect PHP module. Listens on the abstract Unix
socket "@/tmp/vorlix-agent.socket" (SOCK_STREAM), shows or records every
frame the module sends, and answers: verdicts from a rules file, settings
from a settings file. Run it as root (the module accepts only a root peer)
in the network namespace of the PHP processes.

Options:
  --rules FILE       how to answer: verdict rules and scripted replies
                     (format below); without it the agent never answers
                     anything but statistics reports (with --settings)
  --scenario FILE    the same option under its older name
  --settings FILE    the JSON object in FILE answers every statistics report
                     that waits (the module's settings); FILE is read again
                     whenever it changes, and a version that does not parse
                     keeps the last good settings (warning on stderr)
  --push-rules       also put the rules file's verdict rules and its
                     "default_action" into the settings served (into an
                     object of their own without settings), so that the
                     module decides by them without asking; the agent still
                     answers what the module asks
  --record FILE      append one JSON line per frame and per connection event
                     to FILE, written as soon as it happens
  --json             print the same JSON lines on stdout
  --record-text      record lines also carry "text": each frame's text exactly
                     as sent (numbers and escapes as the sender wrote them)
  --brief            watch mode without each frame's JSON line
  --type N           only print/record frames of message type N (repeatable)
  --function NAME    only print/record frames whose "intercepted_function"
                     is NAME (repeatable); with --type both must match
  --ready-fd N       write "ready\n" to file descriptor N and close it once
                     the socket is listening
  --pidfile FILE     write the agent's pid to FILE (removed on exit when the
                     agent still may)
  --user USER        switch to this user (name or uid) before creating the
                     socket, so the module sees a non-root peer; files given
                     above are opened before the switch (the settings file
                     is read again later, as that user)
  --group GROUP      group to switch to (name or gid); default: the user's
                     group from the password database, else gid = uid
  --max-frame BYTES  largest frame accepted, header and terminator included
                     (default 16777216); a connection sending a larger one
                     is closed
  -h, --help         this text

Examples:
  # watch everything PHP reports, answer nothing
  )" + program + R"(

  # the demo setup: block by rules, serve settings, watch
  )" + program + R"( --rules examples/rules.json \
      --settings examples/settings.json

  # the same, shorter: no JSON line under each frame
  )" + program + R"( --brief --rules examples/rules.json \
      --settings examples/settings.json

  # only verdict requests and halts, as JSON lines
  )" + program + R"( --rules examples/rules.json --json --type 8 --type 2

Watch mode (neither --record nor --json): every frame is printed readably
on stdout, e.g.

  12:00:00.000 conn 2 #7 verdict request (8) wait=1 function=unlink pid=81 request=3ca6... self-deletion
      path=/srv/www/up.php file=/srv/www/up.php url=http://site/up.php
      verdict: block {"action":2,"context":{"rule":"x"}} (rule 0 "x")
      {"is_self_deletion":true,"request_id":"3ca6...",...}

First line: time, connection (one per PHP process), frame number, message
type, wait flag, intercepted function, process id, request id, then what
matters for the type (verdict request flags, a report's status, an error's
code and message). Second line: the event's path-like fields and URL (see
"Matching" below). Third line, for frames that wait or get an answer: what
the agent answered and which rule or file it came from. Last: the frame's
compact JSON (left out with --brief). Start-up notes, reloads and warnings
go to stderr.

Message types (module -> agent): 2 halt report, 3 file report, 4 statistics
report, 7 command report, 8 verdict request, 10 direct message from agent
code, 11 error report. Only frames with wait flag 1 (types 4, 8, 10) expect
an answer. Frames: 24-byte header (u32 message type, u32 wait flag, 16
reserved bytes, host byte order), JSON text, then 0x07 or 0x00. A reply is
text followed by one 0x07 byte.

Rules file (JSON object, every key optional):
  {
    "default_action": "allow"|"report"|"block"|0|1|2,
    "settings": {...},
    "rules": [ RULE, ... ]
  }
Rules are tried in file order and the first one that matches answers.
Verdicts carry the event's "request_id" after "action".
Verdict requests no rule takes get {"action":N} with "default_action"; when
it is absent they get "allow" (action 0) if the file has any verdict rule,
else no answer. Statistics reports (type 4, wait 1) no rule takes get the
--settings file's object, else "settings", else no answer: the settings
file wins over "settings".

Verdict rules answer verdict requests (type 8):
  "action": "block"|"report"|"allow"  (or 2, 1, 0) makes a verdict rule;
                            block halts the script, report and allow let
                            the call go on
  "context": VALUE          sent with the verdict; the module returns it in
                            the halt report (type 2)
  "name": "TEXT"            shown in watch output
  "delay_ms": N             answer after N ms (the module waits 100 ms for
                            the first byte, then goes on as if allowed)
  "times": N                the rule takes at most N frames
Matching (any rule; every condition given must hold, a list holds when any
entry does):
  "function": "NAME" | ["NAME", ...]   the event's "intercepted_function"
  "path_contains": "TEXT" | [...]      a substring of a path-like field:
                            the event's "path" (the running script for
                            verdict requests and command reports, the
                            target for file reports), a file report's
                            "source", and the file or command arguments of
                            the intercepted call (first backtrace frame:
                            both paths of copy/rename/move_uploaded_file,
                            the file of fopen/file_put_contents/touch/unlink,
                            the command of system/exec/shell_exec/passthru/
                            popen/proc_open; arguments are cut by the module
                            at max_string_len_in_json, 128 by default)
  "url_contains": "TEXT" | [...]       a substring of the event's "url"
                            (scheme://host/request-uri; web requests only)
  "flag": "KEY" | [...]     the event has this key set to true: why the
                            module asks, "is_self_deletion",
                            "is_self_mutation", "is_excess_runtime" (a
                            request asked for by a count threshold has none)
  "type": N                 message type; verdict rules: 8 (the default)
  "wait": 0|1               wait flag to match (default 1)

Scripted rules ("type" and no "action") play any reply to any frame, for
tests of the module's reading side:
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
A scripted rule with neither "reply", "reply_size" nor "close" matches and
sends nothing. Unknown keys and meaningless combinations are errors: the
agent exits with status 2 and a message naming the rule.

Example rules file:
  {"default_action": "allow",
   "rules": [
     {"name": "self-deletion", "flag": "is_self_deletion", "action": "block"},
     {"name": "no deletes in uploads", "function": ["unlink", "rename"],
      "path_contains": "/uploads/", "action": "block",
      "context": {"rule": "uploads"}},
     {"name": "admin pages", "url_contains": "/wp-admin/", "action": "report"},
     {"type": 10, "reply": "any text", "delay_ms": 150, "chunks": [3],
      "chunk_delay_ms": 200}]}

Settings file: one JSON object, sent as it is (compact) to each statistics
report that waits; see docs/agent-protocol.md for its keys. Change
"config_id" whenever anything else changes, or the module ignores it:
  {"config_id": 2, "send_self_deletion": true, "send_self_mutation": true,
   "stats_interval_secs": 60}

Record lines (--record, --json):
  {"event":"connect","conn":N,"peer_pid":P}
  {"conn":N,"seq":S,"type":T,"wait":W,"terminator":7|0,"reserved_zero":B,
   "json":VALUE|null,["raw":"TEXT",["bad_utf8":true,]]"peer_pid":P}
  {"event":"close","conn":N}
conn counts connections from 1 in accept order, seq counts frames from 1
over all connections; "raw" is present only when the text is not JSON. With
--record-text a line with "json" also has "text":"TEXT" before "peer_pid".
Frame text is decoded strictly: text that is not well-formed UTF-8 is not
JSON ("bad_utf8":true), and such a frame is never answered.

SIGTERM and SIGINT stop the agent with exit status 0; open connections are
closed (and recorded as closed). SIGPIPE is ignored. Exit status 2: bad
command line, rules or settings file.
)";
}

}  // namespace vp::agent
