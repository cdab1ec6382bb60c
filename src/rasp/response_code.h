/*
 * The agent's verdict read whole: the JSON answer, then the PHP code it may
 * carry, run as agent code.
 */
#ifndef VORLIXPROTECT_RASP_RESPONSE_CODE_H
#define VORLIXPROTECT_RASP_RESPONSE_CODE_H

#include "channel/response.h"

/* Runs the record's PHP code and takes the action from its global
 * $vorlix_action. Always writes the action (0 on any failure); true when the
 * code left a valid action. */
bool GetResponseFromPhp(AgentResponse *response);

/* Reads the verdict the record's reply holds (a reply to a signal event):
 * the JSON answer, then its PHP code when it brought some. A reply that is not
 * a JSON object, or gives no usable action, leaves action 0 and moves the
 * long-running deadline. Without a reply the record is left as it is. */
void vp_read_verdict(AgentResponse *response);

#endif
