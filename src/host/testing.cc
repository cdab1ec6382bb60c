#ifdef VP_TESTING

#include "host/testing.h"

#include "host/module.h"

#include <limits.h>

#include <cjson/cJSON.h>

#include "events/render.h"

/* __vorlix_test_set(string $field, int $value): sets a numeric settings field. */
static ZEND_FUNCTION(__vorlix_test_set)
{
    zend_string *field;
    zend_long value;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(field)
        Z_PARAM_LONG(value)
    ZEND_PARSE_PARAMETERS_END();
    const char *name = ZSTR_VAL(field);
    if (strcmp(name, "max_string_len_in_json") == 0) {
        VPG(max_string_len_in_json) = (int32_t)value;
    } else if (strcmp(name, "max_filepath_len_in_json") == 0) {
        VPG(max_filepath_len_in_json) = (int32_t)value;
    } else if (strcmp(name, "max_bytes_in_json") == 0) {
        VPG(max_bytes_in_json) = (uint32_t)value;
    } else if (strcmp(name, "max_bytes_in_json_auds") == 0) {
        VPG(max_bytes_in_json_auds) = (uint32_t)value;
    } else if (strcmp(name, "long_running_secs") == 0) {
        VPG(long_running_secs) = (int64_t)value;
    } else if (strcmp(name, "send_user_provided_data") == 0) {
        VPG(send_user_provided_data) = (uint8_t)value;
    } else if (strcmp(name, "comm_method") == 0) {
        VPG(comm_method) = (uint32_t)value;
    } else {
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

static int vp_clamp_to_int(zend_long value)
{
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

/* The parent a test renders into: "object", "array", "string" (a kind that
 * takes no children) or "none" (a null parent). */
static cJSON *vp_test_parent(const zend_string *kind)
{
    if (zend_string_equals_literal(kind, "array")) return cJSON_CreateArray();
    if (zend_string_equals_literal(kind, "string")) return cJSON_CreateString("parent");
    if (zend_string_equals_literal(kind, "none")) return nullptr;
    return cJSON_CreateObject();
}

/* Fills return_value with [compact JSON of parent or null, estimate] and
 * releases parent. */
static void vp_test_result(zval *return_value, cJSON *parent, int estimate)
{
    array_init(return_value);
    char *printed = parent != nullptr ? cJSON_PrintUnformatted(parent) : nullptr;
    if (printed != nullptr) {
        add_next_index_string(return_value, printed);
        cJSON_free(printed);
    } else {
        add_next_index_null(return_value);
    }
    add_next_index_long(return_value, estimate);
    cJSON_Delete(parent);
}

/* __vorlix_test_render(mixed $value, ?string $key = null, int $depth = 10,
 *                      int $budget = 51200, string $parent = "object"): array
 * DumpPhpNodeWithMaxBytes into a fresh parent: [JSON of the parent, estimate]. */
static ZEND_FUNCTION(__vorlix_test_render)
{
    zval *value;
    zend_string *key = nullptr;
    zend_long depth = 10;
    zend_long budget = 51200;
    zend_string *parent_kind = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 5)
        Z_PARAM_ZVAL(value)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(key)
        Z_PARAM_LONG(depth)
        Z_PARAM_LONG(budget)
        Z_PARAM_STR(parent_kind)
    ZEND_PARSE_PARAMETERS_END();
    cJSON *parent = parent_kind != nullptr ? vp_test_parent(parent_kind) : cJSON_CreateObject();
    int estimate = DumpPhpNodeWithMaxBytes(parent, key != nullptr ? ZSTR_VAL(key) : nullptr, value,
                                           vp_clamp_to_int(depth), vp_clamp_to_int(budget));
    vp_test_result(return_value, parent, estimate);
}

/* __vorlix_test_dump_string(?string $text, ?string $key = null, string $parent = "object"): array
 * DumpStringWithMaxLength into a fresh parent: [JSON of the parent, estimate]. */
static ZEND_FUNCTION(__vorlix_test_dump_string)
{
    zend_string *text;
    zend_string *key = nullptr;
    zend_string *parent_kind = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 3)
        Z_PARAM_STR_OR_NULL(text)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(key)
        Z_PARAM_STR(parent_kind)
    ZEND_PARSE_PARAMETERS_END();
    cJSON *parent = parent_kind != nullptr ? vp_test_parent(parent_kind) : cJSON_CreateObject();
    int estimate = DumpStringWithMaxLength(parent, key != nullptr ? ZSTR_VAL(key) : nullptr,
                                           text != nullptr ? ZSTR_VAL(text) : nullptr,
                                           text != nullptr ? ZSTR_LEN(text) : 0);
    vp_test_result(return_value, parent, estimate);
}

/* __vorlix_test_dump_table(array $table): string
 * DumpHashTable into a fresh object: its compact JSON. */
static ZEND_FUNCTION(__vorlix_test_dump_table)
{
    HashTable *table;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_ARRAY_HT(table)
    ZEND_PARSE_PARAMETERS_END();
    cJSON *object = cJSON_CreateObject();
    DumpHashTable(table, object);
    char *printed = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    if (printed == nullptr) {
        RETURN_FALSE;
    }
    RETVAL_STRING(printed);
    cJSON_free(printed);
}

/* __vorlix_test_render_crafted(string $kind, ?string $key = null, bool $as_table = false): array
 * Renders values userland cannot pass in: "undef" (an undefined value),
 * "other" (an engine-internal pointer value), "indirect" (a table like a
 * symbol table: "a" => indirect 7, "b" => indirect to an undefined slot,
 * 9 => 3) and "holes" (a table whose only slot is indirect to an undefined
 * slot). With $as_table the table goes through DumpHashTable instead.
 * Returns [JSON of the parent object, estimate]. */
static ZEND_FUNCTION(__vorlix_test_render_crafted)
{
    zend_string *kind;
    zend_string *key = nullptr;
    bool as_table = false;
    ZEND_PARSE_PARAMETERS_START(1, 3)
        Z_PARAM_STR(kind)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(key)
        Z_PARAM_BOOL(as_table)
    ZEND_PARSE_PARAMETERS_END();
    zval value;
    zval seven;
    zval hole;
    zval slot;
    HashTable *table = nullptr;
    ZVAL_LONG(&seven, 7);
    ZVAL_UNDEF(&hole);
    if (zend_string_equals_literal(kind, "undef")) {
        ZVAL_UNDEF(&value);
    } else if (zend_string_equals_literal(kind, "other")) {
        ZVAL_PTR(&value, &seven);
    } else if (zend_string_equals_literal(kind, "indirect") || zend_string_equals_literal(kind, "holes")) {
        table = zend_new_array(4);
        if (zend_string_equals_literal(kind, "indirect")) {
            ZVAL_INDIRECT(&slot, &seven);
            zend_hash_str_add_new(table, "a", 1, &slot);
        }
        ZVAL_INDIRECT(&slot, &hole);
        zend_hash_str_add_new(table, "b", 1, &slot);
        if (zend_string_equals_literal(kind, "indirect")) {
            ZVAL_LONG(&slot, 3);
            zend_hash_index_add_new(table, 9, &slot);
        }
        ZVAL_ARR(&value, table);
    } else {
        RETURN_FALSE;
    }
    cJSON *parent = cJSON_CreateObject();
    int estimate = 0;
    if (as_table && table != nullptr) {
        DumpHashTable(table, parent);
    } else {
        estimate = DumpPhpNodeWithMaxBytes(parent, key != nullptr ? ZSTR_VAL(key) : nullptr, &value, 10, 51200);
    }
    if (table != nullptr) {
        zend_array_destroy(table);
    }
    vp_test_result(return_value, parent, estimate);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_set, 0, 0, 2)
    ZEND_ARG_INFO(0, field)
    ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_render, 0, 0, 1)
    ZEND_ARG_INFO(0, value)
    ZEND_ARG_INFO(0, key)
    ZEND_ARG_INFO(0, depth)
    ZEND_ARG_INFO(0, budget)
    ZEND_ARG_INFO(0, parent)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_dump_string, 0, 0, 1)
    ZEND_ARG_INFO(0, text)
    ZEND_ARG_INFO(0, key)
    ZEND_ARG_INFO(0, parent)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_dump_table, 0, 0, 1)
    ZEND_ARG_INFO(0, table)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_render_crafted, 0, 0, 1)
    ZEND_ARG_INFO(0, kind)
    ZEND_ARG_INFO(0, key)
    ZEND_ARG_INFO(0, as_table)
ZEND_END_ARG_INFO()

static const zend_function_entry vp_test_functions[] = {
    ZEND_FE(__vorlix_test_set, arginfo_vp_test_set)
    ZEND_FE(__vorlix_test_render, arginfo_vp_test_render)
    ZEND_FE(__vorlix_test_dump_string, arginfo_vp_test_dump_string)
    ZEND_FE(__vorlix_test_dump_table, arginfo_vp_test_dump_table)
    ZEND_FE(__vorlix_test_render_crafted, arginfo_vp_test_render_crafted)
    ZEND_FE_END
};

void vp_register_test_functions(int module_type)
{
    zend_register_functions(nullptr, vp_test_functions, nullptr, module_type);
}

#endif
