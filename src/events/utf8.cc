#include "events/utf8.h"

#include <stdint.h>

size_t vp_utf8_sequence_length(const char *text, size_t available)
{
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
    const uint8_t b = in[0];
    size_t continuation = 0;
    if (b < 0x80) {
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        continuation = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        continuation = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
        continuation = 3;
    }
    /* the whole sequence must lie within what is available */
    if (continuation == 0 || continuation >= available) {
        return 0;
    }
    for (size_t k = 1; k <= continuation; ++k) {
        if ((in[k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return continuation + 1;
}

size_t vp_sanitize_utf8_into(const char *text, size_t length, char *out)
{
    size_t o = 0;
    size_t i = 0;
    while (i < length) {
        const size_t sequence = vp_utf8_sequence_length(text + i, length - i);
        if (sequence > 0) {
            for (size_t k = 0; k < sequence; ++k) {
                out[o++] = text[i + k];
            }
            i += sequence;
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
