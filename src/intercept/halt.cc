#include "intercept/halt.h"

#include "channel/frame.h"
#include "events/json_text.h"
#include "events/envelope.h"
#include "host/module.h"

extern "C" {
#include "main/php_output.h"
}

void VORLIX_STOP_EXECUTION(const char *file, const char *function_name, AgentResponse *response)
{
    cJSON *report = cJSON_CreateObject();
    cJSON_AddItemToObject(report, "action", vp_json_integer(2));
    DumpCommonFields(report, file, function_name, true);
    if (response != nullptr && response->context != nullptr) {
        cJSON_AddItemToObject(report, "context", response->context);
        response->context = nullptr;  /* the report owns it now */
    }

    VPS(total_activations) += 1;
    SendCommBuffer(VP_MSG_HALT, report, nullptr, 0, 500000);

    /* exit() unwinds the script once control is back in the engine; the
     * message printed after it is still part of the output. */
    zend_eval_string("exit();", nullptr, "Exit Code");
    php_printf("%s", VP_HALT_MESSAGE);
    php_output_flush();

    cJSON_Delete(report);
}
