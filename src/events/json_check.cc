/*
 * Checks a byte range as one JSON value without recursion. The outer loop reads a value: a bracket
 * pushes onto objects[] (true for an object, false for an array), and anything else goes to the
 * scalar scanners. The inner loop then closes containers or takes a comma and, inside an object,
 * the next key. Each helper moves the cursor in a Scan and returns false on bad input; after that
 * the cursor's position no longer matters, because every caller then returns false at once.
 */
#include "events/json_check.h"

#include <stdint.h>

#include "events/utf8.h"

namespace {

// Bounds objects[] on the stack: the 1001st open bracket fails.
const int kMaxDepth = 1000;

struct Scan {
    const uint8_t *p;
    const uint8_t *end;
};

bool IsSpace(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void SkipSpace(Scan *s)
{
    while (s->p < s->end && IsSpace(*s->p)) {
        ++s->p;
    }
}

bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

bool IsHex(uint8_t c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Matches word byte by byte. Text ending in "tru" fails at the end check.
bool Literal(Scan *s, const char *word)
{
    for (; *word != '\0'; ++word, ++s->p) {
        if (s->p >= s->end || *s->p != (uint8_t)*word) {
            return false;
        }
    }
    return true;
}

bool Digits(Scan *s)
{
    const uint8_t *start = s->p;
    while (s->p < s->end && IsDigit(*s->p)) {
        ++s->p;
    }
    return s->p > start;
}

// Follows JSON's grammar. "+1", ".5" and "1." fail. "01" scans only "0", so the caller then finds
// '1' where a comma, a closer or the end is due, and fails.
bool Number(Scan *s)
{
    if (s->p < s->end && *s->p == '-') {
        ++s->p;
    }
    if (s->p >= s->end) {
        return false;
    }
    if (*s->p == '0') {
        ++s->p;
    } else if (!Digits(s)) {
        return false;
    }
    if (s->p < s->end && *s->p == '.') {
        ++s->p;
        if (!Digits(s)) {
            return false;
        }
    }
    if (s->p < s->end && (*s->p == 'e' || *s->p == 'E')) {
        ++s->p;
        if (s->p < s->end && (*s->p == '+' || *s->p == '-')) {
            ++s->p;
        }
        if (!Digits(s)) {
            return false;
        }
    }
    return true;
}

/* One UTF-8 sequence by the rule the reports' text sanitising uses. */
bool Utf8Sequence(Scan *s)
{
    // A length of 0 means an invalid sequence; the cursor does not move.
    const size_t length =
        vp_utf8_sequence_length(reinterpret_cast<const char *>(s->p), (size_t)(s->end - s->p));
    s->p += length;
    return length > 0;
}

/* Four hex digits at s->p, as a number; -1 when they are not there. */
long Hex4(Scan *s)
{
    long value = 0;
    for (int k = 0; k < 4; ++k, ++s->p) {
        if (s->p >= s->end || !IsHex(*s->p)) {
            return -1;
        }
        const uint8_t h = *s->p;
        // OR-ing with 0x20 lowercases A-F: 'B' (0x42) becomes 'b', which gives 11.
        value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return value;
}

/* At the opening quote. A \u escape of a surrogate must be a high one
 * followed by an escaped low one: a lone half names no character, and strict
 * decoders (the module's own among them) refuse it. */
bool String(Scan *s)
{
    ++s->p;
    while (s->p < s->end) {
        const uint8_t c = *s->p;
        if (c == '"') {
            ++s->p;
            return true;
        }
        // Raw control characters, NUL among them, must be escaped.
        if (c < 0x20) {
            return false;
        }
        if (c == '\\') {
            ++s->p;
            if (s->p >= s->end) {
                return false;
            }
            const uint8_t e = *s->p++;
            if (e == 'u') {
                const long unit = Hex4(s);
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
                    return false;
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (s->end - s->p < 2 || s->p[0] != '\\' || s->p[1] != 'u') {
                        return false;
                    }
                    s->p += 2;
                    const long low = Hex4(s);
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                }
            } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                       e != 't') {
                return false;
            }
            continue;
        }
        if (c < 0x80) {
            ++s->p;
        } else if (!Utf8Sequence(s)) {
            return false;
        }
    }
    // The text ended before the closing quote.
    return false;
}

/* A value that is not an array or object. */
bool Scalar(Scan *s)
{
    if (s->p >= s->end) {
        return false;
    }
    switch (*s->p) {
        case '"':
            return String(s);
        case 't':
            return Literal(s, "true");
        case 'f':
            return Literal(s, "false");
        case 'n':
            return Literal(s, "null");
        default:
            // Any other byte, such as ',' or '}', fails here because it has no digit.
            return Number(s);
    }
}

/* An object member's key and the colon after it, white space around. */
bool Key(Scan *s)
{
    SkipSpace(s);
    if (s->p >= s->end || *s->p != '"' || !String(s)) {
        return false;
    }
    SkipSpace(s);
    return s->p < s->end && *s->p++ == ':';
}

}  // namespace

bool vp_json_is_one_value(const char *text, size_t length, size_t *value_start, size_t *value_length)
{
    if (text == nullptr) {
        return false;
    }
    Scan s = {reinterpret_cast<const uint8_t *>(text), reinterpret_cast<const uint8_t *>(text) + length};
    /* The open containers, innermost last: true for an object. */
    bool objects[kMaxDepth];
    int depth = 0;
    SkipSpace(&s);
    // The value starts after the leading white space; this position gives value_start.
    const uint8_t *start = s.p;
    for (;;) {
        /* Here a value is due (inside an object, after its key and colon). */
        SkipSpace(&s);
        if (s.p < s.end && (*s.p == '[' || *s.p == '{')) {
            if (depth == kMaxDepth) {
                return false;
            }
            const bool object = *s.p == '{';
            objects[depth++] = object;
            ++s.p;
            SkipSpace(&s);
            // An empty container like "{}" or "[ ]" closes at once and counts as a finished value
            // for the loop below.
            if (s.p < s.end && *s.p == (object ? '}' : ']')) {
                ++s.p;
                --depth;
            } else if (object && !Key(&s)) {
                return false;
            } else {
                continue;
            }
        } else if (!Scalar(&s)) {
            return false;
        }
        /* A value ended: close containers or move to the next member. */
        for (;;) {
            if (depth == 0) {
                const uint8_t *value_end = s.p;
                SkipSpace(&s);
                // Anything after the top-level value fails, as in "1 2".
                if (s.p != s.end) {
                    return false;
                }
                if (value_start != nullptr) {
                    *value_start = (size_t)(start - reinterpret_cast<const uint8_t *>(text));
                }
                if (value_length != nullptr) {
                    *value_length = (size_t)(value_end - start);
                }
                return true;
            }
            SkipSpace(&s);
            if (s.p >= s.end) {
                return false;
            }
            // The innermost container decides which closer fits, so "[1}" fails.
            const bool object = objects[depth - 1];
            if (*s.p == (object ? '}' : ']')) {
                ++s.p;
                --depth;
                continue;
            }
            // Only a closer or a comma may follow a value. After the comma, "[1,]" fails because
            // the outer loop finds ']' where a value is due.
            if (*s.p != ',') {
                return false;
            }
            ++s.p;
            if (object && !Key(&s)) {
                return false;
            }
            break;
        }
    }
}
