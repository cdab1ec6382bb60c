/*
 * The context every event carries: request, process, script, counts, URL,
 * client address, and optionally a bounded backtrace and the request's input.
 * Events are written straight into a writer (events/json_writer.h) that
 * leaves room for the frame header in front of the text.
 */
#ifndef VORLIXPROTECT_EVENTS_ENVELOPE_H
#define VORLIXPROTECT_EVENTS_ENVELOPE_H

#include "events/json_writer.h"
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

/* The text of a server variable, or of a global variable of that name when the
 * server table lacks it; null when neither is a string. */
const char *GetPhpSymbol(const char *name);
/* The same for a name whose hash is computed. */
const char *vp_php_symbol(zend_string *key);

/* The request's $_SERVER table is there, or can be made. */
bool vp_server_table_available(void);

/*
 * A server variable as the server API gives it right now (FastCGI
 * parameters, a CGI process's environment, Apache's table), without making
 * the $_SERVER table. Where the server API has no such reader (the built-in
 * web server), or outside a request, it is read as GetPhpSymbol reads it, the
 * table made first when make_table allows it. Null when the variable is not
 * there, or when variables_order leaves the server variables out (the table
 * would be empty). What events carry of the request is read through
 * host/request_vars.h instead, as it was before the script ran.
 */
const char *vp_request_variable(const char *name, bool make_table);

void DumpPhpBackTrace(vp_json_writer *w, int depth);
bool DumpPhpBackTraceObject(vp_json_writer *w, zval *frame, int depth, int budget, int *used);
void DumpUserProvidedData(vp_json_writer *w);

#endif
