// Strict UTF-8 check of frame text: the agent refuses a frame that is not
// well-formed UTF-8 (RFC 3629), as a strict JSON decoder does.
#pragma once

#include <cstddef>

namespace vp::agent {

// Decodes every code point and refuses overlong forms, surrogates
// (U+D800..U+DFFF), code points above U+10FFFF and cut or broken sequences.
bool IsStrictUtf8(const char* text, size_t length);

}  // namespace vp::agent
