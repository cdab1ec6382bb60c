/*
 * Size-bounded JSON rendering of PHP values for event reports. Every renderer
 * returns an estimate of the JSON text it added (key length + value length +
 * a fixed overhead, see events/bounds.h) so that callers can keep a running
 * byte budget. All memory is request memory (cJSON's hooks point at the
 * engine's request allocator), and no renderer keeps anything with a
 * destructor on the stack: the engine may unwind through them with longjmp.
 */
#ifndef VORLIXPROTECT_EVENTS_RENDER_H
#define VORLIXPROTECT_EVENTS_RENDER_H

#include <cjson/cJSON.h>

#include "host/module.h"

/* A copy of length bytes of text with every malformed UTF-8 byte replaced by
 * U+FFFD, NUL-terminated, from the request allocator (release with efree).
 * Null for null text. Every string handed to cJSON goes through it. */
char *sanitize_utf8(const char *text, size_t length);

/*
 * Attaches item to parent: under key (sanitised) when parent is an object,
 * appended without key when parent is an array. Returns false when parent is
 * null or of another kind, when an object member has no key, or when cJSON
 * refuses; in every such case the item is deleted here, so a caller can hand
 * over a freshly created item without checking the result.
 */
bool cJSON_AddItemToObjectOrArray(cJSON *parent, const char *key, cJSON *item);

/* Renders one string, shortened to max_filepath_len_in_json under the keys
 * "path" and "file" and to max_string_len_in_json otherwise. The text is read
 * up to its first NUL; length (the engine's length) decides the shortening.
 * Returns key length + length of the stored text; 0 for null text. */
int DumpStringWithMaxLength(cJSON *parent, const char *key, const char *text, size_t length);

/* Renders one PHP value with a nesting depth and a byte budget; returns its
 * estimate (0 when max_bytes < 1 or when nothing was rendered). */
int DumpPhpNodeWithMaxBytes(cJSON *parent, const char *key, zval *value, int depth, int max_bytes);

/* Renders a request table (POST or GET variables) into object under
 * max_bytes_in_json, each entry capped at 4 x max_string_len_in_json + 69. */
void DumpHashTable(HashTable *table, cJSON *object);

#endif
