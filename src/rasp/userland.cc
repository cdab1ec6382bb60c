/*
 * The functions agent-supplied code calls. They serve only while such code
 * runs; called from anywhere else they refuse, and every refusal but
 * __vrstop's is counted. __vrmta also serves a caller that names the current
 * request's id.
 *
 * These are engine-facing frames: a fatal error in code they run unwinds
 * through them with longjmp, so they hold nothing with a destructor, and what
 * they allocate is request memory or is released under a bailout guard.
 */
#include <string.h>

#include "channel/frame.h"
#include "channel/response.h"
#include "channel/transport.h"
#include "events/envelope.h"
#include "events/json_check.h"
#include "host/module.h"
#include "host/request_identity.h"

extern "C" {
#include "zend_compile.h"
#include "zend_stream.h"
}

#define VP_RASP_DIRECT_TIMEOUT_US 500000
#define VP_INCLUDE_NAME_MAX 4096
#define VP_INCLUDE_PATH_MAX 8194

static bool vp_refuse_outside_agent_code(void)
{
    if (VPG(in_rasp_context)) {
        return false;
    }
    VPS(failed_attempt_to_use_rasp_function) += 1;
    return true;
}

ZEND_FUNCTION(__vrstop)
{
    if (VPG(in_rasp_context)) {
        VPG(stop_requested) = 1;
    }
}

ZEND_FUNCTION(__vrigs)
{
    if (vp_refuse_outside_agent_code()) {
        return;
    }
    if (VPG(rasp_settings) != nullptr) {
        RETURN_STRING(VPG(rasp_settings));
    }
}

ZEND_FUNCTION(__vrigc)
{
    if (vp_refuse_outside_agent_code()) {
        return;
    }
    array_init_size(return_value, 3);
    add_assoc_string(return_value, "fn_name", VPG(rasp_function_name));
    add_assoc_string(return_value, "request_id", vp_request_id());
    const zval *args = VPG(rasp_function_args);
    if (args != nullptr && Z_TYPE_P(args) == IS_ARRAY) {
        zval copy;
        ZVAL_ARR(&copy, zend_array_dup(Z_ARRVAL_P(args)));
        add_assoc_zval(return_value, "fn_args", &copy);
    } else {
        add_assoc_null(return_value, "fn_args");
    }
}

/* -------- __vrmta -------- */

/* How the second argument of __vrmta reads. */
struct vp_direct_mode {
    bool usable;
    bool wait;
    bool id_given;
    bool id_matches; /* the given id equals the current request's */
};

static bool vp_is_current_request_id(const zval *id)
{
    const size_t own_length = strlen(vp_request_id());
    if (own_length == 0) {
        return false;
    }
    switch (Z_TYPE_P(id)) {
        case IS_STRING:
            return Z_STRLEN_P(id) == own_length && memcmp(Z_STRVAL_P(id), vp_request_id(), own_length) == 0;
        case IS_NULL:
        case IS_FALSE:
        case IS_TRUE:
        case IS_LONG:
        case IS_DOUBLE: {
            /* Scalars convert silently; none of them can spell an id, but
             * compare anyway rather than guess. */
            zend_string *text = zval_get_string_func(const_cast<zval *>(id));
            const bool same = ZSTR_LEN(text) == own_length && memcmp(ZSTR_VAL(text), vp_request_id(), own_length) == 0;
            zend_string_release(text);
            return same;
        }
        default:
            /* Arrays, objects and resources would convert with a warning or
             * by running user code; they never name the request. */
            return false;
    }
}

static vp_direct_mode vp_read_direct_mode(const zval *argument)
{
    vp_direct_mode mode = {false, false, false, false};
    switch (Z_TYPE_P(argument)) {
        case IS_TRUE:
            mode.usable = true;
            mode.wait = true;
            return mode;
        case IS_FALSE:
            mode.usable = true;
            return mode;
        case IS_ARRAY: {
            mode.usable = true;
            zval *id = zend_hash_str_find_deref(Z_ARRVAL_P(argument), "request_id", sizeof("request_id") - 1);
            if (id != nullptr) {
                mode.id_given = true;
                mode.id_matches = vp_is_current_request_id(id);
            }
            const zval *wait =
                zend_hash_str_find_deref(Z_ARRVAL_P(argument), "wait_for_response", sizeof("wait_for_response") - 1);
            mode.wait = wait != nullptr && Z_TYPE_P(wait) == IS_TRUE;
            return mode;
        }
        default:
            return mode;
    }
}

/* Whether the caller's text is, as a whole, one JSON value; *start and
 * *length then say where that value is (without the blanks around it). It is
 * inserted into the message exactly as written (large integers and trailing
 * zeros stay as they are). Nothing that is not one value goes into the
 * message: raw text could close the "rasp" value early and add keys of its
 * own to the message. */
static bool vp_direct_message_value(const zend_string *message, size_t *start, size_t *length)
{
    return vp_json_is_one_value(ZSTR_VAL(message), ZSTR_LEN(message), start, length);
}

ZEND_FUNCTION(__vrmta)
{
    zend_string *message;
    zval *wait_for_response;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(message)
        Z_PARAM_ZVAL(wait_for_response)
    ZEND_PARSE_PARAMETERS_END();

    const vp_direct_mode mode = vp_read_direct_mode(wait_for_response);
    if (!mode.usable) {
        return;
    }
    if (!VPG(in_rasp_context) && !(mode.id_given && mode.id_matches)) {
        VPS(failed_attempt_to_use_rasp_function) += 1;
        return;
    }
    size_t start = 0;
    size_t length = 0;
    if (!vp_direct_message_value(message, &start, &length)) {
        return;
    }
    if (!vp_channel_may_send()) {
        return;
    }
    vp_json_writer *event = vp_event_begin();
    DumpCommonFields(event, SG(request_info).path_translated, "__vrmta", true);
    vp_jw_key(event, ZEND_STRL("rasp"));
    vp_jw_json_text(event, ZSTR_VAL(message) + start, length);
    vp_jw_char(event, '}');

    AgentResponse response;
    memset(&response, 0, sizeof(response));
    const int result =
        SendCommWriter(VP_MSG_RASP_DIRECT, event, &response, mode.wait ? 1 : 0, VP_RASP_DIRECT_TIMEOUT_US);

    if (mode.wait && result == 0 && response.raw_reply != nullptr) {
        RETVAL_STRING(response.raw_reply);
    }
}

/* -------- __vrinclude -------- */

/* A name is refused when it could leave the directory: absolute, or holding
 * two dots followed by a slash or a backslash anywhere (which refuses a harmless
 * "a../b" too). Two dots at the very end stay allowed: nothing follows them. */
static bool vp_include_name_acceptable(const char *name, size_t length)
{
    if (length == 0 || length > VP_INCLUDE_NAME_MAX) {
        return false;
    }
    if (memchr(name, '\0', length) != nullptr || name[0] == '/') {
        return false;
    }
    for (size_t i = 0; i + 2 < length; ++i) {
        if (name[i] == '.' && name[i + 1] == '.' && (name[i + 2] == '/' || name[i + 2] == '\\')) {
            return false;
        }
    }
    return true;
}

ZEND_FUNCTION(__vrinclude)
{
    if (vp_refuse_outside_agent_code()) {
        RETURN_FALSE;
    }
    if (VPG(on_disk_rasp_dir)[0] == '\0') {
        RETURN_FALSE;
    }
    char *name = nullptr;
    size_t name_length = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &name_length) == FAILURE) {
        RETURN_FALSE;
    }
    if (!vp_include_name_acceptable(name, name_length)) {
        RETURN_FALSE;
    }
    const size_t size = strlen(VPG(on_disk_rasp_dir)) + name_length + 2;
    if (size > VP_INCLUDE_PATH_MAX) {
        RETURN_FALSE;
    }
    char *path = static_cast<char *>(emalloc(size));
    snprintf(path, size, "%s/%s", VPG(on_disk_rasp_dir), name);

    zend_file_handle file;
    zend_stream_init_filename(&file, path);
    /* Opened first so that a missing file is a false result: a required
     * script that cannot be opened would otherwise be a fatal error and end
     * the request. */
    if (zend_stream_open(&file) != SUCCESS) {
        zend_destroy_file_handle(&file);
        efree(path);
        RETURN_FALSE;
    }
    volatile bool ran = false;
    zend_try {
        ran = zend_execute_scripts(ZEND_REQUIRE, nullptr, 1, &file) == SUCCESS;
    } zend_catch {
        /* A fatal error or a requested stop inside the script: release what
         * this frame holds and let the unwinding go on. */
        zend_destroy_file_handle(&file);
        efree(path);
        zend_bailout();
    } zend_end_try();
    zend_destroy_file_handle(&file);
    efree(path);
    RETURN_BOOL(ran);
}

/* -------- __vrbfw -------- */

/*
 * Calls a function by name with the array's values as positional arguments,
 * taken by the integer keys 0 to n - 1 (n the number of elements), whatever
 * the insertion order. An array that lacks one of those keys (a gap, or a
 * string key) makes the call fail: nothing is called and the result is null.
 * A name that is not callable fails the same way, without an exception.
 */
ZEND_FUNCTION(__vrbfw)
{
    if (vp_refuse_outside_agent_code()) {
        return;
    }
    zend_string *function_name;
    HashTable *function_args;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(function_name)
        Z_PARAM_ARRAY_HT(function_args)
    ZEND_PARSE_PARAMETERS_END();

    zval callable;
    ZVAL_STR(&callable, function_name);
    if (!zend_is_callable_ex(&callable, nullptr, IS_CALLABLE_SUPPRESS_DEPRECATIONS, nullptr, nullptr, nullptr)) {
        return;
    }
    const uint32_t count = zend_hash_num_elements(function_args);
    zval *arguments = count > 0 ? static_cast<zval *>(safe_emalloc(count, sizeof(zval), 0)) : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        zval *value = zend_hash_index_find(function_args, i);
        if (value == nullptr) {
            efree(arguments);
            return;
        }
        /* Shared with the array, which outlives the call: no reference taken. */
        ZVAL_COPY_VALUE(&arguments[i], value);
    }
    volatile bool called = false;
    zend_try {
        called = call_user_function(nullptr, nullptr, &callable, return_value, count, arguments) == SUCCESS;
    } zend_catch {
        if (arguments != nullptr) {
            efree(arguments);
        }
        zend_bailout();
    } zend_end_try();
    if (arguments != nullptr) {
        efree(arguments);
    }
    if (!called || Z_ISUNDEF_P(return_value)) {
        zval_ptr_dtor(return_value);
        ZVAL_NULL(return_value);
        return;
    }
    if (Z_ISREF_P(return_value)) {
        zend_unwrap_reference(return_value);
    }
}
