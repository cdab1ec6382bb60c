#include "host/module.h"

#include <cjson/cJSON.h>

/*
 * Every cJSON tree and printed text of the module lives in request memory: a
 * request that ends by a fatal error cannot leak them.
 */

void *vorlix_emalloc(size_t size)
{
    return emalloc(size);
}

void vorlix_efree(void *pointer)
{
    efree(pointer);
}

void *vorlix_erealloc(void *pointer, size_t size)
{
    return erealloc(pointer, size);
}

void vp_bind_json_hooks(void)
{
    /* This cJSON takes allocate and free hooks only; it grows printed text by
     * allocate-copy-free when the hooks are not the C library's. */
    static cJSON_Hooks vorlix_json_hooks = {vorlix_emalloc, vorlix_efree};
    cJSON_InitHooks(&vorlix_json_hooks);
}
