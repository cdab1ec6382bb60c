// End-to-end tests: the real vorlix-dev-agent program, driven through
// its socket, record file and stdout.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "frame.h"
#include "json_util.h"

namespace vp::agent {
namespace {

using testing::AgentProcess;
using testing::ConnectToAgent;
using testing::NowMillis;
using testing::ReadOnce;
using testing::ReadResult;
using testing::ReadUntilBell;
using testing::SendAll;
using testing::TempDir;
using testing::WaitForLines;

// Upper bound in milliseconds on each wait for the agent, so a hang fails the test instead of
// blocking it.
constexpr int kTimeoutMs = 5000;

// Parses record lines, failing the test on any line that is not JSON.
std::vector<JsonPtr> ParseLines(const std::vector<std::string>& lines) {
  std::vector<JsonPtr> out;
  for (const auto& l : lines) {
    JsonPtr j = ParseJson(l);
    // A non-JSON line still gets a null entry, so indices stay aligned with the record lines.
    EXPECT_TRUE(j) << "record line is not JSON: " << l;
    out.push_back(std::move(j));
  }
  return out;
}

// Returns -1 when the key is missing or not a number, after recording a failure, so the comparison
// that follows also fails with a readable value.
double Num(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  EXPECT_TRUE(cJSON_IsNumber(item)) << key << " in " << PrintCompact(obj);
  return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// A missing or non-string value comes back as "<missing>", which no expected value equals.
std::string Str(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(item) ? item->valuestring : std::string("<missing>");
}

// Prints any JSON value compactly, so objects, booleans and null compare as text; "<missing>"
// marks an absent key and is used to check that "raw" appears only on non-JSON frames.
std::string Compact(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return item ? PrintCompact(item) : std::string("<missing>");
}

// Fixture holding a temporary directory, one agent process and every client socket opened through
// Connect; TearDown closes those sockets.
class AgentServerTest : public ::testing::Test {
 protected:
  // Starts the agent with a scenario and a record file.
  void StartAgent(const std::string& scenario, std::vector<std::string> extra = {}) {
    // Every run records to record.jsonl in the temp dir. The scenario file is written only when
    // text is given, so an empty string starts the agent without a scenario.
    std::vector<std::string> args = {"--record", record_path()};
    if (!scenario.empty()) {
      args.push_back("--scenario");
      args.push_back(dir_.Write("scenario.json", scenario));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    // A failed ASSERT returns only from StartAgent; the test goes on, and its next checks fail.
    ASSERT_TRUE(agent_.Start(dir_, args, &error)) << error;
  }

  // Returns -1 on failure after recording it, so callers still ASSERT on the result; descriptors
  // that succeed are kept for TearDown.
  int Connect() {
    const int fd = ConnectToAgent();
    EXPECT_GE(fd, 0) << "cannot connect to the agent";
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // Stops the agent with sig and requires a normal exit with status 0, quoting the agent's stderr
  // otherwise.
  void ExpectCleanExit(int sig) {
    const int status = agent_.Stop(sig);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << "; stderr: " << agent_.Stderr();
  }

  std::string record_path() const { return dir_.File("record.jsonl"); }

  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  TempDir dir_;
  AgentProcess agent_;
  std::vector<int> fds_;
};

// Frames split across writes or combined in one write must both be reassembled. Waited frames get
// a reply and unwaited ones do not. Every frame lands in the record with conn, seq, type, wait,
// terminator, reserved_zero and json fields.
TEST_F(AgentServerTest, RecordsFramesAndAnswersWaitedOnes) {
  VP_REQUIRE_PRIVATE_NETNS();
  const std::string pidfile = dir_.File("agent.pid");
  StartAgent(R"({"settings": {"config_id": 7},
                 "rules": [{"type": 8, "function": "fopen", "reply": {"action": 2}}]})",
             {"--pidfile", pidfile});
  // The pidfile holds the agent's pid followed by a newline.
  EXPECT_EQ(testing::ReadFileText(pidfile), std::to_string(agent_.pid()) + "\n");
  const int fd = Connect();
  ASSERT_GE(fd, 0);

  // Two frames in one write: a file report (not waited) and a waited
  // statistics report with a NUL terminator and a non-zero reserved byte.
  std::string reserved(16, '\0');
  // One non-zero reserved byte makes the record show reserved_zero false, as the second expected
  // row shows.
  reserved[3] = 9;
  // The statistics frame is sent with terminator 0x00, which the record shows as 0; the other
  // frames keep the bell and show 7.
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgFile, 0, R"({"path":"/a"})") +
                              EncodeFrame(kMsgStatistics, 1, R"({"pid":1})", 0x00, reserved)));
  ReadResult r = ReadUntilBell(fd, kTimeoutMs);
  // No rule covers type 4, so the reply is the scenario's settings followed by a bell.
  EXPECT_EQ(r.bytes, "{\"config_id\":7}\a");

  // One frame in three writes: inside the header, inside the text, and the
  // terminator alone.
  const std::string f = EncodeFrame(kMsgSignal, 1, R"({"intercepted_function":"fopen"})");
  // The 20 ms pauses make it likely that each piece arrives in its own read, so the agent has to
  // carry a partial frame across reads before the fopen rule can match.
  ASSERT_TRUE(SendAll(fd, f.substr(0, 10)));
  usleep(20 * 1000);
  ASSERT_TRUE(SendAll(fd, f.substr(10, 20)));
  usleep(20 * 1000);
  ASSERT_TRUE(SendAll(fd, f.substr(30)));
  r = ReadUntilBell(fd, kTimeoutMs);
  EXPECT_EQ(r.bytes, "{\"action\":2}\a");

  // A waited frame no rule matches, with text that is not JSON: recorded,
  // never answered.
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgDirect, 1, "not json")));
  // Five lines: the connect event and the four frames. Waiting for them also means the last frame
  // was read before the check that no reply comes.
  std::vector<JsonPtr> rec = ParseLines(WaitForLines(record_path(), 5));
  ASSERT_EQ(rec.size(), 5u);
  // No rule matches type 10 here and no default covers it, so 200 ms of silence is expected.
  EXPECT_TRUE(ReadOnce(fd, 200).timed_out);

  // The agent reports the connecting process as peer_pid, which here is this test process.
  const double me = getpid();
  EXPECT_EQ(Str(rec[0].get(), "event"), "connect");
  EXPECT_EQ(Num(rec[0].get(), "conn"), 1);
  EXPECT_EQ(Num(rec[0].get(), "peer_pid"), me);
  // Types 3, 4, 8 and 10 are how kMsgFile, kMsgStatistics, kMsgSignal and kMsgDirect show up in
  // the record. Text that is not JSON is recorded as json null, with the text kept under raw.
  struct Expected {
    int type, wait, terminator;
    const char* reserved_zero;
    const char* json;
  } expected[] = {
      {3, 0, 7, "true", R"({"path":"/a"})"},
      {4, 1, 0, "false", R"({"pid":1})"},
      {8, 1, 7, "true", R"({"intercepted_function":"fopen"})"},
      {10, 1, 7, "true", "null"},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const cJSON* line = rec[i + 1].get();
    EXPECT_EQ(Num(line, "conn"), 1);
    // seq numbers the frames within one connection, starting at 1.
    EXPECT_EQ(Num(line, "seq"), i + 1);
    EXPECT_EQ(Num(line, "type"), expected[i].type);
    EXPECT_EQ(Num(line, "wait"), expected[i].wait);
    EXPECT_EQ(Num(line, "terminator"), expected[i].terminator);
    EXPECT_EQ(Compact(line, "reserved_zero"), expected[i].reserved_zero);
    EXPECT_EQ(Compact(line, "json"), expected[i].json);
    EXPECT_EQ(Num(line, "peer_pid"), me);
  }
  // raw is present only for the non-JSON frame, and absent for a frame whose text parsed.
  EXPECT_EQ(Str(rec[4].get(), "raw"), "not json");
  EXPECT_EQ(Compact(rec[3].get(), "raw"), "<missing>");

  ExpectCleanExit(SIGTERM);
  // After the stop, the close event is the sixth line and the pidfile is gone.
  const std::vector<std::string> lines = WaitForLines(record_path(), 6, 0);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], R"({"event":"close","conn":1})");
  EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "pidfile left behind";
}

// delay_ms holds back the first chunk and chunk_delay_ms the rest. The first read therefore
// returns only "hel" after at least 150 ms, and the rest arrives at least 350 ms after the frame
// was sent.
TEST_F(AgentServerTest, DelayedChunkedReplyArrivesInSeparateReads) {
  VP_REQUIRE_PRIVATE_NETNS();
  StartAgent(R"({"rules": [{"type": 10, "reply": "hello world", "delay_ms": 150,
                            "chunks": [3], "chunk_delay_ms": 200}]})");
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  const int64_t t0 = NowMillis();
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgDirect, 1, R"({"message":"hi"})")));
  ReadResult first = ReadOnce(fd, kTimeoutMs);
  const int64_t t1 = NowMillis();
  ReadResult second = ReadUntilBell(fd, kTimeoutMs);
  const int64_t t2 = NowMillis();
  EXPECT_EQ(first.bytes, "hel");
  EXPECT_EQ(second.bytes, "lo world\a");
  EXPECT_GE(t1 - t0, 150);
  EXPECT_GE(t2 - t0, 150 + 200);
  EXPECT_GE(t2 - t1, 100);  // loose: the pause started before our first read returned
  ExpectCleanExit(SIGINT);
}

// A close rule hangs up after its delay without writing, while close_after_reply writes the reply
// and then hangs up. Each connection is recorded as connect, its frame and close, numbered 1 and 2
// in order.
TEST_F(AgentServerTest, CloseRulesEndTheConnection) {
  VP_REQUIRE_PRIVATE_NETNS();
  StartAgent(R"({"rules": [
      {"type": 8, "function": "unlink", "close": true, "delay_ms": 100},
      {"type": 8, "function": "rename", "reply": "ok", "close_after_reply": true}]})");

  const int a = Connect();
  ASSERT_GE(a, 0);
  const int64_t t0 = NowMillis();
  ASSERT_TRUE(SendAll(a, EncodeFrame(kMsgSignal, 1, R"({"intercepted_function":"unlink"})")));
  ReadResult r = ReadUntilBell(a, kTimeoutMs);
  // End of stream with no bytes: the connection ended without anything being written.
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(r.bytes, "");
  EXPECT_GE(NowMillis() - t0, 100);

  const int b = Connect();
  ASSERT_GE(b, 0);
  ASSERT_TRUE(SendAll(b, EncodeFrame(kMsgSignal, 1, R"({"intercepted_function":"rename"})")));
  r = ReadUntilBell(b, kTimeoutMs);
  EXPECT_EQ(r.bytes, "ok\a");
  EXPECT_TRUE(ReadOnce(b, kTimeoutMs).eof);

  std::vector<JsonPtr> rec = ParseLines(WaitForLines(record_path(), 6));
  ASSERT_EQ(rec.size(), 6u);
  // Empty entries mark frame lines, which are checked by type instead of event.
  const char* events[] = {"connect", "", "close", "connect", "", "close"};
  const int conns[] = {1, 1, 1, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (events[i][0] != '\0') {
      EXPECT_EQ(Str(rec[i].get(), "event"), events[i]);
    } else {
      EXPECT_EQ(Num(rec[i].get(), "type"), 8);
    }
    EXPECT_EQ(Num(rec[i].get(), "conn"), conns[i]);
  }
  ExpectCleanExit(SIGTERM);
}

// The module never half-closes, but a client that shuts down its sending
// side after the last frame must still get the pending reply.
TEST_F(AgentServerTest, PendingReplyStillReachesAPeerThatStoppedSending) {
  VP_REQUIRE_PRIVATE_NETNS();
  StartAgent(R"({"rules": [{"type": 8, "reply": "late", "delay_ms": 100}]})");
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgSignal, 1, "{}")));
  // Only the sending side is shut, so the agent sees end of input but must still deliver the reply
  // delayed by 100 ms before it closes.
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  ReadResult r = ReadUntilBell(fd, kTimeoutMs);
  EXPECT_EQ(r.bytes, "late\a");
  EXPECT_TRUE(ReadOnce(fd, kTimeoutMs).eof);
  // The last of the three lines, after connect and the frame, is the close, written once the reply
  // was sent.
  EXPECT_EQ(WaitForLines(record_path(), 3).back(), R"({"event":"close","conn":1})");
  ExpectCleanExit(SIGTERM);
}

// A process that sent its last report and ended just before the agent was
// told to stop: the agent accepts and reads what is queued before it goes.
// The agent is held stopped meanwhile, so that nothing is read before the
// stop signal arrives.
TEST_F(AgentServerTest, StopReadsWhatIsAlreadyQueued) {
  VP_REQUIRE_PRIVATE_NETNS();
  StartAgent("");
  ASSERT_EQ(kill(agent_.pid(), SIGSTOP), 0);
  bool stopped = false;
  // Polls /proc/<pid>/stat up to 1000 times at 1 ms intervals. The state is the character two
  // places after the last ')', since the command name may itself contain parentheses, and 'T'
  // means stopped.
  for (int i = 0; i < 1000 && !stopped; ++i) {
    const std::string stat = testing::ReadFileText("/proc/" + std::to_string(agent_.pid()) + "/stat");
    const size_t paren = stat.rfind(')');
    stopped = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
    if (!stopped) usleep(1000);
  }
  ASSERT_TRUE(stopped);
  const int fd = ConnectToAgent();  // queued, not yet accepted
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgFile, 0, R"({"path":"/last"})")));
  close(fd);
  // SIGTERM arrives while the agent is stopped, so it is already pending when SIGCONT resumes it,
  // with the connection and its data already queued.
  ASSERT_EQ(kill(agent_.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(agent_.pid(), SIGCONT), 0);
  ExpectCleanExit(SIGTERM);
  // The record must still hold connect, the queued frame and close for that connection.
  std::vector<JsonPtr> rec = ParseLines(WaitForLines(record_path(), 3, 0));
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(Str(rec[0].get(), "event"), "connect");
  EXPECT_EQ(Compact(rec[1].get(), "json"), R"({"path":"/last"})");
  EXPECT_EQ(Str(rec[2].get(), "event"), "close");
}

// A reply delayed by 600 ms must not hold up the loop: the fast reply has to arrive while the slow
// one is still pending.
TEST_F(AgentServerTest, DelayedReplyDoesNotHoldUpOtherConnections) {
  VP_REQUIRE_PRIVATE_NETNS();
  StartAgent(R"({"rules": [{"type": 10, "reply": "slow", "delay_ms": 600},
                           {"type": 8, "reply": "fast"}]})");
  const int slow = Connect();
  const int fast = Connect();
  ASSERT_GE(slow, 0);
  ASSERT_GE(fast, 0);
  ASSERT_TRUE(SendAll(slow, EncodeFrame(kMsgDirect, 1, "{}")));
  ASSERT_TRUE(WaitForLines(record_path(), 3).size() >= 3);  // the slow frame is in
  ASSERT_TRUE(SendAll(fast, EncodeFrame(kMsgSignal, 1, "{}")));

  struct pollfd p[2] = {{slow, POLLIN, 0}, {fast, POLLIN, 0}};
  // Exactly one socket must become readable, and it must not be the slow one.
  ASSERT_EQ(poll(p, 2, kTimeoutMs), 1);
  EXPECT_EQ(p[0].revents, 0) << "the delayed reply came first";
  EXPECT_EQ(ReadUntilBell(fast, kTimeoutMs).bytes, "fast\a");
  EXPECT_EQ(ReadUntilBell(slow, kTimeoutMs).bytes, "slow\a");
  ExpectCleanExit(SIGTERM);
}

// A 3 MiB reply_size reply must arrive whole, end with its bell, carry a JSON body before the bell
// and be followed by nothing; the read gets 20 s.
TEST_F(AgentServerTest, LargeReplySizeArrivesWholeAndExact) {
  VP_REQUIRE_PRIVATE_NETNS();
  const size_t n = 3u << 20;
  StartAgent(R"({"rules": [{"type": 4, "reply_size": )" + std::to_string(n) + "}]}");
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgStatistics, 1, "{}")));
  ReadResult r = ReadUntilBell(fd, 20000);
  ASSERT_EQ(r.bytes.size(), n);
  EXPECT_EQ(r.bytes.back(), '\a');
  // n - 1 leaves out the final bell; no mid-chunk bell was asked for, so the rest is the whole
  // body.
  EXPECT_TRUE(ParseJson(r.bytes.data(), n - 1));
  // Nothing follows the bell.
  EXPECT_TRUE(ReadOnce(fd, 100).timed_out);
  ExpectCleanExit(SIGTERM);
}

// With --max-frame 1000, a frame over the limit ends that connection only; the other connection
// still gets its settings reply.
TEST_F(AgentServerTest, OversizeFrameDropsOnlyThatConnection) {
  VP_REQUIRE_PRIVATE_NETNS();
  StartAgent(R"({"settings": {"ok": true}})", {"--max-frame", "1000"});
  const int bad = Connect();
  const int good = Connect();
  ASSERT_GE(bad, 0);
  ASSERT_GE(good, 0);
  // Only the header is taken from an encoded frame, and 2000 bytes, twice the limit, follow it.
  const std::string header = EncodeFrame(kMsgFile, 0, "").substr(0, kFrameHeaderSize);
  SendAll(bad, header + std::string(2000, 'a'));  // may fail once the agent hangs up
  EXPECT_TRUE(ReadUntilBell(bad, kTimeoutMs).eof);
  ASSERT_TRUE(SendAll(good, EncodeFrame(kMsgStatistics, 1, "{}")));
  EXPECT_EQ(ReadUntilBell(good, kTimeoutMs).bytes, "{\"ok\":true}\a");
  EXPECT_NE(agent_.Stderr().find("frame larger than 1000 bytes"), std::string::npos)
      << agent_.Stderr();
  ExpectCleanExit(SIGTERM);
}

// With --user and --group, SO_PEERCRED on the connected socket reports uid and gid 65534 and the
// agent's own pid.
TEST_F(AgentServerTest, RunsAsTheGivenUser) {
  VP_REQUIRE_PRIVATE_NETNS();
  StartAgent(R"({"settings": {}})", {"--user", "65534", "--group", "65534"});
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  struct ucred cred;
  socklen_t len = sizeof cred;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  EXPECT_EQ(cred.uid, 65534u);
  EXPECT_EQ(cred.gid, 65534u);
  EXPECT_EQ(cred.pid, agent_.pid());
  // The record file was opened before the switch and still works.
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgStatistics, 1, "{}")));
  // The empty settings object is served as {} followed by a bell.
  EXPECT_EQ(ReadUntilBell(fd, kTimeoutMs).bytes, "{}\a");
  EXPECT_EQ(WaitForLines(record_path(), 2).size(), 2u);
  ExpectCleanExit(SIGTERM);
}

// --json prints record lines on stdout and --type 8 keeps only type 8 frames, while the connect
// and close events still appear; no --record path is given here.
TEST_F(AgentServerTest, JsonModePrintsFilteredRecordLinesOnStdout) {
  VP_REQUIRE_PRIVATE_NETNS();
  std::string error;
  ASSERT_TRUE(agent_.Start(dir_, {"--json", "--type", "8"}, &error)) << error;
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgFile, 0, R"({"path":"/x"})") +
                              EncodeFrame(kMsgSignal, 0, R"({"intercepted_function":"exec"})")));
  // The tests read the agent's standard output from agent.stdout in the temp dir.
  const std::string out_path = dir_.File("agent.stdout");
  std::vector<JsonPtr> lines = ParseLines(WaitForLines(out_path, 2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Str(lines[0].get(), "event"), "connect");
  EXPECT_EQ(Num(lines[1].get(), "type"), 8);
  EXPECT_EQ(Num(lines[1].get(), "seq"), 2);  // the filtered-out frame still counts
  ExpectCleanExit(SIGTERM);
  EXPECT_EQ(WaitForLines(out_path, 3, 0).size(), 3u);  // the close event
}

// --rules loads verdict rules. A path_contains match with action block answers {"action":2}, and
// an unmatched request is allowed with {"action":0}. Watch output shows each frame as a header,
// indented fields, the verdict with its source, and the frame text.
TEST_F(AgentServerTest, WatchModeShowsEachFrameAndTheVerdictSent) {
  VP_REQUIRE_PRIVATE_NETNS();
  const std::string rules = dir_.Write("rules.json", R"({"rules": [
      {"name": "uploads", "path_contains": "/uploads/", "action": "block"}]})");
  std::string error;
  ASSERT_TRUE(agent_.Start(dir_, {"--rules", rules}, &error)) << error;
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgSignal, 1,
                                      R"({"pid":7,"intercepted_function":"unlink","path":"/w/uploads/a.php"})")));
  ReadResult r = ReadUntilBell(fd, kTimeoutMs);
  EXPECT_EQ(r.bytes, "{\"action\":2}\a");
  ASSERT_TRUE(SendAll(fd, EncodeFrame(kMsgSignal, 1, R"({"intercepted_function":"exec"})")));
  r = ReadUntilBell(fd, kTimeoutMs);
  EXPECT_EQ(r.bytes, "{\"action\":0}\a");  // verdict rules given: unmatched requests are allowed
  // Eight lines: connect, four for the first frame (header, path, verdict, text) and three for the
  // second, which has no path line.
  const std::vector<std::string> lines = WaitForLines(dir_.File("agent.stdout"), 8);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[0].find("conn 1 connected"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" conn 1 #1 verdict request (8) wait=1 function=unlink pid=7"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], "    path=/w/uploads/a.php");
  EXPECT_EQ(lines[3], "    verdict: block {\"action\":2} (rule 0 \"uploads\")");
  EXPECT_EQ(lines[4], R"(    {"pid":7,"intercepted_function":"unlink","path":"/w/uploads/a.php"})");
  EXPECT_NE(lines[5].find(" conn 1 #2 verdict request (8) wait=1 function=exec"), std::string::npos)
      << lines[5];
  EXPECT_EQ(lines[6], "    verdict: allow {\"action\":0} (default_action)");
  ExpectCleanExit(SIGTERM);
  const std::string err = agent_.Stderr();
  // stderr names the rules file with its rule count and states the verdict for requests no rule
  // takes.
  EXPECT_NE(err.find("rules from " + rules + " (1 rules)"), std::string::npos) << err;
  EXPECT_NE(err.find("verdict requests no rule takes: allow"), std::string::npos) << err;
}

TEST_F(AgentServerTest, SettingsFileIsServedAndReadAgainWhenItChanges) {
  VP_REQUIRE_PRIVATE_NETNS();
  const std::string settings = dir_.Write("settings.json", R"({"config_id": 1})");
  // The file wins over the scenario's "settings".
  StartAgent(R"({"settings": {"config_id": 99}})", {"--settings", settings});
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  // Sends a waited statistics frame and returns the reply, which is the current content of the
  // settings file.
  auto ask = [&]() {
    EXPECT_TRUE(SendAll(fd, EncodeFrame(kMsgStatistics, 1, R"({"status":"running"})")));
    return ReadUntilBell(fd, kTimeoutMs).bytes;
  };
  EXPECT_EQ(ask(), "{\"config_id\":1}\a");

  const std::string next = dir_.Write("settings.json.new", R"({"config_id": 2, "agent_id": "x"})");
  // rename swaps the file in one step, so the next request sees the new content and the reload is
  // reported on stderr.
  ASSERT_EQ(rename(next.c_str(), settings.c_str()), 0);
  EXPECT_EQ(ask(), "{\"config_id\":2,\"agent_id\":\"x\"}\a");

  // Broken JSON keeps the last good settings in use; the warning about it must appear once,
  // although two requests follow.
  dir_.Write("settings.json", R"({"config_id": 3,)");
  EXPECT_EQ(ask(), "{\"config_id\":2,\"agent_id\":\"x\"}\a");
  EXPECT_EQ(ask(), "{\"config_id\":2,\"agent_id\":\"x\"}\a");
  ExpectCleanExit(SIGTERM);
  const std::string err = agent_.Stderr();
  EXPECT_NE(err.find("settings reloaded from " + settings), std::string::npos) << err;
  const std::string warning = "warning: " + settings + ": not valid JSON";
  const size_t at = err.find(warning);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "warned twice:\n" << err;
}

// Each bad argument must end the agent with exit status 2 and a message naming the problem; for a
// bad scenario that is the file path plus the rule location.
TEST(AgentStartupTest, BadInputExitsNonZeroWithAMessage) {
  TempDir dir;
  const std::string bad = dir.Write("bad.json", R"({"rules": [{"type": 8, "tims": 1}]})");
  const std::string list = dir.Write("list.json", "[1]");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--scenario", bad}, "bad.json: rules[0]: unknown key \"tims\""},
      {{"--scenario", dir.File("missing.json")}, "missing.json: No such file"},
      {{"--settings", dir.File("missing.json")}, "settings " + dir.File("missing.json") + ": No such file"},
      {{"--settings", list}, "list.json: the settings must be a JSON object"},
      {{"--rules", bad, "--scenario", bad}, "--rules and --scenario are one option"},
      {{"--no-such-option"}, "unknown option --no-such-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string err;
    const int status = testing::RunAgentToExit(dir, c.args, &err);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// --help exits 0 and prints usage on stdout, read here from run.stdout, which must mention the
// rules file.
TEST(AgentStartupTest, HelpExitsZero) {
  TempDir dir;
  std::string err;
  const int status = testing::RunAgentToExit(dir, {"--help"}, &err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(testing::ReadFileText(dir.File("run.stdout")).find("Rules file"),
            std::string::npos);
}

}  // namespace
}  // namespace vp::agent
