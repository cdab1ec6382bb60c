#ifndef VORLIXPROTECT_HOST_REPORT_H
#define VORLIXPROTECT_HOST_REPORT_H

#include <stdint.h>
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

/* While the settings in force are not the agent's (the start-up report got
 * no answer, or the agent stayed silent until the defaults came back), a
 * process asks for them at request start, at most once per period: settings
 * are back in force within that period of the agent answering again. */
#define VP_SETTINGS_PROBE_US 1000000
void vp_refresh_stale_settings(void);

/* The next such request no sooner than delay_us from now. */
void vp_settings_probe_after(int64_t delay_us);

#endif
