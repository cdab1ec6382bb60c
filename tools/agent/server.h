// The socket side of the dev agent: a single-threaded poll loop serving
// any number of module connections, recording frames and playing replies.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "options.h"
#include "scenario.h"
#include "settings_file.h"

namespace vp::agent {

class Server {
 public:
  // `record_fd` is an open file (O_APPEND) or -1. The scenario is used for
  // the server's lifetime. `settings`, when given, is looked at again before
  // each statistics report that waits, and its object is the scenario's
  // settings from then on.
  Server(const Options& options, Scenario* scenario, int record_fd,
         SettingsFile* settings = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates, binds and listens on the agent's abstract socket.
  bool Listen(std::string* error);

  // Serves connections until `stop_fd` becomes readable, then closes every
  // connection (recording the closes) and returns.
  void Run(int stop_fd);

 private:
  struct Connection {
    int fd = -1;
    uint64_t id = 0;
    int64_t peer_pid = 0;
    FrameParser parser;
    std::deque<ReplyStep> out;  // pending reply steps, head first
    int64_t head_due_us = 0;    // monotonic time the head step may start
    size_t head_written = 0;    // bytes of the head step already sent
    bool want_write = false;    // the last send hit a full socket buffer
    bool read_closed = false;   // the peer shut down its sending side
    bool dead = false;

    explicit Connection(size_t max_frame) : parser(max_frame) {}
  };

  void AcceptAll();
  void DrainQueued();
  void ReadFrom(Connection* c);
  void HandleFrame(Connection* c, const Frame& frame);
  void RefreshSettings();
  void Enqueue(Connection* c, std::vector<ReplyStep> steps);
  void Pump(Connection* c);
  void Close(Connection* c);
  void Emit(const std::string& record_line, const std::string& watch_text);

  const Options& options_;
  Scenario* scenario_;
  int record_fd_;
  SettingsFile* settings_;
  int listen_fd_ = -1;
  uint64_t conn_count_ = 0;
  uint64_t frame_count_ = 0;
  std::vector<std::unique_ptr<Connection>> conns_;
};

// Monotonic clock in microseconds.
int64_t MonotonicMicros();

// Switches to `user` (name or uid) and `group` (name or gid; empty: the
// user's primary group, else gid = uid), dropping supplementary groups.
bool DropPrivileges(const std::string& user, const std::string& group, std::string* error);

// The label of a settings file's replies in watch output.
std::string SettingsFileLabel(const SettingsFile& file);

// SIGTERM/SIGINT make the returned descriptor readable; SIGPIPE is ignored.
// Returns -1 on failure.
int InstallStopSignals();

// write() until everything is written; false on error.
bool WriteAll(int fd, const char* data, size_t len);

}  // namespace vp::agent
