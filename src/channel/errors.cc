/*
 * Builds error reports as JSON objects and sends them to the agent as VP_MSG_ERROR frames. Both
 * builders format into one static buffer, then build an object and pass it through
 * ThrowJsonErrorToAgent to SendCommBuffer. Each deletes its object after the send returns.
 */
#include "channel/errors.h"

#include <stdarg.h>

#include "channel/frame.h"
#include "channel/transport.h"
#include "events/envelope.h"
#include "events/json_text.h"

/* Shared by both builders; the text is copied into the report at once. */
static char szBuffer[1024];

static void vp_format_message(const char *format, va_list args)
{
    ap_php_vsnprintf(szBuffer, sizeof(szBuffer), format, args);
    // The last byte is set to NUL whatever the formatter wrote.
    szBuffer[sizeof(szBuffer) - 1] = '\0';
}

void ThrowJsonErrorToAgent(int code, cJSON *object)
{
    (void)code;
    SendCommBuffer(VP_MSG_ERROR, object, nullptr, 0, 500000);
}

void ThrowErrorToAgent(int code, const char *format, ...)
{
    // Checked before formatting, so nothing is built when the channel cannot send.
    if (!vp_channel_may_send()) {
        return;
    }
    va_list args;
    va_start(args, format);
    vp_format_message(format, args);
    va_end(args);

    cJSON *object = cJSON_CreateObject();
    DumpCommonFields(object, nullptr, nullptr, false);
    vp_json_add_text(object, "message", szBuffer);
    cJSON_AddItemToObject(object, "type", vp_json_integer(code));
    ThrowJsonErrorToAgent(code, object);
    cJSON_Delete(object);
}

void ThrowRaspErrorToAgent(int code, int php_error_type, const char *format, ...)
{
    if (!vp_channel_may_send()) {
        return;
    }
    va_list args;
    va_start(args, format);
    vp_format_message(format, args);
    va_end(args);

    // Unlike ThrowErrorToAgent, this adds no common fields. It carries the error type's name and
    // the ruleset version, or "none" when the version is empty.
    cJSON *object = cJSON_CreateObject();
    vp_json_add_text(object, "php_error_type", vp_php_error_type_name(php_error_type));
    vp_json_add_text(object, "message", szBuffer);
    cJSON_AddItemToObject(object, "type", vp_json_integer(code));
    vp_json_add_text(object, "rasp_ruleset_version",
                  VPG(rasp_ruleset_version)[0] != '\0' ? VPG(rasp_ruleset_version) : "none");
    ThrowJsonErrorToAgent(code, object);
    cJSON_Delete(object);
}
