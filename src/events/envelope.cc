#include "events/envelope.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "events/json_text.h"
#include "events/render.h"
#include "host/timeval.h"

extern "C" {
#include "zend_builtin_functions.h"
}

#define VP_BACKTRACE_FETCH 10
#define VP_BACKTRACE_KEEP 5

bool vp_server_table_available(void)
{
    return Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY || zend_is_auto_global_str(ZEND_STRL("_SERVER"));
}

const char *GetPhpSymbol(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    const size_t length = strlen(name);
    zval *value = nullptr;
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) == IS_ARRAY) {
        value = zend_hash_str_find(Z_ARRVAL_P(server), name, length);
    }
    if (value == nullptr && EG(active)) {
        value = zend_hash_str_find(&EG(symbol_table), name, length);
    }
    if (value == nullptr) {
        return nullptr;
    }
    if (Z_TYPE_P(value) == IS_INDIRECT) {
        value = Z_INDIRECT_P(value);
    }
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_STRING ? Z_STRVAL_P(value) : nullptr;
}

static bool vp_is_string_value(zval *value, const char *text)
{
    return Z_TYPE_P(value) == IS_STRING && Z_STRLEN_P(value) > 0 && strcmp(Z_STRVAL_P(value), text) == 0;
}

/* Frames of agent-supplied code never reach the agent. */
static bool vp_frame_entry_drops(zend_string *key, zval *value)
{
    if (key == nullptr || Z_TYPE_P(value) != IS_STRING || Z_STRLEN_P(value) == 0) {
        return false;
    }
    if (zend_string_equals_literal(key, "class")) {
        return vp_is_string_value(value, "VLXSecRASPModules");
    }
    if (zend_string_equals_literal(key, "function")) {
        return vp_is_string_value(value, "unknown");
    }
    if (zend_string_equals_literal(key, "file")) {
        const char *dir = VPG(on_disk_rasp_dir);
        return vp_is_string_value(value, "__vlx_runtime") ||
               (dir[0] != '\0' && strncmp(Z_STRVAL_P(value), dir, strlen(dir)) == 0);
    }
    return false;
}

bool DumpPhpBackTraceObject(cJSON *frames, zval *frame, int depth, int budget, int *used)
{
    if (used == nullptr || budget < 1 || depth < 1 || budget <= *used) {
        return false;
    }
    if (Z_TYPE_P(frame) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(frame)) == 0) {
        return true;
    }
    cJSON *object = nullptr;
    const char *frame_name = "";
    bool dropped = false;
    int position = 0;
    zend_string *key;
    zend_ulong index;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(frame), index, key, value) {
        (void)index;
        if (object == nullptr) {
            object = cJSON_CreateObject();
            frame_name = key != nullptr ? ZSTR_VAL(key) : "";
        }
        if (vp_frame_entry_drops(key, value)) {
            dropped = true;
        }
        if (key != nullptr && (zend_string_equals_literal(key, "object") || zend_string_equals_literal(key, "type"))) {
            continue;
        }
        char no_key[11];
        const char *name;
        if (key != nullptr) {
            name = ZSTR_VAL(key);
        } else {
            snprintf(no_key, sizeof(no_key), "no_%d_key", position);
            name = no_key;
        }
        *used += DumpPhpNodeWithMaxBytes(object, name, value, depth - 1, budget - *used);
        if (*used >= budget) {
            break;
        }
        position += 1;
    } ZEND_HASH_FOREACH_END();

    if (object == nullptr) {
        return true;
    }
    if (dropped) {
        cJSON_Delete(object);
        return false;
    }
    *used += (int)strlen(frame_name) + 2;
    cJSON_AddItemToArray(frames, object);
    return true;
}

void DumpPhpBackTrace(cJSON *event, int depth)
{
    zval backtrace;
    ZVAL_UNDEF(&backtrace);
    zend_fetch_debug_backtrace(&backtrace, 0, DEBUG_BACKTRACE_PROVIDE_OBJECT, VP_BACKTRACE_FETCH);
    if (Z_TYPE(backtrace) != IS_ARRAY) {
        zval_ptr_dtor(&backtrace);
        return;
    }
    cJSON *frames = cJSON_CreateArray();
    int kept = 0;
    int used = 0;
    zval *frame;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(backtrace), frame) {
        int64_t left = (int64_t)VPG(max_bytes_in_json) - used;
        if (left < 0) {
            left = 0;
        }
        const int budget = (int)(left / (VP_BACKTRACE_KEEP - kept));
        int frame_used = 0;
        if (DumpPhpBackTraceObject(frames, frame, depth, budget, &frame_used)) {
            kept += 1;
            if (kept == VP_BACKTRACE_KEEP) {
                break;
            }
            used += frame_used;
        }
    } ZEND_HASH_FOREACH_END();
    cJSON_AddItemToObjectOrArray(event, "backtrace", frames);
    zval_ptr_dtor(&backtrace);
}

void DumpUserProvidedData(cJSON *event)
{
    if (EG(current_execute_data) == nullptr) {
        return;
    }
    zval *post = &PG(http_globals)[TRACK_VARS_POST];
    if (Z_TYPE_P(post) != IS_ARRAY) {
        vp_json_add_text(event, "user_data_error", "no user data available (MINIT?)");
        return;
    }
    zval *get = &PG(http_globals)[TRACK_VARS_GET];
    cJSON *user = nullptr;
    if (zend_hash_num_elements(Z_ARRVAL_P(post)) > 0) {
        user = cJSON_CreateObject();
        cJSON *table = cJSON_CreateObject();
        DumpHashTable(Z_ARRVAL_P(post), table);
        cJSON_AddItemToObjectOrArray(user, "POST", table);
    }
    if (Z_TYPE_P(get) == IS_ARRAY && zend_hash_num_elements(Z_ARRVAL_P(get)) > 0) {
        if (user == nullptr) {
            user = cJSON_CreateObject();
        }
        cJSON *table = cJSON_CreateObject();
        DumpHashTable(Z_ARRVAL_P(get), table);
        cJSON_AddItemToObjectOrArray(user, "GET", table);
    }
    if (user != nullptr) {
        cJSON_AddItemToObjectOrArray(event, "user_data", user);
    }
}

static const char *vp_url_scheme(void)
{
    const char *scheme = GetPhpSymbol("REQUEST_SCHEME");
    if (scheme != nullptr) {
        return scheme;
    }
    const char *port = GetPhpSymbol("SERVER_PORT");
    if (port != nullptr) {
        return strcmp(port, "443") == 0 ? "https" : "http";
    }
    const char *https = GetPhpSymbol("HTTPS");
    if (https != nullptr) {
        return strcmp(https, "on") == 0 ? "https" : "http";
    }
    return "http";
}

static void vp_add_number(cJSON *object, const char *key, double value)
{
    cJSON_AddItemToObjectOrArray(object, key, vp_json_number(value));
}

void DumpCommonFields(cJSON *event, const char *path, const char *function_name, bool with_backtrace)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        cwd[0] = '\0';
    }

    if (EG(current_execute_data) != nullptr && vp_server_table_available()) {
        vp_json_add_text(event, "user_agent", GetPhpSymbol("HTTP_USER_AGENT"));
        vp_json_add_text(event, "referrer", GetPhpSymbol("HTTP_REFERER"));
    }
    vp_json_add_text(event, "request_id", VPG(request_id));
    if (VPG(long_running_secs) > 0 && (int64_t)now.tv_sec > VPG(long_running_deadline)) {
        cJSON_AddItemToObjectOrArray(event, "is_excess_runtime", cJSON_CreateTrue());
    }
    vp_json_add_text(event, "daduver", VP_VERSION);
    vp_add_number(event, "pid", (double)getpid());
    vp_json_add_text(event, "php", PHP_VERSION);
    vp_json_add_text(event, "sapi", sapi_module.name);
    vp_json_add_text(event, "intercepted_function", function_name);
    vp_json_add_text(event, "cwd", cwd);
    vp_add_number(event, "time", (double)now.tv_sec);
    vp_add_number(event, "request_start_time", (double)timeval_to_milliseconds(&VPS(request_start_time)));
    const struct timeval running = vp_timeval_sub(&now, &VPS(request_start_time));
    vp_add_number(event, "runtime_sec", (double)timeval_to_milliseconds(&running));
    if (VPG(current_create_mutate_count) > 0) {
        vp_add_number(event, "current_create_mutate_count", VPG(current_create_mutate_count));
    }
    if (VPG(current_high_risk_count) > 0) {
        vp_add_number(event, "current_high_risk_count", VPG(current_high_risk_count));
    }
    vp_json_add_text(event, "path", path);

    if (with_backtrace) {
        DumpPhpBackTrace(event, 10);
    }
    if (VPG(send_user_provided_data)) {
        DumpUserProvidedData(event);
    }
    if (VPG(request_uri) != nullptr) {
        const char *scheme = vp_url_scheme();
        const char *host = GetPhpSymbol("HTTP_HOST");
        if (host != nullptr) {
            char url[2048];
            snprintf(url, sizeof(url), "%s://%s%s", scheme, host, VPG(request_uri));
            vp_json_add_text(event, "url", url);
        }
    }
    vp_json_add_text(event, "ip", VPG(client_ip));
}
