#include "intercept/intercept.h"

void vorlixprotect_execute_internal(int id, vp_handler saved_handler, zend_execute_data *call, zval *return_value)
{
    saved_handler(call, return_value);
}
