/* Taking any bytes apart as a stream path: no read outside the input, an
 * inner path that is always a tail of it, and no loop: every nested step is
 * shorter than the path it came from. The same bytes as a plain path: its
 * parts and whether it is a realpath cache key read nothing outside it. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "policy/stream_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = reinterpret_cast<const char *>(data);
    static const int uses[] = {VP_PATH_OPENED, VP_PATH_CHANGED};
    for (int use : uses) {
        const char *p = path;
        size_t length = size;
        for (int depth = 0; depth <= VP_STREAM_MAX_DEPTH; ++depth) {
            const size_t scheme = vp_stream_scheme_length(p, length);
            if (scheme > length) abort();
            if (scheme == 0) break;
            const char *inner = nullptr;
            size_t inner_length = 0;
            const int kind = vp_stream_inner_path(p, length, scheme, use, &inner, &inner_length);
            if (kind == VP_STREAM_NOT_LOCAL) {
                if (inner != nullptr || inner_length != 0) abort();
                break;
            }
            if (kind != VP_STREAM_PLAIN && kind != VP_STREAM_NESTED) abort();
            if (inner < p || inner + inner_length != p + length || inner_length >= length) abort();
            if (kind == VP_STREAM_PLAIN) break;
            p = inner;
            length = inner_length;
        }
    }
    const std::string text(path, size);
    const bool key = vp_path_is_cache_key(path, size);
    if (key && (size < 2 || path[0] != '/' || memchr(path, '\0', size) != nullptr)) abort();
    /* the parts of the text up to its first NUL */
    vp_path_has_dot_part(text.c_str());
    return 0;
}
