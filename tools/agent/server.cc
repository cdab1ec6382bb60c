/*
 * Runs the dev agent's socket side: a single-threaded poll loop that accepts module connections on
 * an abstract Unix socket, splits their bytes into frames, asks the Scenario for a ReplyPlan,
 * records each frame and plays the reply steps back with their delays. Each Connection keeps a
 * queue of ReplyStep: Enqueue sets when the head step is due, Pump writes due steps until the
 * socket fills, and Run derives poll's timeout and POLLOUT interest from those queues. A stop
 * signal writes a byte into a pipe that Run polls; Run then briefly drains input that is already
 * queued and closes every connection.
 */
#include "server.h"

#include "utf8_check.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format.h"

namespace vp::agent {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// Reads per connection and poll round, so one busy sender cannot starve
// the others.
constexpr int kReadsPerRound = 16;
// How long a stopping agent goes on reading what is already queued.
constexpr int64_t kDrainOnStopMicros = 200000;

// Wall-clock milliseconds, used only for the times shown in watch output; reply delays use
// MonotonicMicros instead.
int64_t WallMillis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Accepts only a decimal string that strtoul consumes completely; a leading '-' is refused because
// strtoul would wrap "-1" to ULONG_MAX rather than fail, and errno catches overflow.
bool ParseId(const std::string& text, unsigned long* id) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *id = v;
  return true;
}

// Write end of the stop pipe, kept global because a signal handler receives no arguments; set by
// InstallStopSignals.
int g_stop_pipe_write = -1;

// Only calls write(), which is allowed in a signal handler, and restores errno so the interrupted
// code sees its own value; a failed write on the nonblocking pipe is ignored because one pending
// byte is enough to wake poll.
void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = write(g_stop_pipe_write, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

// CLOCK_MONOTONIC keeps reply delays unaffected by changes to the wall clock.
int64_t MonotonicMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Resumes after partial writes and retries on EINTR; any other error returns false with errno left
// for the caller's message.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The user is looked up by name first, then as a numeric uid whose passwd entry, if any, supplies
// the gid; a given group overrides that, and with neither the gid equals the uid, e.g. user "1234"
// with no entry and no group gives uid 1234, gid 1234.
bool DropPrivileges(const std::string& user, const std::string& group, std::string* error) {
  unsigned long uid = 0, gid = 0;
  bool have_gid = false;
  if (const struct passwd* pw = getpwnam(user.c_str())) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    have_gid = true;
  } else if (ParseId(user, &uid)) {
    if (const struct passwd* pw_by_id = getpwuid(static_cast<uid_t>(uid))) {
      gid = pw_by_id->pw_gid;
      have_gid = true;
    }
  } else {
    *error = "unknown user \"" + user + "\"";
    return false;
  }
  if (!group.empty()) {
    if (const struct group* gr = getgrnam(group.c_str())) {
      gid = gr->gr_gid;
    } else if (!ParseId(group, &gid)) {
      *error = "unknown group \"" + group + "\"";
      return false;
    }
  } else if (!have_gid) {
    gid = uid;
  }
  // Clears supplementary groups; EPERM is tolerated and leaves them as they are, so setgid and
  // setuid below decide whether the switch succeeds.
  if (setgroups(0, nullptr) != 0 && errno != EPERM) {
    *error = std::string("setgroups: ") + std::strerror(errno);
    return false;
  }
  // The gid must change before the uid, since after setuid to an unprivileged user the process may
  // no longer change its group.
  if (setgid(static_cast<gid_t>(gid)) != 0) {
    *error = "setgid(" + std::to_string(gid) + "): " + std::strerror(errno);
    return false;
  }
  if (setuid(static_cast<uid_t>(uid)) != 0) {
    *error = "setuid(" + std::to_string(uid) + "): " + std::strerror(errno);
    return false;
  }
  return true;
}

// Returns the pipe's read end for Run to poll as stop_fd; the pipe is nonblocking so the handler
// never stalls, and ignoring SIGPIPE turns writes to a gone peer or reader into EPIPE errors
// instead of ending the process.
int InstallStopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_stop_pipe_write = fds[1];
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return fds[0];
}

// Options are held by reference, so the caller's Options must outlive the Server.
Server::Server(const Options& options, Scenario* scenario, int record_fd, SettingsFile* settings)
    : options_(options), scenario_(scenario), record_fd_(record_fd), settings_(settings) {}

std::string SettingsFileLabel(const SettingsFile& file) {
  return "settings file, version " + std::to_string(file.generation());
}

// Close sets fd to -1, so only descriptors still open are closed here.
Server::~Server() {
  for (auto& c : conns_) {
    if (c->fd >= 0) close(c->fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
}

// The socket is nonblocking so AcceptAll can loop until accept4 reports EAGAIN.
bool Server::Listen(std::string* error) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t name_len = sizeof(kAgentSocketName) - 1;
  // Abstract namespace: a leading NUL, then the name without a terminator.
  std::memcpy(addr.sun_path + 1, kAgentSocketName, name_len);
  // The address length covers only the leading NUL and the name; a length spanning all of sun_path
  // would bind a different abstract name padded with zero bytes.
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name_len);
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), addr_len) != 0) {
    *error = std::string("bind @") + kAgentSocketName + ": " + std::strerror(errno);
    return false;
  }
  if (listen(listen_fd_, 128) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// The record file, when open, gets every line; on stdout JSON mode takes precedence over watch
// mode, and each write is flushed so a reader of piped output sees events as they happen.
void Server::Emit(const std::string& record_line, const std::string& watch_text) {
  if (record_fd_ >= 0) {
    const std::string line = record_line + "\n";
    if (!WriteAll(record_fd_, line.data(), line.size())) {
      std::fprintf(stderr, "vorlix-dev-agent: writing the record: %s\n", std::strerror(errno));
    }
  }
  if (options_.json) {
    std::fputs(record_line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  } else if (options_.watch_mode()) {
    std::fputs(watch_text.c_str(), stdout);
    std::fflush(stdout);
  }
}

// Loops until EAGAIN so one POLLIN accepts every pending connection; ECONNABORTED (the peer left
// before being accepted) and EINTR retry, other errors are reported and end this round. Connection
// ids count from 1 in accept order.
void Server::AcceptAll() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        std::fprintf(stderr, "vorlix-dev-agent: accept: %s\n", std::strerror(errno));
      }
      return;
    }
    auto c = std::make_unique<Connection>(options_.max_frame_size);
    c->fd = fd;
    c->id = ++conn_count_;
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The peer pid comes from SO_PEERCRED; if the query fails it stays 0.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c->peer_pid = cred.pid;
    const bool show = options_.watch_mode();
    Emit(RecordConnectLine(c->id, c->peer_pid),
         show ? WatchConnectText(c->id, c->peer_pid, FormatClock(WallMillis())) : std::string());
    conns_.push_back(std::move(c));
  }
}

// Idempotent through `dead`; dropping pending steps stops Pump, and the object stays in conns_
// until Run erases dead entries, so callers' pointers remain valid.
void Server::Close(Connection* c) {
  if (c->dead) return;
  c->dead = true;
  close(c->fd);
  c->fd = -1;
  c->out.clear();
  const bool show = options_.watch_mode();
  Emit(RecordCloseLine(c->id), show ? WatchCloseText(c->id, FormatClock(WallMillis())) : std::string());
}

// Runs before each waiting statistics report; whether or not the file changed, the current text
// (the last good one after a failed read) is handed to the scenario under a label carrying the
// generation, so watch output names the version that answered.
void Server::RefreshSettings() {
  if (settings_ == nullptr || scenario_ == nullptr) return;
  std::string message;
  switch (settings_->Refresh(&message)) {
    case SettingsFile::Check::kReloaded:
      std::fprintf(stderr, "vorlix-dev-agent: settings reloaded from %s\n",
                   settings_->path().c_str());
      break;
    case SettingsFile::Check::kKeptLastGood:
      std::fprintf(stderr, "vorlix-dev-agent: warning: %s\n", message.c_str());
      break;
    case SettingsFile::Check::kUnchanged:
    case SettingsFile::Check::kStillBroken:
      break;
  }
  scenario_->SetSettings(settings_->text(), SettingsFileLabel(*settings_));
}

void Server::HandleFrame(Connection* c, const Frame& frame) {
  // Sequence numbers count frames across all connections, starting at 1.
  const uint64_t seq = ++frame_count_;
  JsonPtr json = ParseFrameJson(frame);
  const EventView event = ViewOfEvent(json.get());

  // Refreshing before Plan means the waiting report is answered with the newest settings.
  if (frame.type == kMsgStatistics && frame.wait == 1) RefreshSettings();
  ReplyPlan plan;
  // A frame that does not decode is dropped unanswered, as a strict agent does.
  if (scenario_ != nullptr && IsStrictUtf8(frame.text.data(), frame.text.size())) plan = scenario_->Plan(frame.type, frame.wait, event);

  // Record before replying, so a client that has seen the reply can rely on
  // the frame being in the record already.
  if (options_.filter.Matches(frame.type, event.function_or_null())) {
    const bool show = options_.watch_mode();
    Emit(RecordFrameLine(frame, json.get(), c->id, seq, c->peer_pid, options_.record_text),
         show ? WatchFrameText(frame, json.get(), c->id, seq, FormatClock(WallMillis()), &plan,
                               !options_.brief)
              : std::string());
  }
  if (!plan.empty()) Enqueue(c, std::move(plan.steps));
}

// On an idle queue the first step is due its delay after now, e.g. delay_ms 150 gives now + 150000
// us; steps added to a busy queue wait their turn, and Pump times each from the end of the
// previous step.
void Server::Enqueue(Connection* c, std::vector<ReplyStep> steps) {
  const bool was_idle = c->out.empty();
  for (auto& s : steps) c->out.push_back(std::move(s));
  if (was_idle) {
    c->head_due_us = MonotonicMicros() + int64_t{c->out.front().delay_ms} * 1000;
    c->head_written = 0;
  }
}

void Server::ReadFrom(Connection* c) {
  // Static and shared by all connections, which works because the loop is single-threaded and
  // every read's frames are handled before the next read.
  static char buf[kReadBufferSize];
  std::vector<Frame> frames;
  // At most 16 reads of 64 KiB per call, then control returns to poll so other connections get
  // their turn.
  for (int round = 0; round < kReadsPerRound && !c->dead; ++round) {
    const ssize_t n = read(c->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(c);
      return;
    }
    if (n == 0) {
      // Marking read_closed removes POLLIN from this connection's poll set.
      c->read_closed = true;
      // Pending replies still go out to a peer that only shut down writing.
      if (c->out.empty()) Close(c);
      return;
    }
    frames.clear();
    // Frames parsed before an error are still handled below; only then is the connection closed.
    const bool ok = c->parser.Feed(buf, static_cast<size_t>(n), &frames);
    for (const Frame& f : frames) {
      HandleFrame(c, f);
      Pump(c);  // an immediate reply goes out before the next frame's reply is queued
      if (c->dead) return;
    }
    if (!ok) {
      std::fprintf(stderr, "vorlix-dev-agent: conn %llu: %s, closing\n",
                   static_cast<unsigned long long>(c->id), c->parser.error().c_str());
      Close(c);
      return;
    }
  }
}

// Sends due steps in order and returns when the head is not yet due, when the socket buffer is
// full (want_write makes Run poll for POLLOUT) or when the connection is closed; a kClose step
// closes at its due time. Each completed step times the next from now, and an empty queue on a
// peer that stopped sending ends the connection.
void Server::Pump(Connection* c) {
  while (!c->dead && !c->out.empty()) {
    ReplyStep& head = c->out.front();
    if (MonotonicMicros() < c->head_due_us) return;
    if (head.kind == ReplyStep::Kind::kClose) {
      Close(c);
      return;
    }
    while (c->head_written < head.bytes.size()) {
      const ssize_t n = send(c->fd, head.bytes.data() + c->head_written,
                             head.bytes.size() - c->head_written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          c->want_write = true;
          return;
        }
        Close(c);  // the peer went away mid-reply
        return;
      }
      c->head_written += static_cast<size_t>(n);
    }
    c->want_write = false;
    c->out.pop_front();
    c->head_written = 0;
    if (!c->out.empty()) {
      c->head_due_us = MonotonicMicros() + int64_t{c->out.front().delay_ms} * 1000;
    } else if (c->read_closed) {
      Close(c);
    }
  }
}

// On stop, what the module's processes already sent is still read and
// recorded: connections waiting to be accepted and bytes waiting in the
// sockets (a process that wrote its last report and ended just before the
// stop). Bounded, for processes that keep sending.
void Server::DrainQueued() {
  // Repeats accept and read rounds until one brings no new connection or frame, or 200 ms have
  // passed, whichever comes first.
  const int64_t until = MonotonicMicros() + kDrainOnStopMicros;
  while (MonotonicMicros() < until) {
    // The sum of both counters grows whenever a round accepted or read anything.
    const uint64_t seen = frame_count_ + conn_count_;
    AcceptAll();
    for (auto& c : conns_) {
      if (!c->dead && !c->read_closed) ReadFrom(c.get());
    }
    if (frame_count_ + conn_count_ == seen) break;
  }
}

void Server::Run(int stop_fd) {
  std::vector<struct pollfd> pfds;
  for (;;) {
    // Due steps first: they decide which descriptors need POLLOUT and how
    // long poll may sleep.
    for (auto& c : conns_) Pump(c.get());
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                [](const std::unique_ptr<Connection>& c) { return c->dead; }),
                 conns_.end());

    // -1 lets poll block until input or a stop arrives when no reply is waiting for time.
    int timeout_ms = -1;
    const int64_t now = MonotonicMicros();
    pfds.clear();
    pfds.push_back({stop_fd, POLLIN, 0});
    pfds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : conns_) {
      // A connection that stopped sending is still polled with no events, since poll always
      // reports POLLHUP and POLLERR.
      short events = c->read_closed ? 0 : POLLIN;
      if (!c->out.empty()) {
        if (c->want_write) {
          events |= POLLOUT;
        } else if (c->head_due_us > now) {
          // Rounded up to whole milliseconds so poll does not wake just before the due time and
          // spin, e.g. 1500 us left gives 2 ms.
          const int64_t wait_ms = (c->head_due_us - now + 999) / 1000;
          if (timeout_ms < 0 || wait_ms < timeout_ms) timeout_ms = static_cast<int>(wait_ms);
        } else {
          // A head that became due since Pump ran makes poll return at once.
          timeout_ms = 0;
        }
      }
      pfds.push_back({c->fd, events, 0});
    }

    const int ready = poll(pfds.data(), pfds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vorlix-dev-agent: poll: %s\n", std::strerror(errno));
      break;
    }
    // Any event on the stop pipe ends the loop, after the bounded drain.
    if (pfds[0].revents != 0) {
      DrainQueued();
      break;
    }

    // Connections accepted below are not in pfds yet; only walk the ones
    // that were polled.
    const size_t polled = conns_.size();
    if (pfds[1].revents & POLLIN) AcceptAll();
    for (size_t i = 0; i < polled; ++i) {
      Connection* c = conns_[i].get();
      // Entries 0 and 1 are the stop pipe and the listening socket, so connection i sits at i + 2.
      const short rev = pfds[i + 2].revents;
      if (rev == 0 || c->dead) continue;
      // POLLHUP and POLLERR also lead to a read, so the last bytes and the end of the stream are
      // consumed before closing.
      if (!c->read_closed && (rev & (POLLIN | POLLHUP | POLLERR))) ReadFrom(c);
      if (c->dead) continue;
      if (rev & POLLERR) {
        Close(c);
        continue;
      }
      if (c->read_closed && (rev & POLLHUP)) {
        Close(c);  // fully gone: nothing pending can be delivered
        continue;
      }
      if (rev & POLLOUT) Pump(c);
    }
  }

  // Remaining connections are closed through Close so each close is recorded.
  for (auto& c : conns_) Close(c.get());
  conns_.clear();
}

}  // namespace vp::agent
