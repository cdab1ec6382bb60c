#include "events/utf8.h"

#include <stdint.h>
#include <string.h>

/*
 * The well-formed sequences (Unicode, table 3-7): the lead byte fixes the
 * length and the range of the second byte; every further byte is 80..BF.
 *
 *   C2..DF  80..BF
 *   E0      A0..BF  80..BF
 *   E1..EC  80..BF  80..BF
 *   ED      80..9F  80..BF
 *   EE..EF  80..BF  80..BF
 *   F0      90..BF  80..BF  80..BF
 *   F1..F3  80..BF  80..BF  80..BF
 *   F4      80..8F  80..BF  80..BF
 */
static size_t vp_utf8_lead_length(uint8_t lead, uint8_t *second_low, uint8_t *second_high)
{
    *second_low = 0x80;
    *second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) {
            *second_low = 0xA0;
        } else if (lead == 0xED) {
            *second_high = 0x9F;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) {
            *second_low = 0x90;
        } else if (lead == 0xF4) {
            *second_high = 0x8F;
        }
        return 4;
    }
    return 0;
}

/* How many bytes from in[i] form a well-formed sequence (its length) or, when
 * none starts there, the maximal ill-formed subpart (at least 1); *valid
 * tells which. */
static size_t vp_utf8_next(const uint8_t *in, size_t i, size_t length, bool *valid)
{
    const uint8_t lead = in[i];
    if (lead < 0x80) {
        *valid = true;
        return 1;
    }
    uint8_t low = 0;
    uint8_t high = 0;
    const size_t needed = vp_utf8_lead_length(lead, &low, &high);
    if (needed == 0) {
        *valid = false;
        return 1;
    }
    size_t taken = 1;
    while (taken < needed && i + taken < length) {
        const uint8_t b = in[i + taken];
        if (b < low || b > high) {
            break;
        }
        ++taken;
        low = 0x80;
        high = 0xBF;
    }
    *valid = taken == needed;
    return taken;
}

/* Eight bytes at a time while they are all ASCII. */
static inline bool vp_ascii8(const uint8_t *p)
{
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    return (word & UINT64_C(0x8080808080808080)) == 0;
}

size_t vp_utf8_step(const char *text, size_t available, bool *valid)
{
    return vp_utf8_next(reinterpret_cast<const uint8_t *>(text), 0, available, valid);
}

size_t vp_sanitize_utf8_into(const char *text, size_t length, char *out)
{
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
    size_t o = 0;
    size_t i = 0;
    while (i < length) {
        if (i + 8 <= length && vp_ascii8(in + i)) {
            memcpy(out + o, in + i, 8);
            o += 8;
            i += 8;
            continue;
        }
        if (in[i] < 0x80) {
            out[o++] = (char)in[i++];
            continue;
        }
        bool valid = false;
        const size_t n = vp_utf8_next(in, i, length, &valid);
        if (valid) {
            for (size_t k = 0; k < n; ++k) {
                out[o++] = (char)in[i + k];
            }
        } else {
            out[o++] = (char)0xEF;
            out[o++] = (char)0xBF;
            out[o++] = (char)0xBD;
        }
        i += n;
    }
    out[o] = '\0';
    return o;
}

bool vp_utf8_valid(const char *text, size_t length)
{
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
    size_t i = 0;
    while (i < length) {
        if (i + 8 <= length && vp_ascii8(in + i)) {
            i += 8;
            continue;
        }
        if (in[i] < 0x80) {
            ++i;
            continue;
        }
        bool valid = false;
        i += vp_utf8_next(in, i, length, &valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

size_t vp_utf8_sequence_length(const char *text, size_t available)
{
    if (available == 0) {
        return 0;
    }
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
    bool valid = false;
    const size_t n = vp_utf8_next(in, 0, available, &valid);
    return valid ? n : 0;
}
