/*
 * The local file behind a path given to a file built-in, read the way PHP's
 * stream layer reads it. No engine headers here: the caller says which
 * wrappers are registered, the functions here only take the text apart.
 *
 * PHP takes a path as a wrapper's when it starts with a scheme: two or more
 * letters, digits, "+", "-" or "." followed by "://" (or "data:"). A scheme
 * that no wrapper is registered for is no scheme at all: the whole text is
 * then a plain (relative) path. Of the registered wrappers, these lead to a
 * local file:
 *   - "file://": the path after it. When opening, "file://localhost/" is
 *     taken off, any other host is refused, and of the slashes that follow
 *     the scheme one is kept ("file:////x" opens "/x"). Unlinking, renaming
 *     and touching take exactly the seven bytes "file://" off.
 *   - "php://filter/<filters>/resource=<path>": opening opens <path>, the
 *     text after the first "/resource=".
 *   - "compress.zlib://<path>", "compress.bzip2://<path>": opening opens
 *     <path>.
 * The inner path may name a wrapper again. Scheme names and "filter/" are
 * matched without regard to case, as PHP matches them.
 */
#ifndef VORLIXPROTECT_POLICY_STREAM_PATH_H
#define VORLIXPROTECT_POLICY_STREAM_PATH_H

#include <stddef.h>

/* How a built-in hands its path to the stream layer. */
enum {
    VP_PATH_OPENED = 0,   /* opened as a stream (fopen, file_put_contents, copy) */
    VP_PATH_CHANGED = 1,  /* unlinked, renamed, touched: the wrapper's own
                           * operation, which the plain files' one hands to the
                           * system after taking "file://" off */
};

/* What one wrapper makes of a path. */
enum {
    VP_STREAM_NOT_LOCAL = 0,  /* no local file (another wrapper, a remote
                               * host, a malformed filter path) */
    VP_STREAM_PLAIN = 1,      /* inner is a plain file path */
    VP_STREAM_NESTED = 2,     /* inner is a path to read again, which may name
                               * a wrapper itself */
};

/* Wrappers are nested at most this deep before a path counts as not local. */
#define VP_STREAM_MAX_DEPTH 8

/* The length of the scheme a path starts with (without "://"), 0 when it
 * starts with none. "data:" gives 4. */
size_t vp_stream_scheme_length(const char *path, size_t length);

/* For a path whose scheme (scheme_length bytes, registered) PHP dispatches
 * to a wrapper: what that wrapper reaches, under use (VP_PATH_OPENED or
 * VP_PATH_CHANGED). inner and inner_length get the inner path, a part of
 * path, for VP_STREAM_PLAIN and VP_STREAM_NESTED. */
int vp_stream_inner_path(const char *path, size_t length, size_t scheme_length, int use, const char **inner,
                         size_t *inner_length);

/* Whether a NUL-terminated path has a "." or ".." part, which the engine
 * takes away by the text alone where what comes before it does not exist. */
bool vp_path_has_dot_part(const char *path);

/* Whether a path of length bytes is the key the engine's realpath cache is
 * first asked for when the path is resolved: an absolute path, whose last
 * part is not empty, "." or ".." (those the engine takes off the end before
 * it asks), with no NUL in it. */
bool vp_path_is_cache_key(const char *path, size_t length);

#endif
