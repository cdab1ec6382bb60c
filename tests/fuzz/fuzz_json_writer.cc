/* The event writer's strings against the library's printing of the same
 * sanitised text, and its outside-text copy against the sanitiser: any
 * difference is a change in what the agent receives. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "events/json_writer.h"
#include "events/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *in = reinterpret_cast<const char *>(data);
    char *clean = static_cast<char *>(malloc(3 * size + 1));
    const size_t clean_length = vp_sanitize_utf8_into(in, size, clean);

    vp_json_writer w = {};
    vp_jw_start(&w, 24);
    const size_t read = vp_jw_string(&w, in, size);
    if (w.failed || read != strnlen(in, size)) abort();
    cJSON *item = cJSON_CreateString(clean);
    char *printed = cJSON_PrintUnformatted(item);
    const size_t printed_length = strlen(printed);
    if (vp_jw_text_length(&w) != printed_length || memcmp(vp_jw_text(&w), printed, printed_length) != 0) abort();
    cJSON_free(printed);
    cJSON_Delete(item);

    vp_jw_start(&w, 0);
    vp_jw_json_text(&w, in, size);
    if (vp_jw_text_length(&w) != clean_length || memcmp(vp_jw_text(&w), clean, clean_length) != 0) abort();

    vp_jw_free(&w);
    free(clean);
    return 0;
}
