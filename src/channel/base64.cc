/*
 * Decodes standard base64 with "=" padding. b64_get_decoded_size validates the text and computes
 * the output length. b64_decode runs that same check before writing the bytes and a closing NUL.
 * Characters map to their 6-bit values through an inverse table indexed from "+".
 */
#include "channel/base64.h"

#include <string.h>

/* Inverse alphabet for the characters "+" (43) through "z" (122); -1 marks
 * a character outside the alphabet ("=" included: it is only padding). */
#define VP_B64_FIRST 43
#define VP_B64_SPAN 80

static const signed char vp_b64_inverse[VP_B64_SPAN] = {
    62, -1, -1, -1, 63,                                     /* + , - . / */
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61,                 /* 0-9 */
    -1, -1, -1, -1, -1, -1, -1,                             /* : ; < = > ? @ */
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,     /* A-M */
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,     /* N-Z */
    -1, -1, -1, -1, -1, -1,                                 /* [ \ ] ^ _ ` */
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,     /* a-m */
    39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,     /* n-z */
};

// A character outside the table's span, or marked -1 in it, gives -1, which the validator rejects.
static int vp_b64_value(unsigned char c)
{
    if (c < VP_B64_FIRST || c >= VP_B64_FIRST + VP_B64_SPAN) {
        return -1;
    }
    return vp_b64_inverse[c - VP_B64_FIRST];
}

bool b64_get_decoded_size(const char *text, size_t *out_size)
{
    if (out_size == nullptr) {
        return false;
    }
    *out_size = 0;
    if (text == nullptr) {
        return false;
    }
    const size_t length = strlen(text);
    if (length % 4 != 0) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    size_t padding = 0;
    // Padding is counted from the last two characters only. Any "=" earlier fails the loop below,
    // since the table maps "=" to -1.
    if (text[length - 1] == '=') {
        padding = text[length - 2] == '=' ? 2 : 1;
    }
    for (size_t i = 0; i < length - padding; ++i) {
        if (vp_b64_value((unsigned char)text[i]) < 0) {
            return false;
        }
    }
    *out_size = length / 4 * 3 - padding;
    return true;
}

size_t b64_decoded_size(const char *text)
{
    size_t size = 0;
    return b64_get_decoded_size(text, &size) ? size : 0;
}

bool b64_decode(const char *text, char *out, size_t out_capacity)
{
    size_t size = 0;
    if (text == nullptr || out == nullptr || !b64_get_decoded_size(text, &size)) {
        return false;
    }
    // One extra byte is needed for the NUL, so 3 decoded bytes need a capacity of 4.
    if (size + 1 > out_capacity) {
        return false;
    }
    const size_t length = strlen(text);
    size_t written = 0;
    for (size_t i = 0; i < length; i += 4) {
        // Only the last group can hold "=", because validation rejected it anywhere else. A padded
        // position contributes zero bits and no output byte.
        const bool third_pad = text[i + 2] == '=';
        const bool fourth_pad = text[i + 3] == '=';
        // The four 6-bit values pack into 24 bits, which are read out as up to three bytes from
        // high to low.
        const unsigned long bits = ((unsigned long)vp_b64_value((unsigned char)text[i]) << 18) |
                                   ((unsigned long)vp_b64_value((unsigned char)text[i + 1]) << 12) |
                                   (third_pad ? 0UL : (unsigned long)vp_b64_value((unsigned char)text[i + 2]) << 6) |
                                   (fourth_pad ? 0UL : (unsigned long)vp_b64_value((unsigned char)text[i + 3]));
        out[written++] = (char)((bits >> 16) & 0xff);
        if (!third_pad) {
            out[written++] = (char)((bits >> 8) & 0xff);
        }
        if (!fourth_pad) {
            out[written++] = (char)(bits & 0xff);
        }
    }
    out[written] = '\0';
    return true;
}
