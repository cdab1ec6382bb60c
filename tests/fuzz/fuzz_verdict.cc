/* The verdict reader on any text: no crash, no leak, an action of 0 to 2, a
 * context only with actions 1 and 2, and the agent's code cut out of what
 * decodes. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <cjson/cJSON.h>

#include "channel/actions.h"
#include "channel/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    uint32_t action = 99;
    cJSON *context = nullptr;
    const char *php = nullptr;
    cJSON *tree = vp_parse_verdict(text.c_str(), &action, &context, &php);
    if (action > VP_ACTION_BLOCK) abort();
    if (tree == nullptr) {
        if (context != nullptr || php != nullptr || action != VP_ACTION_NONE) abort();
        return 0;
    }
    if (context != nullptr && action == VP_ACTION_NONE) abort();
    if (php != nullptr) {
        const size_t decoded_size = b64_decoded_size(php);
        std::string decoded(decoded_size + 1, '\0');
        if (b64_decode(php, &decoded[0], decoded_size + 1)) {
            size_t offset = 0;
            size_t length = 0;
            if (vp_php_between_tags(decoded.c_str(), decoded_size, &offset, &length) &&
                offset + length > decoded_size) {
                abort();
            }
        }
    }
    cJSON_Delete(context);
    cJSON_Delete(tree);
    return 0;
}
