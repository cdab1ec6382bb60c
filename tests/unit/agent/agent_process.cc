/*
 * Runs the development agent binary as a child process and talks to its abstract Unix socket.
 * AgentProcess::Start spawns the agent with the write end of a pipe kept open across exec and
 * named by --ready-fd, then waits up to 10 s for the exact line "ready"; Stop or the destructor
 * signals and reaps the child. RunAgentToExit is for runs expected to end by themselves.
 * ConnectToAgent, SendAll, ReadOnce and ReadUntilBell form the client side, WaitForLines polls a
 * file the agent writes, and NowMillis supplies every deadline.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "options.h"

namespace vp::agent::testing {

bool EnterPrivateNetNamespace(std::string* why) {
  // On failure `why` gets the errno text; the header's macro then skips the test.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  return true;
}

int64_t NowMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock is immune to wall-clock changes; 2 s and 500000000 ns give 2500 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TempDir::TempDir() {
  char templ[] = "/tmp/vp-agent-test.XXXXXX";
  // mkdtemp replaces the X's in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(templ) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = File(name);
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Forks and execs the agent with stdout/stderr redirected. `keep_fd` is
// left open across exec (-1: none).
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path,
            const std::string& err_path, int keep_fd) {
  // The argument vector is built before fork, so the child only redirects and execs.
  std::vector<std::string> all;
  all.push_back(VP_DEV_AGENT_PATH);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  // The parent gets the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int null_in = open("/dev/null", O_RDONLY);
  // Exit status 127 tells the caller the child could not set up its redirections.
  if (out < 0 || err < 0 || null_in < 0) _exit(127);
  dup2(null_in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // Clearing FD_CLOEXEC lets this one descriptor survive exec under the number given in
  // --ready-fd.
  if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    // SIGKILL and waitpid, so no agent or zombie outlives the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool AgentProcess::Start(const TempDir& dir, const std::vector<std::string>& args,
                         std::string* error) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child except the one Spawn reopens for exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> full = args;
  full.push_back("--ready-fd");
  full.push_back(std::to_string(fds[1]));
  stdout_path_ = dir.File("agent.stdout");
  stderr_path_ = dir.File("agent.stderr");
  pid_ = Spawn(full, stdout_path_, stderr_path_, fds[1]);
  // The parent drops its write end, so the read below sees end of file once the child's copy is
  // closed or it exits.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  std::string got;
  const int64_t deadline = NowMillis() + 10000;
  // The poll timeout is recomputed on each pass from a single 10 s deadline.
  while (got.find('\n') == std::string::npos) {
    const int64_t left = deadline - NowMillis();
    struct pollfd p = {fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[64];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // closed without saying ready: it failed
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Only exactly "ready\n" passes; anything else fails with the agent's stderr, and pid_ stays set
  // so the destructor kills the child.
  if (got != "ready\n") {
    *error = "agent did not get ready (said \"" + got + "\"); stderr: " + Stderr();
    return false;
  }
  return true;
}

int AgentProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = -1;
  waitpid(pid_, &status, 0);
  // Cleared so the destructor does not signal the reaped pid again; the raw wait status is
  // returned for WIFEXITED and WIFSIGNALED checks.
  pid_ = -1;
  return status;
}

int RunAgentToExit(const TempDir& dir, const std::vector<std::string>& args,
                   std::string* stderr_text, int timeout_ms) {
  const std::string err_path = dir.File("run.stderr");
  const pid_t pid = Spawn(args, dir.File("run.stdout"), err_path, -1);
  if (pid < 0) return -1;
  int status = -1;
  const int64_t deadline = NowMillis() + timeout_ms;
  // Polls every 10 ms; on timeout the child is killed and reaped, and stderr_text is left
  // untouched.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (NowMillis() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    usleep(10 * 1000);
  }
  *stderr_text = ReadFileText(err_path);
  return status;
}

int ConnectToAgent() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t name_len = sizeof(kAgentSocketName) - 1;
  // sun_path[0] stays zero from the memset, which places the name in the abstract namespace.
  std::memcpy(addr.sun_path + 1, kAgentSocketName, name_len);
  // The length covers the leading zero byte and the name only; abstract names are delimited by
  // length, not by a terminator.
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name_len);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // test; partial sends continue from off and EINTR is retried.
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

ReadResult ReadOnce(int fd, int timeout_ms) {
  ReadResult r;
  struct pollfd p = {fd, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms);
  // A poll error is reported the same way as a timeout.
  if (ready <= 0) {
    r.timed_out = true;
    return r;
  }
  char buf[65536];
  // One read of at most 64 KiB; 0 or an error counts as end of stream.
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    r.eof = true;
    return r;
  }
  r.bytes.assign(buf, static_cast<size_t>(n));
  return r;
}

ReadResult ReadUntilBell(int fd, int timeout_ms) {
  ReadResult all;
  const int64_t deadline = NowMillis() + timeout_ms;
  // The bell may arrive at any position of a read; bytes after it stay in the result.
  while (all.bytes.find('\a') == std::string::npos) {
    const int64_t left = deadline - NowMillis();
    if (left <= 0) {
      all.timed_out = true;
      break;
    }
    // A timed-out ReadOnce adds nothing, and the next pass sees no time left and sets timed_out.
    ReadResult r = ReadOnce(fd, static_cast<int>(left));
    all.bytes += r.bytes;
    if (r.eof) {
      all.eof = true;
      break;
    }
  }
  return all;
}

std::vector<std::string> WaitForLines(const std::string& path, size_t count, int timeout_ms) {
  const int64_t deadline = NowMillis() + timeout_ms;
  std::vector<std::string> lines;
  for (;;) {
    // The whole file is reread on each pass; only newline-terminated lines count, so a partly
    // written last line is ignored.
    lines.clear();
    const std::string text = ReadFileText(path);
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    // Returns as soon as count is reached, possibly with more lines, or at the deadline with
    // fewer; polls every 10 ms.
    if (lines.size() >= count || NowMillis() > deadline) return lines;
    usleep(10 * 1000);
  }
}

}  // namespace vp::agent::testing
