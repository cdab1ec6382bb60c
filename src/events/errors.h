/*
 * Error reports to the agent (message type 11, never waited for). The module
 * never writes its failures to PHP's log or page; the agent is the only place
 * they go.
 */
#ifndef VORLIXPROTECT_EVENTS_ERRORS_H
#define VORLIXPROTECT_EVENTS_ERRORS_H

#include <cjson/cJSON.h>

#include "channel/error_names.h"

void ThrowErrorToAgent(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ThrowRaspErrorToAgent(int code, int php_error_type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void ThrowJsonErrorToAgent(int code, cJSON *object);

/* The agent channel's error sink (channel/error_sink.h): the text goes out
 * as ThrowErrorToAgent sends it. */
void vp_error_report_sink(int code, const char *text);

#endif
