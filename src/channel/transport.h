/*
 * The agent channel: a Unix-domain stream socket in the abstract namespace
 * whose peer must run as root. Every message leaves through SendCommBuffer.
 */
#ifndef VORLIXPROTECT_CHANNEL_TRANSPORT_H
#define VORLIXPROTECT_CHANNEL_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#define VP_AGENT_SOCKET_NAME "/tmp/vorlix-agent.socket"

/* comm_method */
enum {
    VP_COMM_NONE = 0,   /* no attempt yet */
    VP_COMM_FAILED = 1, /* the last attempt failed */
    VP_COMM_AUDS = 2,   /* connected */
};

/* What a waited message brought back; owned by the caller of SendCommBuffer. */
typedef struct AgentResponse {
    uint32_t message_type;  /* 8 when a reply to a signal event arrived */
    uint32_t action;        /* 0 none, 1 report, 2 block */
    cJSON *context;         /* the reply's "context", owned here */
    char *raw_reply;        /* type 10: the reply text, request memory, the caller's */
    char *response_php;     /* decoded PHP from the reply, request memory */
} AgentResponse;

/* 0: sent (and, when waited for, a non-empty reply arrived and was handled); 1: dropped. */
int SendCommBuffer(uint32_t message_type, cJSON *json, AgentResponse *response, uint8_t wait_for_response,
                   uint32_t timeout_us);

/* 1 when connected; otherwise the failure is recorded and counted. */
int EstablishAUDSConnection(void);

/* Waits for one bell-terminated reply; 1 with the text (request memory, NUL
 * in place of the bell), 0 without. */
int ReadAUDS(int fd, char **out_text, size_t *out_length, uint32_t message_type);

/* Discards whatever is waiting on the connection. */
void ClearAUDS(int fd);

void SetAUDSConnectFailure(int error_number, const char *text);

#endif
