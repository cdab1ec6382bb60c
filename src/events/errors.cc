/*
 * Builds error reports for the agent and sends them on the error writer. Each report checks that
 * the channel may send, formats its message into the shared buffer, writes members into the writer
 * that vp_error_event_begin opened, closes the brace and hands it to SendCommWriter. Formatting
 * must come before vp_send_error, which reads that buffer.
 */
#include "events/errors.h"

#include <stdarg.h>

#include "channel/error_sink.h"
#include "channel/frame.h"
#include "channel/transport.h"
#include "events/envelope.h"

/* Shared by both builders; the text is copied into the report at once. */
static char szBuffer[1024];

static void vp_format_message(const char *format, va_list args)
{
    ap_php_vsnprintf(szBuffer, sizeof(szBuffer), format, args);
    // Forces a terminator into the last byte, so a message cut at 1023 characters still ends in
    // NUL.
    szBuffer[sizeof(szBuffer) - 1] = '\0';
}

void ThrowJsonErrorToAgent(int code, cJSON *object)
{
    (void)code;
    // The code is not added to the object; the object goes out as it is given.
    SendCommBuffer(VP_MSG_ERROR, object, nullptr, 0, 500000);
}

static void vp_add_text(vp_json_writer *w, const char *key, size_t key_length, const char *value)
{
    // A null value drops the member instead of writing a null.
    if (value == nullptr) {
        return;
    }
    vp_jw_text_member(w, key, key_length, value, strlen(value));
}

static void vp_send_error(vp_json_writer *w, int code)
{
    vp_add_text(w, ZEND_STRL("message"), szBuffer);
    vp_jw_key(w, ZEND_STRL("type"));
    vp_jw_integer(w, code);
}

/* The report's writer with the message formatted, or null when nothing can
 * be sent now. */
static vp_json_writer *vp_error_begin(const char *format, va_list args)
{
    // Checked before formatting, so no work is done when nothing can be sent.
    if (!vp_channel_may_send()) {
        return nullptr;
    }
    vp_format_message(format, args);
    return vp_error_event_begin();
}

void ThrowErrorToAgent(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vp_json_writer *w = vp_error_begin(format, args);
    va_end(args);
    if (w == nullptr) {
        return;
    }
    DumpCommonFields(w, nullptr, nullptr, false);
    vp_send_error(w, code);
    vp_jw_char(w, '}');
    SendCommWriter(VP_MSG_ERROR, w, nullptr, 0, 500000);
}

void ThrowRaspErrorToAgent(int code, int php_error_type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vp_json_writer *w = vp_error_begin(format, args);
    va_end(args);
    if (w == nullptr) {
        return;
    }
    // No envelope here: only the PHP error type's name, the message and code, and the ruleset
    // version.
    vp_add_text(w, ZEND_STRL("php_error_type"), vp_php_error_type_name(php_error_type));
    vp_send_error(w, code);
    vp_add_text(w, ZEND_STRL("rasp_ruleset_version"),
                VPG(rasp_ruleset_version)[0] != '\0' ? VPG(rasp_ruleset_version) : "none");
    vp_jw_char(w, '}');
    SendCommWriter(VP_MSG_ERROR, w, nullptr, 0, 500000);
}

void vp_error_report_sink(int code, const char *text)
{
    // Passing the text through %s keeps a percent sign in it, as in "50%d", from being read as a
    // directive.
    ThrowErrorToAgent(code, "%s", text);
}
