/*
 * Lists the intercepted built-ins by PHP name, each with its id and three integer columns, and
 * finds a row by id with a linear scan over the fixed table.
 */
#include "intercept/tables.h"

// Rows are ordered alphabetically by name, not by id, so a lookup cannot index by id.
const vp_function_row aFunctions[VP_FUNCTION_COUNT] = {
    {"copy", VP_FN_COPY, 1, 0, -1},
    {"exec", VP_FN_EXEC, 0, 0, 0},
    {"file_put_contents", VP_FN_FILE_PUT_CONTENTS, 0, -1, -1},
    {"fopen", VP_FN_FOPEN, 0, -1, 1},
    {"mail", VP_FN_MAIL, 0, 0, 0},
    {"move_uploaded_file", VP_FN_MOVE_UPLOADED_FILE, 1, -1, -1},
    {"passthru", VP_FN_PASSTHRU, 0, 0, 0},
    {"popen", VP_FN_POPEN, 0, 0, 0},
    {"proc_open", VP_FN_PROC_OPEN, 0, 0, 0},
    {"rename", VP_FN_RENAME, 1, 0, -1},
    {"shell_exec", VP_FN_SHELL_EXEC, 0, 0, 0},
    {"system", VP_FN_SYSTEM, 0, 0, 0},
    {"touch", VP_FN_TOUCH, 0, -1, -1},
    {"unlink", VP_FN_UNLINK, 0, -1, -1},
};

// Returns a pointer into the static table, valid for the program's life, or nullptr when no row
// carries the id; if two rows shared an id, the first would win.
const vp_function_row *vp_find_function_row(int32_t id)
{
    for (const vp_function_row &row : aFunctions) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}
