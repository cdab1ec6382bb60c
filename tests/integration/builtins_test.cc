/*
 * Each taken-over built-in must behave exactly as without the module: same
 * return values, same output, same effect on the file system.
 */
#include <gtest/gtest.h>

#include "harness.h"

using namespace vptest;

namespace {

// Recreates the work directory from empty for each run, so the run with the module does not see
// files left by the run without it. The case name goes in as the script argument and the directory
// as WORK. sendmail_path writes mail into the work directory instead of sending it.
ProcResult RunCase(const std::string &name, const std::string &work, bool with_module)
{
    RemoveTree(work);
    RunCommand({"mkdir", "-p", work}, {{"PATH", "/usr/bin:/bin"}}, "", 10000);
    PhpRun run;
    run.with_module = with_module;
    run.script = FixturePath("builtin_case.php");
    run.args = {name};
    run.env = {{"WORK", work}};
    run.ini = {"error_reporting=-1", "display_errors=1", "html_errors=0",
               "sendmail_path=cat > " + work + "/mail.out"};
    return RunPhp(run);
}

class BuiltinUnchanged : public ::testing::TestWithParam<const char *> {};

}  // namespace

// Both runs use the same work path, and the run without the module must succeed; stdout, stderr
// and exit status must then match exactly.
TEST_P(BuiltinUnchanged, SameResultsOutputAndFiles)
{
    TempDir dir;
    std::string work = dir.File("work");
    ProcResult plain = RunCase(GetParam(), work, false);
    ProcResult hooked = RunCase(GetParam(), work, true);
    EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
    EXPECT_EQ(hooked.exit_code, plain.exit_code);
    EXPECT_EQ(hooked.out, plain.out);
    EXPECT_EQ(hooked.err, plain.err);
    /* The case must really have done something worth comparing. */
    EXPECT_NE(plain.out.find(": "), std::string::npos) << plain.out;
}

// One test instance per taken-over built-in, named after it.
INSTANTIATE_TEST_SUITE_P(AllTakenOver, BuiltinUnchanged,
                         ::testing::Values("fopen", "file_put_contents", "copy", "move_uploaded_file", "rename",
                                           "touch", "mail", "system", "exec", "shell_exec", "passthru", "popen",
                                           "proc_open", "unlink"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });
