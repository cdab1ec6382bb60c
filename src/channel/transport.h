/*
 * The agent channel: a Unix-domain stream socket in the abstract namespace
 * whose peer must run as root. Every message leaves through SendCommBuffer,
 * which moves frames and hands a reply back to the caller that asked; what a
 * reply means is the caller's business (settings, verdicts, agent code).
 */
#ifndef VORLIXPROTECT_CHANNEL_TRANSPORT_H
#define VORLIXPROTECT_CHANNEL_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "events/json_writer.h"

#define VP_AGENT_SOCKET_NAME "/tmp/vorlix-agent.socket"

/* comm_method */
enum {
    VP_COMM_NONE = 0,   /* no attempt yet */
    VP_COMM_FAILED = 1, /* the last attempt failed */
    VP_COMM_AUDS = 2,   /* connected */
};

/* What a waited message brought back; owned by the caller of SendCommBuffer. */
typedef struct AgentResponse {
    uint32_t message_type;  /* the message's type when a reply arrived, else 0 */
    uint32_t action;        /* 0 none, 1 report, 2 block (filled by the verdict reader) */
    /* The verdict's "context" as compact JSON text, in process memory kept by
     * the verdict reader (outside the script's memory limit); valid until
     * FreeAgentResponse or the next verdict. */
    const char *context;
    /* The reply text, NUL in place of the bell. It lives in the channel's own
     * buffer (process memory, outside the script's memory limit) and stays
     * valid until the next waited message: copy what must outlive that. */
    const char *raw_reply;
    size_t raw_reply_length;
    char *response_php;     /* decoded PHP from the verdict, request memory */
} AgentResponse;

/* 0: sent (and, when waited for, a non-empty reply arrived and is in the
 * record); 1: dropped, or no reply. */
int SendCommBuffer(uint32_t message_type, cJSON *json, AgentResponse *response, uint8_t wait_for_response,
                   uint32_t timeout_us);

/* The same for an event written into a writer (events/envelope.h): the frame
 * is sent from the writer's own buffer, header and all. */
int SendCommWriter(uint32_t message_type, vp_json_writer *w, AgentResponse *response, uint8_t wait_for_response,
                   uint32_t timeout_us);

/* Whether a reply (NUL-terminated, length bytes) answers the question asked;
 * the asker's judgement, not the channel's. */
typedef bool (*vp_reply_check)(const char *text, size_t length);

/* SendCommWriter for a question whose asker can tell a reply that answers
 * another question (or none): such a reply is dropped, counted
 * (total_mismatched_replies_discarded), and the wait goes on for the time
 * left. accept may be null. */
int SendCommQuestion(uint32_t message_type, vp_json_writer *w, AgentResponse *response, uint8_t wait_for_response,
                     vp_reply_check accept);

/* Whether a message could go out now: connected, or a connection attempt is
 * due. Callers skip building an event when it is false; the message is then
 * counted as dropped (total_connect_attempts_skipped). */
bool vp_channel_may_send(void);

/* The same for a verdict question, which tries to connect whenever no
 * connection is open, whatever the pause between attempts. */
bool vp_channel_may_ask(void);

/* 1 when connected; otherwise the failure is recorded and counted. */
int EstablishAUDSConnection(void);

/* Waits for one bell-terminated reply; 1 with the text (the channel's buffer,
 * NUL in place of the bell), 0 without. */
int ReadAUDS(int fd, const char **out_text, size_t *out_length, uint32_t message_type);

/* What a discard found. */
typedef struct vp_discarded {
    uint32_t bells;      /* bell bytes among them: replies that ended */
    bool ends_with_bell; /* the last byte was a bell: no reply half read */
    bool closed;         /* the agent closed the connection */
} vp_discarded;

/* Discards whatever is already waiting on the connection, without waiting;
 * returns the bytes discarded and fills *seen. */
size_t ClearAUDS(int fd, vp_discarded *seen);

void SetAUDSConnectFailure(int error_number, const char *text);

/* Releases the reply buffer (module shut-down). */
void vp_channel_release(void);

#endif
