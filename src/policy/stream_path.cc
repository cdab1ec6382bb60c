/*
 * Takes apart, by text alone, the path a file built-in gets, the way PHP's stream layer reads it.
 * vp_stream_scheme_length finds the scheme a path starts with. vp_stream_inner_path then takes
 * that scheme's length and whether the path is opened or changed, and reports the inner path the
 * wrapper reaches, either plain or to be read again. Plain and Nested point inner into the
 * caller's own buffer, so inner is valid only as long as path is. The last two functions look only
 * at the text: one checks for "." or ".." parts, the other for a realpath-cache key.
 */
#include "policy/stream_path.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

namespace {

bool IsSchemeByte(char c)
{
    return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

/* Whether the scheme is name (lower case), whatever its case. */
bool SchemeIs(const char *path, size_t scheme_length, const char *name)
{
    return strlen(name) == scheme_length && strncasecmp(path, name, scheme_length) == 0;
}

/* Whether text (length bytes) starts with prefix, whatever its case. */
bool StartsWithNoCase(const char *text, size_t length, const char *prefix)
{
    const size_t n = strlen(prefix);
    return length >= n && strncasecmp(text, prefix, n) == 0;
}

/* The first occurrence of needle in text, or null; text need not end in a
 * NUL, and a NUL in it ends the search as it ends PHP's. */
const char *Find(const char *text, size_t length, const char *needle)
{
    const size_t n = strlen(needle);
    // For text "a\0b" with length 3, the search stops at one byte, so a needle after the NUL is
    // never found.
    const char *nul = static_cast<const char *>(memchr(text, '\0', length));
    if (nul != nullptr) {
        length = (size_t)(nul - text);
    }
    for (size_t i = 0; i + n <= length; ++i) {
        if (memcmp(text + i, needle, n) == 0) {
            return text + i;
        }
    }
    return nullptr;
}

int Plain(const char *at, const char *end, const char **inner, size_t *inner_length)
{
    *inner = at;
    *inner_length = (size_t)(end - at);
    return VP_STREAM_PLAIN;
}

int Nested(const char *at, const char *end, const char **inner, size_t *inner_length)
{
    *inner = at;
    *inner_length = (size_t)(end - at);
    return VP_STREAM_NESTED;
}

}  // namespace

size_t vp_stream_scheme_length(const char *path, size_t length)
{
    size_t n = 0;
    while (n < length && IsSchemeByte(path[n])) {
        ++n;
    }
    // At least two scheme bytes must come first, with a colon right after them. When every byte is
    // a scheme byte, n equals length and there is no scheme.
    if (n < 2 || n >= length || path[n] != ':') {
        return 0;
    }
    if (n + 2 < length && path[n + 1] == '/' && path[n + 2] == '/') {
        return n;
    }
    /* "data:" needs no slashes, and is spelled in lower case */
    return n == 4 && memcmp(path, "data", 4) == 0 ? n : 0;
}

int vp_stream_inner_path(const char *path, size_t length, size_t scheme_length, int use, const char **inner,
                         size_t *inner_length)
{
    *inner = nullptr;
    *inner_length = 0;
    const char *const end = path + length;
    if (scheme_length == 0 || scheme_length + 3 > length || path[scheme_length] != ':' ||
        path[scheme_length + 1] != '/' || path[scheme_length + 2] != '/') {
        return VP_STREAM_NOT_LOCAL;
    }
    const char *rest = path + scheme_length + 3;
    const size_t rest_length = (size_t)(end - rest);

    if (SchemeIs(path, scheme_length, "file")) {
        if (use == VP_PATH_CHANGED) {
            return Plain(rest, end, inner, inner_length);
        }
        const char *at = rest - 1; /* the second slash of "://" */
        if (StartsWithNoCase(path, length, "file://localhost/")) {
            at = path + 16; /* the slash after "localhost" */
        } else if (rest_length != 0 && rest[0] != '/') {
            return VP_STREAM_NOT_LOCAL; /* a remote host */
        }
        while (at + 1 < end && at[1] == '/') {
            ++at;
        }
        return Plain(at, end, inner, inner_length);
    }
    if (use != VP_PATH_OPENED) {
        /* no other built-in wrapper unlinks, renames or touches a local file */
        return VP_STREAM_NOT_LOCAL;
    }
    if (SchemeIs(path, scheme_length, "php")) {
        if (!StartsWithNoCase(rest, rest_length, "filter/")) {
            return VP_STREAM_NOT_LOCAL;
        }
        const char *filters = rest + 6; /* from the slash after "filter" */
        const char *resource = Find(filters, (size_t)(end - filters), "/resource=");
        if (resource == nullptr) {
            return VP_STREAM_NOT_LOCAL;
        }
        // 10 is the length of "/resource=". The inner path is everything after it, up to end.
        return Nested(resource + 10, end, inner, inner_length);
    }
    if (SchemeIs(path, scheme_length, "compress.zlib") || SchemeIs(path, scheme_length, "compress.bzip2")) {
        return Nested(rest, end, inner, inner_length);
    }
    return VP_STREAM_NOT_LOCAL;
}

bool vp_path_has_dot_part(const char *path)
{
    for (const char *part = path; *part != '\0';) {
        const char *end = part;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const size_t length = (size_t)(end - part);
        if ((length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.')) {
            return true;
        }
        // Empty parts, as in "a//b", are stepped over and never count as dot parts.
        part = *end == '/' ? end + 1 : end;
    }
    return false;
}

bool vp_path_is_cache_key(const char *path, size_t length)
{
    if (length < 2 || path[0] != '/' || path[length - 1] == '/' || memchr(path, '\0', length) != nullptr) {
        return false;
    }
    // path[0] is '/', so memrchr always finds a slash. For "/a/..", last is "..", size is 2, and
    // the result is false.
    const char *last = static_cast<const char *>(memrchr(path, '/', length)) + 1;
    const size_t size = (size_t)(path + length - last);
    return !(last[0] == '.' && (size == 1 || (size == 2 && last[1] == '.')));
}
