/*
 * Size-bounded JSON rendering of PHP values for event reports. Every renderer
 * returns an estimate of the JSON text it added (key length + value length +
 * a fixed overhead, see events/bounds.h) so that callers can keep a running
 * byte budget. The text goes straight into the event's writer
 * (events/json_writer.h) as a member of a container of the given kind; a
 * member the container cannot take is still estimated. No renderer keeps
 * anything with a destructor on the stack: the engine may unwind through
 * them with longjmp.
 */
#ifndef VORLIXPROTECT_EVENTS_RENDER_H
#define VORLIXPROTECT_EVENTS_RENDER_H

#include "events/json_writer.h"
#include "host/module.h"

/* Renders one string, shortened to max_filepath_len_in_json under the keys
 * "path" and "file" and to max_string_len_in_json otherwise. The text is read
 * up to its first NUL; length (the engine's length) decides the shortening.
 * Returns key length + length of the stored text; 0 for null text. */
int DumpStringWithMaxLength(vp_json_writer *w, int kind, const char *key, const char *text, size_t length);

/* Renders one PHP value with a nesting depth and a byte budget; returns its
 * estimate (0 when max_bytes < 1 or when nothing was rendered). */
int DumpPhpNodeWithMaxBytes(vp_json_writer *w, int kind, const char *key, zval *value, int depth, int max_bytes);

/* The same for a member under an engine string key (read up to a NUL in it). */
int vp_render_member(vp_json_writer *w, int kind, const zend_string *key, zval *value, int depth, int max_bytes);

/* Renders a request table (POST or GET variables) as members of the object
 * being written, under max_bytes_in_json, each entry capped at
 * 4 x max_string_len_in_json + 69. */
void DumpHashTable(HashTable *table, vp_json_writer *w);

#endif
