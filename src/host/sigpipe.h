#ifndef VORLIXPROTECT_HOST_SIGPIPE_H
#define VORLIXPROTECT_HOST_SIGPIPE_H

#include <signal.h>

/*
 * A process-wide SIGPIPE handler that passes the signal on to the handler the
 * host had installed before, or swallows it, so that writing to a vanished
 * agent fails with EPIPE instead of killing the process.
 */
void vorlix_setup_sigpipe_handler(void);
void vorlix_restore_sigpipe_handler(void);
void vorlix_sigpipe_handler(int signal, siginfo_t *info, void *context);

#endif
