#include "host/sigpipe.h"

#include <string.h>

#include "host/globals.h"

void vorlix_sigpipe_handler(int signal, siginfo_t *info, void *context)
{
    const struct sigaction &saved = VPG(saved_sigpipe_action);
    /* Default and ignore are values of the one handler field whatever the
     * flags say: the kernel reports them with SA_SIGINFO still set when that
     * is how they were installed. Neither is a function to call. */
    if (saved.sa_handler == SIG_DFL || saved.sa_handler == SIG_IGN) {
        return;
    }
    if (saved.sa_sigaction == vorlix_sigpipe_handler) {
        return;  /* installed twice: never call ourselves */
    }
    if (saved.sa_flags & SA_SIGINFO) {
        saved.sa_sigaction(signal, info, context);
        return;
    }
    saved.sa_handler(signal);
}

void vorlix_setup_sigpipe_handler(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    /* SA_SIGINFO so that a previous three-argument handler receives what the
     * kernel gave us, not stale registers. */
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = vorlix_sigpipe_handler;
    sigaction(SIGPIPE, &action, &VPG(saved_sigpipe_action));
}

void vorlix_restore_sigpipe_handler(void)
{
    sigaction(SIGPIPE, &VPG(saved_sigpipe_action), nullptr);
}
