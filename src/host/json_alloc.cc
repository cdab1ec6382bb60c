#include "host/module.h"

#include <cjson/cJSON.h>

/*
 * Every cJSON tree and printed text of the module lives in process memory
 * (the C library's allocator), never in the script's: a large reply from the
 * agent (a verdict, its context, the settings) must not make a script that
 * is near its memory limit fail, and replies are also read at request start
 * and end, where a fatal error must never happen. Trees are made and
 * released within one step of the module's own code; the few texts kept
 * longer are held by their owners and released at module shut-down.
 */
void vp_bind_json_hooks(void)
{
    cJSON_Hooks hooks = {malloc, free};
    cJSON_InitHooks(&hooks);
}
