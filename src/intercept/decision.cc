/*
 * The decision path every intercepted call goes through: count it, check the
 * per-request thresholds, ask the agent where the rules call for a verdict,
 * halt on a block, otherwise run the built-in and report what it did.
 */
#include "intercept/intercept.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "channel/actions.h"
#include "channel/frame.h"
#include "rasp/response_code.h"
#include "rasp/eval.h"
#include "events/envelope.h"
#include "host/request_identity.h"
#include "host/timeval.h"
#include "intercept/halt.h"

#define VP_PATH_BUFFER 4096
#define VP_NO_WAIT_TIMEOUT_US 500000

/* Only the module's own share of a call counts as its protect time. */
static void vp_add_protect_time(const struct timeval *start)
{
    vp_timeval_add_since(&VPS(request_daduver_time), start);
}

char *ResolveZVPath(zval *path, char *buffer, size_t size)
{
    if (path == nullptr || Z_TYPE_P(path) != IS_STRING || size == 0) {
        return nullptr;
    }
    zend_string *resolved = zend_resolve_path(Z_STR_P(path));
    if (resolved == nullptr) {
        return nullptr;
    }
    const size_t length = ZSTR_LEN(resolved) < size - 1 ? ZSTR_LEN(resolved) : size - 1;
    memcpy(buffer, ZSTR_VAL(resolved), length);
    buffer[length] = '\0';
    zend_string_release(resolved);
    return buffer;
}

/*
 * A waited event (message type 8): self_key, when given, comes first as true,
 * then the envelope. Returns true when the agent blocked and the script was
 * halted.
 */
/* A reply that names another request's id answers another question (or
 * none): it is never taken for this one. */
static bool vp_reply_answers_this_request(const char *text, size_t length)
{
    return vp_verdict_request_matches(text, length, vp_request_id());
}

static bool vp_signal_event(const char *self_key, const char *executed_file, const char *function_name)
{
    if (!vp_channel_may_ask()) {
        return false;
    }
    AgentResponse response;
    vp_json_writer *event = vp_event_begin();
    if (self_key != nullptr) {
        vp_jw_key(event, self_key, strlen(self_key));
        vp_jw_raw(event, ZEND_STRL("true"));
    }
    DumpCommonFields(event, executed_file, function_name, true);
    vp_jw_char(event, '}');
    VPS(total_signals) += 1;
    const int sent = SendCommQuestion(VP_MSG_SIGNAL, event, &response, 1, vp_reply_answers_this_request);
    if (sent == 0) {
        vp_read_verdict(&response);
    }
    if (vp_exit_pending()) {
        /* The agent's response code ended the request: the built-in does
         * not run, and there is nothing to halt. */
        FreeAgentResponse(&response);
        return true;
    }
    const bool halt = response.action == 2;
    if (halt) {
        VORLIX_STOP_EXECUTION(executed_file, function_name, &response);
    }
    FreeAgentResponse(&response);
    return halt;
}

bool CheckExcessRuntime(const char *executed_file, int id, time_t now)
{
    if (VPG(long_running_secs) <= 0 || VPG(long_running_deadline) >= (int64_t)now) {
        return false;
    }
    if (vp_signal_event(nullptr, executed_file, aIntercepts[id].name)) {
        return true;
    }
    VPG(long_running_deadline) = (int64_t)now + VPG(long_running_secs);
    return false;
}

static bool vp_threshold_reached(int32_t count, int32_t divisor)
{
    return divisor > 0 && count != 0 && count % divisor == 0;
}

static zval *vp_call_arg(zend_execute_data *call, int32_t index, uint32_t argc)
{
    if (index < 0 || (uint32_t)index >= argc) {
        return nullptr;
    }
    zval *arg = ZEND_CALL_ARG(call, (uint32_t)index + 1);
    ZVAL_DEREF(arg);
    return arg;
}

static void vp_command_report(zend_execute_data *call, uint32_t argc, const char *executed_file, const char *name)
{
    if (VPG(log_all_commands) <= 0 || argc < 1 || !vp_channel_may_send()) {
        return;
    }
    zval *command = vp_call_arg(call, 0, argc);
    if (Z_TYPE_P(command) != IS_STRING || Z_STRLEN_P(command) == 0) {
        return;
    }
    vp_json_writer *event = vp_event_begin();
    DumpCommonFields(event, executed_file, name, true);
    vp_jw_key(event, ZEND_STRL("action"));
    vp_jw_integer(event, VPG(log_all_commands));
    vp_jw_char(event, '}');
    SendCommWriter(VP_MSG_COMMAND, event, nullptr, 0, VP_NO_WAIT_TIMEOUT_US);
}

static bool vp_mode_is_unreported(const zval *mode)
{
    const char *m = Z_STRVAL_P(mode);
    return strcmp(m, "r") == 0 || strcmp(m, "rb") == 0 || strcmp(m, "rt") == 0 || m[0] == 'a';
}

static void vp_file_report(const char *target, int id, zval *mode, uint64_t size, bool is_new, const char *source,
                           const char *name)
{
    if (!vp_channel_may_send()) {
        return;
    }
    vp_json_writer *event = vp_event_begin();
    DumpCommonFields(event, target, name, true);
    vp_jw_key(event, ZEND_STRL("fi"));
    vp_jw_integer(event, id);
    if (mode != nullptr) {
        vp_jw_text_member(event, ZEND_STRL("mode"), Z_STRVAL_P(mode), strlen(Z_STRVAL_P(mode)));
    }
    vp_jw_key(event, ZEND_STRL("size"));
    vp_jw_number(event, (double)size);
    if (is_new) {
        vp_jw_key(event, ZEND_STRL("new"));
        vp_jw_raw(event, ZEND_STRL("true"));
    }
    if (source != nullptr) {
        vp_jw_text_member(event, ZEND_STRL("source"), source, strlen(source));
    }
    vp_jw_char(event, '}');
    VPS(total_deposits) += 1;
    SendCommWriter(VP_MSG_FILE, event, nullptr, 0, VP_NO_WAIT_TIMEOUT_US);
}

void vorlixprotect_execute_internal(int id, vp_handler saved_handler, zend_execute_data *call, zval *return_value)
{
    struct timeval start;
    gettimeofday(&start, nullptr);
    VPS(intercepted_calls) += 1;
    const char *executed_file = zend_get_executed_filename();

    if (call->func == nullptr || call->func->common.function_name == nullptr || (unsigned)id > 13 ||
        VPG(in_rasp_context)) {
        vp_add_protect_time(&start);
        saved_handler(call, return_value);
        return;
    }
    const time_t now = time(nullptr);
    const char *name = aIntercepts[id].name;

    if (CheckExcessRuntime(executed_file, id, now)) {
        return;
    }

    const vp_function_row *row = vp_find_function_row(id);
    VPS(total_function_checks) += 1;
    VPS(function_call_counts)[row->id] += 1;
    const bool command = vp_is_high_risk_function(row->id);
    if (command) {
        VPG(current_high_risk_count) += 1;
    }

    if (vp_threshold_reached(VPG(current_high_risk_count), VPG(mod_high_risk_count)) &&
        vp_signal_event(nullptr, executed_file, name)) {
        return;
    }

    const uint32_t argc = ZEND_CALL_NUM_ARGS(call);
    if (command) {
        vp_command_report(call, argc, executed_file, name);
        vp_add_protect_time(&start);
        saved_handler(call, return_value);
        return;
    }

    if (vp_threshold_reached(VPG(current_create_mutate_count), VPG(mod_create_mutate_count)) &&
        vp_signal_event(nullptr, executed_file, name)) {
        return;
    }

    zval *target = vp_call_arg(call, row->path_arg, argc);
    zval *mode = vp_call_arg(call, row->mode_arg, argc);
    zval *source = vp_call_arg(call, row->source_arg, argc);
    bool pass_unreported = target == nullptr;
    if (!pass_unreported && mode != nullptr) {
        if (Z_TYPE_P(mode) != IS_STRING || Z_STRLEN_P(mode) == 0) {
            pass_unreported = true;
        } else if (vp_mode_is_unreported(mode)) {
            VPS(function_call_counts)[row->id] -= 1;
            pass_unreported = true;
        }
    }
    if (!pass_unreported && (Z_TYPE_P(target) != IS_STRING || Z_STRLEN_P(target) == 0)) {
        pass_unreported = true;
    }

    if (!pass_unreported && !vp_channel_may_send()) {
        /* no connection can be had: nothing to resolve, nothing to report */
        pass_unreported = true;
    }

    char target_path[VP_PATH_BUFFER];
    struct stat st;
    bool is_new = false;
    uint64_t size = 0;
    const char *resolved = nullptr;
    if (!pass_unreported) {
        resolved = ResolveZVPath(target, target_path, sizeof(target_path));
        if (resolved == nullptr) {
            is_new = true;
        } else if (stat(resolved, &st) != 0) {
            VPS(failed_stat_calls) += 1;
            pass_unreported = true;
        } else if (st.st_mode & 040000) {
            pass_unreported = true;
        } else {
            VPG(current_create_mutate_count) += 1;
            if (strcmp(resolved, executed_file) == 0) {
                const char *self_key = nullptr;
                if (VPG(send_self_mutation)) {
                    self_key = id == VP_FN_UNLINK ? "is_self_deletion" : "is_self_mutation";
                } else if (VPG(send_self_deletion) && id == VP_FN_UNLINK) {
                    self_key = "is_self_deletion";
                }
                if (self_key != nullptr && vp_signal_event(self_key, executed_file, name)) {
                    return;
                }
            }
            if (id == VP_FN_UNLINK) {
                pass_unreported = true;
            }
            size = (uint64_t)st.st_size;
        }
    }
    if (pass_unreported) {
        vp_add_protect_time(&start);
        saved_handler(call, return_value);
        return;
    }

    vp_add_protect_time(&start);
    saved_handler(call, return_value);
    gettimeofday(&start, nullptr);

    if (is_new) {
        resolved = ResolveZVPath(target, target_path, sizeof(target_path));
        if (resolved == nullptr) {
            vp_add_protect_time(&start);
            return;
        }
        if (stat(resolved, &st) != 0) {
            VPS(failed_stat_calls) += 1;
            vp_add_protect_time(&start);
            return;
        }
        if (st.st_mode & 040000) {
            vp_add_protect_time(&start);
            return;
        }
    }
    char source_path[VP_PATH_BUFFER];
    const char *resolved_source = ResolveZVPath(source, source_path, sizeof(source_path));
    vp_file_report(resolved, id, mode, size, is_new, resolved_source, name);
    vp_add_protect_time(&start);
}
