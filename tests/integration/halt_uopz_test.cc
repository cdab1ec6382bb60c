/*
 * A halt holds whatever an extension or the script did to exit(). With uopz
 * loaded, whose default (uopz.exit=0) turns every exit() into nothing, a
 * blocked call still ends the script where it stands: the built-in does not
 * run, nothing after it does, no catch sees it, and the halt message ends
 * the output; a stop the agent's code asks for still ends the request. In
 * either order of loading, under the command line and in a PHP-FPM worker.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "base64_encode.h"
#include "fpm.h"
#include "harness.h"

using namespace vptest;

namespace {

const char kHalt[] = "Vorlix Daduver: malware detected - execution halted";
const char kBlockAll[] = R"({"rules":[{"type":8,"reply":{"action":2}}]})";

#define VP_NEED_UOPZ()                                                                  \
    do {                                                                                \
        if (!UopzLoadable()) GTEST_SKIP() << "uopz is not installed for this PHP";      \
    } while (0)

/* The two orders of loading: uopz before the module (as Debian's conf.d
 * loads them, both at priority 20) and after it. */
struct LoadOrder {
    const char *name;
    bool with_module;               /* the module first, through the harness */
    std::vector<std::string> ini;
};

std::vector<LoadOrder> LoadOrders()
{
    return {{"uopz first", false, {"extension=uopz.so", "extension=" + ModulePath()}},
            {"uopz last", true, {"extension=uopz.so"}}};
}

/* Blocked calls, each with the setting that makes the module ask the agent. */
const struct {
    const char *name;
    const char *setting;
    const char *call;
} kBlocked[] = {
    {"unlink of itself", "send_self_deletion", "unlink(__FILE__)"},
    {"file_put_contents on itself", "send_self_mutation", "file_put_contents(__FILE__, '<?php echo 1;')"},
    {"fopen of itself for writing", "send_self_mutation", "fopen(__FILE__, 'w')"},
    {"exec", "mod_high_risk_count", "exec('touch ' . $d . '/command-ran')"},
    {"shell_exec", "mod_high_risk_count", "shell_exec('touch ' . $d . '/command-ran')"},
};

/* A script that makes one blocked call inside a try that catches everything,
 * then writes a file and prints. */
std::string BlockedScript(const std::string &dir, const char *setting, const char *call)
{
    return std::string("<?php\n$d = '") + dir + "';\n"
           "__vorlix_test_set('" + setting + "', 1);\n"
           "echo 'start;';\n"
           "try { " + call + "; } catch (\\Throwable $e) { echo 'caught;'; }\n"
           "file_put_contents($d . '/after', 'x');\n"
           "echo 'after;';\n";
}

/* What a halted run must have left on disk. */
void ExpectNothingRan(const std::string &dir, const std::string &script, const std::string &original)
{
    EXPECT_EQ(ReadFile(script), original) << "the script was changed or deleted";
    EXPECT_NE(access((dir + "/after").c_str(), F_OK), 0) << "the script went on after the halt";
    EXPECT_NE(access((dir + "/command-ran").c_str(), F_OK), 0) << "the command ran";
}

}  // namespace

/* The fixture itself: with uopz loaded this way, exit() does nothing. So
 * it is with PHP 8.2, where exit() is an opcode that uopz takes over; with
 * PHP 8.4 exit() became a function, which Debian's uopz (7.1.1) leaves
 * alone: the halts below still run there, with uopz loaded. */
TEST(HaltWithUopz, UopzTakesExitAway)
{
    VP_NEED_UOPZ();
    for (const LoadOrder &order : LoadOrders()) {
        SCOPED_TRACE(order.name);
        PhpRun php;
        php.with_module = order.with_module;
        php.ini = order.ini;
        php.code = "echo 'before;'; exit(); echo 'exit did nothing';";
        ProcResult r = RunPhp(php);
        if (PhpMinorVersion() != "8.2" && r.out == "before;") {
            GTEST_SKIP() << "uopz leaves exit() alone with PHP " << PhpMinorVersion();
        }
        EXPECT_EQ(r.out, "before;exit did nothing") << r.err;
    }
}

TEST(HaltWithUopz, CommandLine)
{
    VP_NEED_UOPZ();
    for (const LoadOrder &order : LoadOrders()) {
        for (const auto &c : kBlocked) {
            SCOPED_TRACE(std::string(order.name) + ", " + c.name);
            TempDir dir;
            const std::string code = BlockedScript(dir.path(), c.setting, c.call);
            PhpRun php;
            php.with_module = order.with_module;
            php.ini = order.ini;
            php.script = dir.Write("victim.php", code);
            AgentRun run(kBlockAll, php);
            EXPECT_EQ(run.result().out, std::string("start;") + kHalt) << run.result().err;
            EXPECT_EQ(run.result().exit_code, 0);
            EXPECT_EQ(run.result().err, "");
            EXPECT_EQ(run.Types(), (std::vector<int>{8, 2}));
            ExpectNothingRan(dir.path(), php.script, code);
        }
    }
}

TEST(HaltWithUopz, FpmWorker)
{
    VP_NEED_UOPZ();
    for (const LoadOrder &order : LoadOrders()) {
        SCOPED_TRACE(order.name);
        TestAgent agent(kBlockAll);
        ASSERT_TRUE(agent.ready());
        FpmOptions options;
        options.workers = 1;
        options.with_module = order.with_module;
        options.ini = order.ini;
        options.ini.push_back("display_errors=1");
        options.ini.push_back("error_reporting=-1");
        FpmPool pool(options);
        ASSERT_TRUE(pool.ready());
        const std::vector<pid_t> workers = pool.WorkerPids();
        for (const auto &c : kBlocked) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            const std::string code = BlockedScript(dir.path(), c.setting, c.call);
            FcgiRequest request;
            request.script = dir.Write("victim.php", code);
            FcgiResult r = pool.Request(request);
            EXPECT_TRUE(r.ok) << r.err;
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, std::string("start;") + kHalt);
            EXPECT_EQ(r.err, "");
            ExpectNothingRan(dir.path(), request.script, code);
        }
        EXPECT_EQ(pool.WorkerPids(), workers);
        const std::string log = pool.ErrorLog();
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        EXPECT_EQ(log.find("rror"), std::string::npos) << log;
    }
}

/* The stop agent code asks for with __vrstop(), at request start and in the
 * code of a verdict, ends the request as the module decides it, not through
 * exit(). */
TEST(HaltWithUopz, StopAskedByAgentCode)
{
    VP_NEED_UOPZ();
    const std::string stop = Base64Encode("<?php echo 'agent;'; __vrstop(); $vorlix_action = 1; ?>");
    const struct {
        const char *name;
        std::string scenario;
        const char *out;
    } cases[] = {
        {"request start",
         R"({"rules":[{"type":4,"reply":{"config_id":1,"rinit_enabled":true,"rasp_eval":")" + stop + "\"}}]}",
         "agent;"},
        {"verdict's code", R"({"rules":[{"type":8,"reply":{"action":0,"response_php":")" + stop + "\"}}]}",
         "start;agent;"},
    };
    for (const LoadOrder &order : LoadOrders()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(order.name) + ", " + c.name);
            TempDir dir;
            PhpRun php;
            php.with_module = order.with_module;
            php.ini = order.ini;
            php.script = dir.Write("s.php",
                                   "<?php echo 'start;';\n"
                                   "__vorlix_test_set('send_self_mutation', 1);\n"
                                   "file_put_contents(__FILE__, file_get_contents(__FILE__) . '// again');\n"
                                   "file_put_contents('" + dir.File("after") + "', 'x');\n"
                                   "echo 'after;';\n");
            AgentRun run(c.scenario, php);
            EXPECT_EQ(run.result().out, c.out) << run.result().err;
            EXPECT_EQ(run.result().exit_code, 0);
            EXPECT_NE(access(dir.File("after").c_str(), F_OK), 0) << "the script went on after the stop";
        }
    }
}
