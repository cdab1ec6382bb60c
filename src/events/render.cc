#include "events/json_text.h"
#include "events/render.h"

#include <string.h>

#include "events/bounds.h"
#include "events/utf8.h"

/*
 * Plain C-style code only: a fatal error inside the engine allocator unwinds
 * these frames with longjmp, so nothing here may need a destructor. The
 * formatting buffers live in small leaf functions (never inlined) so that the
 * recursion over nested arrays keeps small frames.
 */

char *sanitize_utf8(const char *text, size_t length)
{
    if (text == nullptr) {
        return nullptr;
    }
    char *copy = (char *)safe_emalloc(length, 3, 1);
    vp_sanitize_utf8_into(text, length, copy);
    return copy;
}

bool cJSON_AddItemToObjectOrArray(cJSON *parent, const char *key, cJSON *item)
{
    if (item == nullptr) {
        return false;
    }
    if (parent != nullptr && cJSON_IsArray(parent)) {
        if (cJSON_AddItemToArray(parent, item)) {
            return true;
        }
    } else if (parent != nullptr && cJSON_IsObject(parent) && key != nullptr) {
        /* cJSON copies the key with its hooks; ours is released right after */
        char *clean_key = sanitize_utf8(key, strlen(key));
        cJSON_bool added = cJSON_AddItemToObject(parent, clean_key, item);
        efree(clean_key);
        if (added) {
            return true;
        }
    }
    /* Not attached: the item is ours to release, so it cannot leak. */
    cJSON_Delete(item);
    return false;
}

/* A cJSON string item holding the sanitised copy of text. */
static cJSON *vp_create_string(const char *text, size_t length)
{
    char *clean = sanitize_utf8(text, length);
    if (clean == nullptr) {
        return nullptr;
    }
    cJSON *item = cJSON_CreateString(clean);
    efree(clean);
    return item;
}

static size_t vp_key_length(const char *key)
{
    return key != nullptr ? strlen(key) : 0;
}

__attribute__((noinline)) int DumpStringWithMaxLength(cJSON *parent, const char *key, const char *text,
                                                      size_t length)
{
    if (text == nullptr) {
        return 0;
    }
    bool is_path = key != nullptr && (strcmp(key, "path") == 0 || strcmp(key, "file") == 0);
    size_t limit = vp_clamp_string_limit(is_path ? VPG(max_filepath_len_in_json) : VPG(max_string_len_in_json));
    char buffer[VP_STRING_BUFFER_SIZE];
    size_t stored_length = 0;
    const char *stored = vp_bound_text(text, length, limit, buffer, &stored_length);
    cJSON_AddItemToObjectOrArray(parent, key, vp_create_string(stored, stored_length));
    return vp_estimate(vp_key_length(key), (int64_t)stored_length);
}

/* The placeholder strings of values that are not rendered themselves. */
static int vp_dump_placeholder(cJSON *parent, const char *key, const char *text, int estimate)
{
    cJSON_AddItemToObjectOrArray(parent, key, vp_create_string(text, strlen(text)));
    return vp_estimate(vp_key_length(key), estimate);
}

__attribute__((noinline)) static int vp_dump_double(cJSON *parent, const char *key, double value)
{
    /* formatted by the C library (the engine's own snprintf writes INF for
     * both infinities) */
    char buffer[VP_FLOAT_BUFFER_SIZE];
    size_t length = vp_format_double(value, buffer);
    int string_estimate = DumpStringWithMaxLength(parent, key, buffer, length);
    return vp_estimate(0, (int64_t)string_estimate + VP_ESTIMATE_STRING);
}

static int vp_dump_array(cJSON *parent, const char *key, HashTable *table, int depth, int max_bytes)
{
    if (zend_hash_num_elements(table) == 0) {
        return 0;
    }
    cJSON *container = nullptr;
    bool is_object = false;
    int position = 0;
    int64_t used = 0;
    zend_ulong index;
    zend_string *string_key;
    zval *element;
    ZEND_HASH_FOREACH_KEY_VAL_IND(table, index, string_key, element) {
        (void)index;
        ++position;
        if (container == nullptr) {
            /* the first element decides: object when it has a string key */
            is_object = string_key != nullptr;
            container = is_object ? cJSON_CreateObject() : cJSON_CreateArray();
            if (container == nullptr) {
                return 0;
            }
        }
        if (depth <= 1) {
            /* no depth left for the elements: the container stays empty */
            break;
        }
        const char *element_key = nullptr;
        char position_key[VP_POSITION_KEY_BUFFER_SIZE];
        if (is_object) {
            if (string_key != nullptr) {
                element_key = ZSTR_VAL(string_key);
            } else {
                vp_position_key(position, position_key);
                element_key = position_key;
            }
        }
        used += DumpPhpNodeWithMaxBytes(container, element_key, element, depth - 1, (int)(max_bytes - used));
        if (used >= max_bytes) {
            break;
        }
    } ZEND_HASH_FOREACH_END();
    if (container == nullptr) {
        /* every slot was a hole */
        return 0;
    }
    cJSON_AddItemToObjectOrArray(parent, key, container);
    return vp_estimate(vp_key_length(key), used + VP_ESTIMATE_ARRAY);
}

int DumpPhpNodeWithMaxBytes(cJSON *parent, const char *key, zval *value, int depth, int max_bytes)
{
    if (max_bytes < 1 || value == nullptr) {
        return 0;
    }
    const size_t key_length = vp_key_length(key);
    switch (Z_TYPE_P(value)) {
        case IS_UNDEF:
            return vp_dump_placeholder(parent, key, "(unknown)", VP_ESTIMATE_UNKNOWN);
        case IS_NULL:
            cJSON_AddItemToObjectOrArray(parent, key, cJSON_CreateNull());
            return vp_estimate(key_length, VP_ESTIMATE_SCALAR);
        case IS_FALSE:
            cJSON_AddItemToObjectOrArray(parent, key, cJSON_CreateFalse());
            return vp_estimate(key_length, VP_ESTIMATE_SCALAR);
        case IS_TRUE:
            cJSON_AddItemToObjectOrArray(parent, key, cJSON_CreateTrue());
            return vp_estimate(key_length, VP_ESTIMATE_SCALAR);
        case IS_LONG:
            cJSON_AddItemToObjectOrArray(parent, key, vp_json_integer((int64_t)Z_LVAL_P(value)));
            return vp_estimate(key_length, (int64_t)vp_decimal_digits(Z_LVAL_P(value)) + VP_ESTIMATE_SCALAR);
        case IS_DOUBLE:
            return vp_dump_double(parent, key, Z_DVAL_P(value));
        case IS_STRING: {
            int string_estimate = DumpStringWithMaxLength(parent, key, Z_STRVAL_P(value), Z_STRLEN_P(value));
            return vp_estimate(0, (int64_t)string_estimate + VP_ESTIMATE_STRING);
        }
        case IS_ARRAY:
            return vp_dump_array(parent, key, Z_ARRVAL_P(value), depth, max_bytes);
        case IS_OBJECT:
            return vp_dump_placeholder(parent, key, "(object)", VP_ESTIMATE_OBJECT);
        case IS_RESOURCE:
            return vp_dump_placeholder(parent, key, "(resource)", VP_ESTIMATE_RESOURCE);
        case IS_REFERENCE:
            /* never followed, so self-referencing structures end here */
            return vp_dump_placeholder(parent, key, "(reference)", VP_ESTIMATE_REFERENCE);
        default:
            return vp_dump_placeholder(parent, key, "(unknown)", VP_ESTIMATE_UNKNOWN);
    }
}

void DumpHashTable(HashTable *table, cJSON *object)
{
    if (table == nullptr || zend_hash_num_elements(table) == 0) {
        return;
    }
    const uint32_t max_bytes = VPG(max_bytes_in_json);
    const int32_t max_string_len = VPG(max_string_len_in_json);
    uint64_t used = 0;
    zend_ulong index;
    zend_string *string_key;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL_IND(table, index, string_key, value) {
        if (used >= max_bytes) {
            break;
        }
        char key_buffer[VP_TABLE_KEY_BUFFER_SIZE];
        const char *key = string_key != nullptr
                              ? vp_table_string_key(ZSTR_VAL(string_key), ZSTR_LEN(string_key), key_buffer)
                              : vp_table_integer_key(index, key_buffer);
        int budget = vp_table_entry_budget(max_bytes, used, max_string_len);
        used += (uint64_t)DumpPhpNodeWithMaxBytes(object, key, value, VP_TABLE_DEPTH, budget);
        if (used >= max_bytes) {
            break;
        }
    } ZEND_HASH_FOREACH_END();
}
