/* The one-JSON-value check that agent code's messages go through: never reads
 * past its input, and whatever it accepts is JSON a parser takes whole (the
 * value it points at, with nothing left over), in valid UTF-8. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <cjson/cJSON.h>

#include "events/json_check.h"
#include "events/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t start = 0, length = 0;
    if (!vp_json_is_one_value(text, size, &start, &length)) return 0;
    if (start > size || length > size - start || length == 0) abort();
    if (!vp_utf8_valid(text, size)) abort();
    const std::string value(text + start, length);
    const char *end = nullptr;
    cJSON *parsed = cJSON_ParseWithOpts(value.c_str(), &end, 0);
    /* cJSON keeps nesting to 1000 levels as well */
    if (parsed == nullptr || end != value.c_str() + value.size()) abort();
    cJSON_Delete(parsed);
    return 0;
}
