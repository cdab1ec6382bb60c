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
#include "intercept/call_paths.h"
#include "intercept/halt.h"

#define VP_NO_WAIT_TIMEOUT_US 500000

/* Only the module's own share of a call counts as its protect time. */
static void vp_add_protect_time(const struct timeval *start)
{
    vp_timeval_add_since(&VPS(request_daduver_time), start);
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
static bool vp_ask_about(const char *self_key, const char *executed_file, const char *function_name,
                         const char *target, bool *answered);

static bool vp_ask(const char *self_key, const char *executed_file, const char *function_name, bool *answered)
{
    return vp_ask_about(self_key, executed_file, function_name, nullptr, answered);
}

/* vp_ask with "target": the file the call reaches, named whole (the
 * backtrace cuts long arguments), when given. */
static bool vp_ask_about(const char *self_key, const char *executed_file, const char *function_name,
                         const char *target, bool *answered)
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
    if (target != nullptr && target[0] != '\0') {
        vp_jw_text_member(event, ZEND_STRL("target"), target, strlen(target));
    }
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

/* The count question of a file call, naming the file it reaches. */
static bool vp_count_question(const char *executed_file, const char *function_name, const char *target)
{
    if (vp_questions_off) {
        return false;
    }
    bool answered;
    return vp_ask_about(nullptr, executed_file, function_name, target, &answered);
}

static bool vp_excess_runtime_question(const char *executed_file, const char *name, time_t now)
{
    if (VPG(long_running_secs) <= 0 || VPG(long_running_deadline) >= (int64_t)now) {
        return false;
    }
    if (vp_signal_event(nullptr, executed_file, name)) {
        return true;
    }
    VPG(long_running_deadline) = (int64_t)now + VPG(long_running_secs);
    return false;
}

bool CheckExcessRuntime(const char *executed_file, int id, time_t now)
{
    return vp_excess_runtime_question(executed_file, aIntercepts[id].name, now);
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

/* Variables that make the next program (or library) loaded run code of the
 * script's choosing: a command started while one is set carries it. */
static const char *const kLoaderVariables[] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GCONV_PATH"};

bool vp_is_loader_variable(const char *name, size_t length)
{
    for (const char *variable : kLoaderVariables) {
        if (strlen(variable) == length && memcmp(variable, name, length) == 0) {
            return true;
        }
    }
    return false;
}

/* Their values when the process started (the server's own setting, or a
 * tool it runs under): only a value the scripts set is news. */
static char *vp_loader_values_at_start[sizeof(kLoaderVariables) / sizeof(kLoaderVariables[0])];

void vp_note_loader_environment(void)
{
    for (size_t i = 0; i < sizeof(kLoaderVariables) / sizeof(kLoaderVariables[0]); ++i) {
        const char *value = getenv(kLoaderVariables[i]);
        free(vp_loader_values_at_start[i]);
        vp_loader_values_at_start[i] = value != nullptr ? strdup(value) : nullptr;
    }
}

void vp_forget_loader_environment(void)
{
    for (char *&value : vp_loader_values_at_start) {
        free(value);
        value = nullptr;
    }
}

/* "environment": the loader variables whose values differ from those the
 * process started with, when there are any. */
static void vp_loader_environment(vp_json_writer *event)
{
    bool opened = false;
    for (size_t i = 0; i < sizeof(kLoaderVariables) / sizeof(kLoaderVariables[0]); ++i) {
        const char *variable = kLoaderVariables[i];
        const char *value = getenv(variable);
        const char *at_start = vp_loader_values_at_start[i];
        if (value == nullptr || (at_start != nullptr && strcmp(value, at_start) == 0)) {
            continue;
        }
        if (!opened) {
            vp_jw_key(event, ZEND_STRL("environment"));
            vp_jw_char(event, '{');
            opened = true;
        }
        vp_jw_text_member(event, variable, strlen(variable), value, strlen(value));
    }
    if (opened) {
        vp_jw_char(event, '}');
    }
}

/* A command report; command, when given, is added under "command" (for a
 * door, whose arguments do not show the command line). */
static void vp_send_command_report(const char *executed_file, const char *name, const char *command, size_t length)
{
    vp_json_writer *event = vp_event_begin();
    DumpCommonFields(event, executed_file, name, true);
    vp_jw_key(event, ZEND_STRL("action"));
    vp_jw_integer(event, VPG(log_all_commands));
    if (command != nullptr) {
        vp_jw_text_member(event, ZEND_STRL("command"), command, length);
    }
    vp_loader_environment(event);
    vp_jw_char(event, '}');
    SendCommWriter(VP_MSG_COMMAND, event, nullptr, 0, VP_NO_WAIT_TIMEOUT_US);
}

static void vp_command_report(zend_execute_data *call, uint32_t argc, const char *executed_file, const char *name)
{
    if (VPG(log_all_commands) <= 0 || argc < 1 || !vp_channel_may_send()) {
        return;
    }
    zval *command = vp_call_arg(call, 0, argc);
    /* a command line, or proc_open's list of a program and its arguments */
    const bool given = (Z_TYPE_P(command) == IS_STRING && Z_STRLEN_P(command) != 0) ||
                       (Z_TYPE_P(command) == IS_ARRAY && zend_hash_num_elements(Z_ARRVAL_P(command)) != 0);
    if (!given) {
        return;
    }
    vp_send_command_report(executed_file, name, nullptr, 0);
}

/* The text rules read for a command argument: the string, or a list's
 * strings joined by spaces (cut to the buffer). */
void vp_command_text(zval *command, char *buffer, size_t size, vp_rule_string *out)
{
    out->ptr = nullptr;
    out->length = 0;
    if (command == nullptr) {
        return;
    }
    if (Z_TYPE_P(command) == IS_STRING) {
        out->ptr = Z_STRVAL_P(command);
        out->length = Z_STRLEN_P(command);
        return;
    }
    if (Z_TYPE_P(command) != IS_ARRAY) {
        return;
    }
    size_t used = 0;
    zval *item;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(command), item) {
        ZVAL_DEREF(item);
        if (Z_TYPE_P(item) != IS_STRING) {
            continue;
        }
        if (used != 0 && used < size) {
            buffer[used++] = ' ';
        }
        const size_t room = size - used;
        const size_t copied = Z_STRLEN_P(item) < room ? Z_STRLEN_P(item) : room;
        memcpy(buffer + used, Z_STRVAL_P(item), copied);
        used += copied;
    }
    ZEND_HASH_FOREACH_END();
    out->ptr = buffer;
    out->length = used;
}

static bool vp_mode_is_unreported(const zval *mode)
{
    const char *m = Z_STRVAL_P(mode);
    return strcmp(m, "r") == 0 || strcmp(m, "rb") == 0 || strcmp(m, "rt") == 0 || m[0] == 'a';
}

/* written: the target argument as the script gave it, when it reached the
 * file through a wrapper or an object's string form (null otherwise). */
static void vp_file_report(const char *target, int id, zval *mode, uint64_t size, bool is_new, const char *source,
                           const char *name, const zend_string *written)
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
    if (written != nullptr) {
        vp_jw_text_member(event, ZEND_STRL("path_as_written"), ZSTR_VAL(written), ZSTR_LEN(written));
    }
    vp_jw_char(event, '}');
    VPS(total_deposits) += 1;
    SendCommWriter(VP_MSG_FILE, event, nullptr, 0, VP_NO_WAIT_TIMEOUT_US);
}

/* -------- rules decided in the module -------- */

/* What the rules make of a call: the usual path, or an action. */
#define VP_RULES_USUAL_PATH (-1)

static void vp_facts_init(vp_rule_facts *facts, int32_t function)
{
    facts->function = function;
    facts->flags = 0;
    facts->path_count = 0;
    facts->command.ptr = nullptr;
    facts->command.length = 0;
    facts->url.ptr = nullptr;
    facts->url.length = 0;
}

/* The facts every call shares: past the long-running limit, and the
 * request's URL when the rules that can take the call read it. */
static void vp_facts_of_request(const vp_rules *rules, vp_rule_facts *facts, time_t now)
{
    if (VPG(long_running_secs) > 0 && VPG(long_running_deadline) < (int64_t)now) {
        facts->flags |= VP_RULE_FLAG_EXCESS_RUNTIME;
    }
    if (vp_rules_facts_needed(rules, facts->function) & VP_RULE_NEEDS_URL) {
        const char *url = vp_request_uri();
        facts->url.ptr = url;
        facts->url.length = url != nullptr ? strlen(url) : 0;
    }
}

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
    const char *resolved; /* null: no local file there (yet) */
    vp_reached_path reached;
    /* what the file there is, looked at once for the rules and the report */
    int stat_result;      /* 1: st holds it, -1: stat failed, 0: not looked at */
    struct stat st;
    int is_script;        /* 1, -1, or 0: not decided */
} vp_call_target;

static void vp_call_target_init(vp_call_target *target)
{
    target->resolved_once = false;
    target->stat_result = 0;
    target->is_script = 0;
}

static const char *vp_resolve_target(vp_call_target *target, int id, zend_execute_data *call, uint32_t argc,
                                     zval *path)
{
    if (!target->resolved_once) {
        target->resolved_once = true;
        target->resolved = nullptr;
        target->reached.path[0] = '\0';
        target->reached.wrapped = false;
        if (path != nullptr && Z_TYPE_P(path) == IS_STRING) {
            target->resolved = vp_reach_path(Z_STR_P(path), vp_reach_of(id, false),
                                             vp_call_uses_include_path(id, call, argc), &target->reached);
        }
    }
    return target->resolved;
}

/* A call's source (copy, rename, move_uploaded_file) as the call reaches
 * it, or null. */
static const char *vp_resolve_source(int id, zval *path, vp_reached_path *out)
{
    if (path == nullptr || Z_TYPE_P(path) != IS_STRING) {
        return nullptr;
    }
    return vp_reach_path(Z_STR_P(path), vp_reach_of(id, true), false, out);
}

/* Whether an existing file is the running script under another name: a
 * hard link to it, or the same file seen through another mount point. A
 * call that writes into the file where it is (opens it to write, copies
 * onto it, touches it) changes the script through any of its names; one
 * that replaces or removes a name does not. */
static bool vp_is_script_file(const struct stat *file, const char *executed_file)
{
    struct stat script;
    return !S_ISDIR(file->st_mode) && stat(executed_file, &script) == 0 && script.st_dev == file->st_dev &&
           script.st_ino == file->st_ino;
}

static bool vp_writes_in_place(int id)
{
    return id == VP_FN_FOPEN || id == VP_FN_FILE_PUT_CONTENTS || id == VP_FN_COPY || id == VP_FN_TOUCH;
}

/* The resolved target's status (null when the stat failed), from one stat. */
static const struct stat *vp_target_stat(vp_call_target *target)
{
    if (target->stat_result == 0) {
        target->stat_result = stat(target->resolved, &target->st) == 0 ? 1 : -1;
    }
    return target->stat_result > 0 ? &target->st : nullptr;
}

/* Whether the resolved target is the running script: its path, or, for a
 * call that writes into the file where it is, the same file by identity. */
static bool vp_target_is_script(vp_call_target *target, int id, const char *executed_file)
{
    if (target->is_script == 0) {
        bool same = strcmp(target->resolved, executed_file) == 0;
        if (!same && vp_writes_in_place(id)) {
            const struct stat *st = vp_target_stat(target);
            same = st != nullptr && vp_is_script_file(st, executed_file);
        }
        target->is_script = same ? 1 : -1;
    }
    return target->is_script > 0;
}

/* Whether a call takes the running script from its place: unlink names it,
 * or rename moves it away. */
static bool vp_removes_script(int id, const char *target, const char *source, const char *executed_file)
{
    return (id == VP_FN_UNLINK && target != nullptr && strcmp(target, executed_file) == 0) ||
           (id == VP_FN_RENAME && source != nullptr && strcmp(source, executed_file) == 0);
}

/* The action for the rule that matched (index, -1 for none), counted; or
 * VP_RULES_USUAL_PATH when no rule matched and the set gives no default. */
static int vp_rules_conclude(const vp_rules *rules, int index)
{
    if (index < 0 && !rules->default_given) {
        return VP_RULES_USUAL_PATH;
    }
    const int action = vp_rules_action(rules, index);
    VPS(rules_decisions)[action & 3] += 1;
    vp_rules_count_decision(index);
    return action;
}

/* The file facts of a call: its target (resolved, or made absolute when it
 * does not exist yet), its source, and whether it changes the running
 * script or creates a file. The source lands in the caller's buffer. */
static void vp_file_facts(vp_rule_facts *facts, uint32_t needed, int id, zend_execute_data *call, uint32_t argc,
                          const char *executed_file, vp_call_target *resolved_target, vp_reached_path *source_path)
{
    const vp_function_row *row = vp_find_function_row(id);
    const char *source = vp_resolve_source(id, vp_call_arg(call, row->source_arg, argc), source_path);
    zval *target = vp_call_arg(call, row->path_arg, argc);
    if (target != nullptr && Z_TYPE_P(target) == IS_STRING && Z_STRLEN_P(target) != 0) {
        const char *resolved = vp_resolve_target(resolved_target, id, call, argc, target);
        if (resolved != nullptr) {
            vp_fact_path(facts, resolved);
            if ((needed & VP_RULE_NEEDS_SELF_MUTATION) != 0 && id != VP_FN_UNLINK &&
                vp_target_is_script(resolved_target, id, executed_file)) {
                facts->flags |= VP_RULE_FLAG_SELF_MUTATION;
            }
        } else if (resolved_target->reached.path[0] != '\0') {
            /* the absolute path of the file the call would make */
            vp_fact_path(facts, resolved_target->reached.path);
            zval *mode = vp_call_arg(call, row->mode_arg, argc);
            const bool reads = mode != nullptr && Z_TYPE_P(mode) == IS_STRING && Z_STRLEN_P(mode) != 0 &&
                               vp_mode_is_unreported(mode) && Z_STRVAL_P(mode)[0] != 'a';
            if (id != VP_FN_UNLINK && !reads) {
                facts->flags |= VP_RULE_FLAG_NEW_FILE;
            }
        }
    }
    if (vp_removes_script(id, resolved_target->resolved, source, executed_file)) {
        facts->flags |= VP_RULE_FLAG_SELF_DELETION;
    }
    vp_fact_path(facts, source);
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
        vp_reached_path source_path;
        vp_rule_facts facts;
        vp_facts_init(&facts, id);
        const uint32_t argc = ZEND_CALL_NUM_ARGS(call);
        char command_text[VP_PATH_BUFFER];
        if (vp_is_high_risk_function(id)) {
            vp_command_text(vp_call_arg(call, 0, argc), command_text, sizeof(command_text), &facts.command);
        }
        if (needed & VP_RULE_NEEDS_PATHS) {
            vp_fact_path(&facts, executed_file);
            if (!vp_is_high_risk_function(id) && id != VP_FN_MAIL) {
                /* mail's arguments name no file */
                vp_file_facts(&facts, needed, id, call, argc, executed_file, target, &source_path);
            }
        }
        vp_facts_of_request(rules, &facts, now);
        *index = vp_rules_match(rules, &facts);
    }
    return vp_rules_conclude(rules, *index);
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

/* What the call does after the rules: goes on to the usual questions and
 * report, was halted, or runs with nothing more. */
enum { VP_RULED_GO_ON, VP_RULED_HALTED, VP_RULED_ALLOWED };

static int vp_follow_rules(const vp_rules *rules, int action, int index, const char *executed_file, const char *name)
{
    switch (action) {
        case VP_RULE_BLOCK:
            vp_halt_by_rule(executed_file, name, vp_rule_context(rules, index), vp_rule_name(rules, index));
            return VP_RULED_HALTED;
        case VP_RULE_ALLOW:
            if (index < 0) {
                /* the default answers the questions of a call no rule
                 * takes, as the agent's own default would; what the call
                 * does is still reported */
                vp_questions_off = true;
                return VP_RULED_GO_ON;
            }
            return VP_RULED_ALLOWED;
        case VP_RULE_ASK:
            return vp_rule_ask(rules, index, executed_file, name) ? VP_RULED_HALTED : VP_RULED_GO_ON;
        case VP_RULE_REPORT:
            vp_questions_off = true;
            return VP_RULED_GO_ON;
        default:
            return VP_RULED_GO_ON;
    }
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

    /* A path given as an object is read as the string the built-in would
     * make of it, made once, here. */
    bool path_was_object = false;
    if (vp_is_high_risk_function(id)) {
        /* a command given as an object: the string the built-in runs */
        zval *command = vp_call_arg(call, 0, ZEND_CALL_NUM_ARGS(call));
        if (command != nullptr && Z_TYPE_P(command) == IS_OBJECT && !vp_path_argument_to_string(command)) {
            vp_add_protect_time(&start);
            return;
        }
    } else if (id != VP_FN_MAIL) {
        const vp_function_row *path_row = vp_find_function_row(id);
        const uint32_t path_argc = ZEND_CALL_NUM_ARGS(call);
        const int32_t path_args[2] = {path_row->path_arg, path_row->source_arg};
        for (const int32_t index : path_args) {
            zval *arg = vp_call_arg(call, index, path_argc);
            if (arg != nullptr && Z_TYPE_P(arg) == IS_OBJECT) {
                if (!vp_path_argument_to_string(arg)) {
                    /* the string form threw: the call ends with it */
                    vp_add_protect_time(&start);
                    return;
                }
                path_was_object |= index == path_row->path_arg && Z_TYPE_P(arg) == IS_STRING;
            }
        }
    }

    vp_questions_off = false;
    vp_call_target resolved_target;
    vp_call_target_init(&resolved_target);
    const vp_rules *rules = vp_rules_in_force();
    if (rules != nullptr) {
        int index;
        const int action = vp_rules_decide(rules, id, call, executed_file, now, &resolved_target, &index);
        switch (vp_follow_rules(rules, action, index, executed_file, name)) {
            case VP_RULED_HALTED:
                vp_add_protect_time(&start);
                return;
            case VP_RULED_ALLOWED:
                vp_add_protect_time(&start);
                saved_handler(call, return_value);
                return;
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

    if (vp_threshold_reached(VPG(current_create_mutate_count), VPG(mod_create_mutate_count))) {
        zval *path = vp_call_arg(call, row->path_arg, argc);
        const char *reached = nullptr;
        if (path != nullptr && Z_TYPE_P(path) == IS_STRING && Z_STRLEN_P(path) != 0) {
            reached = vp_resolve_target(&resolved_target, id, call, argc, path);
            if (reached == nullptr) {
                reached = resolved_target.reached.path; /* a file it would make */
            }
        }
        if (vp_count_question(executed_file, name, reached)) {
            return;
        }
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
    if (!pass_unreported && id == VP_FN_RENAME) {
        /* moving the running script away deletes it from its place */
        vp_reached_path moved;
        const char *from = vp_resolve_source(id, source, &moved);
        if (vp_removes_script(id, nullptr, from, executed_file) &&
            (VPG(send_self_mutation) || VPG(send_self_deletion)) &&
            vp_signal_event("is_self_deletion", executed_file, name)) {
            return;
        }
    }
    if (!pass_unreported) {
        resolved = vp_resolve_target(&resolved_target, id, call, argc, target);
        const struct stat *target_st = resolved != nullptr ? vp_target_stat(&resolved_target) : nullptr;
        if (resolved == nullptr) {
            is_new = true;
        } else if (target_st == nullptr) {
            VPS(failed_stat_calls) += 1;
            pass_unreported = true;
        } else if (target_st->st_mode & 040000) {
            pass_unreported = true;
        } else {
            VPG(current_create_mutate_count) += 1;
            if (vp_target_is_script(&resolved_target, id, executed_file)) {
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
            size = (uint64_t)target_st->st_size;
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
        resolved = vp_reach_path(Z_STR_P(target), vp_reach_of(id, false), vp_call_uses_include_path(id, call, argc),
                                 &resolved_target.reached);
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
    vp_reached_path source_path;
    const char *resolved_source = vp_resolve_source(id, source, &source_path);
    const bool written_differs = path_was_object || resolved_target.reached.wrapped;
    vp_file_report(resolved, id, mode, size, is_new, resolved_source, name, written_differs ? Z_STR_P(target) : nullptr);
    vp_add_protect_time(&start);
}

/* -------- the other doors -------- */

static const char *const kDoorOperations[] = {"open",     "unlink", "rename", "mkdir", "rmdir",
                                              "metadata", "link",   "mknod",  "log"};

void vp_door_init(vp_door_call *door, const char *function_name, int operation, const char *path,
                  const char *source, const char *mode)
{
    door->function_name = function_name;
    door->operation = operation;
    door->path = path;
    door->source = source;
    door->mode = mode;
    door->literal = false;
    door->report = false;
    door->size = 0;
    door->target.path[0] = '\0';
    door->target.exists = false;
    door->target.wrapped = false;
    door->from.path[0] = '\0';
    door->from.exists = false;
    door->from.wrapped = false;
}

/* How an operation reaches its file: an open as the stream layer opens it,
 * a removal or rename keeping a symbolic link at the end, a new directory or
 * a change of metadata as the system resolves it. */
static int vp_door_reach(int operation)
{
    switch (operation) {
        case VP_DOOR_OPEN:
            return VP_REACH_OPENED;
        case VP_DOOR_UNLINK:
        case VP_DOOR_RENAME:
        case VP_DOOR_RMDIR:
        case VP_DOOR_LINK:
            return VP_REACH_REMOVED;
        default:
            return VP_REACH_TOUCHED;
    }
}

/* How the door's call reaches the path it names. */
static int vp_door_reach_of(const vp_door_call *door)
{
    return vp_door_reach(door->operation) | (door->literal ? VP_REACH_LITERAL : 0);
}

bool vp_door_before(vp_door_call *door)
{
    if (vp_exit_pending()) {
        /* halted by an earlier file of the same call (an archive's entries
         * extracted one by one): nothing more of it runs, nothing is asked */
        return true;
    }
    const vp_rules *rules = vp_rules_in_force();
    if (rules == nullptr && !vp_channel_may_send()) {
        /* nothing decides, nothing to ask or report: nothing to resolve */
        return false;
    }
    gettimeofday(&door->start, nullptr);
    const char *executed_file = zend_get_executed_filename();
    const char *name = door->function_name;
    const time_t now = time(nullptr);
    const int operation = door->operation;
    const char *target = vp_reach_text(door->path, strlen(door->path), vp_door_reach_of(door), false, &door->target);
    /* a rename's old name; a link's target is taken as written (a relative
     * one is relative to the link's directory) */
    const char *source = door->source == nullptr || operation != VP_DOOR_RENAME
                             ? door->source
                             : vp_reach_text(door->source, strlen(door->source),
                                           VP_REACH_REMOVED | (door->literal ? VP_REACH_LITERAL : 0), false, &door->from);
    struct stat target_st;
    const bool target_is_script =
        target != nullptr &&
        (strcmp(target, executed_file) == 0 ||
         ((operation == VP_DOOR_OPEN || operation == VP_DOOR_METADATA || operation == VP_DOOR_LOG) &&
          door->target.exists &&
          stat(target, &target_st) == 0 && vp_is_script_file(&target_st, executed_file)));
    const bool removes_script = (operation == VP_DOOR_UNLINK && target_is_script) ||
                                (operation == VP_DOOR_RENAME && source != nullptr && strcmp(source, executed_file) == 0);
    const bool changes_script = target_is_script && operation != VP_DOOR_UNLINK && operation != VP_DOOR_RMDIR &&
                                operation != VP_DOOR_LINK;

    vp_questions_off = false;
    if (rules != nullptr) {
        int index = -1;
        const int32_t id = vp_rules_door_id(name);
        if (vp_rules_may_match_function(rules, id)) {
            vp_rule_facts facts;
            vp_facts_init(&facts, id);
            vp_fact_path(&facts, executed_file);
            vp_fact_path(&facts, door->target.path[0] != '\0' ? door->target.path : nullptr);
            vp_fact_path(&facts, source);
            if (removes_script) {
                facts.flags |= VP_RULE_FLAG_SELF_DELETION;
            }
            if (changes_script) {
                facts.flags |= VP_RULE_FLAG_SELF_MUTATION;
            }
            if (!door->target.exists && operation != VP_DOOR_UNLINK && operation != VP_DOOR_RMDIR) {
                facts.flags |= VP_RULE_FLAG_NEW_FILE;
            }
            vp_facts_of_request(rules, &facts, now);
            index = vp_rules_match(rules, &facts);
        }
        const int ruled = vp_follow_rules(rules, vp_rules_conclude(rules, index), index, executed_file, name);
        if (ruled != VP_RULED_GO_ON) {
            vp_add_protect_time(&door->start);
            return ruled == VP_RULED_HALTED;
        }
    }

    if (vp_excess_runtime_question(executed_file, name, now)) {
        return true;
    }
    if (!vp_channel_may_send()) {
        /* no connection can be had: nothing to ask, nothing to report */
        vp_add_protect_time(&door->start);
        return false;
    }
    if (vp_threshold_reached(VPG(current_create_mutate_count), VPG(mod_create_mutate_count)) &&
        vp_count_question(executed_file, name, door->target.path)) {
        return true;
    }
    struct stat st;
    if (door->target.exists && stat(door->target.path, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            VPG(current_create_mutate_count) += 1;
            door->size = (uint64_t)st.st_size;
        }
    }
    if (changes_script && VPG(send_self_mutation) && vp_signal_event("is_self_mutation", executed_file, name)) {
        return true;
    }
    if (removes_script && (VPG(send_self_mutation) || VPG(send_self_deletion)) &&
        vp_signal_event("is_self_deletion", executed_file, name)) {
        return true;
    }
    /* removals are not reported, as an unlink of an ordinary file is not */
    door->report = operation != VP_DOOR_UNLINK && operation != VP_DOOR_RMDIR;
    vp_add_protect_time(&door->start);
    return false;
}

void vp_door_after(vp_door_call *door, bool done)
{
    if (!done || !door->report || !vp_channel_may_send()) {
        return;
    }
    struct timeval start;
    gettimeofday(&start, nullptr);
    const bool is_new = !door->target.exists;
    const char *resolved = door->target.exists ? door->target.path : nullptr;
    if (is_new) {
        /* the file the operation made */
        resolved = vp_reach_text(door->path, strlen(door->path), vp_door_reach_of(door), false, &door->target);
        if (resolved == nullptr && door->target.path[0] != '\0') {
            /* made later (the log file at the first message, an archive at
             * its close): the file it will be */
            resolved = door->target.path;
        }
    }
    if (resolved == nullptr) {
        vp_add_protect_time(&start);
        return;
    }
    vp_json_writer *event = vp_event_begin();
    DumpCommonFields(event, resolved, door->function_name, true);
    vp_jw_text_member(event, ZEND_STRL("operation"), kDoorOperations[door->operation],
                      strlen(kDoorOperations[door->operation]));
    if (door->mode != nullptr) {
        vp_jw_text_member(event, ZEND_STRL("mode"), door->mode, strlen(door->mode));
    }
    vp_jw_key(event, ZEND_STRL("size"));
    vp_jw_number(event, (double)door->size);
    if (is_new) {
        vp_jw_key(event, ZEND_STRL("new"));
        vp_jw_raw(event, ZEND_STRL("true"));
    }
    if (door->operation == VP_DOOR_LINK && door->source != nullptr) {
        vp_jw_text_member(event, ZEND_STRL("source"), door->source, strlen(door->source));
    }
    vp_jw_char(event, '}');
    VPS(total_deposits) += 1;
    SendCommWriter(VP_MSG_FILE, event, nullptr, 0, VP_NO_WAIT_TIMEOUT_US);
    vp_add_protect_time(&start);
}

bool vp_door_command(const char *function_name, int32_t id, const char *command, size_t length)
{
    struct timeval start;
    gettimeofday(&start, nullptr);
    const char *executed_file = zend_get_executed_filename();
    const time_t now = time(nullptr);
    vp_questions_off = false;
    const vp_rules *rules = vp_rules_in_force();
    if (rules != nullptr) {
        int index = -1;
        if (id == VP_FN_DOOR) {
            id = vp_rules_door_id(function_name);
        }
        if (vp_rules_may_match_function(rules, id)) {
            vp_rule_facts facts;
            vp_facts_init(&facts, id);
            facts.command.ptr = command;
            facts.command.length = length;
            if (vp_rules_facts_needed(rules, id) & VP_RULE_NEEDS_PATHS) {
                vp_fact_path(&facts, executed_file);
            }
            vp_facts_of_request(rules, &facts, now);
            index = vp_rules_match(rules, &facts);
        }
        const int ruled = vp_follow_rules(rules, vp_rules_conclude(rules, index), index, executed_file, function_name);
        if (ruled != VP_RULED_GO_ON) {
            vp_add_protect_time(&start);
            return ruled == VP_RULED_HALTED;
        }
    }
    if (vp_excess_runtime_question(executed_file, function_name, now)) {
        return true;
    }
    VPG(current_high_risk_count) += 1;
    if (vp_threshold_reached(VPG(current_high_risk_count), VPG(mod_high_risk_count)) &&
        vp_signal_event(nullptr, executed_file, function_name)) {
        return true;
    }
    if (VPG(log_all_commands) > 0 && vp_channel_may_send()) {
        vp_send_command_report(executed_file, function_name, command, length);
    }
    vp_add_protect_time(&start);
    return false;
}
