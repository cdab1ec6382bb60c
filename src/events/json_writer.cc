#include "events/json_writer.h"

#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cjson/cJSON.h>

#include "events/utf8.h"

/* The writer starts at this size and doubles. */
#define VP_JW_FIRST_CAPACITY 8192

/* How each byte of a string is written: as it is, escaped, the end (NUL),
 * or as the start of a multi-byte sequence to check. */
enum {
    VP_JW_PLAIN = 0,
    VP_JW_ESCAPE = 1,
    VP_JW_END = 2,
    VP_JW_HIGH = 3,
};

struct vp_jw_classes {
    uint8_t of[256];
    constexpr vp_jw_classes() : of()
    {
        for (int c = 0; c < 256; ++c) {
            of[c] = c == 0 ? VP_JW_END : c < 0x20 || c == '"' || c == '\\' ? VP_JW_ESCAPE : c >= 0x80 ? VP_JW_HIGH
                                                                                                     : VP_JW_PLAIN;
        }
    }
};
static constexpr vp_jw_classes kClasses;

void vp_jw_start(vp_json_writer *w, size_t head)
{
    w->length = 0;
    w->head = 0;
    w->failed = false;
    if (head == 0 || !vp_jw_reserve(w, head)) {
        return;
    }
    memset(w->data, 0, head);
    w->length = head;
    w->head = head;
}

void vp_jw_free(vp_json_writer *w)
{
    free(w->data);
    w->data = nullptr;
    w->length = 0;
    w->capacity = 0;
    w->head = 0;
    w->failed = false;
}

bool vp_jw_grow(vp_json_writer *w, size_t more)
{
    if (w->failed) {
        return false;
    }
    if (more > SIZE_MAX / 4 - w->length) {
        w->failed = true;
        return false;
    }
    const size_t needed = w->length + more;
    size_t capacity = w->capacity == 0 ? VP_JW_FIRST_CAPACITY : w->capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    char *data = static_cast<char *>(realloc(w->data, capacity));
    if (data == nullptr) {
        w->failed = true;
        return false;
    }
    w->data = data;
    w->capacity = capacity;
    return true;
}



/* The escapes cJSON writes; other control characters become \u00xx. */
static char *vp_jw_escape(char *o, uint8_t c)
{
    static const char hex[] = "0123456789abcdef";
    *o++ = '\\';
    switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\b': *o++ = 'b'; break;
        case '\f': *o++ = 'f'; break;
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        default:
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
            break;
    }
    return o;
}

/* Eight bytes that can all be copied as they are: printable ASCII other than
 * the quote and the backslash. */
static inline bool vp_jw_plain8(const uint8_t *p)
{
    const uint64_t ones = UINT64_C(0x0101010101010101);
    const uint64_t highs = UINT64_C(0x8080808080808080);
    uint64_t x;
    memcpy(&x, p, sizeof(x));
    const uint64_t below_space = (x - ones * 0x20) & ~x;
    const uint64_t quote = x ^ (ones * '"');
    const uint64_t backslash = x ^ (ones * '\\');
    const uint64_t is_quote = (quote - ones) & ~quote;
    const uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((x | below_space | is_quote | is_backslash) & highs) == 0;
}

/* Copies the bytes that can be written as they are, from p on, sixteen (or
 * eight) at a time; returns how many (a multiple of eight). */
#ifdef __SSE2__
/* Sixteen bytes that can all be written as they are: a signed compare finds
 * both the control characters and the bytes from 0x80 up. */
static inline bool vp_jw_plain16(const uint8_t *p, __m128i *x)
{
    *x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(*x, _mm_set1_epi8(0x20)),
                                         _mm_or_si128(_mm_cmpeq_epi8(*x, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(*x, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(special) == 0;
}
#endif

/* Copies the bytes from p on that can be written as they are, in wide steps;
 * returns how many. When the whole text (from p to end, at least eight
 * bytes) is plain, its last step overlaps the one before, and the count is
 * all of it. */
__attribute__((noinline)) static size_t vp_jw_plain_run(char *o, const uint8_t *p, const uint8_t *end)
{
    const uint8_t *const start = p;
#ifdef __SSE2__
    __m128i x;
    while (end - p >= 16) {
        if (!vp_jw_plain16(p, &x)) {
            return (size_t)(p - start);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + (p - start)), x);
        p += 16;
    }
    if (p != end && end - start >= 16 && vp_jw_plain16(end - 16, &x)) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + (end - 16 - start)), x);
        return (size_t)(end - start);
    }
#endif
    while (end - p >= 8) {
        if (!vp_jw_plain8(p)) {
            return (size_t)(p - start);
        }
        memcpy(o + (p - start), p, 8);
        p += 8;
    }
    if (p != end && end - start >= 8 && vp_jw_plain8(end - 8)) {
        memcpy(o + (end - 8 - start), end - 8, 8);
        return (size_t)(end - start);
    }
    return (size_t)(p - start);
}

/* The rest of a string from the first byte that needs care: escapes, UTF-8
 * sequences checked one by one, the end at a NUL. Returns where the output
 * ends. Kept out of line so that the common case stays a short leaf. */
__attribute__((noinline)) static char *vp_jw_string_rest(char *o, const uint8_t **from, const uint8_t *const end)
{
    const uint8_t *p = *from;
    while (p < end) {
        const size_t run = vp_jw_plain_run(o, p, end);
        if (run > 0) {
            o += run;
            p += run;
            continue;
        }
        /* byte by byte, up to the next byte that needs care (at most
         * sixteen, then the wide steps are tried again) */
        const uint8_t *const stop = end - p > 16 ? p + 16 : end;
        uint8_t c = *p;
        uint8_t kind = kClasses.of[c];
        while (kind == VP_JW_PLAIN) {
            *o++ = (char)c;
            if (++p == stop) {
                break;
            }
            c = *p;
            kind = kClasses.of[c];
        }
        if (kind == VP_JW_PLAIN) {
            continue;
        }
        if (kind == VP_JW_END) {
            break;
        }
        if (kind == VP_JW_ESCAPE) {
            o = vp_jw_escape(o, c);
            ++p;
            continue;
        }
        bool valid = false;
        const size_t n = vp_utf8_step(reinterpret_cast<const char *>(p), (size_t)(end - p), &valid);
        if (valid) {
            memcpy(o, p, n);
            o += n;
        } else {
            *o++ = (char)0xEF;
            *o++ = (char)0xBF;
            *o++ = (char)0xBD;
        }
        p += n;
    }
    *from = p;
    return o;
}

size_t vp_jw_string(vp_json_writer *w, const char *text, size_t length)
{
    /* at most six bytes for each byte read (\u00xx), and the quotes */
    if (length > (SIZE_MAX / 4 - 2) / 6 || !vp_jw_reserve(w, 6 * length + 2)) {
        w->failed = true;
        return text != nullptr ? strnlen(text, length) : 0;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *const end = p + length;
    char *o = w->data + w->length;
    *o++ = '"';
    /* the common case: printable ASCII throughout */
    if (length >= 8) {
        const size_t run = vp_jw_plain_run(o, p, end);
        o += run;
        p += run;
    }
    while (p < end && kClasses.of[*p] == VP_JW_PLAIN) {
        *o++ = (char)*p++;
    }
    if (p < end) {
        o = vp_jw_string_rest(o, &p, end);
    }
    *o++ = '"';
    w->length = (size_t)(o - w->data);
    return (size_t)(p - reinterpret_cast<const uint8_t *>(text));
}

bool vp_jw_member_n(vp_json_writer *w, int kind, const char *key, size_t key_length)
{
    vp_jw_separator(w);
    if (kind == VP_JSON_ARRAY) {
        return true;
    }
    if (kind != VP_JSON_OBJECT || key == nullptr) {
        return false;
    }
    /* most keys are short words: copied here unless a byte needs care */
    if (key_length <= 32 && vp_jw_reserve(w, key_length + 3)) {
        char *o = w->data + w->length;
        *o++ = '"';
        size_t i = 0;
        while (i < key_length && kClasses.of[(uint8_t)key[i]] == VP_JW_PLAIN) {
            *o++ = key[i++];
        }
        if (i == key_length) {
            *o++ = '"';
            *o++ = ':';
            w->length = (size_t)(o - w->data);
            return true;
        }
    }
    vp_jw_string(w, key, key_length);
    vp_jw_char(w, ':');
    return true;
}

bool vp_jw_member(vp_json_writer *w, int kind, const char *key)
{
    return vp_jw_member_n(w, kind, key, key != nullptr ? strlen(key) : 0);
}


void vp_jw_integer(vp_json_writer *w, int64_t value)
{
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    /* at most 20 characters (a sign and 19 digits); 24 are copied at once */
    if (!vp_jw_reserve(w, 24)) {
        return;
    }
    char text[48];
    char *const end = text + 24;
    char *p = end;
    uint64_t magnitude = value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    while (magnitude >= 100) {
        const unsigned pair = (unsigned)(magnitude % 100) * 2;
        magnitude /= 100;
        p -= 2;
        memcpy(p, pairs + pair, 2);
    }
    if (magnitude >= 10) {
        p -= 2;
        memcpy(p, pairs + magnitude * 2, 2);
    } else {
        *--p = (char)('0' + magnitude);
    }
    if (value < 0) {
        *--p = '-';
    }
    /* a copy of fixed size, of which the bytes past the number do not count */
    memset(end, 0, 24);
    memcpy(w->data + w->length, p, 24);
    w->length += (size_t)(end - p);
}

void vp_jw_number(vp_json_writer *w, double value)
{
    if (value >= -9007199254740992.0 && value <= 9007199254740992.0 && value == (double)(int64_t)value) {
        vp_jw_integer(w, (int64_t)value);
        return;
    }
    /* anything else exactly as the library prints it */
    cJSON *item = cJSON_CreateNumber(value);
    char *printed = item != nullptr ? cJSON_PrintUnformatted(item) : nullptr;
    if (printed == nullptr) {
        w->failed = true;
    } else {
        vp_jw_raw(w, printed, strlen(printed));
        cJSON_free(printed);
    }
    cJSON_Delete(item);
}

void vp_jw_json_text(vp_json_writer *w, const char *text, size_t length)
{
    if (vp_utf8_valid(text, length)) {
        vp_jw_raw(w, text, length);
        return;
    }
    if (length > SIZE_MAX / 4 / 3 || !vp_jw_reserve(w, 3 * length + 1)) {
        w->failed = true;
        return;
    }
    w->length += vp_sanitize_utf8_into(text, length, w->data + w->length);
}
