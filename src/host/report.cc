#include "host/report.h"

#include <string.h>
#include <unistd.h>

#include "channel/frame.h"
#include "channel/settings.h"
#include "channel/transport.h"
#include "events/envelope.h"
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
    cJSON *report = cJSON_CreateObject();
    if (report == nullptr) {
        return false;
    }
    DumpModuleDataToJson(report, kind);
    VPG(last_stats_send_time) = (int64_t)time(nullptr);
    AgentResponse reply;
    const int result = SendCommBuffer(VP_MSG_STATS, report, &reply, kind != VP_REPORT_SHUTDOWN ? 1 : 0,
                                      kind == VP_REPORT_STARTUP ? 500000 : 100000);
    cJSON_Delete(report);
    if (result == 0 && reply.raw_reply != nullptr) {
        /* the answer to a statistics report is the agent's settings */
        GetSettingsFromJson(reply.raw_reply);
    }
    return result == 0;
}

static bool vp_send_running_report(void)
{
    return SendModuleDataToAgent(VP_REPORT_RUNNING);
}

static void vp_fall_back_to_defaults(void)
{
    GetSettingsFromJson("{}");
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
    char *text = cJSON_Print(document);
    if (text == nullptr) {
        php_printf("%s", "{\"error\": \"failed to print JSON object\"}");
        cJSON_Delete(document);
        return;
    }
    if (!SG(headers_sent)) {
        sapi_header_line line;
        memset(&line, 0, sizeof(line));
        line.line = "Content-Type: application/json";
        line.line_len = 30;
        line.response_code = 0;
        sapi_header_op(SAPI_HEADER_REPLACE, &line);
        SG(sapi_headers).send_default_content_type = 0;
    }
    php_printf("%s", text);
    cJSON_Delete(document);
    cJSON_free(text);
}
