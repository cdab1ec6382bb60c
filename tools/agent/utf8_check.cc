/*
 * Checks a byte buffer one UTF-8 sequence at a time. ASCII bytes pass directly, and each
 * multi-byte sequence is decoded so that overlong forms, surrogates and values above U+10FFFF are
 * refused.
 */
#include "utf8_check.h"

#include <cstdint>

namespace vp::agent {

bool IsStrictUtf8(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    const unsigned char lead = p[i];
    size_t extra;
    uint32_t cp;
    uint32_t smallest;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1; cp = lead & 0x1Fu; smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2; cp = lead & 0x0Fu; smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3; cp = lead & 0x07u; smallest = 0x10000;
    } else {
      return false;
    }
    // Needs the lead plus extra bytes, so a 3-byte lead with only 2 bytes left (2 <= 2) is
    // refused.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // For example, C0 80 decodes to 0, which is below 0x80, so this overlong form is refused.
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace vp::agent
