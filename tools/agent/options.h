// Command line of vorlix-dev-agent.
#pragma once

#include <cstddef>
#include <string>

#include "format.h"
#include "frame.h"

namespace vp::agent {

// Abstract-namespace address the module connects to: sun_path is a NUL
// byte followed by these 24 characters (no trailing NUL).
inline constexpr char kAgentSocketName[] = "/tmp/vorlix-agent.socket";

struct Options {
  std::string scenario_path;   // --rules or --scenario
  std::string settings_path;   // --settings
  bool push_rules = false;     // --push-rules
  std::string record_path;
  bool json = false;     // print record lines on stdout
  bool brief = false;    // watch mode without each frame's JSON line
  bool record_text = false;  // record lines also carry the frame text as sent
  Filter filter;
  int ready_fd = -1;
  std::string pidfile;
  std::string user;      // name or numeric uid; empty: keep the current one
  std::string group;     // name or numeric gid; empty: the user's group
  size_t max_frame_size = kDefaultMaxFrameSize;

  // Readable output on stdout when neither --record nor --json is given.
  bool watch_mode() const { return record_path.empty() && !json; }
};

enum class OptionsResult { kRun, kHelp, kError };

// Parses argv (options take "--name VALUE" or "--name=VALUE").
OptionsResult ParseOptions(int argc, const char* const* argv, Options* options,
                           std::string* error);

std::string HelpText(const std::string& program);

}  // namespace vp::agent
