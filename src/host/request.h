#ifndef VORLIXPROTECT_HOST_REQUEST_H
#define VORLIXPROTECT_HOST_REQUEST_H

#include <sys/time.h>
#include <time.h>

#include "host/module.h"

PHP_RINIT_FUNCTION(vorlixprotect);
PHP_RSHUTDOWN_FUNCTION(vorlixprotect);

/* The request's URI (REQUEST_URI, else the server API's request URI) and
 * client address (X-Forwarded-For, else REMOTE_ADDR), read from the server
 * API when an event first needs them, then kept for the request. Null on
 * the command line, and where there is none. */
const char *vp_request_uri(void);
const char *vp_client_ip(void);

/* Sets them (a copy is kept; null for none). */
void vp_set_request_uri(const char *uri);
void vp_set_client_ip(const char *ip);

/* Gives back the memory the copies use (module shut-down). */
void vp_request_release(void);

/* The request's id: drawn the first time it is read in a request, then the
 * same until the next request starts. */
const char *vp_request_id(void);

/* Writes a fresh request id (35 characters and NUL) into buffer. */
void GenerateUUID(char *buffer);

/* End-of-request accounting; start_of_work is when the request end began. */
void EndOfRequestStats(const struct timeval *start_of_work, uint32_t type);

/* Restarts the statistics timers from the current time. */
void ResetTimers(void);

#endif
