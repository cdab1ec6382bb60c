/*
 * The agent's verdict on a signal event: the action, the context the agent
 * wants back with a halt report, and the PHP code the agent may send to decide
 * the action inside the request.
 */
#ifndef VORLIXPROTECT_CHANNEL_RESPONSE_H
#define VORLIXPROTECT_CHANNEL_RESPONSE_H

#include "channel/transport.h"

/* Reads the reply text (NUL-terminated JSON) into response: the action, a
 * copy of "context" when the action is 1 or 2, and the PHP code of
 * "response_php" when it decodes to a well-formed script. true when the reply
 * parsed and held "action". */
bool GetResponseFromJson(const char *text, AgentResponse *response);

/* Runs the record's PHP code and takes the action from its global
 * $vorlix_action. Always writes the action (0 on any failure); true when the
 * code left a valid action. */
bool GetResponseFromPhp(AgentResponse *response);

/* Reads the verdict the record's reply holds (a reply to a signal event):
 * the JSON answer, then its PHP code when it brought some. A reply that is not
 * a JSON object, or gives no usable action, leaves action 0 and moves the
 * long-running deadline. Without a reply the record is left as it is. */
void vp_read_verdict(AgentResponse *response);

/* Releases the record's context, if any, and clears the field. */
void FreeAgentResponse(AgentResponse *response);

/* Releases what the verdict reader holds (module shut-down). */
void vp_verdict_release(void);

#endif
