#ifndef VORLIXPROTECT_HOST_REQUEST_H
#define VORLIXPROTECT_HOST_REQUEST_H

#include <sys/time.h>
#include <time.h>

#include "host/module.h"

PHP_RINIT_FUNCTION(vorlixprotect);
PHP_RSHUTDOWN_FUNCTION(vorlixprotect);

/* End-of-request accounting; start_of_work is when the request end began. */
void EndOfRequestStats(const struct timeval *start_of_work, uint32_t type);

/* Restarts the statistics timers from the current time. */
void ResetTimers(void);

#endif
