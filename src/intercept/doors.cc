#include "intercept/doors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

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

/* An open by a wrapper whose own operations are ops: decided first when it
 * can create, truncate or write the file. */
static php_stream *vp_door_open_by(const php_stream_wrapper_ops *ops, php_stream_wrapper *wrapper,
                                   const char *filename, const char *mode, int options, zend_string **opened_path,
                                   php_stream_context *context STREAMS_DC)
{
    char name[VP_DOOR_NAME_SIZE];
    if ((options & STREAM_OPEN_FOR_INCLUDE) || mode == nullptr || !vp_mode_writes(mode) ||
        !vp_door_caller(name, sizeof(name))) {
        return ops->stream_opener(wrapper, filename, mode, options, opened_path, context STREAMS_REL_CC);
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_OPEN, filename, nullptr, mode);
    if (vp_door_before(&door)) {
        /* Halted: the built-in writes into the null device, so that it ends
         * quietly, as it would after a successful open, whatever it does
         * with the stream (a command's descriptor takes its file
         * descriptor); the script unwinds once it returns. */
        return vp_plain_ops->stream_opener(&php_plain_files_wrapper, "/dev/null", "w+b", options & ~USE_PATH,
                                           nullptr, context STREAMS_REL_CC);
    }
    php_stream *stream = ops->stream_opener(wrapper, filename, mode, options, opened_path, context STREAMS_REL_CC);
    vp_door_after(&door, stream != nullptr);
    return stream;
}

static php_stream *vp_door_open(php_stream_wrapper *wrapper, const char *filename, const char *mode, int options,
                                zend_string **opened_path, php_stream_context *context STREAMS_DC)
{
    return vp_door_open_by(vp_plain_ops, wrapper, filename, mode, options, opened_path, context STREAMS_REL_CC);
}

/* compress.bzip2:// opens its file with libbz2's own fopen, past the plain
 * files' wrapper. Its wrapper is read-only: a copy with the opener wrapped
 * takes its place in the wrappers' table once its extension has started. */
static const php_stream_wrapper *vp_bzip2_wrapper;
static php_stream_wrapper vp_bzip2_door_wrapper;
static php_stream_wrapper_ops vp_bzip2_door_ops;

static php_stream *vp_door_open_bzip2(php_stream_wrapper *wrapper, const char *filename, const char *mode,
                                      int options, zend_string **opened_path, php_stream_context *context STREAMS_DC)
{
    return vp_door_open_by(vp_bzip2_wrapper->wops, wrapper, filename, mode, options, opened_path,
                           context STREAMS_REL_CC);
}

static void vp_watch_bzip2(bool on)
{
    HashTable *wrappers = php_stream_get_url_stream_wrappers_hash_global();
    const php_stream_wrapper *wrapper =
        wrappers != nullptr
            ? static_cast<const php_stream_wrapper *>(zend_hash_str_find_ptr(wrappers, ZEND_STRL("compress.bzip2")))
            : nullptr;
    if (on && wrapper != nullptr && wrapper != &vp_bzip2_door_wrapper && wrapper->wops != nullptr &&
        wrapper->wops->stream_opener != nullptr) {
        vp_bzip2_wrapper = wrapper;
        vp_bzip2_door_ops = *wrapper->wops;
        vp_bzip2_door_ops.stream_opener = vp_door_open_bzip2;
        vp_bzip2_door_wrapper = *wrapper;
        vp_bzip2_door_wrapper.wops = &vp_bzip2_door_ops;
        zend_hash_str_update_ptr(wrappers, ZEND_STRL("compress.bzip2"), &vp_bzip2_door_wrapper);
    } else if (!on) {
        /* gone already when its extension has shut down first */
        if (wrapper == &vp_bzip2_door_wrapper) {
            zend_hash_str_update_ptr(wrappers, ZEND_STRL("compress.bzip2"),
                                     const_cast<php_stream_wrapper *>(vp_bzip2_wrapper));
        }
        vp_bzip2_wrapper = nullptr;
    }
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

/* The call's argument at index (from 0), or null. */
static zval *vp_door_arg(zend_execute_data *execute_data, int32_t index)
{
    if (index < 0 || (uint32_t)index >= ZEND_NUM_ARGS()) {
        return nullptr;
    }
    zval *arg = ZEND_CALL_ARG(execute_data, (uint32_t)index + 1);
    ZVAL_DEREF(arg);
    return arg;
}

/* An integer argument as the built-in reads it: a caller without strict
 * types may pass it as a float, a numeric string or a boolean ("9" is 9);
 * false for a value that is no scalar. */
static bool vp_door_long(zval *arg, zend_long *out)
{
    if (arg == nullptr || Z_TYPE_P(arg) > IS_STRING) {
        return false;
    }
    *out = zval_get_long(arg);
    return true;
}

/* Built-ins that change the file system with system calls of their own
 * (or a library's: libzip's archives, libbz2's and libgd's files): their
 * handlers are taken over like the intercepted built-ins'. */
typedef struct vp_door_hook {
    const char *name; /* "name", or "Class::method" */
    int operation;
    int32_t path_arg;   /* the file the call makes or changes */
    int32_t source_arg; /* what a link points to; -1: none */
    const char *mode;   /* the report's open mode, or null */
    /* whether the call writes the file, by its other arguments; null:
     * always */
    bool (*writes)(zend_execute_data *execute_data);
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
VP_DOOR_HANDLER(posix_mkfifo, 7)
VP_DOOR_HANDLER(posix_mknod, 8)
VP_DOOR_HANDLER(bzopen, 9)
VP_DOOR_HANDLER(imagegd, 10)
VP_DOOR_HANDLER(imagegd2, 11)
VP_DOOR_HANDLER(zip_open, 12)

/* bzopen($file, 'w'): libbz2 makes or truncates the file itself (the
 * stream layer only when that fails: a wrapper's path). */
static bool vp_bzopen_writes(zend_execute_data *execute_data)
{
    const zval *mode = vp_door_arg(execute_data, 1);
    return mode != nullptr && Z_TYPE_P(mode) == IS_STRING && memchr(Z_STRVAL_P(mode), 'w', Z_STRLEN_P(mode));
}

/* ZipArchive::open($file, $flags): with CREATE, EXCL or OVERWRITE the
 * archive may be made or replaced (libzip writes it at close, with its own
 * system calls); without them it is read, or changed where it is only by
 * what the script adds to it. */
static bool vp_zip_open_writes(zend_execute_data *execute_data)
{
    const zend_long kCreate = 1, kExcl = 2, kOverwrite = 8; /* ZipArchive's flags */
    zval *flags = vp_door_arg(execute_data, 1);
    zend_long value;
    return vp_door_long(flags, &value) && (value & (kCreate | kExcl | kOverwrite)) != 0;
}

static vp_door_hook vp_door_hooks[] = {
    {"symlink", VP_DOOR_LINK, 1, 0, nullptr, nullptr, nullptr, vp_door_symlink, nullptr},
    {"link", VP_DOOR_LINK, 1, 0, nullptr, nullptr, nullptr, vp_door_link, nullptr},
    {"chmod", VP_DOOR_METADATA, 0, -1, nullptr, nullptr, nullptr, vp_door_chmod, nullptr},
    {"chown", VP_DOOR_METADATA, 0, -1, nullptr, nullptr, nullptr, vp_door_chown, nullptr},
    {"chgrp", VP_DOOR_METADATA, 0, -1, nullptr, nullptr, nullptr, vp_door_chgrp, nullptr},
    {"lchown", VP_DOOR_METADATA, 0, -1, nullptr, nullptr, nullptr, vp_door_lchown, nullptr},
    {"lchgrp", VP_DOOR_METADATA, 0, -1, nullptr, nullptr, nullptr, vp_door_lchgrp, nullptr},
    {"posix_mkfifo", VP_DOOR_MKNOD, 0, -1, nullptr, nullptr, nullptr, vp_door_posix_mkfifo, nullptr},
    {"posix_mknod", VP_DOOR_MKNOD, 0, -1, nullptr, nullptr, nullptr, vp_door_posix_mknod, nullptr},
    {"bzopen", VP_DOOR_OPEN, 0, -1, "w", vp_bzopen_writes, nullptr, vp_door_bzopen, nullptr},
    /* libgd's own formats: the file is opened with fopen, whether or not
     * the library can write the format */
    {"imagegd", VP_DOOR_OPEN, 1, -1, "wb", nullptr, nullptr, vp_door_imagegd, nullptr},
    {"imagegd2", VP_DOOR_OPEN, 1, -1, "wb", nullptr, nullptr, vp_door_imagegd2, nullptr},
    {"ZipArchive::open", VP_DOOR_OPEN, 0, -1, nullptr, vp_zip_open_writes, nullptr, vp_door_zip_open, nullptr},
};

/* tempnam() makes a file of a name it picks itself (the prefix and six
 * characters of mkstemp's) in the directory it is given or, failing that,
 * in the temporary directory. The decision reads the name as the template
 * it is, a file not there yet; the report names the file made. */
static zif_handler vp_tempnam_saved;

static ZEND_NAMED_FUNCTION(vp_door_tempnam)
{
    zval *dir = vp_door_arg(execute_data, 0);
    zval *prefix = vp_door_arg(execute_data, 1);
    if (VPG(in_rasp_context) || dir == nullptr || prefix == nullptr || !vp_path_argument_to_string(dir) ||
        Z_TYPE_P(dir) != IS_STRING) {
        if (!EG(exception)) {
            vp_tempnam_saved(execute_data, return_value);
        }
        return;
    }
    /* the prefix as tempnam takes it: its last component, at most 63 bytes
     * (one that is not a string is read as none: the file is still in the
     * directory) */
    const char *p = Z_TYPE_P(prefix) == IS_STRING ? Z_STRVAL_P(prefix) : "";
    size_t p_length = Z_TYPE_P(prefix) == IS_STRING ? strnlen(p, Z_STRLEN_P(prefix)) : 0;
    const char *slash = static_cast<const char *>(memrchr(p, '/', p_length));
    if (slash != nullptr) {
        p_length -= (size_t)(slash + 1 - p);
        p = slash + 1;
    }
    if (p_length > 63) {
        p_length = 63;
    }
    char name[VP_PATH_BUFFER];
    const int written = snprintf(name, sizeof(name), "%.*s/%.*sXXXXXX", (int)strnlen(Z_STRVAL_P(dir), Z_STRLEN_P(dir)),
                                 Z_STRVAL_P(dir), (int)p_length, p);
    if (written <= 0 || (size_t)written >= sizeof(name)) {
        vp_tempnam_saved(execute_data, return_value);
        return;
    }
    vp_door_call door;
    vp_door_init(&door, "tempnam", VP_DOOR_OPEN, name, nullptr, nullptr);
    door.literal = true;
    if (vp_door_before(&door)) {
        RETVAL_FALSE;
        return;
    }
    vp_tempnam_saved(execute_data, return_value);
    if (Z_TYPE_P(return_value) == IS_STRING) {
        door.path = Z_STRVAL_P(return_value);
        door.target.exists = false;
        door.size = 0;
        vp_door_after(&door, true);
    }
}

static void vp_door_hooked(int index, zend_execute_data *execute_data, zval *return_value)
{
    const vp_door_hook *hook = &vp_door_hooks[index];
    zval *path = vp_door_arg(execute_data, hook->path_arg);
    zval *source = vp_door_arg(execute_data, hook->source_arg);
    if (VPG(in_rasp_context) || path == nullptr || (hook->source_arg >= 0 && source == nullptr) ||
        (hook->writes != nullptr && !hook->writes(execute_data))) {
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
                 source != nullptr ? Z_STRVAL_P(source) : nullptr, hook->mode);
    /* These built-ins (and libraries) make the path absolute and use it as
     * written, where "file:///x" is a folder "file:" of the current one; the
     * changes of metadata hand a "file://" path to the plain files' wrapper,
     * which takes the scheme off. */
    door.literal = hook->operation != VP_DOOR_METADATA;
    if (vp_door_before(&door)) {
        RETVAL_FALSE;
        return;
    }
    hook->saved(execute_data, return_value);
    /* true, or the stream opened (bzopen) */
    vp_door_after(&door, Z_TYPE_P(return_value) == IS_TRUE || Z_TYPE_P(return_value) == IS_RESOURCE);
}

/* The error_log setting changed by the script (ini_set, ini_alter,
 * ini_restore): PHP's error log appends every later message to that file,
 * messages the script chooses, so that the setting makes a file of the
 * script's content. The change is decided and reported as the file it
 * names; a halted change does not happen. Changes at request start and end
 * (the server's configuration, .user.ini) are left alone. */
static ZEND_INI_MH((*vp_error_log_saved));

static ZEND_INI_MH(vp_door_error_log_setting)
{
    if (stage != ZEND_INI_STAGE_RUNTIME || new_value == nullptr || ZSTR_LEN(new_value) == 0 ||
        strcmp(ZSTR_VAL(new_value), "syslog") == 0 || VPG(in_rasp_context) || EG(current_execute_data) == nullptr) {
        return vp_error_log_saved(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
    }
    const char *name = get_active_function_name();
    vp_door_call door;
    vp_door_init(&door, name != nullptr && name[0] != '\0' ? name : "ini_set", VP_DOOR_LOG, ZSTR_VAL(new_value),
                 nullptr, nullptr);
    if (vp_door_before(&door)) {
        return FAILURE;
    }
    const int result = vp_error_log_saved(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
    vp_door_after(&door, result == SUCCESS);
    return result;
}

static void vp_watch_error_log_setting(bool on)
{
    zend_ini_entry *entry =
        static_cast<zend_ini_entry *>(zend_hash_str_find_ptr(EG(ini_directives), ZEND_STRL("error_log")));
    if (entry == nullptr) {
        return;
    }
    if (on && entry->on_modify != nullptr && entry->on_modify != vp_door_error_log_setting) {
        vp_error_log_saved = entry->on_modify;
        entry->on_modify = vp_door_error_log_setting;
    } else if (!on && entry->on_modify == vp_door_error_log_setting) {
        entry->on_modify = vp_error_log_saved;
        vp_error_log_saved = nullptr;
    }
}

/* -------- doors that start commands -------- */

typedef struct vp_command_hook {
    const char *name;
    zif_handler saved;
    zif_handler replacement;
} vp_command_hook;

enum {
    VP_HOOK_MAIL,
    VP_HOOK_MB_SEND_MAIL,
    VP_HOOK_ERROR_LOG,
    VP_HOOK_PCNTL_EXEC,
    VP_HOOK_PUTENV,
    VP_HOOK_DL,
    VP_HOOK_FFI_CDEF,
    VP_HOOK_FFI_LOAD,
    VP_HOOK_FSOCKOPEN,
    VP_HOOK_PFSOCKOPEN,
    VP_HOOK_STREAM_SOCKET_CLIENT,
    VP_HOOK_SOCKET_CONNECT,
    VP_HOOK_SOCKET_WRITE,
    VP_HOOK_SOCKET_SEND,
    VP_HOOK_SOCKET_SENDTO,
    VP_HOOK_SOCKET_SENDMSG,
    VP_HOOK_SOCKET_EXPORT_STREAM,
    VP_HOOK_SOCKET_IMPORT_STREAM,
    VP_HOOK_SOCKET_ADDRINFO_CONNECT,
    VP_HOOK_CURL_SETOPT,
    VP_HOOK_CURL_SETOPT_ARRAY,
    VP_HOOK_COUNT
};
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

/* dl() loads a library of native code into the process: the extension
 * directory's file of that name. */
static ZEND_NAMED_FUNCTION(vp_hook_dl)
{
    const vp_command_hook *h = &vp_command_hooks[VP_HOOK_DL];
    zval *file = vp_door_arg(execute_data, 0);
    if (VPG(in_rasp_context) || file == nullptr || Z_TYPE_P(file) != IS_STRING) {
        h->saved(execute_data, return_value);
        return;
    }
    const char *dir = INI_STR("extension_dir");
    char command[VP_PATH_BUFFER];
    const int written = snprintf(command, sizeof(command), "%s/%.*s", dir != nullptr ? dir : "",
                                 (int)strnlen(Z_STRVAL_P(file), Z_STRLEN_P(file)), Z_STRVAL_P(file));
    const size_t length = written < 0 ? 0 : (size_t)written < sizeof(command) ? (size_t)written : sizeof(command) - 1;
    if (vp_door_command(h->name, VP_FN_DOOR, command, length)) {
        RETVAL_FALSE;
        return;
    }
    h->saved(execute_data, return_value);
}

/* FFI::cdef() and FFI::load() bind the script to native functions of any
 * library (system() of the C library is one call away): the command text
 * is the library and the declarations, or the header file to load. */
static void vp_door_ffi(int hook, zend_execute_data *execute_data, zval *return_value)
{
    const vp_command_hook *h = &vp_command_hooks[hook];
    if (VPG(in_rasp_context)) {
        h->saved(execute_data, return_value);
        return;
    }
    zval *first = vp_door_arg(execute_data, 0);
    zval *library = hook == VP_HOOK_FFI_CDEF ? vp_door_arg(execute_data, 1) : nullptr;
    char command[VP_PATH_BUFFER];
    size_t used = 0;
    if (library != nullptr && Z_TYPE_P(library) == IS_STRING && Z_STRLEN_P(library) != 0) {
        used = Z_STRLEN_P(library) < sizeof(command) - 1 ? Z_STRLEN_P(library) : sizeof(command) - 1;
        memcpy(command, Z_STRVAL_P(library), used);
        command[used++] = ' ';
    }
    if (first != nullptr && Z_TYPE_P(first) == IS_STRING && used < sizeof(command)) {
        const size_t take = Z_STRLEN_P(first) < sizeof(command) - used ? Z_STRLEN_P(first) : sizeof(command) - used;
        memcpy(command + used, Z_STRVAL_P(first), take);
        used += take;
    }
    if (vp_door_command(h->name, VP_FN_DOOR, command, used)) {
        RETVAL_NULL();
        return;
    }
    h->saved(execute_data, return_value);
}

static ZEND_NAMED_FUNCTION(vp_hook_ffi_cdef)
{
    vp_door_ffi(VP_HOOK_FFI_CDEF, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(vp_hook_ffi_load)
{
    vp_door_ffi(VP_HOOK_FFI_LOAD, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* -------- a script speaking FastCGI -------- */

/* A script that connects to a PHP-FPM socket and speaks FastCGI itself can
 * hand a pool settings of its choosing (PHP_VALUE, PHP_ADMIN_VALUE:
 * auto_prepend_file, disable_functions, open_basedir) and have any file run
 * as a script. A FastCGI conversation opens with a record of version 1, so
 * every socket the script opens is watched until its first byte: its stream
 * operations are swapped for a copy whose write and send look at that byte
 * and put the socket's own operations back. A FastCGI start is a command
 * door of the built-in writing it. */
#define VP_WATCHED_OPS 8
static struct {
    const php_stream_ops *plain;
    php_stream_ops watched;
} vp_watched[VP_WATCHED_OPS];
static int vp_watched_count;

static ssize_t vp_watched_write(php_stream *stream, const char *buf, size_t count);
static int vp_watched_set_option(php_stream *stream, int option, int value, void *ptrparam);

static const php_stream_ops *vp_plain_of(const php_stream_ops *ops)
{
    for (int i = 0; i < vp_watched_count; ++i) {
        if (&vp_watched[i].watched == ops) {
            return vp_watched[i].plain;
        }
    }
    return nullptr;
}

static void vp_watch_stream(php_stream *stream)
{
    const php_stream_ops *ops = stream->ops;
    if (ops == nullptr || ops->write == nullptr || vp_plain_of(ops) != nullptr) {
        return;
    }
    int i = 0;
    while (i < vp_watched_count && vp_watched[i].plain != ops) {
        ++i;
    }
    if (i == vp_watched_count) {
        if (vp_watched_count == VP_WATCHED_OPS) {
            return;
        }
        vp_watched[i].plain = ops;
        vp_watched[i].watched = *ops;
        vp_watched[i].watched.write = vp_watched_write;
        if (ops->set_option != nullptr) {
            vp_watched[i].watched.set_option = vp_watched_set_option;
        }
        ++vp_watched_count;
    }
    stream->ops = &vp_watched[i].watched;
}

/* The stream's first bytes are going out: it is no longer watched; true
 * when they open a FastCGI conversation and the script was halted for it. */
/* Whether a connection's first bytes open a FastCGI conversation: a record
 * of version 1 that begins a request (or the version byte alone). */
static bool vp_opens_fastcgi(const char *buf, size_t count)
{
    return count != 0 && (unsigned char)buf[0] == 1 && (count == 1 || buf[1] == 1) && !VPG(in_rasp_context);
}

/* The command door of a FastCGI start to peer, named by the built-in
 * writing it; true when the script was halted. */
static bool vp_fastcgi_door(const char *peer, const char *fallback_name)
{
    char command[VP_PATH_BUFFER];
    const int written = snprintf(command, sizeof(command), "FastCGI to %s", peer);
    const size_t length = written < 0 ? 0 : (size_t)written < sizeof(command) ? (size_t)written : sizeof(command) - 1;
    const char *name = get_active_function_name();
    return vp_door_command(name != nullptr && name[0] != '\0' ? name : fallback_name, VP_FN_DOOR, command, length);
}

static bool vp_first_bytes(php_stream *stream, const char *buf, size_t count)
{
    stream->ops = vp_plain_of(stream->ops);
    if (!vp_opens_fastcgi(buf, count)) {
        return false;
    }
    zend_string *peer = nullptr;
    php_stream_xport_get_name(stream, 1, &peer, nullptr, nullptr);
    const bool halted = vp_fastcgi_door(peer != nullptr ? ZSTR_VAL(peer) : "", "fwrite");
    if (peer != nullptr) {
        zend_string_release(peer);
    }
    return halted;
}

static ssize_t vp_watched_write(php_stream *stream, const char *buf, size_t count)
{
    if (count == 0) {
        return vp_plain_of(stream->ops)->write(stream, buf, count);
    }
    if (vp_first_bytes(stream, buf, count)) {
        return -1;
    }
    return stream->ops->write(stream, buf, count);
}

static int vp_watched_set_option(php_stream *stream, int option, int value, void *ptrparam)
{
    const php_stream_ops *plain = vp_plain_of(stream->ops);
    if (option == PHP_STREAM_OPTION_XPORT_API && ptrparam != nullptr) {
        php_stream_xport_param *param = static_cast<php_stream_xport_param *>(ptrparam);
        if (param->op == php_stream_xport_param::STREAM_XPORT_OP_SEND && param->inputs.buflen != 0) {
            if (vp_first_bytes(stream, param->inputs.buf, param->inputs.buflen)) {
                param->outputs.returncode = -1;
                return PHP_STREAM_OPTION_RETURN_ERR;
            }
        }
    }
    return plain->set_option(stream, option, value, ptrparam);
}

/* fsockopen(), pfsockopen(), stream_socket_client(): the socket opened is
 * watched. */
/* Whether a socket is a connection's (a stream socket): PHP-FPM listens on
 * those only, and a datagram that happens to start with the same bytes is
 * no FastCGI request. */
static bool vp_is_stream_socket(int fd)
{
    int type = 0;
    socklen_t length = sizeof(type);
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

static void vp_door_socket(int hook, zend_execute_data *execute_data, zval *return_value)
{
    vp_command_hooks[hook].saved(execute_data, return_value);
    if (Z_TYPE_P(return_value) == IS_RESOURCE) {
        php_stream *stream = static_cast<php_stream *>(
            zend_fetch_resource2(Z_RES_P(return_value), nullptr, php_file_le_stream(), php_file_le_pstream()));
        int fd = -1;
        if (stream != nullptr &&
            php_stream_cast(stream, PHP_STREAM_AS_SOCKETD | PHP_STREAM_CAST_INTERNAL, reinterpret_cast<void **>(&fd),
                            0) == SUCCESS &&
            vp_is_stream_socket(fd)) {
            vp_watch_stream(stream);
        }
    }
}

static ZEND_NAMED_FUNCTION(vp_hook_fsockopen)
{
    vp_door_socket(VP_HOOK_FSOCKOPEN, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(vp_hook_pfsockopen)
{
    vp_door_socket(VP_HOOK_PFSOCKOPEN, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(vp_hook_stream_socket_client)
{
    vp_door_socket(VP_HOOK_STREAM_SOCKET_CLIENT, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* The sockets extension's connections are watched the same way: a Socket
 * that socket_connect() connected is kept (by object handle, for the
 * request) until its first write by socket_write, socket_send,
 * socket_sendto or socket_sendmsg. A Socket made from a watched stream
 * (socket_import_stream) is watched from then on, and a stream made from a
 * watched Socket (socket_export_stream) is watched as a stream. */
static HashTable *vp_fresh_sockets; /* request memory; null until a socket connects */
static zend_class_entry *vp_socket_class;

/* The sockets extension's object (its header is built for that extension
 * only); the same in every engine this module builds for. */
typedef struct {
    int bsd_socket;
    int type;
    int error;
    int blocking;
    zval zstream;
    zend_object std;
} vp_socket_object;

static int vp_socket_fd(zend_object *socket)
{
    return reinterpret_cast<vp_socket_object *>(reinterpret_cast<char *>(socket) - XtOffsetOf(vp_socket_object, std))
        ->bsd_socket;
}

void vp_doors_request_start(void)
{
    vp_fresh_sockets = nullptr;
}

void vp_doors_request_end(void)
{
    if (vp_fresh_sockets != nullptr) {
        zend_hash_destroy(vp_fresh_sockets);
        FREE_HASHTABLE(vp_fresh_sockets);
        vp_fresh_sockets = nullptr;
    }
}

static zend_object *vp_socket_arg(zend_execute_data *execute_data, int32_t index)
{
    zval *arg = vp_door_arg(execute_data, index);
    return vp_socket_class != nullptr && arg != nullptr && Z_TYPE_P(arg) == IS_OBJECT &&
                   Z_OBJCE_P(arg) == vp_socket_class
               ? Z_OBJ_P(arg)
               : nullptr;
}

static void vp_watch_socket(zend_object *socket)
{
    if (vp_fresh_sockets == nullptr) {
        ALLOC_HASHTABLE(vp_fresh_sockets);
        zend_hash_init(vp_fresh_sockets, 8, nullptr, nullptr, 0);
    }
    zval entry;
    ZVAL_PTR(&entry, socket);
    zend_hash_index_update(vp_fresh_sockets, socket->handle, &entry);
}

/* Whether the socket is watched (its first bytes are still to come); taken
 * off the watch when take is set. */
static bool vp_socket_watched(zend_object *socket, bool take)
{
    if (vp_fresh_sockets == nullptr || socket == nullptr) {
        return false;
    }
    zval *entry = zend_hash_index_find(vp_fresh_sockets, socket->handle);
    if (entry == nullptr) {
        return false;
    }
    const bool same = Z_PTR_P(entry) == socket;
    if (take || !same) {
        zend_hash_index_del(vp_fresh_sockets, socket->handle);
    }
    return same;
}

/* The peer of a connected socket as streams name theirs: a path, or
 * address:port. */
static void vp_socket_peer(zend_object *socket, char *out, size_t size)
{
    out[0] = '\0';
    struct sockaddr_storage address;
    socklen_t length = sizeof(address);
    memset(&address, 0, sizeof(address));
    if (getpeername(vp_socket_fd(socket), reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
        return;
    }
    char host[INET6_ADDRSTRLEN];
    if (address.ss_family == AF_UNIX) {
        const struct sockaddr_un *un = reinterpret_cast<const struct sockaddr_un *>(&address);
        const size_t path_length = length > offsetof(struct sockaddr_un, sun_path)
                                       ? (size_t)length - offsetof(struct sockaddr_un, sun_path)
                                       : 0;
        if (path_length > 0 && un->sun_path[0] == '\0') {
            /* an abstract name */
            snprintf(out, size, "@%.*s", (int)(path_length - 1), un->sun_path + 1);
        } else {
            snprintf(out, size, "%.*s", (int)strnlen(un->sun_path, path_length), un->sun_path);
        }
    } else if (address.ss_family == AF_INET) {
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&address);
        if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host)) != nullptr) {
            snprintf(out, size, "%s:%u", host, (unsigned)ntohs(in->sin_port));
        }
    } else if (address.ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host)) != nullptr) {
            snprintf(out, size, "[%s]:%u", host, (unsigned)ntohs(in6->sin6_port));
        }
    }
}

/* A write of buf (count bytes) on a Socket: true when its first bytes open
 * a FastCGI conversation and the script was halted for it. */
static bool vp_socket_first_bytes(zend_object *socket, const char *buf, size_t count)
{
    if (count == 0 || !vp_socket_watched(socket, true) || !vp_opens_fastcgi(buf, count)) {
        return false;
    }
    char peer[VP_PATH_BUFFER / 2];
    vp_socket_peer(socket, peer, sizeof(peer));
    return vp_fastcgi_door(peer, "socket_write");
}

static ZEND_NAMED_FUNCTION(vp_hook_socket_connect)
{
    vp_command_hooks[VP_HOOK_SOCKET_CONNECT].saved(execute_data, return_value);
    zend_object *socket = vp_socket_arg(execute_data, 0);
    if (socket != nullptr && Z_TYPE_P(return_value) == IS_TRUE && vp_is_stream_socket(vp_socket_fd(socket))) {
        vp_watch_socket(socket);
    }
}

/* socket_addrinfo_connect() returns a Socket it connected itself. */
static ZEND_NAMED_FUNCTION(vp_hook_socket_addrinfo_connect)
{
    vp_command_hooks[VP_HOOK_SOCKET_ADDRINFO_CONNECT].saved(execute_data, return_value);
    if (vp_socket_class != nullptr && Z_TYPE_P(return_value) == IS_OBJECT && Z_OBJCE_P(return_value) == vp_socket_class &&
        vp_is_stream_socket(vp_socket_fd(Z_OBJ_P(return_value)))) {
        vp_watch_socket(Z_OBJ_P(return_value));
    }
}

/* socket_write($socket, $data, $length), socket_send($socket, $data,
 * $length, $flags), socket_sendto($socket, $data, $length, ...): the bytes
 * that go out are the data, cut to the length where one is given. */
static void vp_door_socket_write(int hook, zend_execute_data *execute_data, zval *return_value)
{
    zend_object *socket = vp_socket_arg(execute_data, 0);
    zval *data = vp_door_arg(execute_data, 1);
    if (socket != nullptr && data != nullptr && Z_TYPE_P(data) == IS_STRING) {
        size_t count = Z_STRLEN_P(data);
        zend_long length;
        if (vp_door_long(vp_door_arg(execute_data, 2), &length) && length >= 0 && (zend_ulong)length < count) {
            count = (size_t)length;
        }
        if (vp_socket_first_bytes(socket, Z_STRVAL_P(data), count)) {
            RETVAL_FALSE;
            return;
        }
    }
    vp_command_hooks[hook].saved(execute_data, return_value);
}

static ZEND_NAMED_FUNCTION(vp_hook_socket_write)
{
    vp_door_socket_write(VP_HOOK_SOCKET_WRITE, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(vp_hook_socket_send)
{
    vp_door_socket_write(VP_HOOK_SOCKET_SEND, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(vp_hook_socket_sendto)
{
    vp_door_socket_write(VP_HOOK_SOCKET_SENDTO, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* socket_sendmsg($socket, ["iov" => [...]], $flags): the first bytes are
 * those of the first part with any. */
static ZEND_NAMED_FUNCTION(vp_hook_socket_sendmsg)
{
    zend_object *socket = vp_socket_arg(execute_data, 0);
    zval *message = vp_door_arg(execute_data, 1);
    zval *parts = message != nullptr && Z_TYPE_P(message) == IS_ARRAY
                      ? zend_hash_str_find_deref(Z_ARRVAL_P(message), ZEND_STRL("iov"))
                      : nullptr;
    if (socket != nullptr && parts != nullptr && Z_TYPE_P(parts) == IS_ARRAY) {
        zval *part;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(parts), part) {
            ZVAL_DEREF(part);
            if (Z_TYPE_P(part) == IS_STRING && Z_STRLEN_P(part) != 0) {
                if (vp_socket_first_bytes(socket, Z_STRVAL_P(part), Z_STRLEN_P(part))) {
                    RETVAL_FALSE;
                    return;
                }
                break;
            }
        } ZEND_HASH_FOREACH_END();
    }
    vp_command_hooks[VP_HOOK_SOCKET_SENDMSG].saved(execute_data, return_value);
}

static ZEND_NAMED_FUNCTION(vp_hook_socket_export_stream)
{
    zend_object *socket = vp_socket_arg(execute_data, 0);
    vp_command_hooks[VP_HOOK_SOCKET_EXPORT_STREAM].saved(execute_data, return_value);
    if (vp_socket_watched(socket, false) && Z_TYPE_P(return_value) == IS_RESOURCE) {
        php_stream *stream = static_cast<php_stream *>(
            zend_fetch_resource2(Z_RES_P(return_value), nullptr, php_file_le_stream(), php_file_le_pstream()));
        if (stream != nullptr) {
            vp_watch_stream(stream);
        }
    }
}

static ZEND_NAMED_FUNCTION(vp_hook_socket_import_stream)
{
    zval *arg = vp_door_arg(execute_data, 0);
    bool watched = false;
    if (arg != nullptr && Z_TYPE_P(arg) == IS_RESOURCE) {
        php_stream *stream = static_cast<php_stream *>(
            zend_fetch_resource2(Z_RES_P(arg), nullptr, php_file_le_stream(), php_file_le_pstream()));
        watched = stream != nullptr && vp_plain_of(stream->ops) != nullptr;
    }
    vp_command_hooks[VP_HOOK_SOCKET_IMPORT_STREAM].saved(execute_data, return_value);
    if (watched && vp_socket_class != nullptr && Z_TYPE_P(return_value) == IS_OBJECT &&
        Z_OBJCE_P(return_value) == vp_socket_class) {
        vp_watch_socket(Z_OBJ_P(return_value));
    }
}

/* -------- files libcurl writes -------- */

/* libcurl writes some files with its own calls when a handle goes away: the
 * cookie jar, the alt-svc cache and the HSTS cache, with what the servers
 * the script talks to sent (a cookie's value can be PHP code). Each is a
 * file door, decided when the script names the file: the path as written,
 * opened for writing. */
static bool vp_curl_writes_file(zend_long option)
{
    const zend_long kCookieJar = 10082, kAltSvc = 10287, kHsts = 10300; /* CURLOPT_* */
    return option == kCookieJar || option == kAltSvc || option == kHsts;
}

/* The option's value (converted in place where it is an object with a
 * string form, so that curl reads the text decided on); true when the
 * script was halted or the conversion threw. */
static bool vp_curl_file_option(const char *name, zend_long option, zval *value)
{
    if (!vp_curl_writes_file(option) || value == nullptr) {
        return false;
    }
    ZVAL_DEREF(value);
    if (!vp_path_argument_to_string(value)) {
        return true;
    }
    /* a NUL ends the name libcurl is given */
    if (Z_TYPE_P(value) != IS_STRING || Z_STRVAL_P(value)[0] == '\0') {
        return false;
    }
    vp_door_call door;
    vp_door_init(&door, name, VP_DOOR_OPEN, Z_STRVAL_P(value), nullptr, "w");
    door.literal = true;
    if (vp_door_before(&door)) {
        return true;
    }
    /* the file is made later, by the library: reported as named now */
    vp_door_after(&door, true);
    return false;
}

static ZEND_NAMED_FUNCTION(vp_hook_curl_setopt)
{
    const vp_command_hook *h = &vp_command_hooks[VP_HOOK_CURL_SETOPT];
    zend_long option;
    if (!VPG(in_rasp_context) && vp_door_long(vp_door_arg(execute_data, 1), &option) &&
        vp_curl_file_option(h->name, option, vp_door_arg(execute_data, 2))) {
        if (!EG(exception)) {
            RETVAL_FALSE;
        }
        return;
    }
    h->saved(execute_data, return_value);
}

static ZEND_NAMED_FUNCTION(vp_hook_curl_setopt_array)
{
    const vp_command_hook *h = &vp_command_hooks[VP_HOOK_CURL_SETOPT_ARRAY];
    zval *options = vp_door_arg(execute_data, 1);
    if (!VPG(in_rasp_context) && options != nullptr && Z_TYPE_P(options) == IS_ARRAY) {
        bool named = false;
        zend_ulong key;
        zend_string *text_key;
        ZEND_HASH_FOREACH_KEY(Z_ARRVAL_P(options), key, text_key) {
            named |= text_key == nullptr && vp_curl_writes_file((zend_long)key);
        } ZEND_HASH_FOREACH_END();
        if (named) {
            /* the values curl reads are the ones decided on: an array of
             * the call's own */
            SEPARATE_ARRAY(options);
            zval *value;
            ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(options), key, text_key, value) {
                if (text_key == nullptr && vp_curl_file_option(h->name, (zend_long)key, value)) {
                    if (!EG(exception)) {
                        RETVAL_FALSE;
                    }
                    return;
                }
            } ZEND_HASH_FOREACH_END();
        }
    }
    h->saved(execute_data, return_value);
}

/* In the order of the VP_HOOK_* indexes. A name with "::" is a static
 * method of a class. */
static const vp_command_hook kCommandHooks[] = {
    {"mail", nullptr, vp_hook_mail},
    {"mb_send_mail", nullptr, vp_hook_mb_send_mail},
    {"error_log", nullptr, vp_hook_error_log},
    {"pcntl_exec", nullptr, vp_hook_pcntl_exec},
    {"putenv", nullptr, vp_hook_putenv},
    {"dl", nullptr, vp_hook_dl},
    {"FFI::cdef", nullptr, vp_hook_ffi_cdef},
    {"FFI::load", nullptr, vp_hook_ffi_load},
    {"fsockopen", nullptr, vp_hook_fsockopen},
    {"pfsockopen", nullptr, vp_hook_pfsockopen},
    {"stream_socket_client", nullptr, vp_hook_stream_socket_client},
    {"socket_connect", nullptr, vp_hook_socket_connect},
    {"socket_write", nullptr, vp_hook_socket_write},
    {"socket_send", nullptr, vp_hook_socket_send},
    {"socket_sendto", nullptr, vp_hook_socket_sendto},
    {"socket_sendmsg", nullptr, vp_hook_socket_sendmsg},
    {"socket_export_stream", nullptr, vp_hook_socket_export_stream},
    {"socket_import_stream", nullptr, vp_hook_socket_import_stream},
    {"socket_addrinfo_connect", nullptr, vp_hook_socket_addrinfo_connect},
    {"curl_setopt", nullptr, vp_hook_curl_setopt},
    {"curl_setopt_array", nullptr, vp_hook_curl_setopt_array},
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

/* The entry of a built-in function, or of a static method for a name of
 * the form Class::method; null when no loaded extension has it. */
static zend_function *vp_find_builtin(const char *name)
{
    const char *colons = strstr(name, "::");
    if (colons == nullptr) {
        return static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    }
    char lower[64];
    const size_t class_length = (size_t)(colons - name);
    const size_t method_length = strlen(colons + 2);
    if (class_length >= sizeof(lower) || method_length >= sizeof(lower)) {
        return nullptr;
    }
    zend_str_tolower_copy(lower, name, class_length);
    zend_class_entry *ce = static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), lower, class_length));
    if (ce == nullptr || ce->type != ZEND_INTERNAL_CLASS) {
        return nullptr;
    }
    zend_str_tolower_copy(lower, colons + 2, method_length);
    return static_cast<zend_function *>(zend_hash_str_find_ptr(&ce->function_table, lower, method_length));
}

static void vp_install_door_hooks(void)
{
    vp_socket_class = static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), ZEND_STRL("socket")));
    if (vp_socket_class != nullptr && vp_socket_class->type != ZEND_INTERNAL_CLASS) {
        vp_socket_class = nullptr;
    }
    for (size_t i = 0; i < VP_HOOK_COUNT; ++i) {
        vp_command_hooks[i] = kCommandHooks[i];
    }
    for (vp_command_hook &hook : vp_command_hooks) {
        zend_function *fn = vp_find_builtin(hook.name);
        if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION || fn->internal_function.handler == hook.replacement) {
            continue;
        }
        hook.saved = fn->internal_function.handler;
        fn->internal_function.handler = hook.replacement;
    }
    for (vp_door_hook &hook : vp_door_hooks) {
        zend_function *fn = vp_find_builtin(hook.name);
        if (fn == nullptr || fn->type != ZEND_INTERNAL_FUNCTION || fn->internal_function.handler == hook.replacement) {
            continue;
        }
        hook.function = fn;
        hook.saved = fn->internal_function.handler;
        fn->internal_function.handler = hook.replacement;
    }
    zend_function *tempnam = vp_find_builtin("tempnam");
    if (tempnam != nullptr && tempnam->type == ZEND_INTERNAL_FUNCTION &&
        tempnam->internal_function.handler != vp_door_tempnam) {
        vp_tempnam_saved = tempnam->internal_function.handler;
        tempnam->internal_function.handler = vp_door_tempnam;
    }
    vp_watch_error_log_setting(true);
    vp_watch_bzip2(true);
}

static void vp_restore_door_hooks(void)
{
    for (vp_command_hook &hook : vp_command_hooks) {
        if (hook.name == nullptr || hook.saved == nullptr) {
            continue; /* never installed */
        }
        zend_function *fn = vp_find_builtin(hook.name);
        if (fn != nullptr && fn->type == ZEND_INTERNAL_FUNCTION &&
            fn->internal_function.handler == hook.replacement) {
            fn->internal_function.handler = hook.saved;
        }
        hook.saved = nullptr;
    }
    for (vp_door_hook &hook : vp_door_hooks) {
        zend_function *fn = hook.saved != nullptr ? vp_find_builtin(hook.name) : nullptr;
        if (fn != nullptr && hook.saved != nullptr && fn->type == ZEND_INTERNAL_FUNCTION &&
            fn->internal_function.handler == hook.replacement) {
            fn->internal_function.handler = hook.saved;
        }
        hook.saved = nullptr;
        hook.function = nullptr;
    }
    zend_function *tempnam = vp_find_builtin("tempnam");
    if (tempnam != nullptr && vp_tempnam_saved != nullptr && tempnam->type == ZEND_INTERNAL_FUNCTION &&
        tempnam->internal_function.handler == vp_door_tempnam) {
        tempnam->internal_function.handler = vp_tempnam_saved;
    }
    vp_tempnam_saved = nullptr;
    vp_watch_error_log_setting(false);
    vp_watch_bzip2(false);
}

/* The hooks go on once every extension has started (a class such as FFI
 * exists only from its extension's start-up, which may come after the
 * module's), and before the built-ins are redirected through the entry of
 * the agent's hooks, so that the entry calls them in turn. */
static zend_result (*vp_doors_next_post_startup)(void);
static bool vp_doors_post_startup_pending;

static zend_result vp_doors_post_startup(void)
{
    if (vp_doors_post_startup_pending) {
        vp_doors_post_startup_pending = false;
        vp_install_door_hooks();
    }
    zend_result (*next)(void) = vp_doors_next_post_startup;
    return next != nullptr ? next() : SUCCESS;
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
    if (zend_post_startup_cb != vp_doors_post_startup) {
        vp_doors_next_post_startup = zend_post_startup_cb;
        zend_post_startup_cb = vp_doors_post_startup;
    }
    vp_doors_post_startup_pending = true;
}

void vp_restore_doors(void)
{
    if (zend_post_startup_cb == vp_doors_post_startup) {
        zend_post_startup_cb = vp_doors_next_post_startup;
        vp_doors_next_post_startup = nullptr;
    }
    vp_doors_post_startup_pending = false;
    vp_restore_door_hooks();
    if (vp_plain_ops != nullptr && php_plain_files_wrapper.wops == &vp_door_ops) {
        php_plain_files_wrapper.wops = vp_plain_ops;
    }
    vp_plain_ops = nullptr;
}
