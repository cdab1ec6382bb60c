/*
 * Request start and end: the per-request state, the request id, type, URI and
 * client address, and the request counters and timing records.
 */
#include "host/request.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "events/envelope.h"
#include "host/interrupt.h"
#include "host/report.h"
#include "host/request_rules.h"
#include "host/sapi_names.h"
#include "intercept/halt.h"
#include "rasp/context.h"
#include "rasp/eval.h"

/*
 * Request ids come from the kernel's random source. One call fills a pool
 * that serves 256 requests; a forked worker never uses its parent's pool, or
 * two workers would hand out the same ids.
 */
static uint8_t vp_random_pool[256 * VP_REQUEST_ID_RANDOM_BYTES];
static size_t vp_random_left;
static int32_t vp_random_owner;

static bool vp_fill_random_pool(void)
{
    size_t got = 0;
    while (got < sizeof(vp_random_pool)) {
        const ssize_t n = getrandom(vp_random_pool + got, sizeof(vp_random_pool) - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        got += (size_t)n;
    }
    vp_random_left = sizeof(vp_random_pool);
    vp_random_owner = VPG(request_pid);
    return true;
}

void GenerateUUID(char *buffer)
{
    if (vp_random_owner != VPG(request_pid) || vp_random_left < VP_REQUEST_ID_RANDOM_BYTES) {
        if (!vp_fill_random_pool()) {
            vp_random_left = 0;
            memset(buffer, '0', 35);
            buffer[8] = buffer[13] = buffer[18] = buffer[23] = '-';
            buffer[35] = '\0';
            return;
        }
    }
    uint8_t *random = vp_random_pool + (sizeof(vp_random_pool) - vp_random_left);
    vp_format_request_id(random, buffer);
    memset(random, 0, VP_REQUEST_ID_RANDOM_BYTES);
    vp_random_left -= VP_REQUEST_ID_RANDOM_BYTES;
}

void EndOfRequestStats(const struct timeval *start_of_work, uint32_t type)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    vp_account_request_end(type, start_of_work, &now);
}

void ResetTimers(void)
{
    vp_reset_timers((int64_t)time(nullptr));
}

static char *vp_request_copy(const char *text)
{
    return text != nullptr ? estrdup(text) : nullptr;
}

PHP_RINIT_FUNCTION(vorlixprotect)
{
    const time_t now = time(nullptr);

    vp_reset_interrupt_work();
    vp_reset_agent_code_state();
    vp_forget_pending_halt_message();
    VPG(stop_requested) = 0;
    VPG(rasp_eval_op_array) = nullptr;
    VPG(on_disk_op_array) = nullptr;
    VPG(on_disk_context_op_array) = nullptr;
    VPG(forked_rinit) = 0;

    VPG(request_pid) = (int32_t)getpid();
    gettimeofday(&VPS(request_start_time), nullptr);
    if (VPG(parent_pid) != VPG(request_pid)) {
        VPG(forked_rinit) = 1;
    }

    GenerateUUID(VPG(request_id));

    VPS(request_daduver_time).tv_sec = 0;
    VPS(request_daduver_time).tv_usec = 0;
    VPG(long_running_deadline) = VPG(long_running_secs) > 0 ? (int64_t)now + VPG(long_running_secs) : -1;
    VPG(current_create_mutate_count) = 0;
    VPG(current_high_risk_count) = 0;

    ResetRaspInterceptContext();
    VPG(rinit_eval_pending) = 0;

    VPS(request_type) = vp_request_type(SG(request_info).request_method);

    VPG(request_uri) = nullptr;
    VPG(client_ip) = nullptr;
    if (VPG(sapi_code) != VP_SAPI_CLI) {
        if (vp_server_table_available()) {
            const char *uri = GetPhpSymbol("REQUEST_URI");
            if (uri == nullptr) {
                uri = SG(request_info).request_uri;
            }
            if (vp_is_status_request(uri, VPG(agent_id))) {
                /* Answered here; the script must not run. */
                HtmlInfoResponse();
                vp_end_request_at_next_check_point();
                return SUCCESS;
            }
            VPG(request_uri) = vp_request_copy(uri);
        }
        const char *client = GetPhpSymbol("HTTP_X_FORWARDED_FOR");
        if (client == nullptr) {
            client = GetPhpSymbol("REMOTE_ADDR");
        }
        VPG(client_ip) = vp_request_copy(client);
    }

    VPG(rinit_eval_pending) =
        (VPG(rinit_enabled) && VPG(rasp_eval) != nullptr) ? 1 : VPG(on_disk_rasp_enabled);
    if (VPG(rinit_eval_pending)) {
        vp_run_rinit_eval_at_next_check_point();
    }
    return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(vorlixprotect)
{
    const time_t now = time(nullptr);
    struct timeval start_of_work;
    gettimeofday(&start_of_work, nullptr);
    const uint32_t request_type = VPS(request_type) > 2 ? 2 : VPS(request_type);

    vp_write_pending_halt_message();
    CleanupRaspInterceptContext();
    VPG(rinit_eval_pending) = 0;

    if (VPG(sapi_code) == VP_SAPI_FPM_FCGI) {
        VPS(total_prefork_fpm_reqeusts) += 1;
    }
    if (VPG(forked_rinit)) {
        VPS(total_prefork_reqeusts) += 1;
    }
    VPS(total_reqeusts) += 1;
    VPS(total_requests_by_type)[request_type] += 1;

    if (VPG(request_uri) != nullptr) {
        efree(VPG(request_uri));
        VPG(request_uri) = nullptr;
    }
    if (VPG(client_ip) != nullptr) {
        efree(VPG(client_ip));
        VPG(client_ip) = nullptr;
    }
    vp_release_compiled_agent_code();

    EndOfRequestStats(&start_of_work, request_type);
    RshutdownCheckTimeToSendStats(now);
    VPG(stop_requested) = 0;
    return SUCCESS;
}
