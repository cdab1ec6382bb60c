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

void DumpPhpBackTrace(cJSON *event, int depth);
bool DumpPhpBackTraceObject(cJSON *frames, zval *frame, int depth, int budget, int *used);
void DumpUserProvidedData(cJSON *event);

/* Adds a string under a constant (ASCII) key, the value made valid UTF-8. */
void vp_add_string(cJSON *object, const char *key, const char *value);

#endif
