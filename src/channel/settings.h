/*
 * The agent's settings object: limits, intervals, switches, the built-ins to
 * hook by name, and the agent's PHP code, in memory or on disk. No engine
 * headers here; what only the engine can do is reached through the host table
 * that the module registers at start-up.
 */
#ifndef VORLIXPROTECT_CHANNEL_SETTINGS_H
#define VORLIXPROTECT_CHANNEL_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include "host/globals.h"

/* The engine's part of applying settings. Either member may be null: an
 * invalidation then counts as failed, and a new name list only changes the
 * recorded list. */
typedef struct vp_settings_host {
    /* PHP's opcache_invalidate(path, true): true only when the function is
     * loaded and returned exactly true. */
    bool (*opcache_invalidate)(const char *path);
    /* Takes the current by-name hooks out and puts in those of the list. */
    void (*apply_hook_list)(const char names[][VP_RASP_NAME_SIZE], uint32_t count);
} vp_settings_host;

/* Kept by pointer; null removes the table. */
void vp_settings_register_host(const vp_settings_host *host);

/* Registers the engine's table (host/settings_host.cc); module start-up calls it
 * before the defaults are applied. */
void vp_settings_register_engine_host(void);

/* Applies a settings object (NUL-terminated JSON text): 1 when applied or
 * found unchanged, 0 on failure. An object is applied only when its
 * "config_id" differs from the one applied last; a failure leaves config_id
 * at 0 so the same object is applied in full next time. */
int GetSettingsFromJson(const char *text);

/* Decodes the agent's base64 PHP and puts the code between "<?php" and "?>"
 * into out (NUL-terminated). 1 on success; 0, with out empty, otherwise. */
int SetRaspEval(const char *encoded, char *out, size_t out_capacity);

/* Releases rasp_eval; a cached compiled copy is forgotten and the compile
 * error count starts again. */
void ClearRaspInMemoryEval(void);

/* Releases rasp_settings. */
void ClearRaspInMemorySettings(void);

/* Asks the opcode cache to drop the on-disk code file. During module start-up
 * it is only marked pending; the next settings object retries. */
void AttemptRaspOnDiskOpcacheInvalidate(void);

/* "dir/file" of the on-disk code into out, cut to capacity - 1 characters. */
void vp_on_disk_rasp_path(char *out, size_t capacity);

#endif
