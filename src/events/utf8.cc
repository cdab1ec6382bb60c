#include "events/utf8.h"

#include <stdint.h>

size_t vp_sanitize_utf8_into(const char *text, size_t length, char *out)
{
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
    size_t o = 0;
    size_t i = 0;
    while (i < length) {
        const uint8_t b = in[i];
        size_t continuation = 0;
        if (b < 0x80) {
            out[o++] = (char)b;
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            continuation = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            continuation = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            continuation = 3;
        }
        /* the whole sequence must lie within length */
        bool valid = continuation > 0 && i + continuation < length;
        if (valid) {
            for (size_t k = 1; k <= continuation; ++k) {
                if ((in[i + k] & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
            }
        }
        if (valid) {
            for (size_t k = 0; k <= continuation; ++k) {
                out[o++] = (char)in[i + k];
            }
            i += continuation + 1;
        } else {
            out[o++] = (char)0xEF;
            out[o++] = (char)0xBF;
            out[o++] = (char)0xBD;
            ++i;
        }
    }
    out[o] = '\0';
    return o;
}
