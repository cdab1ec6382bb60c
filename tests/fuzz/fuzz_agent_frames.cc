/* The dev agent's frame reader on any byte stream, fed in pieces: no crash,
 * every frame whole (no terminator inside its text), nothing held past the
 * size limit, and the frame's JSON read only when it is strict UTF-8. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "format.h"
#include "frame.h"
#include "utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const size_t limit = 64 + data[0] * 16;
    vp::agent::FrameParser parser(limit);
    std::vector<vp::agent::Frame> frames;
    size_t at = 1;
    size_t piece = 1;
    while (at < size) {
        const size_t n = piece < size - at ? piece : size - at;
        parser.Feed(data + at, n, &frames);
        if (parser.pending_bytes() >= limit) abort();
        at += n;
        piece = piece * 3 % 97 + 1;
    }
    for (const vp::agent::Frame &f : frames) {
        for (char c : f.text) {
            if (c == '\0' || c == '\x07') abort();
        }
        if (vp::agent::kFrameHeaderSize + f.text.size() + 1 > limit) abort();
        vp::agent::JsonPtr json = vp::agent::ParseFrameJson(f);
        if (json != nullptr && !vp::agent::IsStrictUtf8(f.text.data(), f.text.size())) abort();
    }
    return 0;
}
