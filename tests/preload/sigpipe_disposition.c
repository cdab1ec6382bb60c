/*
 * Preloaded (LD_PRELOAD) into PHP by tests: gives the process the SIGPIPE
 * disposition named by VP_TEST_SIGPIPE before the module starts, as a host
 * library would: "ignore", "default", "ignore-siginfo" or "default-siginfo"
 * (the last two record SIG_IGN or SIG_DFL with SA_SIGINFO set). PHP's own
 * start-up sets SIGPIPE with signal(); that call installs the named
 * disposition instead, so it is what the module finds.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>

static int vp_test_disposition(struct sigaction *action)
{
    const char *which = getenv("VP_TEST_SIGPIPE");
    if (which == NULL || which[0] == '\0') {
        return 0;
    }
    memset(action, 0, sizeof(*action));
    sigemptyset(&action->sa_mask);
    action->sa_handler = strncmp(which, "ignore", 6) == 0 ? SIG_IGN : SIG_DFL;
    if (strstr(which, "-siginfo") != NULL) {
        action->sa_flags = SA_SIGINFO;
    }
    return 1;
}

__attribute__((constructor)) static void vp_test_set_sigpipe(void)
{
    struct sigaction action;
    if (vp_test_disposition(&action)) {
        sigaction(SIGPIPE, &action, NULL);
    }
}

sighandler_t signal(int sig, sighandler_t handler)
{
    struct sigaction action;
    struct sigaction old;
    if (sig != SIGPIPE || !vp_test_disposition(&action)) {
        memset(&action, 0, sizeof(action));
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, sig);
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
    }
    if (sigaction(sig, &action, &old) != 0) {
        return SIG_ERR;
    }
    return old.sa_handler;
}
