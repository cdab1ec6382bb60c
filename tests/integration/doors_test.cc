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

#include <map>
#include <string>
#include <vector>

#include "agent_run.h"
#include "fpm.h"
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
    const char *extension = nullptr; /* an extension the door needs loaded, or null */
    const char *prepare = "";        /* PHP statements run once first, in the directory $d */
    const char *then = nullptr;      /* a second operation each call reports on the file, or null */
    bool made_before = false;        /* prepare made the file: no call finds it new */
};

/* An archive x.zip in $d with the entries warm.txt and script.php, made
 * before the calls that extract them. */
const char *const kArchiveOfTwo =
    "$z = new ZipArchive(); $z->open(\"$d/x.zip\", ZipArchive::CREATE);"
    " $z->addFromString('warm.txt', 'x'); $z->addFromString('script.php', 'x'); $z->close();";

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
    {"DOMDocument::save", "DOMDocument", "$x = new DOMDocument(); $x->loadXML('<a/>'); $x->save($t);", "open",
     "dom"},
    {"SimpleXMLElement::asXML", "SimpleXMLElement", "(new SimpleXMLElement('<a/>'))->asXML($t);", "open",
     "simplexml"},
    {"XMLWriter::openUri", "XMLWriter",
     "$w = new XMLWriter(); $w->openUri($t); $w->startDocument(); $w->writeElement('a', 'b'); $w->endDocument();"
     " $w->flush();",
     "open", "xmlwriter"},
    {"imagepng", "imagepng", "imagepng(imagecreatetruecolor(1, 1), $t);", "open", "gd"},
    {"imagejpeg", "imagejpeg", "imagejpeg(imagecreatetruecolor(1, 1), $t);", "open", "gd"},
    /* libgd's own formats open the file themselves, even where the library
     * was built without them (the call then warns, the file made empty) */
    {"imagegd", "imagegd", "@imagegd(imagecreatetruecolor(1, 1), $t);", "open", "gd"},
    {"imagegd2", "imagegd2", "@imagegd2(imagecreatetruecolor(1, 1), $t);", "open", "gd"},
    {"bzopen", "bzopen", "$b = bzopen($t, 'w'); bzwrite($b, 'x'); bzclose($b);", "open", "bz2"},
    {"SplFileObject::__construct", "bzopen",
     "$o = new SplFileObject(\"compress.bzip2://$t\", 'w'); $o->fwrite('x'); $o = null;", "open", "bz2"},
    {"ZipArchive::open", "ZipArchive",
     "$z = new ZipArchive(); $z->open($t, ZipArchive::CREATE); $z->addFromString('a', 'x'); $z->close();", "open",
     "zip"},
    {"ZipArchive::open", "ZipArchive",
     "$z = new ZipArchive(); $z->open($t, ZipArchive::CREATE | ZipArchive::OVERWRITE); $z->addFromString('a', 'x');"
     " $z->close();",
     "open", "zip"},
    /* libcurl writes the cookie jar itself when the handle goes, or not
     * (newer versions leave out a jar of cookies from no transfer): the jar
     * is there before */
    {"curl_setopt", "curl_init", "$c = curl_init(); curl_setopt($c, CURLOPT_COOKIEJAR, $t); $c = null;", "open",
     "curl", "touch(\"$d/warm.txt\");", nullptr, true},
    {"curl_setopt_array", "curl_init", "$c = curl_init(); curl_setopt_array($c, [CURLOPT_COOKIEJAR => $t]); $c = null;",
     "open", "curl", "touch(\"$d/warm.txt\");", nullptr, true},
    {"ZipArchive::extractTo", "ZipArchive",
     "$z = new ZipArchive(); $z->open(dirname($t) . '/x.zip'); $z->extractTo(dirname($t), basename($t));"
     " $z->close();",
     "open", "zip", kArchiveOfTwo, "metadata"},
};

/* Whether the function or class is there, with the extensions ini loads. */
bool Available(const char *needs, const std::vector<std::string> &ini = {})
{
    if (needs[0] == '\0') {
        return true;
    }
    PhpRun php;
    php.with_module = false;
    php.ini = ini;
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
           (metadata ? "touch(\"$d/warm.txt\");\n" : "") + door.prepare + "\n" +
           "for ($i = 0; $i < 30; $i++) { w(\"$d/warm.txt\"); }\n"
           "w(\"$d/" + target + "\");\necho 'after';\n";
}

TEST(Doors, EachDoorReportsAndAsksAboutTheScript)
{
    for (const JitSetting &mode : JitOffFunctionAndTracing()) {
        for (const Door &door : kDoors) {
            SCOPED_TRACE(std::string(mode.name) + ", " + door.code);
            std::vector<std::string> ini = mode.ini;
            if (door.extension != nullptr) {
                ini.push_back(std::string("extension=") + door.extension + ".so");
            }
            if (!Available(door.needs, ini)) {
                continue; /* the engine's packages here do not have it */
            }
            TempDir dir;
            const std::string script = dir.Write("script.php", "");
            dir.Write("script.php", ScriptCode(dir.path(), door, "script.php"));
            const std::string before = ReadFile(script);
            PhpRun php;
            php.script = script;
            php.ini = ini;
            AgentRun run(kBlockAll, php);
            /* the warm-up calls: reported under the real path, by the
             * built-in the script called, once as new (the door that only
             * changes metadata finds the file there) */
            size_t reports = 0, new_reports = 0, then_reports = 0;
            for (cJSON *r : run.FramesOfType(3)) {
                if (StrOf(r, "intercepted_function") != door.function) continue;
                EXPECT_EQ(StrOf(r, "path"), dir.File("warm.txt"));
                EXPECT_EQ(IntOf(r, "fi"), -1) << "a door has no function id";
                if (door.then != nullptr && StrOf(r, "operation") == door.then) {
                    ++then_reports;
                    continue;
                }
                ++reports;
                new_reports += cJSON_IsTrue(cJSON_GetObjectItem(r, "new"));
                EXPECT_EQ(StrOf(r, "operation"), door.operation);
            }
            EXPECT_EQ(reports, 30u);
            EXPECT_EQ(then_reports, door.then != nullptr ? 30u : 0u);
            EXPECT_EQ(new_reports, std::string(door.operation) == "metadata" || door.made_before ? 0u : 1u);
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
    /* a rule names a door by the built-in the script called */
    const struct {
        const char *rules;
        const char *out;
        bool made_stays; /* halted between the mkdir and the rmdir */
    } cases[] = {
        {R"({"rules":[{"path_suffix":"/made","action":"block","name":"no made"}]})", kHalt, false},
        {R"({"rules":[{"function":"touch","path_suffix":"/made","action":"block"}]})", "after", false},
        {R"({"rules":[{"function":"mkdir","action":"block"}]})", kHalt, false},
        {R"({"rules":[{"function":["rmdir","touch"],"path_suffix":"/made","action":"block"}]})", kHalt, true},
        {R"({"rules":[{"function":"error_log","action":"block"}]})", "after", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rules);
        rmdir(dir.File("made").c_str());
        PhpRun ruled = php;
        ruled.ini.push_back("vorlixprotect.rules_file=" + dir.Write("rules.json", c.rules));
        const ProcResult r = RunPhp(ruled);
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_EQ(access(dir.File("made").c_str(), F_OK) == 0, c.made_stays);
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

/* Native code loaded into the process: FFI's declarations of a library's
 * functions (system() of the C library is one call away) and dl()'s
 * extension. Each is a command report naming what is loaded, before it
 * loads, and a rule on it halts the script before anything is bound. */
TEST(Doors, NativeCode)
{
    TempDir dir;
    const std::string header = dir.Write("libc.h", "#define FFI_LIB \"libc.so.6\"\nint abs(int);\n");
    const struct {
        const char *name;
        const char *needs;
        std::string code;
        std::string report; /* % stands for the extension directory */
        const char *block;    /* command_contains of a blocking rule */
        const char *function; /* the door's name in a rule */
    } cases[] = {
        {"FFI::cdef", "FFI", "echo FFI::cdef('int abs(int);', 'libc.so.6')->abs(-3), ' ';",
         "FFI::cdef libc.so.6 int abs(int);", "abs", "FFI::cdef"},
        {"FFI::cdef of the process itself", "FFI", "echo FFI::cdef('int abs(int);')->abs(-3), ' ';",
         "FFI::cdef int abs(int);", "abs", "FFI::cdef"},
        {"FFI::load", "FFI", "echo FFI::load('" + header + "')->abs(-3), ' ';", "FFI::load " + header, "libc.h",
         "FFI::load"},
        {"dl", "dl", "var_dump(@dl('vp_no_such_extension.so'));", "dl %/vp_no_such_extension.so", "no_such", "dl"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* FFI starts after the module here: its class is there only then */
        const std::vector<std::string> ini = {"extension=ffi.so", "ffi.enable=1"};
        if (!Available(c.needs, ini)) {
            ADD_FAILURE() << c.needs << " is missing";
            continue;
        }
        PhpRun php;
        php.script = dir.Write("script.php", "<?php\n" + c.code + "\necho 'after';");
        php.ini = ini;
        std::string expected = c.report;
        const size_t percent = expected.find('%');
        if (percent != std::string::npos) {
            PhpRun probe;
            probe.code = "echo ini_get('extension_dir');";
            expected.replace(percent, 1, RunPhp(probe).out);
        }
        {
            AgentRun run("", php);
            EXPECT_NE(run.result().out.find("after"), std::string::npos) << run.result().err;
            EXPECT_EQ(CommandReports(run), std::vector<std::string>{expected});
        }
        PhpRun ruled = php;
        ruled.ini.push_back("vorlixprotect.rules_file=" +
                            dir.Write("rules.json", std::string(R"({"rules":[{"command_contains":")") + c.block +
                                                        R"(","action":"block"}]})"));
        EXPECT_EQ(RunPhp(ruled).out, kHalt);
        /* and a rule naming the door by its built-in */
        PhpRun named = php;
        named.ini.push_back("vorlixprotect.rules_file=" +
                            dir.Write("rules.json", std::string(R"({"rules":[{"function":")") + c.function +
                                                        R"(","action":"block"}]})"));
        EXPECT_EQ(RunPhp(named).out, kHalt);
    }
}

/* Files made past the stream layer: a named pipe, and tempnam's file,
 * whose name the call picks: a rule reads the name as its template (the
 * prefix in the directory, a file not there yet) and keeps the file from
 * being made; the report names the file made. */
TEST(Doors, NamedPipesAndTemporaryFiles)
{
    const std::vector<std::string> ini = {"extension=posix.so"};
    ASSERT_TRUE(Available("posix_mkfifo", ini));
    TempDir dir;
    PhpRun php;
    php.ini = ini;
    php.script = dir.Write("script.php", "<?php\nposix_mkfifo(__DIR__ . '/pipe', 0600);\n"
                                         "file_put_contents(__DIR__ . '/made', tempnam(__DIR__, 'up'));\n"
                                         "echo 'after';");
    {
        AgentRun run("", php);
        EXPECT_EQ(run.result().out, "after") << run.result().err;
        const std::string made = ReadFile(dir.File("made"));
        ASSERT_EQ(made.rfind(dir.File("up"), 0), 0u) << made;
        std::vector<std::string> doors;
        for (const std::string &r : FileReports(run)) {
            if (r.rfind("file_put_contents", 0) != 0) doors.push_back(r);
        }
        EXPECT_EQ(doors, (std::vector<std::string>{"posix_mkfifo mknod " + dir.File("pipe") + " new",
                                                   "tempnam open " + made + " new"}));
    }
    for (const char *block : {R"({"path_suffix":"/pipe","action":"block"})",
                              R"({"path_contains":"/up","flag":"is_new_file","action":"block"})"}) {
        SCOPED_TRACE(block);
        TempDir fresh;
        PhpRun ruled = php;
        ruled.script = fresh.Write("script.php", ReadFile(php.script));
        ruled.ini.push_back("vorlixprotect.rules_file=" +
                            fresh.Write("rules.json", std::string(R"({"rules":[)") + block + "]}"));
        EXPECT_EQ(RunPhp(ruled).out, kHalt);
        EXPECT_EQ(access(fresh.File("made").c_str(), F_OK), -1);
        if (std::string(block).find("/up") != std::string::npos) {
            EXPECT_EQ(access(fresh.File("pipe").c_str(), F_OK), 0) << "the pipe comes first";
        }
    }
    /* a prefix that is not a string does not take tempnam past the rules */
    TempDir other;
    PhpRun numeric;
    numeric.script = other.Write("script.php", "<?php\nvar_dump(tempnam(__DIR__, 7));\necho 'after';");
    numeric.ini.push_back("vorlixprotect.rules_file=" +
                          other.Write("rules.json", "{\"rules\":[{\"path_prefix\":\"" + other.path() +
                                                        "/\",\"flag\":\"is_new_file\",\"action\":\"block\"}]}"));
    EXPECT_EQ(RunPhp(numeric).out, kHalt);
}

/* A script speaking FastCGI on a socket it opened (to hand a PHP-FPM pool
 * settings of its choosing): the first bytes of every socket the script
 * opens are looked at, and a FastCGI start is a command report of the
 * built-in writing it, naming the peer; a rule on it halts the script
 * before the bytes go. Any other first bytes pass unreported. The sockets
 * extension's connections are watched too, also where a socket becomes a
 * stream or a stream a socket. */
TEST(Doors, FastCgiSpokenByTheScript)
{
    TempDir dir;
    const std::string sock = dir.File("fpm.sock");
    /* a listener of the script's own, accepted from after the client wrote */
    const std::string prologue = "<?php\n$srv = stream_socket_server('unix://" + sock + "');\n"
                                 "$tcp = stream_socket_server('tcp://127.0.0.1:0');\n"
                                 "$port = (int)substr(strrchr(stream_socket_get_name($tcp, false), ':'), 1);\n"
                                 "$begin = \"\\x01\\x01\\x00\\x01\\x00\\x08\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\";\n";
    const struct {
        const char *name;
        std::string code;
        std::string report; /* "" for none */
    } cases[] = {
        {"fwrite to a unix socket", "$c = stream_socket_client('unix://" + sock + "'); fwrite($c, $begin);",
         "fwrite FastCGI to " + sock},
        {"stream_socket_sendto", "$c = stream_socket_client('unix://" + sock + "'); stream_socket_sendto($c, $begin);",
         "stream_socket_sendto FastCGI to " + sock},
        {"one byte at a time", "$c = stream_socket_client('unix://" + sock + "'); fwrite($c, \"\\x01\"); fwrite($c, \"\\x01\");",
         "fwrite FastCGI to " + sock},
        {"fsockopen over TCP", "$c = fsockopen('127.0.0.1', $port); fputs($c, $begin);",
         "fputs FastCGI to 127.0.0.1:"},
        {"something else first", "$c = stream_socket_client('unix://" + sock + "'); fwrite($c, 'GET / HTTP/1.0'); fwrite($c, $begin);",
         ""},
        /* the sockets extension */
        {"socket_write to a unix socket",
         "$s = socket_create(AF_UNIX, SOCK_STREAM, 0); socket_connect($s, '" + sock + "'); socket_write($s, $begin);",
         "socket_write FastCGI to " + sock},
        {"socket_send over TCP",
         "$s = socket_create(AF_INET, SOCK_STREAM, SOL_TCP); socket_connect($s, '127.0.0.1', $port);"
         " socket_send($s, $begin, strlen($begin), 0);",
         "socket_send FastCGI to 127.0.0.1:"},
        {"a Socket socket_addrinfo_connect connected",
         "$a = socket_addrinfo_lookup('127.0.0.1', (string)$port, ['ai_socktype' => SOCK_STREAM]);"
         " $s = socket_addrinfo_connect($a[0]); socket_write($s, $begin);",
         "socket_write FastCGI to 127.0.0.1:"},
        {"socket_sendto over TCP, one byte",
         "$s = socket_create(AF_INET, SOCK_STREAM, SOL_TCP); socket_connect($s, '127.0.0.1', $port);"
         " socket_sendto($s, $begin, 1, 0, '127.0.0.1', $port);",
         "socket_sendto FastCGI to 127.0.0.1:"},
        {"socket_sendmsg",
         "$s = socket_create(AF_UNIX, SOCK_STREAM, 0); socket_connect($s, '" + sock + "');"
         " socket_sendmsg($s, ['iov' => ['', $begin]], 0);",
         "socket_sendmsg FastCGI to " + sock},
        {"a watched stream made a Socket",
         "$c = stream_socket_client('unix://" + sock + "'); $s = socket_import_stream($c); socket_write($s, $begin);",
         "socket_write FastCGI to " + sock},
        {"a watched Socket made a stream",
         "$s = socket_create(AF_UNIX, SOCK_STREAM, 0); socket_connect($s, '" + sock + "');"
         " $c = socket_export_stream($s); fwrite($c, $begin);",
         "fwrite FastCGI to " + sock},
        /* a datagram starting with the same bytes is no FastCGI request */
        {"a UDP stream", "$c = fsockopen('udp://127.0.0.1', $port); fwrite($c, $begin);", ""},
        {"a UDP Socket",
         "$s = socket_create(AF_INET, SOCK_DGRAM, SOL_UDP); socket_connect($s, '127.0.0.1', $port);"
         " socket_write($s, $begin);",
         ""},
        /* the length as text: only the first byte goes, then the rest */
        {"socket_write, one byte by a length as text",
         "$s = socket_create(AF_UNIX, SOCK_STREAM, 0); socket_connect($s, '" + sock + "');"
         " socket_write($s, \"\\x01X\", '1'); socket_write($s, $begin);",
         "socket_write FastCGI to " + sock},
        {"a Socket, something else first",
         "$s = socket_create(AF_UNIX, SOCK_STREAM, 0); socket_connect($s, '" + sock + "');"
         " socket_write($s, 'GET / HTTP/1.0'); socket_write($s, $begin);",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(sock.c_str());
        PhpRun php;
        php.ini = {"extension=sockets.so"};
        php.script = dir.Write("script.php", prologue + c.code + "\necho 'after';");
        {
            AgentRun run("", php);
            EXPECT_EQ(run.result().out, "after") << run.result().err;
            std::vector<std::string> reports = CommandReports(run);
            if (c.report.empty()) {
                EXPECT_EQ(reports, std::vector<std::string>{});
            } else {
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_EQ(reports[0].rfind(c.report, 0), 0u) << reports[0];
            }
        }
        if (c.report.empty()) {
            continue;
        }
        unlink(sock.c_str());
        PhpRun ruled = php;
        ruled.ini.push_back("vorlixprotect.rules_file=" +
                            dir.Write("rules.json", R"({"rules":[{"command_contains":"FastCGI to","action":"block"}]})"));
        EXPECT_EQ(RunPhp(ruled).out, kHalt);
    }
}

/* The error_log setting changed by the script: PHP's error log then appends
 * messages of the script's choosing to that file (a web shell dropped with
 * trigger_error). The change is reported as the file it names, a rule on
 * that file keeps the setting (and the file) from being made, and naming
 * the running script is asked about. */
TEST(Doors, ErrorLogSetting)
{
    TempDir dir;
    PhpRun php;
    php.ini = {"display_errors=0", "log_errors=1"};
    php.script = dir.Write("script.php", "<?php\nini_set('error_log', __DIR__ . '/shell.php');\n"
                                         "trigger_error('<?php echo 1; ?>');\necho 'after';");
    {
        AgentRun run("", php);
        EXPECT_EQ(run.result().out, "after") << run.result().err;
        EXPECT_EQ(FileReports(run), std::vector<std::string>{"ini_set log " + dir.File("shell.php") + " new"});
        EXPECT_NE(ReadFile(dir.File("shell.php")).find("<?php echo 1; ?>"), std::string::npos);
    }
    unlink(dir.File("shell.php").c_str());
    PhpRun ruled = php;
    ruled.ini.push_back("vorlixprotect.rules_file=" +
                        dir.Write("rules.json", R"({"rules":[{"path_suffix":".php","flag":"is_new_file","action":"block"}]})"));
    EXPECT_EQ(RunPhp(ruled).out, kHalt);
    EXPECT_NE(access(dir.File("shell.php").c_str(), F_OK), 0);

    /* the running script as the log */
    const std::string code = "<?php\n__vorlix_test_set('send_self_mutation', 1);\nini_set('error_log', __FILE__);\n"
                             "trigger_error('<?php echo 2; ?>');\necho 'after';";
    PhpRun self;
    self.ini = php.ini;
    self.script = dir.Write("self.php", code);
    AgentRun run(kBlockAll, self);
    std::vector<std::string> questions;
    for (cJSON *q : run.FramesOfType(8)) questions.push_back(KeysOf(q).front());
    EXPECT_EQ(questions, std::vector<std::string>{"is_self_mutation"});
    EXPECT_EQ(run.result().out, kHalt);
    EXPECT_EQ(ReadFile(self.script), code);
}

/* Files written by a library's own system calls (libzip's archives,
 * libbz2's and libgd's files, libcurl's cookie jar): a halted call makes or
 * truncates nothing and fails; what only reads such a file (an archive
 * opened without CREATE, EXCL or OVERWRITE, bzopen for reading) is not
 * decided at all, even where a rule blocks every door on the file. */
TEST(Doors, LibraryFilesHaltedBeforeMadeAndReadsLeftAlone)
{
    const struct {
        const char *name;
        const char *extension;
        const char *needs;
        const char *code; /* on the file $f */
        const char *out;  /* what it prints, the halt message for a call that writes */
    } cases[] = {
        {"ZipArchive::open, CREATE", "zip", "ZipArchive",
         "$z = new ZipArchive(); var_dump($z->open($f, ZipArchive::CREATE)); $z->addFromString('a', 'x'); $z->close();",
         kHalt},
        {"ZipArchive::open, EXCL", "zip", "ZipArchive", "var_dump((new ZipArchive())->open($f, ZipArchive::EXCL | 1));",
         kHalt},
        {"ZipArchive::open of an archive there, OVERWRITE", "zip", "ZipArchive",
         "$z = new ZipArchive(); var_dump($z->open($f . '.zip', ZipArchive::OVERWRITE)); $z->close();", kHalt},
        {"ZipArchive::open to read", "zip", "ZipArchive",
         "$z = new ZipArchive(); var_dump($z->open($f . '.zip')); echo $z->getFromName('a'), ' ';"
         " var_dump($z->open($f . '.zip', ZipArchive::RDONLY));",
         "bool(true)\nin zip bool(true)\nafter"},
        {"bzopen", "bz2", "bzopen", "var_dump(bzopen($f, 'w'));", kHalt},
        {"compress.bzip2", "bz2", "bzopen", "new SplFileObject(\"compress.bzip2://$f\", 'w');", kHalt},
        {"bzopen to read", "bz2", "bzopen", "echo bzread(bzopen($f . '.bz2', 'r')), ' ';", "in bz2 after"},
        {"imagegd2", "gd", "imagegd2", "var_dump(@imagegd2(imagecreatetruecolor(1, 1), $f));", kHalt},
        {"a cookie jar", "curl", "curl_init", "$c = curl_init(); var_dump(curl_setopt($c, CURLOPT_COOKIEJAR, $f)); $c = null;",
         kHalt},
        {"a cookie jar among options", "curl", "curl_init",
         "$c = curl_init(); var_dump(curl_setopt_array($c, [CURLOPT_VERBOSE => false, CURLOPT_COOKIEJAR => $f]));"
         " $c = null;",
         kHalt},
        /* integers as a caller without strict types may write them, and
         * a name cut short by a NUL, as the library gets it */
        {"ZipArchive::open, CREATE as text", "zip", "ZipArchive", "var_dump((new ZipArchive())->open($f, '1'));",
         kHalt},
        {"a cookie jar, the option as text", "curl", "curl_init",
         "$c = curl_init(); var_dump(curl_setopt($c, '10082', $f)); $c = null;", kHalt},
        {"a cookie jar named up to a NUL", "curl", "curl_init",
         "$c = curl_init(); var_dump(@curl_setopt($c, CURLOPT_COOKIEJAR, \"$f\\0.txt\")); $c = null;", kHalt},
        {"imagegd to the output", "gd", "imagegd", "ob_start(); @imagegd(imagecreatetruecolor(1, 1)); ob_end_clean();",
         "after"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> ini = {std::string("extension=") + c.extension + ".so"};
        if (!Available(c.needs, ini)) {
            continue; /* the engine's packages here do not have it */
        }
        TempDir dir;
        /* an archive and a compressed file to read or replace, made without
         * the module */
        PhpRun make;
        make.with_module = false;
        make.ini = {"extension=zip.so", "extension=bz2.so"};
        make.code = "$z = new ZipArchive(); $z->open('" + dir.File("f.zip") +
                    "', ZipArchive::CREATE); $z->addFromString('a', 'in zip'); $z->close();"
                    " file_put_contents('compress.bzip2://" + dir.File("f.bz2") + "', 'in bz2');";
        RunPhp(make);
        const std::string zip_before = ReadFile(dir.File("f.zip"));
        PhpRun php;
        php.ini = ini;
        php.ini.push_back("vorlixprotect.rules_file=" +
                          dir.Write("rules.json", R"({"rules":[{"path_contains":"/f","action":"block"}]})"));
        php.script = dir.Write("script.php", "<?php\n$f = __DIR__ . '/f';\n" + std::string(c.code) + "\necho 'after';");
        const ProcResult r = RunPhp(php);
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_NE(access(dir.File("f").c_str(), F_OK), 0) << "made";
        EXPECT_EQ(ReadFile(dir.File("f.zip")), zip_before);
    }
}

/* The built-ins and libraries that make a file with their own system calls
 * take the path as written: in "file://sub/x.php" the scheme is a folder
 * "file:" of the current one, which the stream layer would have read as a
 * host and refused. A rule on that folder takes each of them, so the
 * decision read the path they use. */
TEST(Doors, ASchemeInAPathTheSystemOpensIsAFolder)
{
    const struct {
        const char *name;
        const char *extension; /* or "" */
        const char *needs;
        const char *code; /* makes a file under file://sub/ */
    } cases[] = {
        {"symlink", "", "", "symlink(__FILE__, 'file://sub/x.php');"},
        {"link", "", "", "link(__FILE__, 'file://sub/x.php');"},
        {"posix_mkfifo", "posix", "posix_mkfifo", "posix_mkfifo('file://sub/x.php', 0644);"},
        {"tempnam", "", "", "tempnam('file://sub', 'x');"},
        {"ZipArchive::open", "zip", "ZipArchive",
         "$z = new ZipArchive(); $z->open('file://sub/x.php', ZipArchive::CREATE); $z->addFromString('a', 'b');"
         " $z->close();"},
        {"imagegd", "gd", "imagegd", "@imagegd(imagecreatetruecolor(1, 1), 'file://sub/x.php');"},
        {"bzopen", "bz2", "bzopen", "bzclose(bzopen('file://sub/x.php', 'w'));"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ini;
        if (c.extension[0] != '\0') {
            ini.push_back(std::string("extension=") + c.extension + ".so");
        }
        if (!Available(c.needs, ini)) {
            continue; /* the engine's packages here do not have it */
        }
        TempDir dir;
        const std::string code = "<?php\nchdir(__DIR__);\nmkdir('file:/sub', 0777, true);\n" + std::string(c.code) +
                                 "\necho count(glob('file:/sub/*'));";
        PhpRun php;
        php.ini = ini;
        php.script = dir.Write("script.php", code);
        {
            /* without a rule the file is made where the built-in puts it,
             * and the report names that file */
            AgentRun run("", php);
            EXPECT_EQ(run.result().out, "1") << run.result().err;
            size_t named = 0;
            for (cJSON *r : run.FramesOfType(3)) {
                named += StrOf(r, "intercepted_function") == c.name &&
                         StrOf(r, "path").rfind(dir.File("file:/sub/"), 0) == 0;
            }
            EXPECT_EQ(named, 1u);
        }
        RunCommand({"rm", "-rf", dir.File("file:")}, {}, "", 10000);
        php.ini.push_back("vorlixprotect.rules_file=" +
                          dir.Write("rules.json", R"({"rules":[{"path_contains":"/file:/sub/","action":"block"}]})"));
        const ProcResult r = RunPhp(php);
        EXPECT_EQ(r.out, kHalt) << r.err;
        EXPECT_EQ(RunCommand({"find", dir.File("file:/sub"), "-mindepth", "1"}, {}, "", 10000).out, "");
    }
}

/* The door hooks are set once every extension has started, in PHP-FPM's
 * master before it forks: a worker's compiled code (the JIT in function
 * and in tracing mode) reaches them. Each request makes the same four doors
 * 30 times from one function, and every call is reported. */
TEST(Doors, HooksReachCompiledCodeInFpmWorkers)
{
    const char *const kPage = R"(<?php
function w(string $d, int $i) {
    tempnam($d, 't');
    symlink('nowhere', "$d/l$i");
    $o = new SplFileObject("$d/s$i", 'w'); $o = null;
    mkdir("$d/m$i");
}
$d = $_GET['dir'];
for ($i = 0; $i < 30; $i++) { w($d, $i); }
$s = opcache_get_status(false);
echo json_encode(['jit' => $s['jit']['on'] ?? false, 'cached' => opcache_is_script_cached(__FILE__)]);
)";
    for (const JitSetting &mode : JitOffFunctionAndTracing()) {
        if (!mode.jit) continue;
        SCOPED_TRACE(mode.name);
        TestAgent agent;
        ASSERT_TRUE(agent.ready());
        TempDir app;
        FpmOptions options;
        options.workers = 1;
        options.ini = mode.ini;
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready()) << pool.ErrorLog() << pool.MasterOutput();
        std::vector<TempDir> dirs(2);
        for (const TempDir &dir : dirs) {
            FcgiRequest request;
            request.script = app.Write("doors.php", kPage);
            request.query = "dir=" + dir.path();
            const FcgiResult r = pool.Request(request);
            EXPECT_EQ(r.body, R"({"jit":true,"cached":true})") << r.err;
        }
        /* the reports of both requests, by door and operation (a report is
         * sent before its request ends) */
        std::map<std::string, int> reported;
        cJSON *records = agent.Records();
        for (const cJSON *record : RecordsOfType(records, 3)) {
            const cJSON *r = cJSON_GetObjectItemCaseSensitive(record, "json");
            const std::string path = StrOf(r, "path");
            bool in_a_dir = false;
            for (const TempDir &dir : dirs) in_a_dir = in_a_dir || path.rfind(dir.path() + "/", 0) == 0;
            EXPECT_TRUE(in_a_dir) << path;
            reported[StrOf(r, "intercepted_function") + " " + StrOf(r, "operation")] += 1;
        }
        cJSON_Delete(records);
        EXPECT_EQ(reported, (std::map<std::string, int>{{"tempnam open", 60},
                                                        {"symlink link", 60},
                                                        {"SplFileObject::__construct open", 60},
                                                        {"mkdir mkdir", 60}}));
    }
}
