/*
 * Running real PHP binaries with the built module, and the test agent beside
 * them. Every test process runs in its own network namespace (see main.cc),
 * so the agent's fixed abstract address is private to the test.
 */
#ifndef VP_TESTS_HARNESS_H
#define VP_TESTS_HARNESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

namespace vptest {

struct ProcResult {
    int exit_code = -1;   /* -1 when killed by a signal */
    int term_signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct PhpRun {
    std::string binary = "php";     /* php, php-cgi */
    bool with_module = true;
    std::vector<std::string> ini;   /* "key=value", passed as -d */
    std::string script;             /* path of the script to run */
    std::string code;               /* or: code for -r (php only) */
    std::vector<std::string> args;  /* arguments after the script */
    std::map<std::string, std::string> env;  /* added to a minimal environment */
    std::string input;              /* standard input */
    int timeout_ms = 60000;
};

/* Runs PHP with -n (no php.ini) so that nothing of the machine's setup leaks
 * in. Under VP_VALGRIND=1 the run goes through valgrind memcheck with the
 * engine's allocator off, and any finding fails the current test. */
ProcResult RunPhp(const PhpRun &run);

/* Runs any command. */
ProcResult RunCommand(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                      const std::string &input, int timeout_ms);

/* Milliseconds of the monotonic clock; a sleep that survives signals. */
long long NowMs();
void SleepMs(int ms);
/* ASCII lower case; surrounding blanks and line ends removed. */
std::string Lower(std::string s);
std::string Trim(const std::string &s);

std::string ModulePath();
/* "8.2", "8.4": the engine the tests were built for, as its packages name it
 * (php-fpm8.2, libphp8.4.so). */
std::string PhpMinorVersion();
/* The settings that load OPcache into a run with -n: its zend_extension line
 * where it is a module of its own (up to 8.4), none where the engine has it
 * built in (8.5 on); the opcache.* settings still turn it on. */
std::vector<std::string> OpcacheLoad();
/* True when this PHP can load uopz (Debian's php8.2-uopz, php8.4-uopz; there
 * is none for 8.5 yet). */
bool UopzLoadable();
/* "-n", then "-d extension=<the built module>" when with_module, then
 * "-d <setting>" for each of ini: the PHP arguments every run here starts with. */
std::vector<std::string> PhpBaseArgs(bool with_module, const std::vector<std::string> &ini);
std::string AgentPath();
/* The settings that load the opcode cache from PHP's extension directory
 * and turn its JIT on in the given mode ("tracing", "function"), with every
 * hotness threshold at 1 so that short loops get compiled. */
std::vector<std::string> OpcacheJitIni(const std::string &jit);
/* Two ways to run the same test: the JIT off, and on in tracing mode. Under
 * valgrind the JIT is left off: its compiled code is the engine's, and
 * memcheck follows the module either way. */
struct JitSetting {
    const char *name;
    std::vector<std::string> ini;
    bool jit;
};
std::vector<JitSetting> JitOffAndTracing();
/* The same and the JIT in function mode, which compiles every function of
 * a script when it is loaded. */
std::vector<JitSetting> JitOffFunctionAndTracing();

/* PHP statements that make a script write to stderr, at its end (a halt or
 * exit included), whether the JIT was on and the script came from OPcache;
 * ReachedJit tells from that stderr that both held. */
std::string JitCheckPhp();
bool ReachedJit(const std::string &err);
std::string FixturePath(const std::string &name);
bool UnderValgrind();

/* The valgrind command line RunPhp puts before PHP: memcheck with the leak
 * and suppression settings of these tests, one log per process in log_dir
 * (forked children get their own). Add USE_ZEND_ALLOC=0 and
 * ZEND_DONT_UNLOAD_MODULES=1 to the environment. */
std::vector<std::string> ValgrindArgs(const std::string &log_dir, bool trace_children);
/* Fails the current test with the content of every non-empty valgrind log
 * in dir. */
void CheckValgrindLogs(const std::string &dir);

/* A fresh directory, removed with its contents when the object goes. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }
    std::string Write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

std::string ReadFile(const std::string &path);
void RemoveTree(const std::string &path);

/* The test agent as a child process, recording every frame. */
class TestAgent {
public:
    /* scenario: JSON text of the scenario file, or empty for none.
     * extra: further command-line options. */
    explicit TestAgent(const std::string &scenario = "", const std::vector<std::string> &extra = {});
    ~TestAgent();
    TestAgent(const TestAgent &) = delete;
    TestAgent &operator=(const TestAgent &) = delete;

    bool ready() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void Stop();
    /* Every record line so far, parsed; the caller owns the array. */
    cJSON *Records() const;
    /* Only the frame records (no connection events). */
    std::vector<std::string> FrameLines() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string record_;
};

}  // namespace vptest

#endif
