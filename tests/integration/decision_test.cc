/*
 * The decision path of the taken-over built-ins: what is counted, what is
 * reported, when the agent is asked, and what a block does.
 */
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "base64_encode.h"
#include "harness.h"

using namespace vptest;

namespace {

/* Runs a script file made of code in a fresh directory ($d holds its path). */
struct ScriptRun {
    // The directory is declared before the run, so it exists when the script is written and is
    // destroyed only after the run is gone; the script, and any files the code makes with $d, live
    // in it.
    TempDir dir;
    // Full path of the written script; tests compare report paths with it and read it back to see
    // whether a built-in changed it.
    std::string script;
    // Held by pointer because the run can only be built in the constructor body, once the script
    // path is known; the tests read its result right after construction.
    std::unique_ptr<AgentRun> run;

    // The code is appended after a line that sets $d to the directory path, so each case can name
    // files beside the script without knowing the temporary path; ini lines default to none.
    ScriptRun(const std::string &scenario, const std::string &code, const std::vector<std::string> &ini = {})
    {
        script = dir.Write("script.php", "<?php\n$d = '" + dir.path() + "';\n" + code);
        PhpRun php;
        php.script = script;
        php.ini = ini;
        run.reset(new AgentRun(scenario, php));
    }
    // Forwards the finished run's output, error text and exit code.
    const ProcResult &result() const { return run->result(); }
};

// An empty scenario, for tests that only look at what the extension sends and need no verdict
// back.
const char *const kNoVerdicts = "";
// A single rule for type 8 with no count, so every question gets action 2; the context is checked
// byte for byte in the halt report.
const char *const kBlockAll = R"({"rules":[{"type":8,"reply":{"action":2,"context":{"rule":"r-17","why":["a",1]}}}]})";

}  // namespace

// Read-only and append modes are neither counted nor reported, while any mode that can truncate,
// overwrite or create is; each case runs in a fresh directory so counts and reports do not carry
// over.
TEST(Decision, FopenModes)
{
    const struct {
        const char *mode;
        bool reported;
    } cases[] = {{"r", false}, {"rb", false}, {"rt", false}, {"a", false}, {"a+", false}, {"ab", false},
                 {"w", true},  {"r+", true},  {"rb+", true}, {"c", true},  {"x", true},   {"w+b", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Mode 'x' fails on an existing file, so for it the set-up write is skipped and the opened
        // file is new.
        const bool exclusive = c.mode[0] == 'x';
        ScriptRun s(kNoVerdicts,
                    std::string(exclusive ? "" : "file_put_contents(\"$d/f.txt\", '12345');\n") +
                        "$h = fopen(\"$d/f.txt\", '" + c.mode + "'); fclose($h);\n"
                        "echo json_encode(__vorlix_test_state()['function_call_counts']);");
        // The counts come back as an array indexed by function number, so index 0 is the fopen
        // count alone.
        cJSON *counts = JsonOf(s.result().out);
        /* file_put_contents counted as function 1; fopen as function 0 unless read-only or append */
        EXPECT_EQ(cJSON_GetArrayItem(counts, 0)->valueint, c.reported ? 1 : 0);
        cJSON_Delete(counts);
        // The set-up write is reported too, under another function number, so only reports with fi
        // 0 are checked here.
        std::vector<cJSON *> reports = s.run->FramesOfType(3);
        int fopen_reports = 0;
        for (cJSON *r : reports) {
            if (IntOf(r, "fi") == 0) {
                ++fopen_reports;
                EXPECT_EQ(StrOf(r, "mode"), c.mode);
                EXPECT_EQ(StrOf(r, "intercepted_function"), "fopen");
                EXPECT_EQ(StrOf(r, "path"), s.dir.File("f.txt"));
                // A file fopen creates is flagged new with size 0; an existing one has no new key
                // and reports its five bytes from the set-up write.
                if (exclusive) {
                    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r, "new")));
                    EXPECT_EQ(IntOf(r, "size"), 0);
                } else {
                    EXPECT_EQ(cJSON_GetObjectItem(r, "new"), nullptr);
                    EXPECT_EQ(IntOf(r, "size"), 5);
                }
            }
        }
        // A reporting mode yields exactly one fopen report, never a duplicate.
        EXPECT_EQ(fopen_reports, c.reported ? 1 : 0);
    }
}

TEST(Decision, FileReportKeysForANewFile)
{
    ScriptRun s(kNoVerdicts,
                "$h = fopen(\"$d/new.txt\", 'w'); fclose($h);\n"
                "echo __vorlix_test_state()['current_create_mutate_count'];");
    EXPECT_EQ(s.result().out, "0");  /* a new file does not count as a mutation */
    std::vector<cJSON *> reports = s.run->FramesOfType(3);
    ASSERT_EQ(reports.size(), 1u);
    std::vector<std::string> keys = KeysOf(reports[0]);
    // Guards the slice below, which steps four keys back from the end.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"fi", "mode", "size", "new"}));
    EXPECT_EQ(IntOf(reports[0], "size"), 0);
    // The first backtrace frame is the intercepted call itself, with its arguments as the script
    // passed them.
    cJSON *backtrace = cJSON_GetObjectItem(reports[0], "backtrace");
    cJSON *first = cJSON_GetArrayItem(backtrace, 0);
    EXPECT_EQ(StrOf(first, "function"), "fopen");
    EXPECT_EQ(Compact(cJSON_GetObjectItem(first, "args")), "[\"" + s.dir.File("new.txt") + "\",\"w\"]");
}

// Each case must run to its end and send no report for fi 0 or fi 13, and nothing naming the
// directory the copy was aimed at.
TEST(Decision, UnreportedCalls)
{
    const struct {
        const char *name;
        const char *code;
    } cases[] = {
        {"mode not a string", "$h = @fopen(\"$d/f.txt\", 5);"},
        {"memory stream", "$h = fopen('php://memory', 'w+'); fwrite($h, 'x');"},
        {"temp stream", "file_put_contents('php://temp', 'x');"},
        {"copy onto a directory", "mkdir(\"$d/sub\"); file_put_contents(\"$d/a\", 'x'); @copy(\"$d/a\", \"$d/sub\");"},
        {"unlink of an ordinary file", "touch(\"$d/gone\", 5); unlink(\"$d/gone\");"},
        {"too few arguments", "try { copy(\"$d/a\"); } catch (ArgumentCountError $e) {}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Output of exactly 'done' shows the call neither halted the script nor broke it.
        ScriptRun s(kNoVerdicts, std::string(c.code) + "\necho 'done';");
        EXPECT_EQ(s.result().out, "done") << s.result().err;
        for (cJSON *r : s.run->FramesOfType(3)) {
            /* only the set-up calls may be reported (mkdir among them) */
            if (StrOf(r, "intercepted_function") == "mkdir") continue;
            EXPECT_NE(IntOf(r, "fi"), 0) << Compact(r);
            EXPECT_NE(IntOf(r, "fi"), 13) << Compact(r);
            // A copy onto a directory must not be reported under the directory's name.
            EXPECT_NE(StrOf(r, "path"), s.dir.File("sub"));
        }
    }
}

// The two set-up writes come first, so the copy is the third report and the rename the fourth.
TEST(Decision, CopyOntoAFileAndRename)
{
    ScriptRun s(kNoVerdicts,
                "file_put_contents(\"$d/src\", 'source!');\n"
                "file_put_contents(\"$d/dst\", '0123456789');\n"
                "copy(\"$d/src\", \"$d/dst\");\n"
                "rename(\"$d/src\", \"$d/moved\");\n");
    std::vector<cJSON *> reports = s.run->FramesOfType(3);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(IntOf(reports[2], "fi"), 2);
    // Size is read before the built-in runs: ten bytes, not the seven the copy leaves.
    EXPECT_EQ(IntOf(reports[2], "size"), 10);  /* the target's size before the copy */
    EXPECT_EQ(StrOf(reports[2], "source"), s.dir.File("src"));
    EXPECT_EQ(IntOf(reports[3], "fi"), 4);
    // The rename's target did not exist, so it is reported as new.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(reports[3], "new")));
    EXPECT_EQ(StrOf(reports[3], "path"), s.dir.File("moved"));
    EXPECT_EQ(cJSON_GetObjectItem(reports[3], "source"), nullptr);  /* gone after a successful rename */
}

// The empty command raises a ValueError yet is still counted; only the two commands that ran send
// a command frame.
TEST(Decision, CommandReports)
{
    {
        ScriptRun s(kNoVerdicts,
                    "exec('true'); shell_exec('true');\n"
                    "try { exec(''); } catch (ValueError $e) {}\n"
                    "echo __vorlix_test_state()['current_high_risk_count'];");
        EXPECT_EQ(s.result().out, "3");  /* the empty command is counted */
        std::vector<cJSON *> commands = s.run->FramesOfType(7);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(StrOf(commands[0], "intercepted_function"), "exec");
        // The verdict action is the last key of a command frame.
        EXPECT_EQ(KeysOf(commands[0]).back(), "action");
        EXPECT_EQ(IntOf(commands[0], "action"), 1);
        EXPECT_EQ(StrOf(commands[1], "intercepted_function"), "shell_exec");
        // A command frame's path is the running script, not anything in the command.
        EXPECT_EQ(StrOf(commands[0], "path"), s.script);
    }
    {
        // With logging of commands off, commands produce no command frame at all.
        ScriptRun s(kNoVerdicts, "__vorlix_test_set('log_all_commands', 0); system('true'); passthru('true');");
        EXPECT_TRUE(s.run->FramesOfType(7).empty());
    }
}

TEST(Decision, HighRiskThresholdRepeatsForFileCallsUntilTheCountMoves)
{
    ScriptRun s(kNoVerdicts,
                "__vorlix_test_set('mod_high_risk_count', 2);\n"
                "exec('true');\n"                         /* 1: no event */
                "exec('true');\n"                         /* 2: event */
                "file_put_contents(\"$d/a\", 'x');\n"     /* still 2: event */
                "file_put_contents(\"$d/a\", 'y');\n"     /* still 2: event */
                "exec('true');\n");                       /* 3: none */
    std::vector<int> types = s.run->Types();
    // At the threshold each call sends its question before its own report: 8 before 7 for the
    // second exec, 8 before 3 for each write, and the third exec, past the threshold, reports
    // alone.
    std::vector<int> expected = {7, 8, 7, 8, 3, 8, 3, 7};
    EXPECT_EQ(types, expected);
    for (cJSON *signal : s.run->FramesOfType(8)) {
        EXPECT_EQ(IntOf(signal, "current_high_risk_count"), 2);
    }
}

TEST(Decision, CreateMutateThreshold)
{
    ScriptRun s(kNoVerdicts,
                "__vorlix_test_set('mod_create_mutate_count', 2);\n"
                "file_put_contents(\"$d/a\", '1'); file_put_contents(\"$d/b\", '1');\n"  /* new files: count 0 */
                "file_put_contents(\"$d/a\", '2');\n"   /* count becomes 1 */
                "file_put_contents(\"$d/b\", '2');\n"   /* count becomes 2 */
                "touch(\"$d/\" . str_repeat('./', 100) . 'a');\n"  /* count is 2 before it: event, then 3 */
                "touch(\"$d/b\");\n");                  /* 3: none */
    // The first four writes are reported, the first touch asks before its report, and the last
    // touch only reports.
    EXPECT_EQ(s.run->Types(), (std::vector<int>{3, 3, 3, 3, 8, 3, 3}));
    /* the question names the file whole, however long its spelling (the
     * backtrace cuts it) */
    std::vector<cJSON *> signals = s.run->FramesOfType(8);
    ASSERT_EQ(signals.size(), 1u);
    // The target is the resolved path, although the script spelled it with a hundred './'
    // segments.
    EXPECT_EQ(StrOf(signals[0], "target"), s.dir.File("a"));
}

// A deadline ten seconds past with a 30-second period makes the first call ask; the deadline then
// moves 30 seconds ahead, so the second call only reports.
TEST(Decision, LongRunningEventThenDeadlineMoves)
{
    ScriptRun s(kNoVerdicts,
                "__vorlix_test_set('long_running_secs', 30);\n"
                "__vorlix_test_set('long_running_deadline', time() - 10);\n"
                "file_put_contents(\"$d/a\", '1');\n"
                "file_put_contents(\"$d/a\", '2');\n"
                "echo __vorlix_test_state()['long_running_deadline'] - time();");
    EXPECT_EQ(s.run->Types(), (std::vector<int>{8, 3, 3}));
    std::vector<cJSON *> signals = s.run->FramesOfType(8);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(signals[0], "is_excess_runtime")));
    // The output is the seconds left on the new deadline; allowing 28 to 30 absorbs the time the
    // run takes.
    const int left = atoi(s.result().out.c_str());
    EXPECT_GE(left, 28);
    EXPECT_LE(left, 30);
}

TEST(Decision, OrderOfEventsWhenAllFire)
{
    // The script saves its own text first so that its later write to itself restores the same
    // contents; that save happens before any setting is raised, so it is only reported.
    ScriptRun s(kNoVerdicts,
                "file_put_contents(__FILE__ . '.keep', file_get_contents(__FILE__));\n"
                "__vorlix_test_set('mod_high_risk_count', 1);\n"
                "__vorlix_test_set('mod_create_mutate_count', 1);\n"
                "__vorlix_test_set('send_self_mutation', 1);\n"
                "__vorlix_test_set('current_create_mutate_count', 1);\n"
                "__vorlix_test_set('current_high_risk_count', 1);\n"
                "__vorlix_test_set('long_running_secs', 30);\n"
                "__vorlix_test_set('long_running_deadline', time() - 10);\n"
                "file_put_contents(__FILE__, file_get_contents(__FILE__ . '.keep'));\n");
    std::vector<cJSON *> frames = s.run->Frames();
    /* the first report is the set-up copy */
    ASSERT_EQ(frames.size(), 6u);
    // One write with every setting raised asks four questions, all before its single report.
    EXPECT_EQ(s.run->Types(), (std::vector<int>{3, 8, 8, 8, 8, 3}));
    // The long-running question comes first and the self-mutation question last.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(frames[1], "is_excess_runtime")));
    EXPECT_EQ(KeysOf(frames[4]).front(), "is_self_mutation");
    EXPECT_EQ(StrOf(frames[5], "path"), s.script);
}

TEST(Decision, SelfMutationAndDeletion)
{
    {
        ScriptRun s(kNoVerdicts,
                    "__vorlix_test_set('send_self_mutation', 1);\n"
                    "file_put_contents(__FILE__, file_get_contents(__FILE__));\n");
        // Self-mutation asks first, then the write is reported.
        EXPECT_EQ(s.run->Types(), (std::vector<int>{8, 3}));
        cJSON *signal = s.run->FramesOfType(8)[0];
        EXPECT_EQ(KeysOf(signal).front(), "is_self_mutation");
        EXPECT_EQ(StrOf(signal, "path"), s.script);
    }
    {
        ScriptRun s(kNoVerdicts, "__vorlix_test_set('send_self_deletion', 1); unlink(__FILE__);");
        // An unlink of an ordinary file sends no report, so the question is the only frame.
        EXPECT_EQ(s.run->Types(), (std::vector<int>{8}));
        EXPECT_EQ(KeysOf(s.run->FramesOfType(8)[0]).front(), "is_self_deletion");
    }
    {
        ScriptRun s(kNoVerdicts, "__vorlix_test_set('send_self_deletion', 1); file_put_contents(__FILE__, '<?php');");
        // Writing to the script is not covered by the self-deletion setting.
        EXPECT_EQ(s.run->Types(), (std::vector<int>{3}));  /* deletion only asks about unlink */
    }
}

TEST(Decision, BlockHaltsBeforeTheBuiltinRuns)
{
    ScriptRun s(kBlockAll,
                "register_shutdown_function(function () { echo '[shutdown]'; });\n"
                "echo 'before ';\n"
                "__vorlix_test_set('send_self_deletion', 1);\n"
                "try { unlink(__FILE__); echo 'after'; } finally { echo 'finally'; }\n"
                "echo 'never';\n");
    // Nothing after the halted call prints, not even the finally block, yet the shutdown function
    // still runs; the halt exits 0 with nothing on stderr.
    EXPECT_EQ(s.result().out, "before Vorlix Daduver: malware detected - execution halted[shutdown]");
    EXPECT_EQ(s.result().exit_code, 0);
    EXPECT_EQ(s.result().err, "");
    // The script still exists, so unlink never ran.
    EXPECT_EQ(access(s.script.c_str(), F_OK), 0);
    std::vector<cJSON *> halts = s.run->FramesOfType(2);
    ASSERT_EQ(halts.size(), 1u);
    // A halt report starts with the action and ends with the agent's context as given.
    EXPECT_EQ(KeysOf(halts[0]).front(), "action");
    EXPECT_EQ(IntOf(halts[0], "action"), 2);
    EXPECT_EQ(KeysOf(halts[0]).back(), "context");
    EXPECT_EQ(Compact(cJSON_GetObjectItem(halts[0], "context")), R"({"rule":"r-17","why":["a",1]})");
    EXPECT_EQ(StrOf(halts[0], "intercepted_function"), "unlink");
    EXPECT_EQ(s.run->Types(), (std::vector<int>{8, 2}));
}

TEST(Decision, BlockWithoutContextAndNonBlockingVerdicts)
{
    {
        ScriptRun s(R"({"rules":[{"type":8,"reply":{"action":2}}]})",
                    "__vorlix_test_set('send_self_mutation', 1); file_put_contents(__FILE__, 'x'); echo 'no';");
        // A block with no context halts the same way, and the halt report then has no context key.
        EXPECT_EQ(s.result().out, "Vorlix Daduver: malware detected - execution halted");
        ASSERT_EQ(s.run->FramesOfType(2).size(), 1u);
        EXPECT_EQ(cJSON_GetObjectItem(s.run->FramesOfType(2)[0], "context"), nullptr);
        EXPECT_NE(ReadFile(s.script), "x");
    }
    // Allow with a context, action 0, and a reply that is not a JSON object all let the write run
    // and send no halt.
    for (const char *reply : {R"({"action":1,"context":{"c":1}})", R"({"action":0})", R"("not json")"}) {
        SCOPED_TRACE(reply);
        ScriptRun s(std::string(R"({"rules":[{"type":8,"reply":)") + reply + "}]}",
                    "__vorlix_test_set('send_self_mutation', 1); file_put_contents(__FILE__, 'x'); echo 'ran';");
        EXPECT_EQ(s.result().out, "ran");
        EXPECT_EQ(ReadFile(s.script), "x");
        EXPECT_TRUE(s.run->FramesOfType(2).empty());
    }
}

// RunPhp is called without an agent; although the settings ask about the write and the command,
// both go through.
TEST(Decision, AgentAbsentNeverBlocks)
{
    TempDir dir;
    std::string script = dir.Write("s.php",
                                   "<?php __vorlix_test_set('send_self_mutation', 1);"
                                   "__vorlix_test_set('mod_high_risk_count', 1);"
                                   "file_put_contents(__FILE__, '<?php echo 2;'); echo exec('echo ok');");
    PhpRun run;
    run.script = script;
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(ReadFile(script), "<?php echo 2;");
}

TEST(Decision, StopAskedByResponsePhpEndsTheRequestAfterTheCall)
{
    // The reply's PHP travels base64-encoded inside the JSON scenario.
    const std::string php = vptest::Base64Encode("<?php __vrstop(); $vorlix_action = 1; ?>");
    ScriptRun s(std::string(R"({"rules":[{"type":8,"reply":{"action":0,"response_php":")") + php + "\"}}]}",
                "__vorlix_test_set('send_self_mutation', 1);\n"
                "echo 'before ';\n"
                "file_put_contents(__FILE__, file_get_contents(__FILE__) . '// again');\n"
                "echo 'after';\n");
    // The request stops after the call returns, so 'after' is never printed, while the write still
    // happened.
    EXPECT_EQ(s.result().out, "before ");
    EXPECT_EQ(s.result().exit_code, 0);
    EXPECT_NE(ReadFile(s.script).find("// again"), std::string::npos);  /* the built-in ran */
    EXPECT_EQ(s.run->Types(), (std::vector<int>{8, 3}));
}

/* The script is asked about whatever name reaches it: the check compares the
 * resolved target with the running script, not the text the script wrote. */
TEST(Decision, SelfDeletionAndMutationByAnotherName)
{
    // Each case names the running script by another spelling; every one must be asked about under
    // the script's real path.
    const struct {
        const char *name;
        const char *setting;
        const char *code;
        const char *key;
    } cases[] = {
        {"relative to the working directory", "send_self_deletion", "chdir($d); unlink('./script.php');",
         "is_self_deletion"},
        {"bare name in the working directory", "send_self_deletion", "chdir($d); unlink('script.php');",
         "is_self_deletion"},
        {"'..' segments", "send_self_deletion", "mkdir(\"$d/sub\"); unlink(\"$d/sub/../script.php\");",
         "is_self_deletion"},
        {"'.' segments and doubled slashes", "send_self_deletion", "unlink(\"$d/.//script.php\");",
         "is_self_deletion"},
        {"directory through a symbolic link", "send_self_deletion",
         "symlink($d, \"$d/alias\"); unlink(\"$d/alias/script.php\");", "is_self_deletion"},
        {"relative, through a symbolic link", "send_self_deletion",
         "symlink($d, \"$d/alias\"); chdir($d); unlink('alias/script.php');", "is_self_deletion"},
        {"mutation, relative", "send_self_mutation", "chdir($d); file_put_contents('./script.php', 'x');",
         "is_self_mutation"},
        {"mutation through a symbolic link", "send_self_mutation",
         "symlink($d, \"$d/alias\"); file_put_contents(\"$d/alias/script.php\", 'x');", "is_self_mutation"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every question is answered with a block, so a case that is asked halts before its
        // built-in runs.
        ScriptRun s(kBlockAll, std::string("__vorlix_test_set('") + c.setting + "', 1);\n" + c.code + "\necho 'ran';\n");
        EXPECT_EQ(s.result().out, "Vorlix Daduver: malware detected - execution halted");
        /* besides the set-up's own reports (a directory or link made) */
        std::vector<int> types;
        const std::vector<cJSON *> frames = s.run->Frames();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (cJSON_GetObjectItem(frames[i], "operation") == nullptr) types.push_back(s.run->Types()[i]);
        }
        // What remains is exactly one question and its halt.
        EXPECT_EQ(types, (std::vector<int>{8, 2}));
        std::vector<cJSON *> signals = s.run->FramesOfType(8);
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(KeysOf(signals[0]).front(), c.key);
        EXPECT_EQ(StrOf(signals[0], "path"), s.script);
        const std::string left = ReadFile(s.script);
        // The script still holds the case's own code, so the file was neither deleted nor
        // overwritten.
        EXPECT_NE(left.find(c.code), std::string::npos) << "the script was changed or deleted";
    }
}
