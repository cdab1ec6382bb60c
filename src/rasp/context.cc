#include "rasp/context.h"

#include "host/module.h"

static void vp_clear_context(void)
{
    VPG(in_rasp_context) = 0;
    VPG(rasp_function_name)[0] = '\0';
    if (VPG(rasp_function_args) != nullptr) {
        zval_ptr_dtor(VPG(rasp_function_args));
        efree(VPG(rasp_function_args));
        VPG(rasp_function_args) = nullptr;
    }
}

void ResetRaspInterceptContext(void)
{
    /* Whatever an earlier request left was request memory, gone with it. */
    VPG(rasp_function_args) = nullptr;
    vp_clear_context();
}

void CleanupRaspInterceptContext(void)
{
    vp_clear_context();
}
