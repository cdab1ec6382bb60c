/*
 * Writes frames in the layout frame.h describes, and checks that the braces and brackets in JSON
 * text balance.
 */
#include "channel/frame.h"

#include <string.h>

void vp_write_frame_header(uint8_t *out, uint32_t message_type, uint8_t wait_for_response)
{
    // The wait flag is widened to four bytes so it fills offsets 4 to 7 in host byte order.
    const uint32_t wait = wait_for_response;
    memcpy(out, &message_type, sizeof(message_type));
    memcpy(out + 4, &wait, sizeof(wait));
    memset(out + 8, 0, 16);
}

void vp_write_frame(uint8_t *out, uint32_t message_type, uint8_t wait_for_response, const char *text,
                    size_t length, uint8_t terminator)
{
    vp_write_frame_header(out, message_type, wait_for_response);
    memcpy(out + VP_FRAME_HEADER_SIZE, text, length);
    // Example: a 100-byte text makes a 125-byte frame, with the terminator at index 124.
    out[VP_FRAME_HEADER_SIZE + length] = terminator;
}

bool CountBalancedBrackets(const char *text)
{
    if (text == nullptr || text[0] == '\0' || text[0] == VP_BELL) {
        return true;
    }
    int32_t braces = 0;
    int32_t brackets = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char *p = text; *p != '\0' && *p != VP_BELL; ++p) {
        const char c = *p;
        if (escaped) {
            escaped = false;
            continue;
        }
        // Escapes apply outside strings too. The escaped character is skipped whatever it is, so
        // \" never toggles the string state.
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            continue;
        }
        if (in_string) {
            continue;
        }
        switch (c) {
            case '{': ++braces; break;
            case '}': --braces; break;
            case '[': ++brackets; break;
            case ']': --brackets; break;
            default: break;
        }
    }
    // Only the totals at the end are compared, so "}{" counts as balanced.
    return braces == 0 && brackets == 0;
}
