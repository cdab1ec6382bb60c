#include "channel/response.h"

#include <string.h>
#include <time.h>

#include "channel/actions.h"
#include "channel/base64.h"
#include "channel/error_sink.h"
#include "host/module.h"


/* Decodes the agent's base64 "response_php" and keeps the code between the
 * tags in the record. Anything malformed is ignored; a NUL byte inside the
 * decoded text is also reported. */
static void vp_take_response_php(const char *encoded, AgentResponse *response)
{
    const size_t size = b64_decoded_size(encoded);
    /* decoded outside the script's memory: only the code itself, which runs
     * in the request, is kept in request memory */
    char *decoded = static_cast<char *>(malloc(size + 1));
    if (decoded == nullptr) {
        return;
    }
    if (b64_decode(encoded, decoded, size + 1)) {
        const size_t length = strlen(decoded);
        size_t offset = 0;
        size_t code_length = 0;
        if (length != size) {
            vp_report_error(1008, "Invalid PHP code in response: decoded length(%d), expected(%d)", (int)length,
                              (int)size);
        } else if (vp_php_between_tags(decoded, size, &offset, &code_length)) {
            response->response_php = estrndup(decoded + offset, code_length);
        }
    }
    free(decoded);
}

/* The context of the last verdict, printed compact: process memory, held
 * here so that a request that ends by a fatal error between the verdict and
 * its release leaves nothing behind but this one text. */
static char *vp_held_context;

static void vp_release_held_context(void)
{
    if (vp_held_context != nullptr) {
        cJSON_free(vp_held_context);
        vp_held_context = nullptr;
    }
}

void vp_verdict_release(void)
{
    vp_release_held_context();
}

bool GetResponseFromJson(const char *text, AgentResponse *response)
{
    if (response == nullptr) {
        return false;
    }
    response->response_php = nullptr;
    uint32_t action = VP_ACTION_NONE;
    cJSON *context = nullptr;
    const char *php = nullptr;
    /* The reply's tree, like every tree of the module, lives in process
     * memory: a large verdict never counts against the script's limit. */
    cJSON *tree = vp_parse_verdict(text, &action, &context, &php);
    if (tree == nullptr) {
        return false;
    }
    response->action = action;
    response->context = nullptr;
    if (context != nullptr) {
        vp_release_held_context();
        vp_held_context = cJSON_PrintUnformatted(context);
        cJSON_Delete(context);
        response->context = vp_held_context;
    }
    if (php != nullptr) {
        vp_take_response_php(php, response);
    }
    cJSON_Delete(tree);
    return true;
}

void FreeAgentResponse(AgentResponse *response)
{
    if (response == nullptr) {
        return;
    }
    if (response->context != nullptr) {
        if (response->context == vp_held_context) {
            vp_release_held_context();
        }
        response->context = nullptr;
    }
}
