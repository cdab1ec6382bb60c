/*
 * Holds one process-wide error callback, which is null until vp_set_error_sink runs. While it is
 * null, reports are dropped before any formatting; otherwise they are formatted into a 1024-byte
 * stack buffer.
 */
#include "channel/error_sink.h"

#include <stdarg.h>
#include <stdio.h>

static vp_error_sink vp_sink;

void vp_set_error_sink(vp_error_sink sink)
{
    vp_sink = sink;
}

void vp_report_error(int code, const char *format, ...)
{
    if (vp_sink == nullptr) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    vp_sink(code, text);
}
