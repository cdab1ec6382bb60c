#ifdef VP_TESTING

#include "host/testing.h"

#include "host/module.h"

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

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_set, 0, 0, 2)
    ZEND_ARG_INFO(0, field)
    ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

static const zend_function_entry vp_test_functions[] = {
    ZEND_FE(__vorlix_test_set, arginfo_vp_test_set)
    ZEND_FE_END
};

void vp_register_test_functions(int module_type)
{
    zend_register_functions(nullptr, vp_test_functions, nullptr, module_type);
}

#endif
