#include "intercept/doors.h"

#include <string.h>

#include "host/module.h"
#include "intercept/call_paths.h"
#include "intercept/intercept.h"

extern "C" {
#include "ext/standard/exec.h"
#include "main/php_streams.h"
#include "main/streams/php_stream_plain_wrapper.h"
}

/* The operations the plain files' wrapper had when the module came (the
 * engine's, or another extension's on top of them), and the module's copy
 * of them with its own in the slots it watches. */
static const php_stream_wrapper_ops *vp_plain_ops;
static php_stream_wrapper_ops vp_door_ops;

/* The function entries of the intercepted built-ins that decide and report
 * their own file operations (every one but the command built-ins, whose
 * file operations, such as proc_open's file descriptors, are doors), and of
 * mail, whose only file is the mail log the server's configuration names. */
static const zend_function *vp_intercepted_functions[VP_FUNCTION_COUNT];

static bool vp_hooked_door(const zend_function *function);

/* Whether an open mode can create, truncate or write the file. */
static bool vp_mode_writes(const char *mode)
{
    for (const char *c = mode; *c != '\0'; ++c) {
        switch (*c) {
            case 'w':
            case 'a':
            case 'x':
            case 'c':
            case '+':
                return true;
            default:
                break;
        }
    }
    return false;
}

/* The built-in a file operation comes from, as "name" or "Class::name" in
 * name (size bytes); false when the operation is no door: it comes from one
 * of the intercepted built-ins, from the agent's code, or from the engine
 * itself outside any built-in call. */
static bool vp_door_caller(char *name, size_t size)
{
    if (VPG(in_rasp_context)) {
        return false;
    }
    const zend_execute_data *frame = EG(current_execute_data);
    if (frame == nullptr || frame->func == nullptr || frame->func->type != ZEND_INTERNAL_FUNCTION ||
        frame->func->common.function_name == nullptr) {
        return false;
    }
    for (const zend_function *intercepted : vp_intercepted_functions) {
        if (intercepted == frame->func) {
            return false;
        }
    }
    if (vp_hooked_door(frame->func)) {
        return false; /* decided by its own hook */
    }
    const zend_string *function_name = frame->func->common.function_name;
    const zend_class_entry *scope = frame->func->common.scope;
    if (scope != nullptr) {
        snprintf(name, size, "%s::%s", ZSTR_VAL(scope->name), ZSTR_VAL(function_name));
    } else {
        snprintf(name, size, "%s", ZSTR_VAL(function_name));
    }
    return true;
}

static php_stream *vp_door_open(php_stream_wrapper *wrapper, const char *filename, const char *mode, int options,
                                zend_string **opened_path, php_stream_context *context STREAMS_DC)
{
    char name[VP_DOOR_NAME_SIZE];
    if ((options & STREAM_OPEN_FOR_INCLUDE) || mode == nullptr || !vp_mode_writes(mode) ||
        !vp_door_caller(name, sizeof(name))) {
        return vp_plain_ops->stream_opener(wrapper, filename, mode, options, opened_path, context STREAMS_REL_CC);
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_OPEN, filename, nullptr, mode);
    if (vp_door_before(&door)) {
        /* Halted: the built-in writes into the null device, so that it ends
         * quietly, as it would after a successful open, whatever it does
         * with the stream (a command's descriptor takes its file
         * descriptor); the script unwinds once it returns. */
        return vp_plain_ops->stream_opener(wrapper, "/dev/null", "w+b", options & ~USE_PATH, nullptr,
                                           context STREAMS_REL_CC);
    }
    php_stream *stream =
        vp_plain_ops->stream_opener(wrapper, filename, mode, options, opened_path, context STREAMS_REL_CC);
    vp_door_after(&door, stream != nullptr);
    return stream;
}

static int vp_door_unlink(php_stream_wrapper *wrapper, const char *url, int options, php_stream_context *context)
{
    char name[VP_DOOR_NAME_SIZE];
    if (!vp_door_caller(name, sizeof(name))) {
        return vp_plain_ops->unlink(wrapper, url, options, context);
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_UNLINK, url, nullptr, nullptr);
    if (vp_door_before(&door)) {
        return 0;
    }
    const int done = vp_plain_ops->unlink(wrapper, url, options, context);
    vp_door_after(&door, done != 0);
    return done;
}

static int vp_door_rename(php_stream_wrapper *wrapper, const char *url_from, const char *url_to, int options,
                          php_stream_context *context)
{
    char name[VP_DOOR_NAME_SIZE];
    if (!vp_door_caller(name, sizeof(name))) {
        return vp_plain_ops->rename(wrapper, url_from, url_to, options, context);
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_RENAME, url_to, url_from, nullptr);
    if (vp_door_before(&door)) {
        return 0;
    }
    const int done = vp_plain_ops->rename(wrapper, url_from, url_to, options, context);
    vp_door_after(&door, done != 0);
    return done;
}

static int vp_door_mkdir(php_stream_wrapper *wrapper, const char *url, int mode, int options,
                         php_stream_context *context)
{
    char name[VP_DOOR_NAME_SIZE];
    if (!vp_door_caller(name, sizeof(name))) {
        return vp_plain_ops->stream_mkdir(wrapper, url, mode, options, context);
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_MKDIR, url, nullptr, nullptr);
    if (vp_door_before(&door)) {
        return 0;
    }
    const int done = vp_plain_ops->stream_mkdir(wrapper, url, mode, options, context);
    vp_door_after(&door, done != 0);
    return done;
}

static int vp_door_rmdir(php_stream_wrapper *wrapper, const char *url, int options, php_stream_context *context)
{
    char name[VP_DOOR_NAME_SIZE];
    if (!vp_door_caller(name, sizeof(name))) {
        return vp_plain_ops->stream_rmdir(wrapper, url, options, context);
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_RMDIR, url, nullptr, nullptr);
    if (vp_door_before(&door)) {
        return 0;
    }
    const int done = vp_plain_ops->stream_rmdir(wrapper, url, options, context);
    vp_door_after(&door, done != 0);
    return done;
}

static int vp_door_metadata(php_stream_wrapper *wrapper, const char *url, int option, void *value,
                            php_stream_context *context)
{
    char name[VP_DOOR_NAME_SIZE];
    if (!vp_door_caller(name, sizeof(name))) {
        return vp_plain_ops->stream_metadata(wrapper, url, option, value, context);
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_METADATA, url, nullptr, nullptr);
    if (vp_door_before(&door)) {
        return 0;
    }
    const int done = vp_plain_ops->stream_metadata(wrapper, url, option, value, context);
    vp_door_after(&door, done != 0);
    return done;
}

/* -------- doors that go past the stream layer -------- */

/* Built-ins that change the file system with system calls of their own:
 * their handlers are taken over like the intercepted built-ins'. */
typedef struct vp_door_hook {
    const char *name;
    int operation;
    int32_t path_arg;   /* the file the call makes or changes */
    int32_t source_arg; /* what a link points to; -1: none */
    zif_handler saved;
    zif_handler replacement;
    const zend_function *function;
} vp_door_hook;

static void vp_door_hooked(int index, zend_execute_data *execute_data, zval *return_value);

#define VP_DOOR_HANDLER(fn, index)                                      \
    static ZEND_NAMED_FUNCTION(vp_door_##fn)                            \
    {                                                                   \
        vp_door_hooked(index, INTERNAL_FUNCTION_PARAM_PASSTHRU);        \
    }

VP_DOOR_HANDLER(symlink, 0)
VP_DOOR_HANDLER(link, 1)
VP_DOOR_HANDLER(chmod, 2)
VP_DOOR_HANDLER(chown, 3)
VP_DOOR_HANDLER(chgrp, 4)
VP_DOOR_HANDLER(lchown, 5)
VP_DOOR_HANDLER(lchgrp, 6)

static vp_door_hook vp_door_hooks[] = {
    {"symlink", VP_DOOR_LINK, 1, 0, nullptr, vp_door_symlink, nullptr},
    {"link", VP_DOOR_LINK, 1, 0, nullptr, vp_door_link, nullptr},
    {"chmod", VP_DOOR_METADATA, 0, -1, nullptr, vp_door_chmod, nullptr},
    {"chown", VP_DOOR_METADATA, 0, -1, nullptr, vp_door_chown, nullptr},
    {"chgrp", VP_DOOR_METADATA, 0, -1, nullptr, vp_door_chgrp, nullptr},
    {"lchown", VP_DOOR_METADATA, 0, -1, nullptr, vp_door_lchown, nullptr},
    {"lchgrp", VP_DOOR_METADATA, 0, -1, nullptr, vp_door_lchgrp, nullptr},
};

static zval *vp_door_arg(zend_execute_data *execute_data, int32_t index)
{
    if (index < 0 || (uint32_t)index >= ZEND_NUM_ARGS()) {
        return nullptr;
    }
    zval *arg = ZEND_CALL_ARG(execute_data, (uint32_t)index + 1);
    ZVAL_DEREF(arg);
    return arg;
}

static void vp_door_hooked(int index, zend_execute_data *execute_data, zval *return_value)
{
    const vp_door_hook *hook = &vp_door_hooks[index];
    zval *path = vp_door_arg(execute_data, hook->path_arg);
    zval *source = vp_door_arg(execute_data, hook->source_arg);
    if (VPG(in_rasp_context) || path == nullptr || (hook->source_arg >= 0 && source == nullptr)) {
        hook->saved(execute_data, return_value);
        return;
    }
    /* an object with a string form is read as that string, once, as the
     * built-in would read it */
    if (!vp_path_argument_to_string(path) || (source != nullptr && !vp_path_argument_to_string(source))) {
        return;
    }
    if (Z_TYPE_P(path) != IS_STRING || Z_STRLEN_P(path) == 0 ||
        (source != nullptr && Z_TYPE_P(source) != IS_STRING)) {
        hook->saved(execute_data, return_value);
        return;
    }
    vp_door_call door;
    vp_door_init(&door, hook->name, hook->operation, Z_STRVAL_P(path),
                 source != nullptr ? Z_STRVAL_P(source) : nullptr, nullptr);
    if (vp_door_before(&door)) {
        RETVAL_FALSE;
        return;
    }
    hook->saved(execute_data, return_value);
    vp_door_after(&door, Z_TYPE_P(return_value) == IS_TRUE);
}

/* -------- doors that start commands -------- */

typedef struct vp_command_hook {
    const char *name;
    zif_handler saved;
    zif_handler replacement;
} vp_command_hook;

enum { VP_HOOK_MAIL, VP_HOOK_MB_SEND_MAIL, VP_HOOK_ERROR_LOG, VP_HOOK_PCNTL_EXEC, VP_HOOK_PUTENV, VP_HOOK_COUNT };
/* Filled from kCommandHooks when installed. */
static vp_command_hook vp_command_hooks[VP_HOOK_COUNT];

/* The command mail() hands to the shell: the sendmail_path setting and the
 * extra parameters (the forced ones, else the call's), escaped as PHP
 * escapes them. Released by the caller. */
static zend_string *vp_mail_command(zval *params)
{
    const char *sendmail = INI_STR("sendmail_path");
    const char *forced = INI_STR("mail.force_extra_parameters");
    const char *extra = nullptr;
    if (forced != nullptr && forced[0] != '\0') {
        extra = forced;
    } else if (params != nullptr && Z_TYPE_P(params) == IS_STRING && Z_STRLEN_P(params) != 0) {
        extra = Z_STRVAL_P(params);
    }
    if (sendmail == nullptr) {
        sendmail = "";
    }
    if (extra == nullptr) {
        return zend_string_init(sendmail, strlen(sendmail), 0);
    }
#if PHP_VERSION_ID >= 80300
    zend_string *unescaped = zend_string_init(extra, strlen(extra), 0);
    zend_string *escaped = php_escape_shell_cmd(unescaped);
    zend_string_release(unescaped);
#else
    zend_string *escaped = php_escape_shell_cmd(extra);
#endif
    zend_string *command = strpprintf(0, "%s %s", sendmail, ZSTR_VAL(escaped));
    zend_string_release(escaped);
    return command;
}

/* mail() and mb_send_mail(): the sendmail command, extra parameters at 4. */
static void vp_door_send_mail(int hook, int32_t id, zend_execute_data *execute_data, zval *return_value)
{
    const vp_command_hook *h = &vp_command_hooks[hook];
    if (VPG(in_rasp_context)) {
        h->saved(execute_data, return_value);
        return;
    }
    zend_string *command = vp_mail_command(vp_door_arg(execute_data, 4));
    const bool halted = vp_door_command(h->name, id, ZSTR_VAL(command), ZSTR_LEN(command));
    zend_string_release(command);
    if (halted) {
        RETVAL_FALSE;
        return;
    }
    h->saved(execute_data, return_value);
}

static ZEND_NAMED_FUNCTION(vp_hook_mail)
{
    vp_door_send_mail(VP_HOOK_MAIL, VP_FN_MAIL, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(vp_hook_mb_send_mail)
{
    vp_door_send_mail(VP_HOOK_MB_SEND_MAIL, VP_FN_DOOR, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* error_log() of type 1 mails the message through sendmail. */
static ZEND_NAMED_FUNCTION(vp_hook_error_log)
{
    const vp_command_hook *h = &vp_command_hooks[VP_HOOK_ERROR_LOG];
    zval *type = vp_door_arg(execute_data, 1);
    if (VPG(in_rasp_context) || type == nullptr || zval_get_long(type) != 1) {
        h->saved(execute_data, return_value);
        return;
    }
    zend_string *command = vp_mail_command(nullptr);
    const bool halted = vp_door_command(h->name, VP_FN_DOOR, ZSTR_VAL(command), ZSTR_LEN(command));
    zend_string_release(command);
    if (halted) {
        RETVAL_FALSE;
        return;
    }
    h->saved(execute_data, return_value);
}

/* pcntl_exec(): the program and its arguments. */
static ZEND_NAMED_FUNCTION(vp_hook_pcntl_exec)
{
    const vp_command_hook *h = &vp_command_hooks[VP_HOOK_PCNTL_EXEC];
    zval *path = vp_door_arg(execute_data, 0);
    if (VPG(in_rasp_context) || path == nullptr || Z_TYPE_P(path) != IS_STRING) {
        h->saved(execute_data, return_value);
        return;
    }
    char command[VP_PATH_BUFFER];
    size_t used = Z_STRLEN_P(path) < sizeof(command) ? Z_STRLEN_P(path) : sizeof(command);
    memcpy(command, Z_STRVAL_P(path), used);
    zval *args = vp_door_arg(execute_data, 1);
    if (args != nullptr && Z_TYPE_P(args) == IS_ARRAY && used < sizeof(command) - 1) {
        command[used++] = ' ';
        vp_rule_string rest;
        vp_command_text(args, command + used, sizeof(command) - used, &rest);
        used += rest.length;
        if (rest.length == 0) {
            --used;
        }
    }
    if (vp_door_command(h->name, VP_FN_DOOR, command, used)) {
        RETVAL_FALSE;
        return;
    }
    h->saved(execute_data, return_value);
}

/* putenv() of a variable that makes a later program or library load run
 * code of the script's choosing. */
static ZEND_NAMED_FUNCTION(vp_hook_putenv)
{
    const vp_command_hook *h = &vp_command_hooks[VP_HOOK_PUTENV];
    zval *setting = vp_door_arg(execute_data, 0);
    if (VPG(in_rasp_context) || setting == nullptr || Z_TYPE_P(setting) != IS_STRING) {
        h->saved(execute_data, return_value);
        return;
    }
    const char *text = Z_STRVAL_P(setting);
    const char *equals = static_cast<const char *>(memchr(text, '=', Z_STRLEN_P(setting)));
    const size_t name_length = equals != nullptr ? (size_t)(equals - text) : Z_STRLEN_P(setting);
    if (vp_is_loader_variable(text, name_length) &&
        vp_door_command(h->name, VP_FN_DOOR, text, Z_STRLEN_P(setting))) {
        RETVAL_FALSE;
        return;
    }
    h->saved(execute_data, return_value);
}

/* In the order of the VP_HOOK_* indexes. */
static const vp_command_hook kCommandHooks[] = {
    {"mail", nullptr, vp_hook_mail},
    {"mb_send_mail", nullptr, vp_hook_mb_send_mail},
    {"error_log", nullptr, vp_hook_error_log},
    {"pcntl_exec", nullptr, vp_hook_pcntl_exec},
    {"putenv", nullptr, vp_hook_putenv},
};

static bool vp_hooked_door(const zend_function *function)
{
    for (const vp_door_hook &hook : vp_door_hooks) {
        if (hook.function == function) {
            return true;
        }
    }
    return false;
}

static void vp_install_door_hooks(void)
{
    for (size_t i = 0; i < VP_HOOK_COUNT; ++i) {
        vp_command_hooks[i] = kCommandHooks[i];
    }
    for (vp_command_hook &hook : vp_command_hooks) {
        zend_function *fn = static_cast<zend_function *>(
            zend_hash_str_find_ptr(CG(function_table), hook.name, strlen(hook.name)));
        if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION || fn->internal_function.handler == hook.replacement) {
            continue;
        }
        hook.saved = fn->internal_function.handler;
        fn->internal_function.handler = hook.replacement;
    }
    for (vp_door_hook &hook : vp_door_hooks) {
        zend_function *fn = static_cast<zend_function *>(
            zend_hash_str_find_ptr(CG(function_table), hook.name, strlen(hook.name)));
        if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION || fn->internal_function.handler == hook.replacement) {
            continue;
        }
        hook.function = fn;
        hook.saved = fn->internal_function.handler;
        fn->internal_function.handler = hook.replacement;
    }
}

static void vp_restore_door_hooks(void)
{
    for (vp_command_hook &hook : vp_command_hooks) {
        if (hook.name == nullptr || hook.saved == nullptr) {
            continue; /* never installed */
        }
        zend_function *fn = static_cast<zend_function *>(
            zend_hash_str_find_ptr(CG(function_table), hook.name, strlen(hook.name)));
        if (fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION &&
            fn->internal_function.handler == hook.replacement) {
            fn->internal_function.handler = hook.saved;
        }
        hook.saved = nullptr;
    }
    for (vp_door_hook &hook : vp_door_hooks) {
        zend_function *fn = static_cast<zend_function *>(
            zend_hash_str_find_ptr(CG(function_table), hook.name, strlen(hook.name)));
        if (fn != nullptr && hook.saved != nullptr && fn->type == ZEND_INTERNAL_FUNCTION &&
            fn->internal_function.handler == hook.replacement) {
            fn->internal_function.handler = hook.saved;
        }
        hook.saved = nullptr;
        hook.function = nullptr;
    }
}

void vp_install_doors(void)
{
    const php_stream_wrapper_ops *ops = php_plain_files_wrapper.wops;
    if (ops == nullptr || ops == &vp_door_ops) {
        return;
    }
    for (size_t i = 0; i < VP_FUNCTION_COUNT; ++i) {
        vp_intercepted_functions[i] = nullptr;
        if (aIntercepts[i].name != nullptr && !vp_is_high_risk_function((int32_t)i)) {
            vp_intercepted_functions[i] = static_cast<const zend_function *>(
                zend_hash_str_find_ptr(CG(function_table), aIntercepts[i].name, strlen(aIntercepts[i].name)));
        }
    }
    vp_plain_ops = ops;
    vp_door_ops = *ops;
    /* a slot the wrapper leaves empty stays empty: the engine tells an
     * operation a wrapper cannot do by it */
    if (ops->stream_opener != nullptr) vp_door_ops.stream_opener = vp_door_open;
    if (ops->unlink != nullptr) vp_door_ops.unlink = vp_door_unlink;
    if (ops->rename != nullptr) vp_door_ops.rename = vp_door_rename;
    if (ops->stream_mkdir != nullptr) vp_door_ops.stream_mkdir = vp_door_mkdir;
    if (ops->stream_rmdir != nullptr) vp_door_ops.stream_rmdir = vp_door_rmdir;
    if (ops->stream_metadata != nullptr) vp_door_ops.stream_metadata = vp_door_metadata;
    php_plain_files_wrapper.wops = &vp_door_ops;
    vp_install_door_hooks();
}

void vp_restore_doors(void)
{
    vp_restore_door_hooks();
    if (vp_plain_ops != nullptr && php_plain_files_wrapper.wops == &vp_door_ops) {
        php_plain_files_wrapper.wops = vp_plain_ops;
    }
    vp_plain_ops = nullptr;
}
