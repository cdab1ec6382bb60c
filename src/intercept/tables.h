/*
 * The built-ins the module takes over: which ones, their function ids, and
 * where their file arguments stand. Ids 7..12 are the command (high-risk)
 * functions; every other id is a create/mutate (file) function.
 */
#ifndef VORLIXPROTECT_INTERCEPT_TABLES_H
#define VORLIXPROTECT_INTERCEPT_TABLES_H

#include <stdint.h>

#include "host/globals.h"

enum {
    VP_FN_FOPEN = 0,
    VP_FN_FILE_PUT_CONTENTS = 1,
    VP_FN_COPY = 2,
    VP_FN_MOVE_UPLOADED_FILE = 3,
    VP_FN_RENAME = 4,
    VP_FN_TOUCH = 5,
    VP_FN_MAIL = 6,
    VP_FN_SYSTEM = 7,
    VP_FN_EXEC = 8,
    VP_FN_SHELL_EXEC = 9,
    VP_FN_PASSTHRU = 10,
    VP_FN_POPEN = 11,
    VP_FN_PROC_OPEN = 12,
    VP_FN_UNLINK = 13,
    /* the doors a rule can name (vp_rules_door_id), ids 14..31 */
    VP_FN_FIRST_DOOR = 14,
    /* any other built-in that reaches a file (intercept/doors.h): only rules
     * without a "function" condition take its calls */
    VP_FN_DOOR = 32,
};

/* One row per intercepted built-in, indexed by function id, ended by a row
 * whose name is null. */
typedef struct vp_intercept_row {
    const char *name;
    vp_handler saved_handler;        /* the built-in's own handler, once installed */
    vp_handler replacement_handler;  /* null: never installed */
    uint8_t enabled;
} vp_intercept_row;

extern vp_intercept_row aIntercepts[VP_FUNCTION_COUNT + 1];

/* Argument positions per function, alphabetical by name, searched by id. */
typedef struct vp_function_row {
    const char *name;
    int32_t id;
    int32_t path_arg;
    int32_t source_arg;  /* -1: none */
    int32_t mode_arg;    /* -1: none */
} vp_function_row;

extern const vp_function_row aFunctions[VP_FUNCTION_COUNT];

/* The aFunctions row of an id, or null. */
const vp_function_row *vp_find_function_row(int32_t id);

static inline bool vp_is_high_risk_function(int32_t id)
{
    return id >= VP_FN_SYSTEM && id <= VP_FN_PROC_OPEN;
}

#endif
