/*
 * Name lists of the built-ins the agent asks to hook: the parts that need no
 * engine. A list is an array of entries VP_RASP_NAME_SIZE bytes apart, filled
 * from the front, plus a count.
 */
#ifndef VORLIXPROTECT_RASP_HOOK_NAMES_H
#define VORLIXPROTECT_RASP_HOOK_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "host/globals.h"

/* Empties the first max_count entries of names, then copies the string items
 * of array, in order, into the entries from the front (other items are
 * skipped and take no entry). A name of name_size bytes or more is refused:
 * it takes its entry but leaves it empty, so every entry stays a string and
 * no name is ever cut into another. name_size is taken as at most
 * VP_RASP_NAME_SIZE.
 *
 * Returns the number of items in array, strings or not, so the count can
 * cover empty entries. An array of more than max_count items is reported to
 * the agent (1003) and gives 0. Anything but a JSON array has no items. */
uint32_t ExtractFunctionNames(const cJSON *array, char names[][VP_RASP_NAME_SIZE], uint32_t max_count,
                              uint32_t name_size);

/* true when the counts differ or, with equal non-zero counts, any of the
 * first new_count entries differ. Counts beyond VP_RASP_SLOTS compare only
 * the first VP_RASP_SLOTS entries. */
bool FunctionListIsDifferent(const char new_names[][VP_RASP_NAME_SIZE], const char current_names[][VP_RASP_NAME_SIZE],
                             uint32_t new_count, uint32_t current_count);

/*
 * Built-ins that keep their own handler: code outside the module recognises
 * them by the address of their handler, which the common entry every other
 * built-in is given would hide. They are never redirected and cannot be
 * hooked. module_loaded(name) tells whether the extension of that (lower-case)
 * name is loaded; a rule that holds only beside an extension asks it.
 *
 *   spl_autoload_call: spl_autoload_register() refuses it by its handler
 *     (a loop of autoloaders otherwise).
 *   call_user_func, call_user_func_array beside uopz, and uopz's own
 *     uopz_call_user_func(_array): uopz swaps the handlers of each pair at
 *     request start and back at request end, and tells its own by address.
 */
bool BuiltinKeepsItsHandler(const char *name, size_t length, bool (*module_loaded)(const char *module));

#endif
