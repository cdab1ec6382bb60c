// vorlix-dev-agent: a stand-in for the security agent, for tests, demos and
// for watching what the module sends. See --help.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "scenario.h"
#include "server.h"
#include "settings_file.h"

using namespace vp::agent;

namespace {

// Writes the message to stderr after the agent's fixed prefix and returns the given status, so
// each failure path can be a single `return Fail(...)`.
int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "vorlix-dev-agent: %s\n", message.c_str());
  return status;
}

// What the agent will answer, for people starting it by hand.
std::string StartupSummary(const Options& options, const Scenario& scenario) {
  std::string out;
  // The rules line appears only when a rules file was named; the count is of all parsed rules,
  // verdict and scripted alike.
  if (!options.scenario_path.empty()) {
    out += "vorlix-dev-agent: rules from " + options.scenario_path + " (" +
           std::to_string(scenario.rules().size()) + " rules)\n";
  }
  out += "vorlix-dev-agent: verdict requests no rule takes: ";
  // Mirrors Scenario::Plan's fallback for waiting verdict requests: the default action's name when
  // the scenario answers by default, otherwise nothing is sent.
  out += scenario.answers_verdicts_by_default()
             ? ActionName(scenario.default_action())
             : std::string("no reply (the module goes on after its wait)");
  out += "\nvorlix-dev-agent: statistics reports no rule takes: ";
  // The settings path is tested first because main has already copied the settings file into the
  // scenario, which makes has_settings() true as well; this order keeps the file's name in the
  // note.
  if (!options.settings_path.empty()) {
    out += "settings from " + options.settings_path + " (read again when it changes)";
  } else if (scenario.has_settings()) {
    out += "the rules file's \"settings\"";
  } else {
    out += "no reply (the module keeps its settings)";
  }
  return out + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  // Exit statuses: 0 after --help, 2 for a bad command line, rules file or settings file, 1 for
  // failures once the agent is running.
  switch (ParseOptions(argc, argv, &options, &error)) {
    case OptionsResult::kHelp:
      std::fputs(HelpText(argv[0]).c_str(), stdout);
      return 0;
    case OptionsResult::kError:
      return Fail(error + " (see --help)", 2);
    case OptionsResult::kRun:
      break;
  }

  // Without --rules the scenario stays default-constructed and holds no rules.
  Scenario scenario;
  if (!options.scenario_path.empty() &&
      !Scenario::LoadFile(options.scenario_path, &scenario, &error)) {
    return Fail("rules " + error, 2);
  }
  // The SettingsFile is built even with an empty path, but the Server only receives it when a path
  // was given.
  SettingsFile settings(options.settings_path);
  if (!options.settings_path.empty()) {
    if (!settings.Load(&error)) return Fail("settings " + error, 2);
    // The settings file wins over the scenario's "settings".
    scenario.SetSettings(settings.text(), SettingsFileLabel(settings));
  }
  // PushRules leaves its flag set, so any later SetSettings call also merges the pushed keys into
  // the new settings.
  if (options.push_rules) scenario.PushRules();

  // Files are opened before switching user: the test harness owns them.
  int record_fd = -1;
  if (!options.record_path.empty()) {
    // O_APPEND keeps each record line at the file's end, and O_CLOEXEC keeps the descriptor out of
    // any child process; 0644 applies only when the file is created.
    record_fd = open(options.record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd < 0) return Fail(options.record_path + ": " + std::strerror(errno), 1);
  }
  if (!options.pidfile.empty()) {
    const std::string pid = std::to_string(getpid()) + "\n";
    const int fd = open(options.pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Either open or WriteAll failing leaves errno set for the message; the pid is written as
    // decimal text with a trailing newline.
    if (fd < 0 || !WriteAll(fd, pid.data(), pid.size())) {
      return Fail(options.pidfile + ": " + std::strerror(errno), 1);
    }
    close(fd);
  }

  // Server::Run watches this descriptor to end its loop; a negative value means setting up the
  // signal handling failed.
  const int stop_fd = InstallStopSignals();
  if (stop_fd < 0) return Fail(std::string("signal pipe: ") + std::strerror(errno), 1);

  // The parser has already refused --group without --user, so the group is only used together with
  // a user.
  if (!options.user.empty() && !DropPrivileges(options.user, options.group, &error)) {
    return Fail(error, 1);
  }

  int status = 0;
  {
    Server server(options, &scenario, record_fd,
                  options.settings_path.empty() ? nullptr : &settings);
    // Listen comes before the "ready" line, so a harness that waits on --ready-fd connects only
    // once the socket exists.
    if (!server.Listen(&error)) return Fail(error, 1);
    if (options.ready_fd >= 0) {
      if (!WriteAll(options.ready_fd, "ready\n", 6)) {
        return Fail("--ready-fd " + std::to_string(options.ready_fd) + ": " + std::strerror(errno), 1);
      }
      close(options.ready_fd);
    }
    // Watch-mode notes go to stderr, which leaves stdout for the frames.
    if (options.watch_mode()) {
      std::fprintf(stderr, "vorlix-dev-agent: listening on @%s\n", kAgentSocketName);
      std::fputs(StartupSummary(options, scenario).c_str(), stderr);
    }
    server.Run(stop_fd);
  }

  // A failing close of the record file turns the exit status to 1.
  if (record_fd >= 0 && close(record_fd) != 0) status = 1;
  // The result of unlink is ignored; after a user switch the pidfile may no longer be removable.
  if (!options.pidfile.empty()) unlink(options.pidfile.c_str());
  return status;
}
