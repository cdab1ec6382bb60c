#include "intercept/call_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "intercept/tables.h"
#include "policy/stream_path.h"

extern "C" {
#include "main/php_streams.h"
#include "main/fopen_wrappers.h"
}

/* Whether PHP dispatches the scheme to a registered wrapper: it looks the
 * scheme up as written, then in lower case. */
static bool vp_wrapper_registered(const char *scheme, size_t length)
{
    HashTable *wrappers = php_stream_get_url_stream_wrappers_hash();
    if (wrappers == nullptr) {
        return false;
    }
    if (zend_hash_str_exists(wrappers, scheme, length)) {
        return true;
    }
    char lower[64];
    if (length >= sizeof(lower)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        lower[i] = (char)tolower((unsigned char)scheme[i]);
    }
    return zend_hash_str_exists(wrappers, lower, length);
}

/* The include path's match for a path, as the stream layer looks it up
 * before it opens: the file's resolved path into out, or false. */
static bool vp_include_path_match(const char *path, size_t length, vp_reached_path *out)
{
    zend_string *text = zend_string_init(path, length, 0);
    zend_string *found = zend_resolve_path(text);
    zend_string_release(text);
    if (found == nullptr) {
        return false;
    }
    const size_t copied = ZSTR_LEN(found) < sizeof(out->path) - 1 ? ZSTR_LEN(found) : sizeof(out->path) - 1;
    memcpy(out->path, ZSTR_VAL(found), copied);
    out->path[copied] = '\0';
    zend_string_release(found);
    return true;
}

/* The file an unlink or rename names: the resolved directory and the last
 * name as it is, so that a symbolic link is the link. */
static bool vp_resolve_keeping_last_link(const char *path, char *out, size_t size)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return realpath(path, out) != nullptr;
    }
    char directory[PATH_MAX];
    char resolved_directory[PATH_MAX];
    if (slash == nullptr) {
        strcpy(directory, ".");
    } else if (slash == path) {
        strcpy(directory, "/");
    } else {
        const size_t length = (size_t)(slash - path);
        if (length >= sizeof(directory)) {
            return false;
        }
        memcpy(directory, path, length);
        directory[length] = '\0';
    }
    if (realpath(directory, resolved_directory) == nullptr) {
        return false;
    }
    const size_t directory_length = strlen(resolved_directory);
    const bool root = directory_length == 1;
    if (directory_length + 1 + strlen(name) + 1 > size) {
        return false;
    }
    snprintf(out, size, "%s%s%s", resolved_directory, root ? "" : "/", name);
    struct stat st;
    return lstat(out, &st) == 0;
}

/* The engine's cached resolution of a path, where its resolution would ask
 * its cache first (the same key, the same expiry). */
static bool vp_cached_resolution(const char *path, size_t length, vp_reached_path *out)
{
    if (!vp_path_is_cache_key(path, length)) {
        return false;
    }
    const realpath_cache_bucket *bucket = realpath_cache_lookup(path, length, time(nullptr));
    if (bucket == nullptr || bucket->realpath_len >= sizeof(out->path)) {
        return false;
    }
    memcpy(out->path, bucket->realpath, bucket->realpath_len);
    out->path[bucket->realpath_len] = '\0';
    return true;
}

const char *vp_reach_path(const zend_string *argument, int reach, bool include_path, vp_reached_path *out)
{
    return vp_reach_text(ZSTR_VAL(argument), ZSTR_LEN(argument), reach, include_path, out);
}

const char *vp_reach_text(const char *path, size_t length, int reach, bool include_path, vp_reached_path *out)
{
    out->path[0] = '\0';
    out->exists = false;
    out->wrapped = false;
    if (length == 0 || memchr(path, '\0', length) != nullptr) {
        /* the built-in refuses a path with a NUL in it */
        return nullptr;
    }
    const bool literal = (reach & VP_REACH_LITERAL) != 0;
    reach &= ~VP_REACH_LITERAL;
    const int use = reach == VP_REACH_OPENED ? VP_PATH_OPENED : VP_PATH_CHANGED;
    for (int depth = 0; !literal; ++depth) {
        if (depth > VP_STREAM_MAX_DEPTH) {
            return nullptr;
        }
        if (include_path && reach == VP_REACH_OPENED && vp_include_path_match(path, length, out)) {
            out->exists = true;
            return out->path;
        }
        const size_t scheme = vp_stream_scheme_length(path, length);
        if (scheme == 0 || !vp_wrapper_registered(path, scheme)) {
            break;
        }
        const char *inner;
        size_t inner_length;
        const int kind = vp_stream_inner_path(path, length, scheme, use, &inner, &inner_length);
        if (kind == VP_STREAM_NOT_LOCAL) {
            return nullptr;
        }
        out->wrapped = true;
        path = inner;
        length = inner_length;
        if (kind == VP_STREAM_PLAIN) {
            break;
        }
    }
    if (length == 0 || length >= VP_PATH_BUFFER) {
        return nullptr;
    }
    char plain[VP_PATH_BUFFER];
    memcpy(plain, path, length);
    plain[length] = '\0';

    if (reach == VP_REACH_OPENED) {
        /* The plain files' opener opens the path the engine makes absolute.
         * Where every part of the path exists, that is its full resolution,
         * from the engine's realpath cache: one look-up for the usual case. */
        if (vp_cached_resolution(plain, length, out) || tsrm_realpath(plain, out->path) != nullptr) {
            out->exists = true;
            return out->path;
        }
        char absolute[MAXPATHLEN];
        if (expand_filepath(plain, absolute) == nullptr) {
            out->path[0] = '\0';
            return nullptr;
        }
        /* "missing/../name": the engine takes "missing/.." away without
         * looking, so the file may exist after all */
        if (vp_path_has_dot_part(plain) && tsrm_realpath(absolute, out->path) != nullptr) {
            out->exists = true;
            return out->path;
        }
        snprintf(out->path, sizeof(out->path), "%s", absolute);
        return nullptr;
    }
    const bool found = reach == VP_REACH_REMOVED ? vp_resolve_keeping_last_link(plain, out->path, sizeof(out->path))
                                                 : realpath(plain, out->path) != nullptr;
    if (found) {
        out->exists = true;
        return out->path;
    }
    /* named for the report only: the system makes the file */
    if (expand_filepath(plain, out->path) == nullptr) {
        out->path[0] = '\0';
    }
    return nullptr;
}

int vp_reach_of(int id, bool is_source)
{
    switch (id) {
        case VP_FN_UNLINK:
        case VP_FN_RENAME:
            return VP_REACH_REMOVED;
        case VP_FN_TOUCH:
            return VP_REACH_TOUCHED;
        case VP_FN_MOVE_UPLOADED_FILE:
            /* the upload is renamed; the target is also where a copy goes
             * when the rename cannot be done */
            return is_source ? VP_REACH_REMOVED : VP_REACH_OPENED;
        default:
            return VP_REACH_OPENED;
    }
}

bool vp_call_uses_include_path(int id, zend_execute_data *call, uint32_t argc)
{
    const uint32_t index = 2; /* fopen's use_include_path, file_put_contents' flags */
    if ((id != VP_FN_FOPEN && id != VP_FN_FILE_PUT_CONTENTS) || argc <= index) {
        return false;
    }
    zval *arg = ZEND_CALL_ARG(call, index + 1);
    ZVAL_DEREF(arg);
    if (id == VP_FN_FOPEN) {
        return zend_is_true(arg);
    }
    /* FILE_USE_INCLUDE_PATH */
    return Z_TYPE_P(arg) == IS_LONG && (Z_LVAL_P(arg) & 1) != 0;
}

bool vp_path_argument_to_string(zval *argument)
{
    if (argument == nullptr || Z_TYPE_P(argument) != IS_OBJECT || ZEND_ARG_USES_STRICT_TYPES()) {
        return true;
    }
    /* What the engine's own parsing of a string argument does with an
     * object: its cast handler, the result left in the frame. */
    zend_object *object = Z_OBJ_P(argument);
    zval converted;
    if (object->handlers->cast_object(object, &converted, IS_STRING) == SUCCESS) {
        OBJ_RELEASE(object);
        ZVAL_COPY_VALUE(argument, &converted);
        return true;
    }
    /* no string form: the built-in refuses the argument itself; a string
     * form that threw: the exception ends the call */
    return EG(exception) == nullptr;
}
