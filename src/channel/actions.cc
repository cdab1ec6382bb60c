/*
 * Reads the agent's verdict replies without the PHP engine. It turns action names and JSON numbers
 * into action codes, finds the PHP code between open and close tags, and checks whether a reply's
 * request id fits the asking request. vp_parse_verdict gets its action through
 * vp_action_from_number and hands its parsed tree to the caller.
 */
#include "channel/actions.h"

#include <math.h>
#include <string.h>

#define VP_OPEN_TAG "<?php"
#define VP_OPEN_TAG_LENGTH (sizeof(VP_OPEN_TAG) - 1)

unsigned long GetUnsignedActionFromString(const char *name)
{
    if (name == nullptr) {
        return VP_ACTION_NONE;
    }
    if (strcmp(name, "block") == 0) {
        return VP_ACTION_BLOCK;
    }
    if (strcmp(name, "report") == 0 || strcmp(name, "log") == 0) {
        return VP_ACTION_REPORT;
    }
    return VP_ACTION_NONE;
}

// Clamps before the cast, since casting an out-of-range double to int32_t is undefined. For
// example, 2.9 truncates to 2 (block), and 1e12 saturates to INT32_MAX, which then gives 0.
uint32_t vp_action_from_number(double number)
{
    int32_t value;
    if (isnan(number)) {
        value = 0;
    } else if (number >= (double)INT32_MAX) {
        value = INT32_MAX;
    } else if (number <= (double)INT32_MIN) {
        value = INT32_MIN;
    } else {
        value = (int32_t)number; /* truncates toward zero */
    }
    // The unsigned comparison folds negative values into the too-large case: -1 becomes
    // 0xFFFFFFFF, which is above 2, so it gives 0.
    return (uint32_t)value <= (uint32_t)VP_ACTION_BLOCK ? (uint32_t)value : (uint32_t)VP_ACTION_NONE;
}

bool vp_php_between_tags(const char *text, size_t length, size_t *code_offset, size_t *code_length)
{
    if (text == nullptr || code_offset == nullptr || code_length == nullptr) {
        return false;
    }
    if (length <= 4 || length < VP_OPEN_TAG_LENGTH || memcmp(text, VP_OPEN_TAG, VP_OPEN_TAG_LENGTH) != 0) {
        return false;
    }
    /* The close tag must end the text, or be followed by one character only:
     * look for it in the last three bytes. */
    const char *close = strstr(text + length - 3, "?>");
    // strstr stops at the terminating NUL, so the search covers only the last three bytes of the
    // text.
    if (close == nullptr) {
        return false;
    }
    *code_offset = VP_OPEN_TAG_LENGTH;
    *code_length = (size_t)(close - text) - VP_OPEN_TAG_LENGTH;
    // Example: "<?php echo 1;?>" is 15 bytes. The search from byte 12 finds "?>" at 13, giving
    // offset 5 and length 8 (" echo 1;").
    return true;
}

cJSON *vp_parse_verdict(const char *text, uint32_t *action, cJSON **context, const char **response_php)
{
    *action = VP_ACTION_NONE;
    *context = nullptr;
    *response_php = nullptr;
    if (text == nullptr) {
        return nullptr;
    }
    // The tree goes back to the caller, and *response_php points into it, so that text is valid
    // only until the caller deletes the tree.
    cJSON *tree = cJSON_Parse(text);
    if (tree == nullptr) {
        return nullptr;
    }
    const cJSON *number = cJSON_GetObjectItemCaseSensitive(tree, "action");
    if (number == nullptr) {
        cJSON_Delete(tree);
        return nullptr;
    }
    /* A value that is not a number reads as NaN and gives action 0. */
    *action = vp_action_from_number(cJSON_GetNumberValue(number));
    const cJSON *given = cJSON_GetObjectItemCaseSensitive(tree, "context");
    // The context is copied deeply so it outlives the tree. For action 0 any given context is
    // ignored.
    if ((*action == VP_ACTION_REPORT || *action == VP_ACTION_BLOCK) && given != nullptr) {
        *context = cJSON_Duplicate(given, 1);
    }
    const cJSON *php = cJSON_GetObjectItemCaseSensitive(tree, "response_php");
    if (cJSON_IsString(php) && php->valuestring != nullptr && php->valuestring[0] != '\0') {
        *response_php = php->valuestring;
    }
    return tree;
}

bool vp_verdict_request_matches(const char *text, size_t length, const char *request_id)
{
    static const char key[] = "\"request_id\"";
    // A plain byte search spares the parse for most replies; without the key, the reply is
    // accepted.
    if (text == nullptr || request_id == nullptr || memmem(text, length, key, sizeof(key) - 1) == nullptr) {
        return true; /* most replies: no parse */
    }
    cJSON *tree = cJSON_ParseWithLength(text, length);
    if (tree == nullptr) {
        return true; /* unusable either way; the verdict reader says so */
    }
    const cJSON *given = cJSON_IsObject(tree) ? cJSON_GetObjectItemCaseSensitive(tree, "request_id") : nullptr;
    // Only a string id naming another request rejects the reply. A tree that is not an object
    // yields a null item, which is accepted.
    const bool matches = !cJSON_IsString(given) || given->valuestring == nullptr ||
                         strcmp(given->valuestring, request_id) == 0;
    cJSON_Delete(tree);
    return matches;
}
