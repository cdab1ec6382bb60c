/*
 * Request start and end: every part's per-request state is reset here, in
 * this order, and the request counters and timing records are kept.
 */
#include "host/request.h"

#include <string.h>
#include <unistd.h>

#include "host/interrupt.h"
#include "host/report.h"
#include "host/request_identity.h"
#include "host/request_rules.h"
#include "host/request_vars.h"
#include "host/sapi_names.h"
#include "intercept/doors.h"
#include "intercept/halt.h"
#include "rasp/context.h"
#include "rasp/eval.h"

// The end is read here, after the rest of request end, so the recorded work runs from
// start_of_work to this point.
void EndOfRequestStats(const struct timeval *start_of_work, uint32_t type)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    vp_account_request_end(type, start_of_work, &now);
}

void ResetTimers(void)
{
    // Seconds since the epoch; the send time and both deadlines are computed from this one
    // reading.
    vp_reset_timers((int64_t)time(nullptr));
}

PHP_RINIT_FUNCTION(vorlixprotect)
{
    const time_t now = time(nullptr);

    // All per-request state is reset before anything later in request start reads it.
    vp_reset_interrupt_work();
    vp_reset_agent_code_state();
    vp_forget_pending_halt_message();
    vp_doors_request_start();
    VPG(stop_requested) = 0;
    VPG(rasp_eval_op_array) = nullptr;
    VPG(on_disk_op_array) = nullptr;
    VPG(on_disk_context_op_array) = nullptr;
    VPG(forked_rinit) = 0;

    VPG(request_pid) = (int32_t)getpid();
    gettimeofday(&VPS(request_start_time), nullptr);
    // A process other than the one recorded in parent_pid serves this request; request end then
    // counts it as a prefork request.
    if (VPG(parent_pid) != VPG(request_pid)) {
        VPG(forked_rinit) = 1;
    }

    // Zeroed because request end adds its elapsed work to this value.
    VPS(request_daduver_time).tv_sec = 0;
    VPS(request_daduver_time).tv_usec = 0;
    // long_running_secs 30 at now 1000 gives deadline 1030; 0 or less gives -1.
    VPG(long_running_deadline) = VPG(long_running_secs) > 0 ? (int64_t)now + VPG(long_running_secs) : -1;
    VPG(current_create_mutate_count) = 0;
    VPG(current_high_risk_count) = 0;

    ResetRaspInterceptContext();
    VPG(rinit_eval_pending) = 0;

    /* before anything below reads a setting */
    vp_refresh_stale_settings();

    // 0 for GET, 1 for POST, 2 for anything else.
    VPS(request_type) = vp_request_type(SG(request_info).request_method);

    /* before the script can change anything */
    vp_request_vars_start();

    if (vp_request_identity_start()) {
        /* The local status request: answered here; the script must not
         * run, and nothing of the request is kept. */
        HtmlInfoResponse();
        vp_end_request_at_next_check_point();
        return SUCCESS;
    }

    // With rinit on and a compiled eval present, pending is 1; otherwise it takes the on-disk
    // flag.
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
    // Clamped to 2 so it indexes within the three per-type counters and records.
    const uint32_t request_type = VPS(request_type) > 2 ? 2 : VPS(request_type);

    // Done first, while the request's state is still set.
    vp_write_pending_halt_message();
    vp_doors_request_end();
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

    // Only the pointers are dropped; the kept buffers stay for the next request.
    VPG(request_uri_due) = 0;
    VPG(client_ip_due) = 0;
    VPG(request_uri) = nullptr;
    VPG(client_ip) = nullptr;
    vp_request_vars_end();
    vp_release_compiled_agent_code();

    EndOfRequestStats(&start_of_work, request_type);
    // Uses the time read at the start of request end.
    RshutdownCheckTimeToSendStats(now);
    VPG(stop_requested) = 0;
    return SUCCESS;
}
