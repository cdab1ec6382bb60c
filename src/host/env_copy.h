/*
 * A copy of a process environment's array of pointers, taken when a request
 * starts, and the lookup of names in it.
 *
 * putenv() and setenv() put a new pointer into the environment's array (or
 * move the array), and unsetenv() moves pointers down; none of them frees or
 * writes over the text an old pointer points to, and the engine puts every
 * value a script set back when the request ends. A copy of the pointers
 * therefore keeps reading the environment as it was when it was taken, for
 * the whole request, whatever the script does to the environment later.
 */
#ifndef VORLIXPROTECT_HOST_ENV_COPY_H
#define VORLIXPROTECT_HOST_ENV_COPY_H

#include <stddef.h>

typedef struct vp_env_copy {
    char **slots;          /* the pointers copied, then a null */
    size_t capacity;       /* slots allocated */
    size_t count;          /* pointers copied, when taken */
    bool taken;
    char **source;         /* the array copied last, and how many entries */
    size_t source_count;   /* it had then */
} vp_env_copy;

/* Makes room for an environment of count entries; false when memory ran out
 * (the copy then keeps what it had). */
bool vp_env_copy_reserve(vp_env_copy *copy, size_t count);

/* Copies the pointers of env (null-terminated, or null for none). Allocates
 * nothing: false, and nothing taken, when they do not fit the room made.
 * The length of an array copied before is reused when its last entry and
 * its terminator are where they were, so that the usual request start costs
 * one memcpy. */
bool vp_env_copy_take(vp_env_copy *copy, char **env);

/* Gives back the memory. */
void vp_env_copy_release(vp_env_copy *copy);

/* The number of entries of env before its terminator (0 for null). */
size_t vp_env_length(char *const *env);

typedef struct vp_env_name {
    const char *name;
    size_t length;
} vp_env_name;

/* Looks up several names in one pass over count entries of env: values[i]
 * becomes the text after "name=" of the first entry for names[i], or null.
 * Entries without '=' match nothing. */
void vp_env_find(char *const *env, size_t count, const vp_env_name *names, size_t name_count,
                 const char **values);

#endif
