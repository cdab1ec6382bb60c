/*
 * Looks up server variables as C strings. The two symbol readers first search the $_SERVER array
 * in the request globals, then the engine's global symbol table while the executor is active.
 * Slots that are indirect or references are unwrapped, and any non-string gives null.
 * vp_request_variable asks the server API's own reader when the server API has one and a request
 * context exists. Otherwise it falls back to the symbol readers.
 */
#include "host/server_vars.h"

#include <string.h>

bool vp_server_table_available(void)
{
    // Short-circuit order matters: zend_is_auto_global_str runs the $_SERVER auto-global callback,
    // so the table is only built when the array is not there yet.
    return Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY || zend_is_auto_global_str(ZEND_STRL("_SERVER"));
}

/* The text a symbol table slot holds, through indirections and references;
 * null when it holds no string. */
static const char *vp_slot_text(zval *value)
{
    if (value == nullptr) {
        return nullptr;
    }
    if (Z_TYPE_P(value) == IS_INDIRECT) {
        value = Z_INDIRECT_P(value);
    }
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_STRING ? Z_STRVAL_P(value) : nullptr;
}

const char *vp_php_symbol(zend_string *key)
{
    zval *value = nullptr;
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) == IS_ARRAY) {
        // The known-hash lookup needs the key's hash already computed; GetPhpSymbol below is the
        // variant for plain C names.
        value = zend_hash_find_known_hash(Z_ARRVAL_P(server), key);
    }
    if (value == nullptr && EG(active)) {
        value = zend_hash_find_known_hash(&EG(symbol_table), key);
    }
    return vp_slot_text(value);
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
    return vp_slot_text(value);
}

static bool vp_server_variables_ordered(void)
{
    const char *order = PG(variables_order);
    return order != nullptr && (strchr(order, 'S') != nullptr || strchr(order, 's') != nullptr);
}

const char *vp_request_variable(const char *name, bool make_table)
{
    if (sapi_module.getenv != nullptr && SG(server_context) != nullptr) {
        // With no 'S' or 's' in variables_order the table would be empty, so the answer stays null
        // even though the server API could read the variable.
        if (!vp_server_variables_ordered()) {
            return nullptr;
        }
        return sapi_module.getenv(name, strlen(name));
    }
    if (make_table && !vp_server_table_available()) {
        return nullptr;
    }
    return GetPhpSymbol(name);
}

