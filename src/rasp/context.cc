/*
 * Keeps the agent-code context (a flag, the starting name and an owned argument array) in request
 * globals and swaps it around each run. Enter copies the present values into the caller's
 * VpRaspContext and sets the run's own; Leave frees the run's args and copies the saved values
 * back, so nested runs restore in reverse order.
 */
#include "rasp/context.h"

#include <stdio.h>
#include <string.h>

#include "host/module.h"

static_assert(sizeof(((VpRaspContext *)nullptr)->name) == sizeof(VPG(rasp_function_name)),
              "a saved name holds any name");

static void vp_release_args(void)
{
    if (VPG(rasp_function_args) != nullptr) {
        zval_ptr_dtor(VPG(rasp_function_args));
        efree(VPG(rasp_function_args));
        VPG(rasp_function_args) = nullptr;
    }
}

static void vp_clear_context(void)
{
    VPG(in_rasp_context) = 0;
    VPG(rasp_function_name)[0] = '\0';
    vp_release_args();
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

void EnterRaspContext(VpRaspContext *saved, const char *name, zval *args)
{
    saved->active = VPG(in_rasp_context);
    saved->args = VPG(rasp_function_args);
    memcpy(saved->name, VPG(rasp_function_name), sizeof(saved->name));
    VPG(in_rasp_context) = 1;
    VPG(rasp_function_args) = args;
    snprintf(VPG(rasp_function_name), sizeof(VPG(rasp_function_name)), "%s", name != nullptr ? name : "");
}

void LeaveRaspContext(const VpRaspContext *saved)
{
    // Freed before restoring, so only the run's own array goes and the outer run's array stays
    // owned.
    vp_release_args();
    VPG(in_rasp_context) = saved->active;
    VPG(rasp_function_args) = saved->args;
    memcpy(VPG(rasp_function_name), saved->name, sizeof(saved->name));
}
