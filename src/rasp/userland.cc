/*
 * The functions agent-supplied code calls. They serve only while such code
 * runs; called from anywhere else they refuse, and every refusal but
 * __vrstop's is counted.
 */
#include "host/module.h"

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
    vp_refuse_outside_agent_code();
}

ZEND_FUNCTION(__vrigc)
{
    vp_refuse_outside_agent_code();
}

ZEND_FUNCTION(__vrmta)
{
    zend_string *message;
    zval *wait_for_response;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(message)
        Z_PARAM_ZVAL(wait_for_response)
    ZEND_PARSE_PARAMETERS_END();
    (void)message;
    switch (Z_TYPE_P(wait_for_response)) {
        case IS_TRUE:
        case IS_FALSE:
        case IS_ARRAY:
            break;
        default:
            return;
    }
    vp_refuse_outside_agent_code();
}

ZEND_FUNCTION(__vrinclude)
{
    vp_refuse_outside_agent_code();
    RETURN_FALSE;
}

ZEND_FUNCTION(__vrbfw)
{
    vp_refuse_outside_agent_code();
}
