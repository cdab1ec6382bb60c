#ifndef VORLIXPROTECT_INTERCEPT_INTERCEPT_H
#define VORLIXPROTECT_INTERCEPT_INTERCEPT_H

#include <sys/time.h>

#include "host/module.h"
#include "intercept/call_paths.h"
#include "intercept/tables.h"
#include "policy/rules.h"

/* Puts the module's handlers in place of the built-ins' (start-up) and the
 * built-ins' own handlers back (shut-down). */
void vp_install_intercepts(void);
void vp_restore_intercepts(void);

/* The long-running check; true when it halted the script. */
bool CheckExcessRuntime(const char *executed_file, int id, time_t now);

/* The decision path every intercepted call goes through. */
void vorlixprotect_execute_internal(int id, vp_handler saved_handler, zend_execute_data *call, zval *return_value);

/* -------- the other doors (intercept/doors.h) -------- */

/* What a door does to its file. */
enum {
    VP_DOOR_OPEN = 0,      /* opened to create, truncate or write */
    VP_DOOR_UNLINK = 1,
    VP_DOOR_RENAME = 2,    /* path: the new name, source: the old one */
    VP_DOOR_MKDIR = 3,
    VP_DOOR_RMDIR = 4,
    VP_DOOR_METADATA = 5,  /* touched, or its mode or owner changed */
    VP_DOOR_LINK = 6,      /* a link made at path, pointing to source */
    VP_DOOR_MKNOD = 7,     /* a named pipe or device node made */
    VP_DOOR_LOG = 8,       /* made the file PHP's error log appends to */
};

#define VP_DOOR_NAME_SIZE 192

/* One file operation through a door, from before it runs to after. */
typedef struct vp_door_call {
    const char *function_name; /* what the script called */
    int operation;             /* VP_DOOR_* */
    const char *path;          /* as the stream layer has it */
    const char *source;        /* rename's old name, or null */
    const char *mode;          /* open mode, or null */
    bool literal;              /* the path goes to the system (or a library)
                                * as written: no wrapper is taken off */
    bool report;               /* reported once it has run */
    uint64_t size;             /* the file's size before */
    struct timeval start;
    vp_reached_path target;
    vp_reached_path from;
} vp_door_call;

void vp_door_init(vp_door_call *door, const char *function_name, int operation, const char *path,
                  const char *source, const char *mode);
/* The rules, questions and counters of the operation, as for an
 * intercepted call; true when the script was halted and the operation must
 * not run. */
bool vp_door_before(vp_door_call *door);
/* The file report of an operation that ran (done: it succeeded). */
void vp_door_after(vp_door_call *door, bool done);

/* A door that starts a command (mail's sendmail, pcntl_exec) or sets up
 * what a later one loads (putenv of a loader variable): the rules (id: the
 * function's id, VP_FN_DOOR for none), the long-running and command count
 * questions, and a command report naming the command. true when the script
 * was halted and the built-in must not run. */
bool vp_door_command(const char *function_name, int32_t id, const char *command, size_t length);

/* The text rules read for a command argument: the string, or a list's
 * strings joined by spaces, cut to size bytes of buffer. */
void vp_command_text(zval *command, char *buffer, size_t size, vp_rule_string *out);

/* Notes the loader variables' values at start-up (a command report carries
 * those that differ later) and forgets them at shut-down. */
void vp_note_loader_environment(void);
void vp_forget_loader_environment(void);

/* Whether a variable makes the next program or library loaded run code
 * (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, GCONV_PATH). */
bool vp_is_loader_variable(const char *name, size_t length);

#endif
