#include "events/render.h"

#include <string.h>

#include "events/bounds.h"

/*
 * Plain C-style code only: a fatal error inside the engine allocator unwinds
 * these frames with longjmp, so nothing here may need a destructor. The
 * formatting buffers live in small leaf functions (never inlined) so that the
 * recursion over nested arrays keeps small frames.
 */

static size_t vp_key_length(const char *key)
{
    return key != nullptr ? strlen(key) : 0;
}

static int vp_node(vp_json_writer *w, int kind, const char *key, size_t key_length, zval *value, int depth,
                   int max_bytes);

/* One string member; taken back when the container cannot take it. Returns
 * the length of the text up to a NUL in it. */
static size_t vp_string_member(vp_json_writer *w, int kind, const char *key, size_t key_length, const char *text,
                               size_t length)
{
    const size_t mark = vp_jw_mark(w);
    const bool taken = vp_jw_member_n(w, kind, key, key_length);
    const size_t read = vp_jw_string(w, text, length);
    if (!taken) {
        vp_jw_rewind(w, mark);
    }
    return read;
}

/* One member written as it is (null, true, false, a number). */
static void vp_raw_member(vp_json_writer *w, int kind, const char *key, size_t key_length, const char *text,
                          size_t length)
{
    const size_t mark = vp_jw_mark(w);
    if (vp_jw_member_n(w, kind, key, key_length)) {
        vp_jw_raw(w, text, length);
    } else {
        vp_jw_rewind(w, mark);
    }
}

/* A key under which strings are shortened as file paths are. */
static bool vp_is_path_key(const char *key, size_t key_length)
{
    return key != nullptr && key_length == 4 && (memcmp(key, "path", 4) == 0 || memcmp(key, "file", 4) == 0);
}

/* A short string is stored as it is, up to an embedded NUL, with no copy:
 * only a string over its limit is formatted into a buffer, in a frame of its
 * own so that the recursion keeps small frames. */
__attribute__((noinline)) static size_t vp_store_shortened(vp_json_writer *w, int kind, const char *key,
                                                           size_t key_length, const char *text, size_t length,
                                                           size_t limit)
{
    char buffer[VP_STRING_BUFFER_SIZE];
    size_t stored_length = 0;
    const char *stored = vp_bound_text(text, length, limit, buffer, &stored_length);
    vp_string_member(w, kind, key, key_length, stored, stored_length);
    return stored_length;
}

static int vp_string(vp_json_writer *w, int kind, const char *key, size_t key_length, const char *text,
                     size_t length)
{
    if (text == nullptr) {
        return 0;
    }
    const bool is_path = vp_is_path_key(key, key_length);
    const size_t limit =
        vp_clamp_string_limit(is_path ? VPG(max_filepath_len_in_json) : VPG(max_string_len_in_json));
    size_t stored_length;
    if (length <= limit) {
        /* kept whole, up to an embedded NUL */
        stored_length = vp_string_member(w, kind, key, key_length, text, length);
    } else {
        stored_length = vp_store_shortened(w, kind, key, key_length, text, length, limit);
    }
    return vp_estimate(key_length, (int64_t)stored_length);
}

int DumpStringWithMaxLength(vp_json_writer *w, int kind, const char *key, const char *text, size_t length)
{
    return vp_string(w, kind, key, vp_key_length(key), text, length);
}

/* The placeholder strings of values that are not rendered themselves. */
static int vp_dump_placeholder(vp_json_writer *w, int kind, const char *key, size_t key_length, const char *text,
                               int estimate)
{
    vp_string_member(w, kind, key, key_length, text, strlen(text));
    return vp_estimate(key_length, estimate);
}

__attribute__((noinline)) static int vp_dump_double(vp_json_writer *w, int kind, const char *key, size_t key_length,
                                                    double value)
{
    /* formatted by the C library (the engine's own snprintf writes INF for
     * both infinities) */
    char buffer[VP_FLOAT_BUFFER_SIZE];
    size_t length = vp_format_double(value, buffer);
    int string_estimate = vp_string(w, kind, key, key_length, buffer, length);
    return vp_estimate(0, (int64_t)string_estimate + VP_ESTIMATE_STRING);
}

static int vp_dump_long(vp_json_writer *w, int kind, const char *key, size_t key_length, zend_long value)
{
    const size_t mark = vp_jw_mark(w);
    if (vp_jw_member_n(w, kind, key, key_length)) {
        vp_jw_integer(w, (int64_t)value);
    } else {
        vp_jw_rewind(w, mark);
    }
    return vp_estimate(key_length, (int64_t)vp_decimal_digits(value) + VP_ESTIMATE_SCALAR);
}

static int vp_dump_array(vp_json_writer *w, int kind, const char *key, size_t key_length, HashTable *table, int depth,
                         int max_bytes)
{
    if (zend_hash_num_elements(table) == 0) {
        return 0;
    }
    size_t mark = 0;
    bool opened = false;
    bool taken = false;
    bool is_object = false;
    int position = 0;
    int64_t used = 0;
    zend_ulong index;
    zend_string *string_key;
    zval *element;
    ZEND_HASH_FOREACH_KEY_VAL_IND(table, index, string_key, element) {
        (void)index;
        ++position;
        if (!opened) {
            /* the first element decides: object when it has a string key */
            is_object = string_key != nullptr;
            mark = vp_jw_mark(w);
            taken = vp_jw_member_n(w, kind, key, key_length);
            vp_jw_char(w, is_object ? '{' : '[');
            opened = true;
        }
        if (depth <= 1) {
            /* no depth left for the elements: the container stays empty */
            break;
        }
        const char *element_key = nullptr;
        size_t element_key_length = 0;
        char position_key[VP_POSITION_KEY_BUFFER_SIZE];
        if (is_object) {
            if (string_key != nullptr) {
                element_key = ZSTR_VAL(string_key);
                /* read up to a NUL in it, as every key is */
                element_key_length = strnlen(element_key, ZSTR_LEN(string_key));
            } else {
                vp_position_key(position, position_key);
                element_key = position_key;
                element_key_length = strlen(position_key);
            }
        }
        used += vp_node(w, is_object ? VP_JSON_OBJECT : VP_JSON_ARRAY, element_key, element_key_length, element,
                        depth - 1, (int)(max_bytes - used));
        if (used >= max_bytes) {
            break;
        }
    } ZEND_HASH_FOREACH_END();
    if (!opened) {
        /* every slot was a hole */
        return 0;
    }
    vp_jw_char(w, is_object ? '}' : ']');
    if (!taken) {
        vp_jw_rewind(w, mark);
    }
    return vp_estimate(key_length, used + VP_ESTIMATE_ARRAY);
}

int DumpPhpNodeWithMaxBytes(vp_json_writer *w, int kind, const char *key, zval *value, int depth, int max_bytes)
{
    return vp_node(w, kind, key, vp_key_length(key), value, depth, max_bytes);
}

int vp_render_member(vp_json_writer *w, int kind, const zend_string *key, zval *value, int depth, int max_bytes)
{
    const char *text = ZSTR_VAL(key);
    return vp_node(w, kind, text, strnlen(text, ZSTR_LEN(key)), value, depth, max_bytes);
}

static int vp_node(vp_json_writer *w, int kind, const char *key, size_t key_length, zval *value, int depth,
                   int max_bytes)
{
    if (max_bytes < 1 || value == nullptr) {
        return 0;
    }
    switch (Z_TYPE_P(value)) {
        case IS_UNDEF:
            return vp_dump_placeholder(w, kind, key, key_length, "(unknown)", VP_ESTIMATE_UNKNOWN);
        case IS_NULL:
            vp_raw_member(w, kind, key, key_length, "null", 4);
            return vp_estimate(key_length, VP_ESTIMATE_SCALAR);
        case IS_FALSE:
            vp_raw_member(w, kind, key, key_length, "false", 5);
            return vp_estimate(key_length, VP_ESTIMATE_SCALAR);
        case IS_TRUE:
            vp_raw_member(w, kind, key, key_length, "true", 4);
            return vp_estimate(key_length, VP_ESTIMATE_SCALAR);
        case IS_LONG:
            return vp_dump_long(w, kind, key, key_length, Z_LVAL_P(value));
        case IS_DOUBLE:
            return vp_dump_double(w, kind, key, key_length, Z_DVAL_P(value));
        case IS_STRING: {
            int string_estimate = vp_string(w, kind, key, key_length, Z_STRVAL_P(value), Z_STRLEN_P(value));
            return vp_estimate(0, (int64_t)string_estimate + VP_ESTIMATE_STRING);
        }
        case IS_ARRAY:
            return vp_dump_array(w, kind, key, key_length, Z_ARRVAL_P(value), depth, max_bytes);
        case IS_OBJECT:
            return vp_dump_placeholder(w, kind, key, key_length, "(object)", VP_ESTIMATE_OBJECT);
        case IS_RESOURCE:
            return vp_dump_placeholder(w, kind, key, key_length, "(resource)", VP_ESTIMATE_RESOURCE);
        case IS_REFERENCE:
            /* never followed, so self-referencing structures end here */
            return vp_dump_placeholder(w, kind, key, key_length, "(reference)", VP_ESTIMATE_REFERENCE);
        default:
            return vp_dump_placeholder(w, kind, key, key_length, "(unknown)", VP_ESTIMATE_UNKNOWN);
    }
}

void DumpHashTable(HashTable *table, vp_json_writer *w)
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
        used += (uint64_t)DumpPhpNodeWithMaxBytes(w, VP_JSON_OBJECT, key, value, VP_TABLE_DEPTH, budget);
        if (used >= max_bytes) {
            break;
        }
    } ZEND_HASH_FOREACH_END();
}
