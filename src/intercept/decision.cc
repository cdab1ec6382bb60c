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
#include "channel/rules_in_force.h"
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

/* A rule decided "report" for the call under way: it asks no question. Every
 * intercepted call sets it before it could ask. */
static bool vp_questions_off;

/* Asks for a verdict; answered tells whether a reply came. */
static bool vp_ask(const char *self_key, const char *executed_file, const char *function_name, bool *answered)
{
    *answered = false;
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
        *answered = true;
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

static bool vp_signal_event(const char *self_key, const char *executed_file, const char *function_name)
{
    if (vp_questions_off) {
        return false;
    }
    bool answered;
    return vp_ask(self_key, executed_file, function_name, &answered);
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

/* -------- rules decided in the module -------- */

/* What the rules make of a call: the usual path, or an action. */
#define VP_RULES_USUAL_PATH (-1)

static void vp_fact_path(vp_rule_facts *facts, const char *path)
{
    if (path != nullptr && facts->path_count < VP_RULE_MAX_PATHS) {
        facts->paths[facts->path_count].ptr = path;
        facts->paths[facts->path_count].length = strlen(path);
        facts->path_count += 1;
    }
}

/* The target of a call as it was before the call ran, resolved once for
 * the rules and the report alike. */
typedef struct vp_call_target {
    bool resolved_once;
    const char *resolved; /* null: it does not resolve (not there yet) */
    char buffer[VP_PATH_BUFFER];
} vp_call_target;

static const char *vp_resolve_target(vp_call_target *target, zval *path)
{
    if (!target->resolved_once) {
        target->resolved = ResolveZVPath(path, target->buffer, sizeof(target->buffer));
        target->resolved_once = true;
    }
    return target->resolved;
}

/* The file facts of a call: its target (resolved, or made absolute when it
 * does not exist yet), its source, and whether it changes the running
 * script or creates a file. The source lands in the caller's buffer. */
static void vp_file_facts(vp_rule_facts *facts, int id, zend_execute_data *call, uint32_t argc,
                          const char *executed_file, vp_call_target *resolved_target, char *source_path)
{
    const vp_function_row *row = vp_find_function_row(id);
    zval *target = vp_call_arg(call, row->path_arg, argc);
    if (target != nullptr && Z_TYPE_P(target) == IS_STRING && Z_STRLEN_P(target) != 0) {
        const char *resolved = vp_resolve_target(resolved_target, target);
        if (resolved != nullptr) {
            vp_fact_path(facts, resolved);
            if (strcmp(resolved, executed_file) == 0) {
                facts->flags |= id == VP_FN_UNLINK ? VP_RULE_FLAG_SELF_DELETION : VP_RULE_FLAG_SELF_MUTATION;
            }
        } else if (expand_filepath(Z_STRVAL_P(target), resolved_target->buffer) != nullptr) {
            /* the buffer holds no resolved path: it may take the absolute one */
            vp_fact_path(facts, resolved_target->buffer);
            zval *mode = vp_call_arg(call, row->mode_arg, argc);
            const bool reads = mode != nullptr && Z_TYPE_P(mode) == IS_STRING && Z_STRLEN_P(mode) != 0 &&
                               vp_mode_is_unreported(mode) && Z_STRVAL_P(mode)[0] != 'a';
            if (id != VP_FN_UNLINK && !reads) {
                facts->flags |= VP_RULE_FLAG_NEW_FILE;
            }
        }
    }
    vp_fact_path(facts, ResolveZVPath(vp_call_arg(call, row->source_arg, argc), source_path, VP_PATH_BUFFER));
}

/* The action the rules give the call, or VP_RULES_USUAL_PATH; index is the
 * deciding rule's, -1 for the default. Facts are gathered only when some
 * rule can hold for the function, and only those its rules look at. */
static int vp_rules_decide(const vp_rules *rules, int id, zend_execute_data *call, const char *executed_file,
                           time_t now, vp_call_target *target, int *index)
{
    *index = -1;
    if (vp_rules_may_match_function(rules, id)) {
        const uint32_t needed = vp_rules_facts_needed(rules, id);
        char source_path[VP_PATH_BUFFER];
        vp_rule_facts facts;
        facts.function = id;
        facts.flags = 0;
        facts.path_count = 0;
        facts.command.ptr = nullptr;
        facts.command.length = 0;
        facts.url.ptr = nullptr;
        facts.url.length = 0;
        const uint32_t argc = ZEND_CALL_NUM_ARGS(call);
        if (vp_is_high_risk_function(id)) {
            zval *command = vp_call_arg(call, 0, argc);
            if (command != nullptr && Z_TYPE_P(command) == IS_STRING) {
                facts.command.ptr = Z_STRVAL_P(command);
                facts.command.length = Z_STRLEN_P(command);
            }
        }
        if (needed & VP_RULE_NEEDS_PATHS) {
            vp_fact_path(&facts, executed_file);
            if (!vp_is_high_risk_function(id) && id != VP_FN_MAIL) {
                /* mail's arguments name no file */
                vp_file_facts(&facts, id, call, argc, executed_file, target, source_path);
            }
        }
        if (VPG(long_running_secs) > 0 && VPG(long_running_deadline) < (int64_t)now) {
            facts.flags |= VP_RULE_FLAG_EXCESS_RUNTIME;
        }
        if (needed & VP_RULE_NEEDS_URL) {
            const char *url = vp_request_uri();
            facts.url.ptr = url;
            facts.url.length = url != nullptr ? strlen(url) : 0;
        }
        *index = vp_rules_match(rules, &facts);
    }
    if (*index < 0 && !rules->default_given) {
        return VP_RULES_USUAL_PATH;
    }
    const int action = vp_rules_action(rules, *index);
    VPS(rules_decisions)[action & 3] += 1;
    vp_rules_count_decision(*index);
    return action;
}

/* The deciding rule's name and context, as NUL-terminated texts (null when
 * the default decided). */
static const char *vp_rule_name(const vp_rules *rules, int index)
{
    return index >= 0 && rules->rules[index].name.length != 0 ? rules->text + rules->rules[index].name.offset
                                                               : nullptr;
}

static const char *vp_rule_context(const vp_rules *rules, int index)
{
    return index >= 0 && rules->rules[index].context.length != 0 ? rules->text + rules->rules[index].context.offset
                                                                  : nullptr;
}

/* "ask": the agent's verdict, or the offline action when no answer can be
 * had. true when the script was halted. */
static bool vp_rule_ask(const vp_rules *rules, int index, const char *executed_file, const char *name)
{
    bool answered;
    if (vp_ask(nullptr, executed_file, name, &answered)) {
        return true;
    }
    if (answered || vp_rules_in_force() != rules) {
        /* answered, or the rules were replaced while the question was out */
        return false;
    }
    VPS(rules_offline_decisions) += 1;
    if (rules->offline_action != VP_RULE_BLOCK) {
        return false;
    }
    vp_halt_by_rule(executed_file, name, vp_rule_context(rules, index), vp_rule_name(rules, index));
    return true;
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

    vp_questions_off = false;
    vp_call_target resolved_target;
    resolved_target.resolved_once = false;
    const vp_rules *rules = vp_rules_in_force();
    if (rules != nullptr) {
        int index;
        switch (vp_rules_decide(rules, id, call, executed_file, now, &resolved_target, &index)) {
            case VP_RULE_BLOCK:
                vp_halt_by_rule(executed_file, name, vp_rule_context(rules, index), vp_rule_name(rules, index));
                vp_add_protect_time(&start);
                return;
            case VP_RULE_ALLOW:
                if (index < 0) {
                    /* the default answers the questions of a call no rule
                     * takes, as the agent's own default would; what the
                     * call does is still reported */
                    vp_questions_off = true;
                    break;
                }
                vp_add_protect_time(&start);
                saved_handler(call, return_value);
                return;
            case VP_RULE_ASK:
                if (vp_rule_ask(rules, index, executed_file, name)) {
                    vp_add_protect_time(&start);
                    return;
                }
                break;
            case VP_RULE_REPORT:
                vp_questions_off = true;
                break;
            default:
                break;
        }
    }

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

    struct stat st;
    bool is_new = false;
    uint64_t size = 0;
    const char *resolved = nullptr;
    if (!pass_unreported) {
        resolved = vp_resolve_target(&resolved_target, target);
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
        /* the file the call made */
        resolved = ResolveZVPath(target, resolved_target.buffer, sizeof(resolved_target.buffer));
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
