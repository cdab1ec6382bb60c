// The settings file: read at start, read again when it changes, and a
// broken version never replaces good settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "agent_process.h"
#include "settings_file.h"

namespace vp::agent {
namespace {

using testing::TempDir;

// Replaces the file in one step, as editors and deploy tools do.
void Replace(const TempDir& dir, const std::string& content) {
  const std::string tmp = dir.Write("settings.json.new", content);
  ASSERT_EQ(rename(tmp.c_str(), dir.File("settings.json").c_str()), 0);
}

// Sets the file's modification time into the past, as for a file written
// long before the agent looked.
void Age(const std::string& path) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

using Check = SettingsFile::Check;

TEST(SettingsFileTest, ChangesAreReadAndBrokenVersionsKeepTheLastGood) {
  TempDir dir;
  const std::string path = dir.Write("settings.json", R"({"config_id": 1, "agent_id": "a"})");
  SettingsFile file(path);
  std::string message;
  ASSERT_TRUE(file.Load(&message)) << message;
  EXPECT_EQ(file.text(), R"({"config_id":1,"agent_id":"a"})");
  EXPECT_EQ(file.generation(), 1u);
  EXPECT_EQ(file.Refresh(&message), Check::kUnchanged);

  Replace(dir, R"({"config_id": 2})");
  EXPECT_EQ(file.Refresh(&message), Check::kReloaded);
  EXPECT_EQ(file.text(), R"({"config_id":2})");
  EXPECT_EQ(file.generation(), 2u);

  struct Broken {
    const char* content;
    const char* message;
  } broken[] = {
      {R"({"config_id": 3,)", "not valid JSON"},
      {"[1, 2]", "must be a JSON object"},
      {"", "not valid JSON"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.content);
    Replace(dir, b.content);
    Age(path);
    message.clear();
    EXPECT_EQ(file.Refresh(&message), Check::kKeptLastGood);
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(b.message), std::string::npos) << message;
    EXPECT_NE(message.find("keeping the last good settings"), std::string::npos) << message;
    EXPECT_EQ(file.text(), R"({"config_id":2})");
    // Said once: the same broken file is not reported again.
    EXPECT_EQ(file.Refresh(&message), Check::kStillBroken);
  }

  // Gone for a moment (a deploy in progress): the last good settings stay.
  ASSERT_EQ(unlink(path.c_str()), 0);
  message.clear();
  EXPECT_EQ(file.Refresh(&message), Check::kKeptLastGood);
  EXPECT_NE(message.find("No such file"), std::string::npos) << message;
  EXPECT_EQ(file.Refresh(&message), Check::kStillBroken);

  Replace(dir, R"({"config_id": 4})");
  EXPECT_EQ(file.Refresh(&message), Check::kReloaded);
  EXPECT_EQ(file.text(), R"({"config_id":4})");
  EXPECT_EQ(file.generation(), 3u);
}

TEST(SettingsFileTest, SameSizeRewriteInTheSameClockTickIsSeen) {
  TempDir dir;
  const std::string path = dir.Write("settings.json", R"({"config_id": 1})");
  SettingsFile file(path);
  std::string message;
  ASSERT_TRUE(file.Load(&message)) << message;
  // Written in place right away: same inode, same size, and very likely the
  // same modification time.
  dir.Write("settings.json", R"({"config_id": 2})");
  EXPECT_EQ(file.Refresh(&message), Check::kReloaded);
  EXPECT_EQ(file.text(), R"({"config_id":2})");
  // Re-read while recent, but unchanged content is no reload.
  EXPECT_EQ(file.Refresh(&message), Check::kUnchanged);
  EXPECT_EQ(file.generation(), 2u);
}

TEST(SettingsFileTest, FirstReadMustSucceed) {
  TempDir dir;
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {dir.File("missing.json"), "missing.json: No such file"},
      {dir.Write("list.json", "[]"), "list.json: the settings must be a JSON object"},
      {dir.Write("bad.json", "{\n  \"config_id\": 1,\n}"), "bad.json: not valid JSON (at byte"},
      {dir.path(), "read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SettingsFile file(c.path);
    std::string error;
    EXPECT_FALSE(file.Load(&error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vp::agent
