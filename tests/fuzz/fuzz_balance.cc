/* The bracket balance check: any text is read safely, and every JSON text the
 * module prints is balanced. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <cjson/cJSON.h>

#include "channel/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    (void)CountBalancedBrackets(text.c_str());
    cJSON *tree = cJSON_ParseWithLength(text.data(), text.size());
    if (tree != nullptr) {
        char *printed = cJSON_PrintUnformatted(tree);
        if (printed != nullptr && !CountBalancedBrackets(printed)) abort();
        cJSON_free(printed);
        cJSON_Delete(tree);
    }
    return 0;
}
