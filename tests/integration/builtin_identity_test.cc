/*
 * Built-ins that the engine or a common extension recognises by the address
 * of their handler keep that handler: with the module loaded (and the agent
 * asking to hook exactly those names), each behaviour that depends on it is
 * the same as without the module, JIT off and on.
 *
 *   spl_autoload_register() refuses spl_autoload_call with a ValueError;
 *     without that check the autoloader calls itself until the process
 *     dies.
 *   uopz swaps the handlers of call_user_func(_array) with its own at
 *     request start and tells its own by address: return values, return
 *     closures and hooks it sets apply to calls made through them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_run.h"
#include "base64_encode.h"
#include "harness.h"

using namespace vptest;

namespace {

std::string ExtensionDir()
{
    return RunCommand({"php", "-n", "-r", "echo ini_get('extension_dir');"}, {}, "", 20000).out;
}

struct Mode {
    const char *label;
    std::vector<std::string> ini;
};

std::vector<Mode> Modes()
{
    std::vector<Mode> modes = {{"without OPcache", {}}};
    for (const char *jit : {"tracing", "function"}) {
        std::vector<std::string> ini = OpcacheLoad();
        ini.insert(ini.end(), {"opcache.enable=1", "opcache.enable_cli=1", "opcache.file_update_protection=0",
                               "opcache.jit_buffer_size=32M", std::string("opcache.jit=") + jit,
                               "opcache.jit_hot_loop=1", "opcache.jit_hot_func=1", "opcache.jit_hot_return=1",
                               "opcache.jit_hot_side_exit=1"});
        modes.push_back({jit, ini});
    }
    return modes;
}

/* Agent code at request start and for every name it asks to hook, among
 * them every built-in recognised by its handler; it leaves no trace in the
 * output. */
std::string Scenario()
{
    return R"({"rules":[{"type":4,"reply":{"config_id":1,"stats_interval_secs":-1,"rinit_enabled":true,"rasp_eval":")" +
           Base64Encode("<?php $GLOBALS['vp_agent_runs'] = ($GLOBALS['vp_agent_runs'] ?? 0) + 1; ?>") +
           R"(","hook_rasp_functions":["spl_autoload_call","call_user_func","call_user_func_array",)"
           R"("uopz_call_user_func","uopz_call_user_func_array","strrev"]}}]})";
}

const char *const kRefusal =
    "ValueError: spl_autoload_register(): Argument #1 ($callback) must not be the spl_autoload_call() function";

struct Case {
    const char *label;
    bool uopz;
    std::string code;
    std::string out;
};

/* Each case, in every mode: the same output and exit status with the module
 * as without it. */
void ExpectUnchanged(const std::vector<Case> &cases)
{
    const std::string uopz = "extension=" + ExtensionDir() + "/uopz.so";
    for (const Mode &mode : Modes()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.label) + " (" + mode.label + ")");
            TempDir dir;
            PhpRun php;
            php.script = dir.Write("s.php", "<?php\n" + c.code);
            php.ini = mode.ini;
            /* uopz turns the JIT off itself (a startup warning, not shown) */
            php.ini.insert(php.ini.end(), {"display_errors=0", "display_startup_errors=0"});
            if (c.uopz) php.ini.insert(php.ini.begin(), uopz);

            PhpRun plain = php;
            plain.with_module = false;
            const ProcResult without = RunPhp(plain);
            EXPECT_EQ(without.out, c.out) << "without the module: " << without.err;

            AgentRun run(Scenario(), php);
            EXPECT_EQ(run.result().exit_code, without.exit_code) << run.result().err;
            EXPECT_EQ(run.result().out, c.out) << run.result().err;
        }
    }
}

}  // namespace

TEST(BuiltinIdentity, BehaviourThatRecognisesABuiltInByItsHandlerIsUnchanged)
{
    const std::string spl_try = "try { spl_autoload_register(%s); echo 'registered;'; new VpMissing(); } "
                                "catch (Throwable $e) { echo get_class($e), ': ', $e->getMessage(); }";
    auto spl = [&](const std::string &callable) {
        std::string code = spl_try;
        code.replace(code.find("%s"), 2, callable);
        return code;
    };
    ExpectUnchanged({
        {"spl_autoload_call by name", false, spl("'spl_autoload_call'"), kRefusal},
        {"spl_autoload_call in capitals", false, spl("'\\SPL_Autoload_Call'"), kRefusal},
        {"spl_autoload_call in an array of names", false,
         "foreach (['strrev', 'spl_autoload_call'] as $n) { try { spl_autoload_register($n); echo $n, ' taken;'; }"
         " catch (ValueError $e) { echo $n, ' refused;'; } } echo count(spl_autoload_functions());",
         "strrev taken;spl_autoload_call refused;1"},
    });
}

TEST(BuiltinIdentity, UopzBehaviourThroughCallUserFuncIsUnchanged)
{
    if (!UopzLoadable()) GTEST_SKIP() << "uopz is not installed for this PHP";
    const std::string uopz_fn = "function f(...$a) { return 'f:' . implode(',', $a); }\n";
    ExpectUnchanged({
        {"uopz return value through call_user_func(_array)", true,
         uopz_fn + "uopz_set_return('f', 'replaced');"
                   "echo json_encode([call_user_func('f', 1), call_user_func_array('f', [2]), f(3)]);",
         R"(["replaced","replaced","replaced"])"},
        {"uopz return closure through call_user_func(_array)", true,
         uopz_fn + "uopz_set_return('f', function (...$a) { return 'closure:' . implode(',', $a); }, true);"
                   "echo json_encode([call_user_func('f', 1), call_user_func_array('f', [2])]);",
         R"(["closure:1","closure:2"])"},
        {"uopz hook through call_user_func", true,
         uopz_fn + "uopz_set_hook('f', function (...$a) { echo 'hook:', implode(',', $a), ';'; });"
                   "echo json_encode(call_user_func('f', 5));",
         R"(hook:5;"f:5")"},
    });
}
