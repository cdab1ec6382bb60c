/*
 * Integration tests that start PHP's command-line and CGI binaries with the vorlixprotect module
 * loaded, and check what the host sees. They cover the module list, the version, RASP state and
 * settings on the information pages, settings a script cannot change, silence when run without an
 * agent, and the module's own functions giving nothing back outside agent code. Further tests
 * check that disabled built-ins leave the rest working, that shut-down hands taken-over built-ins
 * back, and that a write to a closed pipe fails without killing PHP. Each test fills a PhpRun,
 * runs it through RunPhp or AgentRun, and checks the exit code, output and error text.
 */
#include <gtest/gtest.h>

#include "agent_run.h"
#include "base64_encode.h"
#include "harness.h"

using namespace vptest;

namespace {

// Each loop over this array repeats its checks for the command-line and the CGI binary, whose
// output formats differ.
const char *const kBinaries[] = {"php", "php-cgi"};

/* The information page as plain words: the command line prints "a => b",
 * the CGI prints HTML table cells. */
std::string InfoWords(const std::string &page)
{
    // Tags become spaces, and each " => " becomes one space. Newlines and tabs also become spaces,
    // and runs of spaces collapse, with none kept at the start. So the CLI line
    // "vorlixprotect.port => 1721 => 1721" and the CGI cells of the same row both give the words
    // "vorlixprotect.port 1721 1721".
    std::string words;
    bool in_tag = false;
    for (size_t i = 0; i < page.size(); ++i) {
        char c = page[i];
        // in_tag is set before the blanking step, so the '<' itself is blanked too, and the
        // closing '>' is blanked before the flag clears.
        if (c == '<') in_tag = true;
        if (in_tag) {
            if (c == '>') in_tag = false;
            c = ' ';
        }
        // i is moved to the arrow's last character so the loop's ++i resumes after it, and the one
        // space appended stands for the whole arrow.
        if (page.compare(i, 4, " => ") == 0) {
            i += 3;
            c = ' ';
        }
        if (c == '\n' || c == '\t') c = ' ';
        // A space is dropped when words is still empty or already ends in a space, so the expected
        // phrases can use single spaces.
        if (c == ' ' && (words.empty() || words.back() == ' ')) continue;
        words += c;
    }
    return words;
}

}  // namespace

TEST(ModuleLoad, ListedAmongModules)
{
    for (const char *binary : kBinaries) {
        PhpRun run;
        run.binary = binary;
        // -m lists one module per line, and bracketing the name with newlines keeps a longer
        // module name containing it from matching.
        run.args = {"-m"};
        ProcResult r = RunPhp(run);
        EXPECT_EQ(r.exit_code, 0) << binary;
        EXPECT_NE(r.out.find("\nvorlixprotect\n"), std::string::npos) << binary << r.out;
        // An empty stderr means loading the module printed no start-up warning or error.
        EXPECT_EQ(r.err, "") << binary;
    }
}

TEST(ModuleLoad, InformationSectionShowsVersionRaspAndSettings)
{
    for (const char *binary : kBinaries) {
        PhpRun run;
        run.binary = binary;
        run.args = {"-i"};
        ProcResult r = RunPhp(run);
        EXPECT_EQ(r.exit_code, 0) << binary;
        std::string words = InfoWords(r.out);
        // Each phrase is one row of the information section reduced to words: a setting name
        // followed by its local and master value, here the defaults.
        for (const char *line : {"vorlixprotect enabled", "Version 5.2.60", "RASP disabled",
                                 "vorlixprotect.ip 127.0.0.1 127.0.0.1", "vorlixprotect.port 1721 1721",
                                 "vorlixprotect.log_all_commands 0 0"}) {
            EXPECT_NE(words.find(line), std::string::npos) << binary << ": " << line;
        }
    }
}

TEST(ModuleLoad, RiReportsTheModuleAndConfiguredValues)
{
    PhpRun run;
    // Both settings are given at start-up, so the --ri report shows the configured value in the
    // local and master column alike.
    run.ini = {"vorlixprotect.log_all_commands=11", "vorlixprotect.ip=10.0.0.9"};
    run.args = {"--ri", "vorlixprotect"};
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Version => 5.2.60"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vorlixprotect.log_all_commands => 11 => 11"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vorlixprotect.ip => 10.0.0.9 => 10.0.0.9"), std::string::npos) << r.out;
}

TEST(ModuleLoad, SettingsAreSystemLevelOnly)
{
    PhpRun run;
    // ini_set returns false when a setting cannot be changed from a script, and the port still
    // reads its default, so script-level changes are refused.
    run.code = "var_dump(ini_set('vorlixprotect.log_all_commands', '1'), ini_get('vorlixprotect.port'));";
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.out, "bool(false)\nstring(4) \"1721\"\n");
}

TEST(ModuleLoad, StartWithoutAgentIsSilent)
{
    TempDir dir;
    std::string log = dir.File("php-errors.log");
    std::string script = dir.Write("hello.php", "<?php echo 'hello';");
    for (const char *binary : kBinaries) {
        PhpRun run;
        run.binary = binary;
        run.script = script;
        // Every error channel is on, both displayed and logged to the file, so any start-up notice
        // would show in stderr, in the output or in the log.
        run.ini = {"error_reporting=-1", "display_errors=1", "display_startup_errors=1", "log_errors=1",
                   "error_log=" + log, "html_errors=0"};
        ProcResult r = RunPhp(run);
        EXPECT_EQ(r.exit_code, 0) << binary;
        EXPECT_EQ(r.err, "") << binary;
        // The CGI binary prints headers before the body, so output is compared from the first
        // "hello". When "hello" is missing, the whole output is compared and shown.
        std::string body = r.out.substr(r.out.find("hello") == std::string::npos ? 0 : r.out.find("hello"));
        EXPECT_EQ(body, "hello") << binary << ": " << r.out;
    }
    // Neither binary wrote anything to the error log.
    EXPECT_EQ(ReadFile(log), "");
}

TEST(ModuleLoad, UserlandFunctionsRefuseOutsideAgentCode)
{
    PhpRun run;
    // Outside agent code every call returns NULL except __vrinclude, which returns false.
    // Reflection then shows __vrbfw needs two parameters, the second typed array, with no return
    // type. __vrmta with one argument throws ArgumentCountError.
    run.code =
        "var_dump(__vrstop(), __vrigs(), __vrigc(), __vrmta('{}', true), __vrmta('{}', 5),"
        " __vrinclude('x.php'), __vrbfw('strlen', ['abc']));"
        "$r = new ReflectionFunction('__vrbfw');"
        "echo $r->getNumberOfRequiredParameters(), ' ', $r->getParameters()[1]->getType(), ' ',"
        " var_export($r->hasReturnType(), true), \"\\n\";"
        "try { __vrmta('{}'); } catch (ArgumentCountError $e) { echo get_class($e), \"\\n\"; }";
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.out, "NULL\nNULL\nNULL\nNULL\nNULL\nbool(false)\nNULL\n2 array false\nArgumentCountError\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ModuleLoad, MissingBuiltinsLeaveTheOthersWorking)
{
    TempDir dir;
    PhpRun run;
    // exec and unlink are removed before the script runs. file_put_contents must still write its 3
    // bytes, and shell_exec must still return its output.
    run.ini = {"disable_functions=exec,unlink"};
    run.code = "var_dump(function_exists('exec'), file_put_contents('" + dir.File("f") +
               "', 'abc'), shell_exec('echo hi'));";
    ProcResult r = RunPhp(run);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "bool(false)\nint(3)\nstring(3) \"hi\n\"\n");
}

/* Shut-down gives every taken-over built-in its own handler back, by-name
 * hooks on top of some of them included, so that a process that loads the
 * module again (a server reloading PHP) starts from the engine's functions. */
TEST(ModuleLoad, ShutdownGivesBackEveryBuiltin)
{
    // The agent's reply to a type-4 frame: a Base64-encoded PHP snippet and four built-ins to hook
    // by name. These hooks sit on top of built-ins the module already takes over.
    const std::string reply = R"({"config_id":1,"rinit_enabled":true,"rasp_eval":")" +
                              Base64Encode("<?php $x = 1; ?>") +
                              R"(","hook_rasp_functions":["unlink","exec","fopen","md5"]})";
    for (const char *binary : kBinaries) {
        SCOPED_TRACE(binary);
        TempDir dir;
        const std::string report = dir.File("handlers");
        PhpRun php;
        php.binary = binary;
        // The environment variable names the file the module writes its shut-down report into.
        php.env = {{"VP_TEST_SHUTDOWN_HANDLERS", report}};
        php.script = dir.Write("s.php", "<?php file_put_contents(__DIR__ . '/f', 'x'); unlink(__DIR__ . '/f');"
                                        " echo exec('echo ok'), md5('');");
        AgentRun run(R"({"rules":[{"type":4,"reply":)" + reply + "}]}", php);
        // The output must hold exec's "ok" followed by the md5 of an empty string, so the hooked
        // built-ins still returned their results.
        EXPECT_NE(run.result().out.find("okd41d8cd98f00b204e9800998ecf8427e"), std::string::npos) << run.result().out;
        // The report has one line per taken-over built-in, in this order, followed by the count
        // left on the call entry. The same text is expected from both binaries.
        EXPECT_EQ(ReadFile(report),
                  "fopen restored\nfile_put_contents restored\ncopy restored\nmove_uploaded_file restored\n"
                  "rename restored\ntouch restored\nsystem restored\nexec restored\nshell_exec restored\n"
                  "passthru restored\npopen restored\nproc_open restored\nunlink restored\n"
                  "functions on the call entry: 0\n");
    }
}

/* Whatever SIGPIPE disposition the host had at start-up, default or ignore,
 * plain or recorded with SA_SIGINFO, a write to a closed pipe fails and the
 * script goes on. */
TEST(ModuleLoad, BrokenPipeUnderEveryEarlierDisposition)
{
    // Each name is handed through VP_TEST_SIGPIPE to the library loaded with LD_PRELOAD.
    for (const char *disposition : {"ignore", "default", "ignore-siginfo", "default-siginfo"}) {
        SCOPED_TRACE(disposition);
        PhpRun run;
        run.env = {{"LD_PRELOAD", VP_SIGPIPE_PRELOAD}, {"VP_TEST_SIGPIPE", disposition}};
        // The child exits at once, and the 300 ms sleep lets it go. The 200000-byte write then
        // meets a pipe with no reader; @ silences the warning.
        run.code = "$p = popen('exec true', 'w'); usleep(300000);"
                   "$written = @fwrite($p, str_repeat('x', 200000)); pclose($p);"
                   "echo 'alive ', var_export($written, true);";
        ProcResult r = RunPhp(run);
        // No terminating signal means SIGPIPE did not kill PHP. The expected "alive false" shows
        // that fwrite failed and the script went on.
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "alive false");
    }
}
