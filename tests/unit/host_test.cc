/*
 * Tests the host-side helpers: mapping server API names to codes, the log-all-commands setting,
 * the sorted table of intercepted functions, and the SIGPIPE handler that the module installs over
 * the process's previous disposition and later restores. Each signal test pairs
 * vorlix_setup_sigpipe_handler with vorlix_restore_sigpipe_handler around a raise(SIGPIPE), then
 * reads the disposition back to check that the old one returned. The SigpipeChain fixture records
 * the disposition before each test and reinstates it afterwards, and zeroes the counters that the
 * previous handlers bump.
 */
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/globals.h"
#include "host/sapi_names.h"
#include "host/sigpipe.h"
#include "intercept/tables.h"

// Names must match exactly, including case and trailing spaces; unknown names, the empty name and
// null all give 0.
TEST(SapiNames, MapsExactNamesOnly)
{
    const struct {
        const char *name;
        uint32_t code;
    } cases[] = {
        {"cli", 3},          {"cli-server", 6}, {"CLI", 0},         {"fpm-fcgi", 5},
        {"cgi-fcgi", 4},     {"apache2handler", 2}, {"litespeed", 1}, {"tux", 16},
        {"aolserver", 15},   {"embed", 7},      {"", 0},            {"cli ", 0},
        {"phpdbg", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GetSAPIName(c.name), c.code) << c.name;
    }
    EXPECT_EQ(GetSAPIName(nullptr), 0u);
}

// Only the one-byte value "1" gives 1. Longer values that start with 1, a leading space, other
// truthy words, and null with length 0 all give 0.
TEST(LogAllCommandsSetting, OnlyTheSingleCharacterOneEnables)
{
    const struct {
        const char *value;
        int32_t expected;
    } cases[] = {{"1", 1}, {"0", 0}, {"11", 0}, {"true", 0}, {"", 0}, {"on", 0}, {"2", 0}, {" 1", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(vp_log_all_commands_value(c.value, strlen(c.value)), c.expected) << '"' << c.value << '"';
    }
    EXPECT_EQ(vp_log_all_commands_value(nullptr, 0), 0);
}

TEST(FunctionRows, AlphabeticalAndFoundById)
{
    // Each name must sort strictly after the one before it, so the table is in strcmp order with
    // no duplicate names.
    for (size_t i = 1; i < VP_FUNCTION_COUNT; ++i) {
        EXPECT_LT(strcmp(aFunctions[i - 1].name, aFunctions[i].name), 0);
    }
    // Rows are found by id, not by position in the table; ids outside it, checked here at -1 and
    // 14, return null instead of a row.
    const vp_function_row *copy = vp_find_function_row(VP_FN_COPY);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->name, "copy");
    EXPECT_EQ(copy->path_arg, 1);
    EXPECT_EQ(copy->source_arg, 0);
    EXPECT_EQ(vp_find_function_row(VP_FN_FOPEN)->mode_arg, 1);
    EXPECT_EQ(vp_find_function_row(VP_FN_UNLINK)->source_arg, -1);
    EXPECT_EQ(vp_find_function_row(14), nullptr);
    EXPECT_EQ(vp_find_function_row(-1), nullptr);
    // Exactly the ids 7 through 12 count as high risk, and every other id in the table does not.
    for (int32_t id = 0; id < VP_FUNCTION_COUNT; ++id) {
        EXPECT_EQ(vp_is_high_risk_function(id), id >= 7 && id <= 12) << id;
    }
}

namespace {
// Calls seen by the two previous handlers. g_info_code keeps the si_code that the info handler
// received, or -1 if it received no siginfo.
int g_plain_calls;
int g_info_calls;
int g_info_code;
void PlainHandler(int) { ++g_plain_calls; }
void InfoHandler(int, siginfo_t *info, void *) { ++g_info_calls; g_info_code = info ? info->si_code : -1; }
}  // namespace

// Saves the SIGPIPE disposition before each test and puts it back after it, so a failing test
// leaves neither the module's handler nor a test handler installed.
class SigpipeChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        sigaction(SIGPIPE, nullptr, &original_);
        g_plain_calls = g_info_calls = 0;
    }
    void TearDown() override { sigaction(SIGPIPE, &original_, nullptr); }
    struct sigaction original_;
};

// With SIG_IGN in place before setup, the raised signal must be absorbed, and restore must put
// SIG_IGN back.
TEST_F(SigpipeChain, PreviouslyIgnoredSignalIsSwallowed)
{
    signal(SIGPIPE, SIG_IGN);
    vorlix_setup_sigpipe_handler();
    raise(SIGPIPE);  /* would terminate the test if not handled */
    vorlix_restore_sigpipe_handler();
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// Under SIG_DFL, SIGPIPE ends the process. Surviving the raise shows that the module's handler
// does not fall through to the default, and restore brings SIG_DFL back.
TEST_F(SigpipeChain, DefaultDispositionNoLongerKills)
{
    signal(SIGPIPE, SIG_DFL);
    vorlix_setup_sigpipe_handler();
    raise(SIGPIPE);
    vorlix_restore_sigpipe_handler();
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

/* Default and ignore recorded with SA_SIGINFO (as some libraries install
 * them) are still default and ignore: nothing is called, the process lives. */
TEST_F(SigpipeChain, DefaultAndIgnoreWithSiginfoAreNotCalled)
{
    // Covers all four pairs of disposition and flags. With SA_SIGINFO set, the recorded value must
    // still be recognised as a disposition rather than called as a handler.
    for (void (*disposition)(int) : {SIG_IGN, SIG_DFL}) {
        for (int flags : {0, SA_SIGINFO}) {
            SCOPED_TRACE(testing::Message() << (disposition == SIG_IGN ? "SIG_IGN" : "SIG_DFL") << " flags " << flags);
            struct sigaction previous;
            // Zeroed and given an empty mask, so that only the chosen flags and disposition differ
            // between rounds.
            memset(&previous, 0, sizeof(previous));
            sigemptyset(&previous.sa_mask);
            previous.sa_flags = flags;
            previous.sa_handler = disposition;
            ASSERT_EQ(sigaction(SIGPIPE, &previous, nullptr), 0);
            vorlix_setup_sigpipe_handler();
            raise(SIGPIPE);
            vorlix_restore_sigpipe_handler();
            struct sigaction now;
            sigaction(SIGPIPE, nullptr, &now);
            EXPECT_EQ(now.sa_handler, disposition);
        }
    }
}

// First a plain handler, then one installed with SA_SIGINFO. Each is called exactly once, and the
// second receives the siginfo of the raised signal.
TEST_F(SigpipeChain, PassesSignalToThePreviousHandlers)
{
    signal(SIGPIPE, PlainHandler);
    vorlix_setup_sigpipe_handler();
    raise(SIGPIPE);
    vorlix_restore_sigpipe_handler();
    EXPECT_EQ(g_plain_calls, 1);

    struct sigaction info_action;
    memset(&info_action, 0, sizeof(info_action));
    info_action.sa_flags = SA_SIGINFO;
    info_action.sa_sigaction = InfoHandler;
    sigaction(SIGPIPE, &info_action, nullptr);
    vorlix_setup_sigpipe_handler();
    raise(SIGPIPE);
    vorlix_restore_sigpipe_handler();
    EXPECT_EQ(g_info_calls, 1);
    EXPECT_EQ(g_info_code, SI_TKILL);  /* the kernel's siginfo reached it */
}

// Setting up twice must not leave the handler forwarding to itself; if it did, the raise would
// recurse.
TEST_F(SigpipeChain, InstalledTwiceDoesNotRecurse)
{
    signal(SIGPIPE, SIG_IGN);
    vorlix_setup_sigpipe_handler();
    struct sigaction first = VPG(saved_sigpipe_action);
    vorlix_setup_sigpipe_handler();
    raise(SIGPIPE);
    // Puts back the disposition saved by the first setup, since the second setup may have recorded
    // the module's own handler. Restore then leaves SIG_IGN installed rather than the module's
    // handler.
    VPG(saved_sigpipe_action) = first;
    vorlix_restore_sigpipe_handler();
}
