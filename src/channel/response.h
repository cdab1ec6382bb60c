/*
 * The agent's verdict on a signal event, as its JSON answer says: the action,
 * the context the agent wants back with a halt report, and the PHP code the
 * agent may send to decide the action inside the request (run by
 * rasp/response_code).
 */
#ifndef VORLIXPROTECT_CHANNEL_RESPONSE_H
#define VORLIXPROTECT_CHANNEL_RESPONSE_H

#include "channel/transport.h"

/* Reads the reply text (NUL-terminated JSON) into response: the action, a
 * copy of "context" when the action is 1 or 2, and the PHP code of
 * "response_php" when it decodes to a well-formed script. true when the reply
 * parsed and held "action". */
bool GetResponseFromJson(const char *text, AgentResponse *response);

/* Releases the record's context, if any, and clears the field. */
void FreeAgentResponse(AgentResponse *response);

/* Releases what the verdict reader holds (module shut-down). */
void vp_verdict_release(void);

#endif
