/* Base64: any bytes encoded decode back to themselves; any text either fails
 * cleanly or decodes to exactly the size it announced. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base64_encode.h"
#include "channel/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::string encoded = vptest::Base64Encode(bytes);
    size_t decoded_size = 0;
    if (!b64_get_decoded_size(encoded.c_str(), &decoded_size) || decoded_size != size) abort();
    std::string decoded(size + 1, '\0');
    if (!b64_decode(encoded.c_str(), &decoded[0], size + 1)) abort();
    if (memcmp(decoded.data(), bytes.data(), size) != 0 || decoded[size] != '\0') abort();
    if (size > 0 && b64_decode(encoded.c_str(), &decoded[0], size)) abort();  /* no room for the NUL */

    /* the input itself as base64 text */
    const std::string text = bytes.substr(0, bytes.find('\0'));
    const size_t announced = b64_decoded_size(text.c_str());
    std::string out(announced + 1, '\x55');
    if (b64_decode(text.c_str(), &out[0], announced + 1)) {
        if (out[announced] != '\0') abort();
        /* decoders may accept stray bits in the last group: the canonical
         * form of what was decoded decodes to the same bytes */
        const std::string again = vptest::Base64Encode(out.substr(0, announced));
        std::string twice(announced + 1, '\0');
        if (!b64_decode(again.c_str(), &twice[0], announced + 1) || twice != out) abort();
    } else if (announced != 0) {
        abort();
    }
    return 0;
}
