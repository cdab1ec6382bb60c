/*
 * The context every event carries: request, process, script, counts, URL,
 * client address, and optionally a bounded backtrace and the request's input.
 */
#ifndef VORLIXPROTECT_EVENTS_ENVELOPE_H
#define VORLIXPROTECT_EVENTS_ENVELOPE_H

#include <cjson/cJSON.h>

#include "host/module.h"

void DumpCommonFields(cJSON *event, const char *path, const char *function_name, bool with_backtrace);

/* The text of a server variable, or of a global variable of that name when the
 * server table lacks it; null when neither is a string. */
const char *GetPhpSymbol(const char *name);

/* The request's $_SERVER table is there, or can be made. */
bool vp_server_table_available(void);

void DumpPhpBackTrace(cJSON *event, int depth);
bool DumpPhpBackTraceObject(cJSON *frames, zval *frame, int depth, int budget, int *used);
void DumpUserProvidedData(cJSON *event);

#endif
