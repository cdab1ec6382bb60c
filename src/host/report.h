#ifndef VORLIXPROTECT_HOST_REPORT_H
#define VORLIXPROTECT_HOST_REPORT_H

#include <time.h>

#include <cjson/cJSON.h>

/* Builds and sends the statistics report of this kind (0 start-up, 1
 * running, 2 shut-down). True when it was delivered (and, where a reply is
 * awaited, one arrived and was applied) or was skipped inside agent code. */
bool SendModuleDataToAgent(int kind);

/* Fills object with the report of this kind; the caller owns the object. */
void DumpModuleDataToJson(cJSON *object, int kind);

/* Answers the local status request with the status document. */
void HtmlInfoResponse(void);

/* At request end: sends a "running" report when it is due. */
void RshutdownCheckTimeToSendStats(time_t now);

#endif
