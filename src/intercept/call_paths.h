/*
 * The file a path argument of an intercepted built-in really reaches: after
 * the argument's string conversion, through the wrappers that lead to a
 * local file (policy/stream_path.h), and resolved by the rules the built-in
 * itself follows.
 */
#ifndef VORLIXPROTECT_INTERCEPT_CALL_PATHS_H
#define VORLIXPROTECT_INTERCEPT_CALL_PATHS_H

#include "host/module.h"

#define VP_PATH_BUFFER 4096

/* How a built-in reaches the file its path names. */
enum {
    /* opened as a stream (fopen, file_put_contents, copy, the copy of
     * move_uploaded_file): wrappers, the include path when the call asks for
     * it, then the engine's own resolution ("missing/../x" is "x") */
    VP_REACH_OPENED = 0,
    /* touched: "file://" taken off, then the system's resolution of the
     * whole path */
    VP_REACH_TOUCHED = 1,
    /* unlinked or renamed: as touched, but a symbolic link at the end is
     * itself the file (removing it leaves what it points to) */
    VP_REACH_REMOVED = 2,
    /* added to one of the above: the path is handed to the system (or to a
     * library) as written, so a scheme in it is only text */
    VP_REACH_LITERAL = 0x10,
};

/* What a path argument reaches. */
typedef struct vp_reached_path {
    /* The file's path, symbolic links resolved as the call resolves them,
     * when it exists; otherwise the absolute path the call would create;
     * empty when the argument leads to no local file. */
    char path[VP_PATH_BUFFER];
    bool exists;
    /* a wrapper was taken off the argument */
    bool wrapped;
} vp_reached_path;

/* Resolves a string argument as the built-in will. include_path: the call
 * searches the include path (fopen's third argument, file_put_contents'
 * FILE_USE_INCLUDE_PATH). Returns out->path when the file exists, null
 * otherwise. */
const char *vp_reach_path(const zend_string *argument, int reach, bool include_path, vp_reached_path *out);
/* The same for a path of length bytes. */
const char *vp_reach_text(const char *path, size_t length, int reach, bool include_path, vp_reached_path *out);

/* How the intercepted built-in id reaches the path in argument arg (its
 * target or its source). */
int vp_reach_of(int id, bool is_source);

/* Whether the call asks for the include path to be searched. */
bool vp_call_uses_include_path(int id, zend_execute_data *call, uint32_t argc);

/* A path argument that is an object with a string form becomes that string
 * in the call's frame, so that the built-in and the module read the same
 * text and the object converts once, as the built-in alone would convert it.
 * Only where the built-in would accept it (the caller does not use strict
 * types). false when the conversion threw: the call must not run. */
bool vp_path_argument_to_string(zval *argument);

#endif
