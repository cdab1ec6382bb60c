/*
 * Every built-in's calls through one entry: after start-up each built-in's
 * handler is the entry, which jumps to what a word of its function entry
 * holds (its own handler, or what a hook put there). Compiled code, the
 * JIT's included, keeps calling the entry whatever is hooked later.
 */
#ifndef VORLIXPROTECT_RASP_BUILTIN_ENTRY_H
#define VORLIXPROTECT_RASP_BUILTIN_ENTRY_H

#include <stddef.h>

#include "host/module.h"

/* Module start: every built-in registered by the end of start-up gets the
 * entry (from the engine's post-start-up callback, before any script is
 * compiled). Shut-down: every built-in gets its own handler back. */
void vp_install_builtin_call_hook(void);
void vp_restore_builtin_call_hook(void);

/* handler is the entry every built-in's handler is set to. */
bool vp_is_builtin_call_entry(vp_handler handler);

/* The word the entry calls through is reserved for this module (taken once);
 * false when the engine had none left: nothing is redirected then. */
bool vp_builtin_mark_ready(void);

/* The redirection has been done (start-up is over). */
bool vp_builtin_redirection_done(void);

/* fn's calls go through the entry. */
bool vp_builtin_redirected(const zend_function *fn);

/* The word the entry calls for fn (only for a redirected fn), and setting it. */
void *vp_builtin_word(const zend_function *fn);
void vp_builtin_set_word(zend_function *fn, void *word);

/* Called once the redirection is done. */
void vp_builtin_on_redirected(void (*callback)(void));

/* The built-in of this (lower-case) name is recognised by its own handler
 * somewhere outside the module: it keeps it, and is never redirected. */
bool vp_builtin_keeps_its_handler(const char *name, size_t length);

#endif
