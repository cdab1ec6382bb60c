/* The UTF-8 sanitiser against the dev agent's strict decoder: the output is
 * always well-formed, well-formed input passes unchanged, and the module's
 * own check agrees with the decoder. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "events/utf8.h"
#include "utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *in = reinterpret_cast<const char *>(data);
    char *out = static_cast<char *>(malloc(3 * size + 1));
    const size_t n = vp_sanitize_utf8_into(in, size, out);
    const bool strict = vp::agent::IsStrictUtf8(in, size);
    if (out[n] != '\0' || n > 3 * size) abort();
    if (!vp::agent::IsStrictUtf8(out, n)) abort();
    if (vp_utf8_valid(in, size) != strict) abort();
    if (strict && (n != size || memcmp(in, out, size) != 0)) abort();
    if (!vp_utf8_valid(out, n)) abort();
    free(out);
    return 0;
}
