/*
 * Where the agent channel's own failures go. The channel reads and writes
 * frames; it does not build messages, so it cannot build its error reports
 * either: the layer that builds them (events/errors) registers itself here at
 * start-up, and until then a failure is only counted where it happens.
 */
#ifndef VORLIXPROTECT_CHANNEL_ERROR_SINK_H
#define VORLIXPROTECT_CHANNEL_ERROR_SINK_H

typedef void (*vp_error_sink)(int code, const char *text);

void vp_set_error_sink(vp_error_sink sink);

/* Formats the text (cut at 1023 bytes) and hands it to the sink, if any. */
void vp_report_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
