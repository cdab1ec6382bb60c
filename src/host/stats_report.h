/*
 * The module's account of itself: the statistics report sent to the agent at
 * start-up, at intervals and at shut-down, and the local status document.
 */
#ifndef VORLIXPROTECT_HOST_STATS_REPORT_H
#define VORLIXPROTECT_HOST_STATS_REPORT_H

#include <stdint.h>

#include <cjson/cJSON.h>

enum {
    VP_REPORT_STARTUP = 0,
    VP_REPORT_RUNNING = 1,
    VP_REPORT_SHUTDOWN = 2,
};

/* What the engine knows about the host, for the report. */
typedef struct vp_host_identity {
    const char *ini;     /* php.ini the engine opened, or null */
    const char *php;     /* the engine version the module was built for */
    const char *sapi;    /* server-API name */
    const char *server;  /* server software, or empty */
} vp_host_identity;

/* Fills object with the report of this kind. */
void vp_dump_module_data(cJSON *object, int kind, const vp_host_identity *host);

/* Fills object with the status document; now is the current time. */
void vp_dump_status(cJSON *object, int64_t now, int32_t pid, const vp_host_identity *host);

#endif
