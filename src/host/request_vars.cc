#include "host/request_vars.h"

#include <string.h>
#include <unistd.h>

#include "host/server_vars.h"
#include "host/env_copy.h"
#include "host/sapi_names.h"

static const vp_env_name vp_var_names[VP_VAR_COUNT] = {
    {ZEND_STRL("REQUEST_URI")},     {ZEND_STRL("HTTP_X_FORWARDED_FOR")}, {ZEND_STRL("REMOTE_ADDR")},
    {ZEND_STRL("HTTP_USER_AGENT")}, {ZEND_STRL("HTTP_REFERER")},         {ZEND_STRL("REQUEST_SCHEME")},
    {ZEND_STRL("SERVER_PORT")},     {ZEND_STRL("HTTPS")},                {ZEND_STRL("HTTP_HOST")},
};

/* Where the current request's variables are read. */
enum {
    VP_VARS_NONE,     /* no request, or the server variables are left out: nothing */
    VP_VARS_COPY,     /* looked up in vp_env when first needed, then kept in vp_values */
    VP_VARS_KEPT,     /* read at request start into vp_values */
    VP_VARS_READER,   /* the server API's reader, when needed */
    VP_VARS_TABLE,    /* $_SERVER, else the global variable */
};
static uint8_t vp_mode = VP_VARS_NONE;
static bool vp_looked_up;
static const char *vp_values[VP_VAR_COUNT];
static vp_env_copy vp_env;

/* The names as keys whose hash is computed once for the process. */
static zend_string *vp_keys[VP_VAR_COUNT];

static bool vp_server_variables_ordered(void)
{
    const char *order = PG(variables_order);
    return order != nullptr && (strchr(order, 'S') != nullptr || strchr(order, 's') != nullptr);
}

/* GetPhpSymbol for one of the names. */
static const char *vp_table_value(int which)
{
    zend_string *key = vp_keys[which];
    if (key == nullptr) {
        key = zend_string_init(vp_var_names[which].name, vp_var_names[which].length, 1);
        zend_string_hash_val(key);
        vp_keys[which] = key;
    }
    return vp_php_symbol(key);
}

void vp_request_vars_prepare(void)
{
    if (VPG(sapi_code) == VP_SAPI_CGI_FCGI) {
        /* room for what request start adds to the environment (the
         * ORIG_ variables) and more */
        vp_env_copy_reserve(&vp_env, vp_env_length(environ) + 64);
    }
}

/* Reads every variable now, through the server API's reader. */
static void vp_keep_all(void)
{
    for (int i = 0; i < VP_VAR_COUNT; ++i) {
        vp_values[i] = sapi_module.getenv(vp_var_names[i].name, vp_var_names[i].length);
    }
    vp_mode = VP_VARS_KEPT;
}

void vp_request_vars_start(void)
{
    vp_looked_up = false;
    if (sapi_module.getenv == nullptr || SG(server_context) == nullptr) {
        vp_mode = VP_VARS_TABLE;
        return;
    }
    if (!vp_server_variables_ordered()) {
        vp_mode = VP_VARS_NONE;
        return;
    }
    switch (VPG(sapi_code)) {
    case VP_SAPI_CGI_FCGI:
        if (SG(server_context) != reinterpret_cast<void *>(1)) {
            /* FastCGI: the reader falls back to the process environment */
            vp_keep_all();
        } else if (vp_env_copy_take(&vp_env, environ)) {
            vp_mode = VP_VARS_COPY;
        } else {
            /* more variables than room: read them all now instead */
            vp_keep_all();
        }
        break;
    case VP_SAPI_APACHE2HANDLER:
        /* apache_setenv() writes into the table the reader reads; the
         * values read stay in the request's pool until it ends */
        vp_keep_all();
        break;
    default:
        vp_mode = VP_VARS_READER;
        break;
    }
}

void vp_request_vars_end(void)
{
    vp_mode = VP_VARS_NONE;
    vp_looked_up = false;
}

void vp_request_vars_release(void)
{
    vp_request_vars_end();
    vp_env_copy_release(&vp_env);
    for (zend_string *&key : vp_keys) {
        if (key != nullptr) {
            zend_string_release(key);
            key = nullptr;
        }
    }
}

const char *vp_request_var(int which, bool make_table)
{
    if (which < 0 || which >= VP_VAR_COUNT) {
        return nullptr;
    }
    switch (vp_mode) {
    case VP_VARS_COPY:
        if (!vp_looked_up) {
            vp_env_find(vp_env.slots, vp_env.count, vp_var_names, VP_VAR_COUNT, vp_values);
            vp_looked_up = true;
        }
        return vp_values[which];
    case VP_VARS_KEPT:
        return vp_values[which];
    case VP_VARS_READER:
        return sapi_module.getenv(vp_var_names[which].name, vp_var_names[which].length);
    case VP_VARS_TABLE:
        if (make_table && !vp_server_table_available()) {
            return nullptr;
        }
        return vp_table_value(which);
    default:
        return nullptr;
    }
}

bool vp_request_vars_readable(void)
{
    return vp_mode != VP_VARS_TABLE || vp_server_table_available();
}
