/*
 * The context every event carries: request, process, script, counts, URL,
 * client address, and optionally a bounded backtrace and the request's input.
 * Events are written straight into a writer (events/json_writer.h) that
 * leaves room for the frame header in front of the text.
 */
#ifndef VORLIXPROTECT_EVENTS_ENVELOPE_H
#define VORLIXPROTECT_EVENTS_ENVELOPE_H

#include "events/json_writer.h"
#include "host/server_vars.h"
#include "host/module.h"

/* Starts an event: the writer, emptied, with the frame header's room and the
 * opening brace written. The caller adds members and the closing brace, and
 * hands it to SendCommWriter. Error reports have a writer of their own, as
 * sending an event can report an error before the event's frame is out. */
vp_json_writer *vp_event_begin(void);
vp_json_writer *vp_error_event_begin(void);
/* Gives back the writers' buffers (module shut-down). */
void vp_events_release(void);

void DumpCommonFields(vp_json_writer *w, const char *path, const char *function_name, bool with_backtrace);

void DumpPhpBackTrace(vp_json_writer *w, int depth);
bool DumpPhpBackTraceObject(vp_json_writer *w, zval *frame, int depth, int budget, int *used);
void DumpUserProvidedData(vp_json_writer *w);

#endif
