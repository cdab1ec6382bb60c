/*
 * The frame the module writes to the agent, and the reply framing. Integers are
 * in the host's byte order (the agent runs on the same host).
 *
 *   offset 0   u32  message type
 *   offset 4   u32  wait flag (1: the module waits for a reply)
 *   offset 8   16   reserved, zero
 *   offset 24  n    JSON text, no terminating NUL
 *   offset 24+n 1   terminator: 0x07 while the stream is connected, else 0x00
 *
 * A reply is text followed by one 0x07 byte.
 */
#ifndef VORLIXPROTECT_CHANNEL_FRAME_H
#define VORLIXPROTECT_CHANNEL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#define VP_FRAME_HEADER_SIZE 24
#define VP_FRAME_OVERHEAD (VP_FRAME_HEADER_SIZE + 1)
#define VP_BELL 0x07

enum {
    VP_MSG_HALT = 2,
    VP_MSG_FILE = 3,
    VP_MSG_STATS = 4,
    VP_MSG_COMMAND = 7,
    VP_MSG_SIGNAL = 8,
    VP_MSG_RASP_DIRECT = 10,
    VP_MSG_ERROR = 11,
};

/* Writes the header alone into the first VP_FRAME_HEADER_SIZE bytes of out. */
void vp_write_frame_header(uint8_t *out, uint32_t message_type, uint8_t wait_for_response);

/* Writes the header, the text and the terminator into out, which holds
 * length + VP_FRAME_OVERHEAD bytes. */
void vp_write_frame(uint8_t *out, uint32_t message_type, uint8_t wait_for_response, const char *text,
                    size_t length, uint8_t terminator);

/* True when the braces and brackets outside JSON strings balance. The text is
 * read up to its first 0x07 or NUL; empty text is balanced. A backslash escapes
 * the next character only when it is not itself escaped. */
bool CountBalancedBrackets(const char *text);

/* Only types 4, 8 and 10 ever wait for a reply. */
static inline bool vp_message_type_waits(uint32_t message_type)
{
    return message_type == VP_MSG_STATS || message_type == VP_MSG_SIGNAL || message_type == VP_MSG_RASP_DIRECT;
}

#endif
