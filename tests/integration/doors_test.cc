/*
 * Built-ins other than the intercepted ones that write, create, rename or
 * remove files reach the agent too: a new file is reported once under its
 * real path, with the built-in the script called; writing the running
 * script is asked about first, and the agent's block halts the script with
 * the script untouched and nothing but the halt message on the page. The
 * intercepted built-ins keep their own single report. Each call runs in a
 * function that has run before, so that with the JIT on it runs from
 * compiled code.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "harness.h"

using namespace vptest;

namespace {

const char *const kHalt = "Vorlix Daduver: malware detected - execution halted";
const char *const kBlockAll = R"({"rules":[{"type":8,"reply":{"action":2}}]})";

struct Door {
    const char *function; /* the report's intercepted_function */
    const char *needs;    /* a function or class the door needs, or "" */
    const char *code;     /* PHP statements writing the file $t */
    const char *operation;
};

const Door kDoors[] = {
    {"error_log", "", "error_log('x', 3, $t);", "open"},
    {"SplFileObject::__construct", "", "$o = new SplFileObject($t, 'w'); $o->fwrite('x'); $o = null;", "open"},
    {"SplFileInfo::openFile", "", "$o = (new SplFileInfo($t))->openFile('w'); $o->fwrite('x'); $o = null;", "open"},
    {"SplFileObject::__construct", "",
     "$o = new SplFileObject(\"php://filter/write=string.rot13/resource=$t\", 'w'); $o->fwrite('x'); $o = null;",
     "open"},
    {"SplFileObject::__construct", "", "$o = new SplFileObject(\"file://$t\", 'c+'); $o = null;", "open"},
    {"gzopen", "gzopen", "$g = gzopen($t, 'w'); gzwrite($g, 'x'); gzclose($g);", "open"},
    {"SplFileObject::__construct", "gzopen",
     "$o = new SplFileObject(\"compress.zlib://$t\", 'w'); $o->fwrite('x'); $o = null;", "open"},
    {"chmod", "", "chmod(\"file://$t\", 0644);", "metadata"},
    {"chmod", "", "chmod($t, 0644);", "metadata"},
    {"chown", "", "chown($t, getmyuid());", "metadata"},
    {"proc_open", "proc_open", "proc_close(proc_open(['true'], [1 => ['file', $t, 'w']], $pipes));", "open"},
};

bool Available(const char *needs)
{
    if (needs[0] == '\0') {
        return true;
    }
    PhpRun php;
    php.with_module = false;
    php.code = std::string("echo function_exists('") + needs + "') || class_exists('" + needs + "') ? 'yes' : 'no';";
    return RunPhp(php).out == "yes";
}

/* Each file report as "function operation path[ source][ new]". */
std::vector<std::string> FileReports(const AgentRun &run)
{
    std::vector<std::string> reported;
    for (cJSON *r : run.FramesOfType(3)) {
        const cJSON *source = cJSON_GetObjectItem(r, "source");
        reported.push_back(StrOf(r, "intercepted_function") + " " + StrOf(r, "operation") + " " + StrOf(r, "path") +
                           (source != nullptr ? " " + StrOf(r, "source") : "") +
                           (cJSON_IsTrue(cJSON_GetObjectItem(r, "new")) ? " new" : ""));
    }
    return reported;
}

/* The script: w($t) makes the door's call; it runs 30 times on the file
 * warm.txt (made before the first call where the door only changes
 * metadata), then once on $target. */
std::string ScriptCode(const std::string &dir, const Door &door, const std::string &target)
{
    const bool metadata = std::string(door.operation) == "metadata";
    return "<?php\n$d = '" + dir + "';\n"
           "__vorlix_test_set('send_self_mutation', 1);\n" + JitCheckPhp() +
           "function w($t) { " + std::string(door.code) + " }\n" +
           (metadata ? "touch(\"$d/warm.txt\");\n" : "") +
           "for ($i = 0; $i < 30; $i++) { w(\"$d/warm.txt\"); }\n"
           "w(\"$d/" + target + "\");\necho 'after';\n";
}

TEST(Doors, EachDoorReportsAndAsksAboutTheScript)
{
    for (const JitSetting &mode : JitOffAndTracing()) {
        for (const Door &door : kDoors) {
            SCOPED_TRACE(std::string(mode.name) + ", " + door.code);
            if (!Available(door.needs)) {
                continue;
            }
            TempDir dir;
            const std::string script = dir.Write("script.php", "");
            dir.Write("script.php", ScriptCode(dir.path(), door, "script.php"));
            const std::string before = ReadFile(script);
            PhpRun php;
            php.script = script;
            php.ini = mode.ini;
            AgentRun run(kBlockAll, php);
            /* the warm-up calls: reported under the real path, by the
             * built-in the script called, once as new (the door that only
             * changes metadata finds the file there) */
            size_t reports = 0, new_reports = 0;
            for (cJSON *r : run.FramesOfType(3)) {
                if (StrOf(r, "intercepted_function") != door.function) continue;
                ++reports;
                new_reports += cJSON_IsTrue(cJSON_GetObjectItem(r, "new"));
                EXPECT_EQ(StrOf(r, "path"), dir.File("warm.txt"));
                EXPECT_EQ(StrOf(r, "operation"), door.operation);
                EXPECT_EQ(IntOf(r, "fi"), -1) << "a door has no function id";
            }
            EXPECT_EQ(reports, 30u);
            EXPECT_EQ(new_reports, std::string(door.operation) == "metadata" ? 0u : 1u);
            /* the running script: asked about, halted, untouched */
            std::vector<std::string> questions;
            for (cJSON *q : run.FramesOfType(8)) questions.push_back(KeysOf(q).front());
            EXPECT_EQ(questions, std::vector<std::string>{"is_self_mutation"});
            EXPECT_EQ(run.result().out, kHalt) << run.result().err;
            EXPECT_EQ(ReadFile(script), before);
            if (mode.jit) {
                EXPECT_TRUE(ReachedJit(run.result().err)) << run.result().err;
            }
        }
    }
}

/* Directories made and removed: mkdir is reported as new, rmdir (like an
 * unlink of an ordinary file) is not; a rule without a function condition
 * takes both, one naming a function takes neither. */
TEST(Doors, DirectoriesAndRules)
{
    TempDir dir;
    const std::string code = "<?php\nmkdir(__DIR__ . '/made'); rmdir(__DIR__ . '/made'); echo 'after';";
    PhpRun php;
    php.script = dir.Write("script.php", code);
    {
        AgentRun run("", php);
        EXPECT_EQ(run.result().out, "after") << run.result().err;
        EXPECT_EQ(FileReports(run), std::vector<std::string>{"mkdir mkdir " + dir.File("made") + " new"});
    }
    const struct {
        const char *rules;
        const char *out;
    } cases[] = {
        {R"({"rules":[{"path_suffix":"/made","action":"block","name":"no made"}]})", kHalt},
        {R"({"rules":[{"function":"touch","path_suffix":"/made","action":"block"}]})", "after"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rules);
        PhpRun ruled = php;
        ruled.ini.push_back("vorlixprotect.rules_file=" + dir.Write("rules.json", c.rules));
        const ProcResult r = RunPhp(ruled);
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_NE(access(dir.File("made").c_str(), F_OK), 0);
    }
}

/* The intercepted built-ins keep their single report, without the doors'
 * keys; with every_door off the doors are not watched at all. */
TEST(Doors, InterceptedBuiltInsReportOnceAndTheDoorsCanBeTurnedOff)
{
    TempDir dir;
    dir.Write("src.txt", "x");
    const std::string code = "<?php\n$d = __DIR__;\n"
                              "file_put_contents(\"$d/a\", 'x'); fclose(fopen(\"$d/b\", 'w'));\n"
                              "copy(\"$d/src.txt\", \"$d/c\"); rename(\"$d/c\", \"$d/e\");\n"
                              "error_log('x', 3, \"$d/f\");\necho 'after';";
    for (const bool every_door : {true, false}) {
        SCOPED_TRACE(every_door ? "every door" : "the intercepted built-ins only");
        PhpRun php;
        php.script = dir.Write("script.php", code);
        if (!every_door) php.ini.push_back("vorlixprotect.every_door=0");
        AgentRun run("", php);
        EXPECT_EQ(run.result().out, "after") << run.result().err;
        std::vector<std::string> reported;
        for (cJSON *r : run.FramesOfType(3)) {
            reported.push_back(StrOf(r, "intercepted_function") + " " + std::to_string(IntOf(r, "fi")) + " " +
                               StrOf(r, "operation"));
        }
        std::vector<std::string> expected = {"file_put_contents 1 <none>", "fopen 0 <none>", "copy 2 <none>",
                                             "rename 4 <none>"};
        if (every_door) expected.push_back("error_log -1 open");
        EXPECT_EQ(reported, expected);
        for (const char *f : {"a", "b", "e", "f"}) unlink(dir.File(f).c_str());
    }
}

}  // namespace

namespace {

/* Links are made with system calls of their own: each new link is reported
 * with what it points to as written, and a rule on the link's name stops
 * it. */
TEST(Doors, Links)
{
    TempDir dir;
    dir.Write("target.txt", "x");
    const std::string code = "<?php\nsymlink('target.txt', __DIR__ . '/soft.php');\n"
                             "link(__DIR__ . '/target.txt', __DIR__ . '/hard.php');\necho 'after';";
    PhpRun php;
    php.script = dir.Write("script.php", code);
    {
        AgentRun run("", php);
        EXPECT_EQ(run.result().out, "after") << run.result().err;
        EXPECT_EQ(FileReports(run), (std::vector<std::string>{"symlink link " + dir.File("soft.php") + " target.txt new",
                                                      "link link " + dir.File("hard.php") + " " +
                                                          dir.File("target.txt") + " new"}));
    }
    unlink(dir.File("soft.php").c_str());
    unlink(dir.File("hard.php").c_str());
    PhpRun ruled = php;
    ruled.ini.push_back("vorlixprotect.rules_file=" +
                        dir.Write("rules.json", R"({"rules":[{"path_suffix":".php","flag":"is_new_file","action":"block"}]})"));
    const ProcResult r = RunPhp(ruled);
    EXPECT_EQ(r.out, kHalt) << r.err;
    struct stat st;
    EXPECT_NE(lstat(dir.File("soft.php").c_str(), &st), 0);
}

}  // namespace

namespace {

/* Each command report as "function command" (the "command" key, or "-"),
 * with " env=NAME:value" for each loader variable it carries. */
std::vector<std::string> CommandReports(const AgentRun &run)
{
    std::vector<std::string> reported;
    for (cJSON *r : run.FramesOfType(7)) {
        std::string line = StrOf(r, "intercepted_function") + " " +
                           (cJSON_GetObjectItem(r, "command") != nullptr ? StrOf(r, "command") : "-");
        const cJSON *environment = cJSON_GetObjectItem(r, "environment");
        for (const cJSON *v = environment != nullptr ? environment->child : nullptr; v != nullptr; v = v->next) {
            line += std::string(" env=") + v->string + ":" + v->valuestring;
        }
        reported.push_back(line);
    }
    return reported;
}

/* The doors that start commands, or set up what a later command loads:
 * each is reported before it runs, with the command it runs, and a rule on
 * that command stops it. The fake sendmail records that it ran. */
TEST(Doors, Commands)
{
    TempDir dir;
    const std::string ran = dir.File("sendmail-ran");
    const std::string sendmail = dir.Write("sendmail", "#!/bin/sh\ncat > /dev/null\necho \"$@\" > " + ran + "\n");
    chmod(sendmail.c_str(), 0755);
    const struct {
        const char *name;
        const char *code;
        std::vector<std::string> reports; /* @ stands for the fake sendmail */
        const char *block;                /* command_contains of a blocking rule */
        bool mails;                       /* the fake sendmail runs */
    } cases[] = {
        {"mail with extra parameters", "mail('a@b.c', 's', 'm', '', '-fme@b.c -X /tmp/x.php');",
         {"mail @ -fme@b.c -X /tmp/x.php"}, "-X", true},
        {"mail", "mail('a@b.c', 's', 'm');", {"mail @"}, "sendmail", true},
        {"error_log by mail", "error_log('m', 1, 'a@b.c');", {"error_log @"}, "sendmail", true},
        {"putenv of a loader variable, then a command",
         "putenv('LD_PRELOAD=/nonexistent/x.so'); putenv('HARMLESS=1'); exec('true');",
         {"putenv LD_PRELOAD=/nonexistent/x.so", "exec - env=LD_PRELOAD:/nonexistent/x.so"}, "LD_PRELOAD", false},
        {"proc_open with a list", "proc_close(proc_open(['true', 'listed'], [], $p));", {"proc_open -"}, "true listed",
         false},
        {"system with an object", "class C { function __toString(): string { return 'true object'; } }\n"
                                  "system(new C());", {"system -"}, "true object", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (std::string line : c.reports) {
            const size_t at = line.find('@');
            if (at != std::string::npos) line.replace(at, 1, sendmail + " -t -i");
            expected.push_back(line);
        }
        unlink(ran.c_str());
        PhpRun php;
        php.script = dir.Write("script.php", std::string("<?php\n") + c.code + "\necho 'after';");
        php.ini = {"sendmail_path=" + sendmail + " -t -i"};
        {
            AgentRun run("", php);
            EXPECT_EQ(run.result().out, "after") << run.result().err;
            EXPECT_EQ(CommandReports(run), expected);
            EXPECT_EQ(access(ran.c_str(), F_OK) == 0, c.mails);
        }
        unlink(ran.c_str());
        PhpRun ruled = php;
        ruled.ini.push_back("vorlixprotect.rules_file=" +
                            dir.Write("rules.json", std::string(R"({"rules":[{"command_contains":")") + c.block +
                                                        R"(","action":"block"}]})"));
        const ProcResult r = RunPhp(ruled);
        EXPECT_EQ(r.out, kHalt) << r.err;
        EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the mail went";
    }
}

/* A loader variable the process started with is the server's own: a
 * command carries it only once a script has changed it. */
TEST(Doors, LoaderVariablesTheProcessStartedWith)
{
    TempDir dir;
    PhpRun php;
    php.script = dir.Write("script.php", "<?php\nexec('true');\nputenv('LD_LIBRARY_PATH=/tmp/elsewhere');\n"
                                         "exec('true');\necho 'after';");
    php.env = {{"LD_LIBRARY_PATH", "/usr/lib"}};
    AgentRun run("", php);
    EXPECT_EQ(run.result().out, "after") << run.result().err;
    EXPECT_EQ(CommandReports(run), (std::vector<std::string>{"exec -", "putenv LD_LIBRARY_PATH=/tmp/elsewhere",
                                                             "exec - env=LD_LIBRARY_PATH:/tmp/elsewhere"}));
}

/* pcntl_exec replaces the process: reported with its program and
 * arguments first, and stopped by a rule before it does. */
TEST(Doors, PcntlExec)
{
    if (!Available("pcntl_exec")) {
        GTEST_SKIP() << "no pcntl_exec";
    }
    TempDir dir;
    PhpRun php;
    php.script = dir.Write("script.php", "<?php\npcntl_exec('/bin/echo', ['replaced']);\necho 'after';");
    {
        AgentRun run("", php);
        EXPECT_EQ(run.result().out, "replaced\n") << run.result().err;
        EXPECT_EQ(CommandReports(run), std::vector<std::string>{"pcntl_exec /bin/echo replaced"});
    }
    PhpRun ruled = php;
    ruled.ini.push_back("vorlixprotect.rules_file=" +
                        dir.Write("rules.json", R"({"rules":[{"command_contains":"/bin/echo","action":"block"}]})"));
    EXPECT_EQ(RunPhp(ruled).out, kHalt);
}

}  // namespace
