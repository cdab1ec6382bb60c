#include "host/report.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "channel/frame.h"
#include "channel/settings.h"
#include "channel/transport.h"
#include "host/server_vars.h"
#include "host/module.h"
#include "host/request_rules.h"
#include "host/stats_report.h"

/* The php.ini the engine opened; exported by the engine, not declared in its headers. */
extern "C" PHPAPI char *php_ini_opened_path;

/* The server software as the first report found it; never cleared. */
static char szServerSoftware[128];

static void vp_describe_host(vp_host_identity *host, int kind)
{
    if (kind != VP_REPORT_SHUTDOWN && szServerSoftware[0] == '\0') {
        const char *server = vp_request_variable("SERVER_SOFTWARE", false);
        if (server != nullptr) {
            snprintf(szServerSoftware, sizeof(szServerSoftware), "%s", server);
        }
    }
    host->ini = php_ini_opened_path;
    host->php = PHP_VERSION;
    host->sapi = sapi_module.name;
    host->server = szServerSoftware;
}

void DumpModuleDataToJson(cJSON *object, int kind)
{
    vp_host_identity host;
    vp_describe_host(&host, kind);
    vp_dump_module_data(object, kind, &host);
}

bool SendModuleDataToAgent(int kind)
{
    if (VPG(in_rasp_context)) {
        return true;
    }
    if (!vp_channel_may_send()) {
        return false;
    }
    /* what the engine is asked comes first: nothing can end the request
     * while the tree is held */
    vp_host_identity host;
    vp_describe_host(&host, kind);
    cJSON *report = cJSON_CreateObject();
    if (report == nullptr) {
        return false;
    }
    vp_dump_module_data(report, kind, &host);
    VPG(last_stats_send_time) = (int64_t)time(nullptr);
    AgentResponse reply;
    const int result = SendCommBuffer(VP_MSG_STATS, report, &reply, kind != VP_REPORT_SHUTDOWN ? 1 : 0,
                                      kind == VP_REPORT_STARTUP ? 500000 : 100000);
    cJSON_Delete(report);
    if (result == 0 && reply.raw_reply != nullptr) {
        /* the answer to a statistics report is the agent's settings */
        if (GetSettingsFromJson(reply.raw_reply)) {
            VPG(settings_from_agent) = 1;
        }
    }
    return result == 0;
}

static int64_t vp_monotonic_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void vp_settings_probe_after(int64_t delay_us)
{
    VPG(next_settings_probe_us) = vp_monotonic_now_us() + delay_us;
}

void vp_refresh_stale_settings(void)
{
    /* One flag on every request; the clock only while the settings are the
     * defaults; a report (a connection attempt, when the agent is away) at
     * most once per period. */
    if (VPG(settings_from_agent) || VPG(in_rasp_context)) {
        return;
    }
    const int64_t now_us = vp_monotonic_now_us();
    if (now_us < VPG(next_settings_probe_us)) {
        return;
    }
    VPG(next_settings_probe_us) = now_us + VP_SETTINGS_PROBE_US;
    VPS(total_settings_probes) += 1;
    if (SendModuleDataToAgent(VP_REPORT_RUNNING) && VPG(settings_from_agent)) {
        vp_reset_timers((int64_t)time(nullptr));
    }
}

static bool vp_send_running_report(void)
{
    return SendModuleDataToAgent(VP_REPORT_RUNNING);
}

static void vp_fall_back_to_defaults(void)
{
    GetSettingsFromJson("{}");
    VPG(settings_from_agent) = 0;
    vp_settings_probe_after(VP_SETTINGS_PROBE_US);
}

void RshutdownCheckTimeToSendStats(time_t now)
{
    vp_check_time_to_send_stats((int64_t)now, vp_send_running_report, vp_fall_back_to_defaults);
}

void HtmlInfoResponse(void)
{
    const time_t now = time(nullptr);
    cJSON *document = cJSON_CreateObject();
    if (document == nullptr) {
        php_printf("%s", "{\"error\": \"failed to create JSON object\"}");
        return;
    }
    vp_host_identity host;
    vp_describe_host(&host, VP_REPORT_RUNNING);
    vp_dump_status(document, (int64_t)now, (int32_t)getpid(), &host);
    char *printed = cJSON_Print(document);
    cJSON_Delete(document);
    if (printed == nullptr) {
        php_printf("%s", "{\"error\": \"failed to print JSON object\"}");
        return;
    }
    /* handed to the output layer as request memory: nothing of the module's
     * own is left if writing ends the request */
    zend_string *text = zend_string_init(printed, strlen(printed), 0);
    cJSON_free(printed);
    if (!SG(headers_sent)) {
        sapi_header_line line;
        memset(&line, 0, sizeof(line));
        line.line = "Content-Type: application/json";
        line.line_len = 30;
        line.response_code = 0;
        sapi_header_op(SAPI_HEADER_REPLACE, &line);
        SG(sapi_headers).send_default_content_type = 0;
    }
    php_printf("%s", ZSTR_VAL(text));
    zend_string_release(text);
}
