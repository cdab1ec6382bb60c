// Helpers for tests that run vorlix-dev-agent and talk to its socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "json_util.h"

namespace vp::agent::testing {

// Moves the calling process into a new network namespace. Abstract Unix
// sockets belong to the network namespace, so each test process gets its
// own "@/tmp/vorlix-agent.socket" and tests can run in parallel. Needs
// root (CAP_SYS_ADMIN).
bool EnterPrivateNetNamespace(std::string* why);

// First statement of every test that opens the agent's socket.
#define VP_REQUIRE_PRIVATE_NETNS()                                              \
  do {                                                                          \
    std::string vp_netns_why;                                                   \
    if (!::vp::agent::testing::EnterPrivateNetNamespace(&vp_netns_why)) {       \
      GTEST_SKIP() << "no private network namespace: " << vp_netns_why;         \
    }                                                                           \
  } while (0)

// A scratch directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFileText(const std::string& path);

// The agent program as a child process.
class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the agent with `args` (plus --ready-fd) and waits until it says
  // it is listening. stdout and stderr go to files in `dir`.
  bool Start(const TempDir& dir, const std::vector<std::string>& args, std::string* error);
  // Sends `sig` and reaps the child; returns the wait status.
  int Stop(int sig);
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFileText(stdout_path_); }
  std::string Stderr() const { return ReadFileText(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::string stdout_path_;
  std::string stderr_path_;
};

// Runs the agent to completion (for startup failures); returns the wait
// status, or -1 when it did not exit within `timeout_ms`.
int RunAgentToExit(const TempDir& dir, const std::vector<std::string>& args,
                   std::string* stderr_text, int timeout_ms = 10000);

// Client side of the agent's socket.
int ConnectToAgent();
bool SendAll(int fd, const std::string& bytes);

struct ReadResult {
  std::string bytes;
  bool eof = false;        // orderly close or connection reset
  bool timed_out = false;  // nothing arrived in time
};
// One poll + one read.
ReadResult ReadOnce(int fd, int timeout_ms);
// Reads until a bell byte has arrived, the peer closes, or the time is up.
ReadResult ReadUntilBell(int fd, int timeout_ms);

// Waits until `path` holds at least `count` complete lines; returns the
// lines it has (fewer on timeout).
std::vector<std::string> WaitForLines(const std::string& path, size_t count,
                                      int timeout_ms = 5000);

int64_t NowMillis();

}  // namespace vp::agent::testing
