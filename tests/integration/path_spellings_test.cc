/*
 * However a path is spelled, the module sees the file PHP really reaches: a
 * file a call creates is reported under its real path (with the argument as
 * written beside it when a wrapper or an object's string form led there),
 * and a call that would change or remove the running script is asked about
 * first, whatever the spelling; the agent's block halts the script with the
 * file untouched. Each call runs in a function that has run before, so that
 * with the JIT on it runs from compiled code.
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

struct Spelling {
    const char *name;
    const char *php;  /* PHP expression naming the file $f in the directory $d */
    bool as_written;  /* the report carries the argument as written */
};

/* Spellings of a path that a stream opens. (A filter path without filters
 * makes PHP take the resource's path for a filter list: it warns, and opens
 * the resource all the same; the calls are silenced.) */
const Spelling kOpened[] = {
    {"plain", "\"$d/$f\"", false},
    {"dot-dot past a missing directory", "\"$d/missing/../$f\"", false},
    {"dot segments and doubled slashes", "\"$d/./x/..//$f\"", false},
    {"file scheme", "\"file://$d/$f\"", true},
    {"file scheme in capitals, localhost", "\"FILE://localhost$d/$f\"", true},
    {"php filter", "\"php://filter/resource=$d/$f\"", true},
    {"php filter with a write filter", "\"php://filter/write=string.rot13/resource=$d/$f\"", true},
    {"compress.zlib", "\"compress.zlib://$d/$f\"", true},
    {"php filter around compress.zlib", "\"php://filter/resource=compress.zlib://$d/$f\"", true},
    {"object with a string form", "new P(\"$d/$f\")", true},
};

/* Spellings of a path that is unlinked or renamed. */
const Spelling kRemoved[] = {
    {"plain", "\"$d/$f\"", false},
    {"file scheme", "\"file://$d/$f\"", false},
    {"dot segment", "\"$d/./$f\"", false},
    {"doubled slash", "\"$d//$f\"", false},
    {"object with a string form", "new P(\"$d/$f\")", false},
};

/* The script: $d, the class P, the function w($t) that makes the call, and
 * w called first 30 times with the spelling of warm.txt (a new file, then
 * an existing one), then once with the spelling of $f, and at its end
 * tells whether it ran under the JIT. */
std::string ScriptCode(const std::string &dir, const std::string &call, const std::string &spelling,
                       const std::string &target)
{
    return "<?php\n$d = '" + dir + "';\n"
           "__vorlix_test_set('send_self_mutation', 1);\n" + JitCheckPhp() +
           "class P { function __construct(public string $p) {} function __toString(): string { return $this->p; } }\n"
           "function w($t) { " + call + " }\n"
           "$f = 'warm.txt';\nfor ($i = 0; $i < 30; $i++) { w(" + spelling + "); }\n"
           "$f = '" + target + "';\nw(" + spelling + ");\necho 'after';\n";
}

struct Outcome {
    ProcResult result;
    std::vector<std::string> questions;    /* first key of each verdict question */
    std::vector<std::string> report_paths; /* "path" of the call's file reports */
    size_t new_reports = 0;                /* of them, those with "new": true */
    size_t written_reports = 0;            /* of them, those with "path_as_written" */
    std::string script_after;
};

Outcome RunSpelling(const JitSetting &mode, const std::string &function, const std::string &call, const Spelling &spelling,
            const std::string &target)
{
    TempDir dir;
    dir.Write("src.txt", "copied");
    const std::string script = dir.Write("script.php", ScriptCode(dir.path(), call, spelling.php, target));
    const std::string before = ReadFile(script);
    PhpRun php;
    php.script = script;
    php.ini = mode.ini;
    AgentRun run(kBlockAll, php);
    Outcome o;
    o.result = run.result();
    for (cJSON *q : run.FramesOfType(8)) {
        o.questions.push_back(KeysOf(q).front());
    }
    for (cJSON *r : run.FramesOfType(3)) {
        if (StrOf(r, "intercepted_function") != function) continue;
        o.report_paths.push_back(StrOf(r, "path"));
        o.new_reports += cJSON_IsTrue(cJSON_GetObjectItem(r, "new"));
        o.written_reports += cJSON_GetObjectItem(r, "path_as_written") != nullptr;
    }
    o.script_after = ReadFile(script);
    EXPECT_EQ(o.script_after, before) << "the running script changed";
    if (mode.jit) {
        EXPECT_TRUE(ReachedJit(o.result.err)) << o.result.err;
    }
    /* every report names the file as it is on disk */
    for (const std::string &p : o.report_paths) {
        EXPECT_EQ(p, dir.File("warm.txt"));
    }
    return o;
}

void CheckOpened(const std::string &function, const std::string &call)
{
    for (const JitSetting &mode : JitOffAndTracing()) {
        for (const Spelling &s : kOpened) {
            SCOPED_TRACE(std::string(mode.name) + ", " + function + ", " + s.name);
            const Outcome o = RunSpelling(mode, function, call, s, "script.php");
            /* the new file: reported under its real path, once as new */
            EXPECT_EQ(o.report_paths.size(), 30u);
            EXPECT_EQ(o.new_reports, 1u);
            EXPECT_EQ(o.written_reports, s.as_written ? 30u : 0u);
            /* the running script: asked about, halted, untouched */
            EXPECT_EQ(o.questions, std::vector<std::string>{"is_self_mutation"});
            EXPECT_EQ(o.result.out, kHalt) << o.result.err;
        }
    }
}

}  // namespace

TEST(PathSpellings, FilePutContents)
{
    CheckOpened("file_put_contents", "@file_put_contents($t, 'x');");
}

TEST(PathSpellings, Fopen)
{
    CheckOpened("fopen", "$h = @fopen($t, 'w'); if ($h) { fwrite($h, 'x'); fclose($h); }");
}

TEST(PathSpellings, CopyTarget)
{
    CheckOpened("copy", "@copy(__DIR__ . '/src.txt', $t);");
}

/* unlink of the script, and rename of it to elsewhere, however the script is
 * named: a self-deletion question, and the script stays. */
TEST(PathSpellings, UnlinkAndRenameOfTheScript)
{
    const struct {
        const char *function;
        const char *call;
    } calls[] = {
        {"unlink", "@unlink($t);"},
        {"rename", "@rename($t, __DIR__ . '/moved.php');"},
    };
    for (const JitSetting &mode : JitOffAndTracing()) {
        for (const auto &c : calls) {
            for (const Spelling &s : kRemoved) {
                SCOPED_TRACE(std::string(mode.name) + ", " + c.function + ", " + s.name);
                const Outcome o = RunSpelling(mode, c.function, c.call, s, "script.php");
                EXPECT_EQ(o.questions, std::vector<std::string>{"is_self_deletion"});
                EXPECT_EQ(o.result.out, kHalt) << o.result.err;
            }
        }
    }
}

/* What does not reach the script is not taken for it: a path through a
 * missing directory that the system (not PHP) resolves, a symbolic link to
 * the script (unlinking it removes the link), a relative name written in
 * another directory that only the include path's fallback to the script's
 * directory would find; while the call that does search the include path
 * reaches the script. */
TEST(PathSpellings, WhatReachesTheScriptAndWhatDoesNot)
{
    const struct {
        const char *name;
        const char *code;
        bool reaches;
        const char *reported; /* a file report's path under $d, or "" */
    } cases[] = {
        {"unlink past a missing directory", "var_dump(@unlink(\"$d/missing/../script.php\"));", false, ""},
        {"unlink of a link to the script", "symlink(__FILE__, \"$d/link.php\"); unlink(\"$d/link.php\");", false,
         ""},
        {"relative name in another directory",
         "mkdir(\"$d/elsewhere\"); chdir(\"$d/elsewhere\"); file_put_contents('script.php', 'x');", false,
         "elsewhere/script.php"},
        {"relative name, include path searched",
         "mkdir(\"$d/elsewhere\"); chdir(\"$d/elsewhere\"); file_put_contents('script.php', 'x', "
         "FILE_USE_INCLUDE_PATH);",
         true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string code = std::string("<?php\n$d = '") + dir.path() +
                                 "';\n__vorlix_test_set('send_self_mutation', 1);\n" + c.code + "\necho 'after';\n";
        const std::string script = dir.Write("script.php", code);
        PhpRun php;
        php.script = script;
        AgentRun run(kBlockAll, php);
        EXPECT_EQ(run.FramesOfType(8).size(), c.reaches ? 1u : 0u);
        EXPECT_EQ(run.result().out.find(kHalt) != std::string::npos, c.reaches) << run.result().out;
        EXPECT_EQ(ReadFile(script), code);
        std::vector<std::string> reported;
        for (cJSON *r : run.FramesOfType(3)) {
            if (StrOf(r, "intercepted_function") == "file_put_contents") reported.push_back(StrOf(r, "path"));
        }
        EXPECT_EQ(reported, c.reported[0] != '\0' ? std::vector<std::string>{dir.File(c.reported)}
                                                  : std::vector<std::string>{});
    }
}

/* The running script under another name: a hard link to it. What writes
 * into the file where it is changes the script through that name and is
 * asked about; what removes or replaces that name leaves the script as it
 * is and is not. */
TEST(PathSpellings, AHardLinkToTheScript)
{
    const struct {
        const char *name;
        const char *code;
        bool reaches;
    } cases[] = {
        {"file_put_contents", "@file_put_contents(\"$d/other.php\", 'x');", true},
        {"fopen to write in place", "$h = @fopen(\"$d/other.php\", 'r+'); if ($h) fwrite($h, 'x');", true},
        {"copy onto it", "@copy(\"$d/src.txt\", \"$d/other.php\");", true},
        {"touch", "@touch(\"$d/other.php\", 1000);", true},
        {"SplFileObject", "try { new SplFileObject(\"$d/other.php\", 'w'); } catch (Throwable $e) {}", true},
        {"error_log to it", "@error_log('x', 3, \"$d/other.php\");", true},
        {"unlink of the other name", "unlink(\"$d/other.php\");", false},
        {"rename onto the other name", "rename(\"$d/src.txt\", \"$d/other.php\");", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("src.txt", "copied");
        const std::string code = std::string("<?php\n$d = '") + dir.path() +
                                 "';\n__vorlix_test_set('send_self_mutation', 1);\n" + c.code + "\necho 'after';\n";
        const std::string script = dir.Write("script.php", code);
        ASSERT_EQ(link(script.c_str(), dir.File("other.php").c_str()), 0);
        PhpRun php;
        php.script = script;
        AgentRun run(kBlockAll, php);
        std::vector<std::string> questions;
        for (cJSON *q : run.FramesOfType(8)) questions.push_back(KeysOf(q).front());
        EXPECT_EQ(questions, c.reaches ? std::vector<std::string>{"is_self_mutation"} : std::vector<std::string>{});
        EXPECT_EQ(run.result().out, c.reaches ? kHalt : "after") << run.result().err;
        struct stat st;
        ASSERT_EQ(stat(script.c_str(), &st), 0);
        EXPECT_EQ(ReadFile(script), code);
        EXPECT_EQ(st.st_mtime != 1000, true) << "the script was touched";
    }
}
