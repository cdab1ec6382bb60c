/*
 * Hooks on built-ins named by the agent. Engine-facing: the handlers below
 * run inside the engine's call path, where fatal errors unwind with longjmp,
 * so nothing here keeps an object with a destructor alive.
 */
#include "rasp/builtin_functions.h"

#include <string.h>
#include <sys/time.h>

#include "channel/errors.h"
#include "host/timeval.h"
#include "rasp/context.h"
#include "rasp/eval.h"

/* -------- the twenty slot handlers -------- */

#define VP_SLOT_HANDLER(n)                                                                          \
    static void vorlix_builtin_function_handler_##n(zend_execute_data *execute_data, zval *return_value) \
    {                                                                                               \
        vorlix_builtin_internal(n, execute_data, return_value);                                     \
    }

VP_SLOT_HANDLER(0)
VP_SLOT_HANDLER(1)
VP_SLOT_HANDLER(2)
VP_SLOT_HANDLER(3)
VP_SLOT_HANDLER(4)
VP_SLOT_HANDLER(5)
VP_SLOT_HANDLER(6)
VP_SLOT_HANDLER(7)
VP_SLOT_HANDLER(8)
VP_SLOT_HANDLER(9)
VP_SLOT_HANDLER(10)
VP_SLOT_HANDLER(11)
VP_SLOT_HANDLER(12)
VP_SLOT_HANDLER(13)
VP_SLOT_HANDLER(14)
VP_SLOT_HANDLER(15)
VP_SLOT_HANDLER(16)
VP_SLOT_HANDLER(17)
VP_SLOT_HANDLER(18)
VP_SLOT_HANDLER(19)

#undef VP_SLOT_HANDLER

static const vp_handler vp_slot_handlers[VP_RASP_SLOTS] = {
    vorlix_builtin_function_handler_0,  vorlix_builtin_function_handler_1,  vorlix_builtin_function_handler_2,
    vorlix_builtin_function_handler_3,  vorlix_builtin_function_handler_4,  vorlix_builtin_function_handler_5,
    vorlix_builtin_function_handler_6,  vorlix_builtin_function_handler_7,  vorlix_builtin_function_handler_8,
    vorlix_builtin_function_handler_9,  vorlix_builtin_function_handler_10, vorlix_builtin_function_handler_11,
    vorlix_builtin_function_handler_12, vorlix_builtin_function_handler_13, vorlix_builtin_function_handler_14,
    vorlix_builtin_function_handler_15, vorlix_builtin_function_handler_16, vorlix_builtin_function_handler_17,
    vorlix_builtin_function_handler_18, vorlix_builtin_function_handler_19,
};

bool vp_is_builtin_hook_handler(vp_handler handler, int *slot)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        if (handler != nullptr && handler == vp_slot_handlers[i]) {
            if (slot != nullptr) {
                *slot = i;
            }
            return true;
        }
    }
    return false;
}

/* -------- installing and removing -------- */

void InitializeBuiltinFunctions(void)
{
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        memset(slot->name, 0, sizeof(slot->name));
        slot->saved_handler = nullptr;
        slot->hook_handler = vp_slot_handlers[i];
    }
}

/* The built-in's entry for an exact (lower-case) name; user-defined functions
 * have no handler to take over and count as not found. */
static zend_internal_function *vp_find_builtin(const char *name, size_t length)
{
    zend_function *fn = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, length));
    if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION) {
        return nullptr;
    }
    return &fn->internal_function;
}

void HookBuiltinFunctions(const char names[][VP_RASP_NAME_SIZE], uint32_t count)
{
    if (count == 0 || names == nullptr) {
        return;
    }
    const uint32_t entries = count < VP_RASP_SLOTS ? count : VP_RASP_SLOTS;
    for (uint32_t i = 0; i < entries; ++i) {
        /* A name that fills its entry has no terminator: never a name. */
        const size_t length = strnlen(names[i], VP_RASP_NAME_SIZE);
        if (length == 0 || length == VP_RASP_NAME_SIZE) {
            continue;
        }
        zend_internal_function *fn = vp_find_builtin(names[i], length);
        if (fn == nullptr) {
            continue;
        }
        /* Already on a slot handler: a name listed a second time. Hooking it
         * again would save the first slot's handler as the built-in's. */
        if (vp_is_builtin_hook_handler((vp_handler)fn->handler, nullptr)) {
            continue;
        }
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        memcpy(slot->name, names[i], length);
        memset(slot->name + length, 0, sizeof(slot->name) - length);
        slot->saved_handler = (vp_handler)fn->handler;
        fn->handler = (zif_handler)slot->hook_handler;
    }
    VPG(hooked_rasp_function_count) = count;
}

void UnhookBuiltinFunctions(void)
{
    /* Every slot, not only up to the first free one: entries that named
     * nothing leave gaps between hooked slots. */
    for (int i = 0; i < VP_RASP_SLOTS; ++i) {
        RaspHookSlot *slot = &VPG(rasp_hook_slots)[i];
        const size_t length = strnlen(slot->name, VP_RASP_NAME_SIZE);
        if (length == 0) {
            continue;
        }
        zend_internal_function *fn = length < VP_RASP_NAME_SIZE ? vp_find_builtin(slot->name, length) : nullptr;
        if (fn != nullptr && slot->saved_handler != nullptr) {
            fn->handler = (zif_handler)slot->saved_handler;
        }
        /* saved_handler stays: a caller already on its way into this slot's
         * handler still reaches the built-in. */
        memset(slot->name, 0, sizeof(slot->name));
    }
}

/* -------- a call of a hooked built-in -------- */

static bool vp_agent_code_configured(void)
{
    return VPG(on_disk_rasp_enabled) || (VPG(rasp_eval) != nullptr && VPG(rinit_enabled));
}

/* The call's arguments as a new request array in rasp_function_args, sharing
 * the values. false when they cannot be fetched. */
static bool vp_collect_arguments(uint32_t argc)
{
    zval *values = static_cast<zval *>(safe_emalloc(argc, sizeof(zval), 0));
    if (zend_get_parameters_array_ex(argc, values) == FAILURE) {
        efree(values);
        return false;
    }
    zval *args = static_cast<zval *>(emalloc(sizeof(zval)));
    array_init_size(args, argc);
    for (uint32_t i = 0; i < argc; ++i) {
        zval *value = &values[i];
        if (Z_ISUNDEF_P(value)) {
            zval null_value;
            ZVAL_NULL(&null_value);
            zend_hash_next_index_insert(Z_ARRVAL_P(args), &null_value);
            continue;
        }
        Z_TRY_ADDREF_P(value);
        zend_hash_next_index_insert(Z_ARRVAL_P(args), value);
    }
    efree(values);
    VPG(rasp_function_args) = args;
    return true;
}

static void vp_run_agent_code_for(int slot_number)
{
    char name[VP_RASP_NAME_SIZE + 1];
    snprintf(name, sizeof(name), "%.*s", VP_RASP_NAME_SIZE, VPG(rasp_hook_slots)[slot_number].name);
    vp_run_agent_code(name, &VPS(total_rasp_eval_calls), &VPS(total_rasp_eval_time),
                      &VPS(total_rasp_eval_bailout_count), &VPS(rinit_eval_error_count), 1004);
}

void vorlix_builtin_internal(int slot_number, zend_execute_data *execute_data, zval *return_value)
{
    struct timeval start;
    gettimeofday(&start, nullptr);
    if (slot_number < 0 || slot_number >= VP_RASP_SLOTS) {
        return;
    }
    const vp_handler handler = VPG(rasp_hook_slots)[slot_number].saved_handler;
    if (handler != nullptr && vp_agent_code_configured() && !VPG(in_rasp_context) &&
        VPG(rasp_hook_slots)[slot_number].name[0] != '\0') {
        const uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
        if (argc == 0 || vp_collect_arguments(argc)) {
            vp_run_agent_code_for(slot_number);
        }
    }
    vp_timeval_add_since(&VPS(request_daduver_time), &start);
    /* Agent code that ended the request (exit(), a fatal error) leaves the
     * built-in unrun. */
    if (handler != nullptr && !vp_exit_pending()) {
        handler(execute_data, return_value);
    }
}
