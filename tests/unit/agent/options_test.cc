/*
 * Checks ParseOptions through Parse, which puts a program name in front as argv[0]. Tests cover
 * the defaults, the "--opt value" and "--opt=value" forms, repeated options that build lists,
 * which options leave watch mode, help requests and each error message. HelpText must mention
 * every option and scenario key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace vp::agent {
namespace {

// args is taken by value, so adding the program name leaves the caller's list alone; the count is
// cast to int for argc.
OptionsResult Parse(std::vector<const char*> args, Options* opt, std::string* error) {
  args.insert(args.begin(), "vorlix-dev-agent");
  return ParseOptions(static_cast<int>(args.size()), args.data(), opt, error);
}

// With no arguments, parsing succeeds in watch mode with no scenario, a ready fd of -1 and the
// default frame limit.
TEST(OptionsTest, DefaultsAreWatchModeWithoutReplies) {
  Options opt;
  std::string error;
  ASSERT_EQ(Parse({}, &opt, &error), OptionsResult::kRun);
  EXPECT_TRUE(opt.watch_mode());
  EXPECT_TRUE(opt.scenario_path.empty());
  EXPECT_EQ(opt.ready_fd, -1);
  EXPECT_EQ(opt.max_frame_size, kDefaultMaxFrameSize);
}

// Repeated --type and --function values are appended in order, and --record turns watch mode off.
TEST(OptionsTest, EveryOptionInBothSpellings) {
  Options opt;
  std::string error;
  ASSERT_EQ(Parse({"--scenario", "s.json", "--record=r.jsonl", "--json", "--type", "8",
                   "--type=4", "--function", "fopen", "--function=exec", "--ready-fd", "5",
                   "--pidfile=p", "--user", "nobody", "--group=nogroup", "--max-frame", "1000"},
                  &opt, &error),
            OptionsResult::kRun)
      << error;
  EXPECT_EQ(opt.scenario_path, "s.json");
  EXPECT_EQ(opt.record_path, "r.jsonl");
  EXPECT_TRUE(opt.json);
  EXPECT_FALSE(opt.watch_mode());
  EXPECT_EQ(opt.filter.types, (std::vector<uint32_t>{8, 4}));
  EXPECT_EQ(opt.filter.functions, (std::vector<std::string>{"fopen", "exec"}));
  EXPECT_EQ(opt.ready_fd, 5);
  EXPECT_EQ(opt.pidfile, "p");
  EXPECT_EQ(opt.user, "nobody");
  EXPECT_EQ(opt.group, "nogroup");
  EXPECT_EQ(opt.max_frame_size, 1000u);
}

// --rules fills the same field as --scenario, and neither a rules file nor --brief leaves watch
// mode.
TEST(OptionsTest, RulesAndSettingsFiles) {
  Options opt;
  std::string error;
  ASSERT_EQ(Parse({"--rules", "r.json", "--settings=s.json", "--brief"}, &opt, &error),
            OptionsResult::kRun)
      << error;
  EXPECT_EQ(opt.scenario_path, "r.json");  // one format, two names
  EXPECT_EQ(opt.settings_path, "s.json");
  EXPECT_TRUE(opt.brief);
  EXPECT_TRUE(opt.watch_mode());
}

// --record alone leaves watch mode but does not turn on --json.
TEST(OptionsTest, RecordAloneLeavesWatchMode) {
  Options opt;
  std::string error;
  ASSERT_EQ(Parse({"--record", "r"}, &opt, &error), OptionsResult::kRun);
  EXPECT_FALSE(opt.watch_mode());
  EXPECT_FALSE(opt.json);
}

// --help wins even after valid options, and -h is its short form.
TEST(OptionsTest, Help) {
  Options opt;
  std::string error;
  EXPECT_EQ(Parse({"--record", "r", "--help"}, &opt, &error), OptionsResult::kHelp);
  EXPECT_EQ(Parse({"-h"}, &opt, &error), OptionsResult::kHelp);
  // The help documents every option and the scenario keys.
  const std::string help = HelpText("agent");
  for (const char* word : {"--scenario", "--record", "--json", "--type", "--function",
                           "--ready-fd", "--pidfile", "--user", "--group", "--max-frame",
                           "\"reply_size\"", "\"chunks\"", "\"chunk_delay_ms\"",
                           "\"bell_mid_chunk\"", "\"close_after_reply\"", "\"default_action\"",
                           "\"settings\"", "\"times\"", "\"peer_pid\"", "--rules",
                           "--settings", "\"action\"", "\"context\"", "\"path_contains\"",
                           "\"url_contains\"", "\"name\"", "--brief"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

// --type must fit an unsigned 32-bit number, so -1 and 4294967296 are refused, and --max-frame
// must exceed 24, so 24 is refused. --group needs --user, --rules and --scenario cannot both be
// given, and a bare word is reported as an unknown option. Each case must give kError with the
// message inside the error text.
TEST(OptionsTest, BadCommandLines) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--record"}, "--record needs a value"},
      {{"--type", "eight"}, "--type needs a message type number"},
      {{"--type", "-1"}, "--type needs a message type number"},
      {{"--type", "4294967296"}, "--type needs a message type number"},
      {{"--ready-fd", "x"}, "--ready-fd needs a file descriptor"},
      {{"--max-frame", "24"}, "--max-frame needs a byte count above 24"},
      {{"--group", "0"}, "--group needs --user"},
      {{"--rules", "a", "--scenario", "b"}, "--rules and --scenario are one option"},
      {{"--settings"}, "--settings needs a value"},
      {{"extra"}, "unknown option extra"},
  };
  for (const auto& c : cases) {
    Options opt;
    std::string error;
    EXPECT_EQ(Parse(c.args, &opt, &error), OptionsResult::kError) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << "error was: " << error;
  }
}

}  // namespace
}  // namespace vp::agent
