/*
 * Compact JSON written straight into one growing buffer: the text of an event
 * as cJSON would print the same items added in the same order
 * (cJSON_PrintUnformatted), without building and freeing a tree.
 *
 * The buffer is process memory, kept from one event to the next, so building
 * an event allocates nothing once the buffer has grown to its usual size, and
 * never counts against the script's memory limit. Nothing here has a
 * destructor: the engine may unwind through a half-written event with
 * longjmp, and the next event simply starts the buffer again.
 *
 * Every text is written as valid UTF-8 (each ill-formed subpart becomes
 * U+FFFD) and read up to its first NUL, as cJSON reads strings. Members go to
 * a container of a given kind: an object takes members with a key, an array
 * takes values without one; what a container cannot take is written and then
 * taken back, so that a caller's byte estimates do not depend on it.
 */
#ifndef VORLIXPROTECT_EVENTS_JSON_WRITER_H
#define VORLIXPROTECT_EVENTS_JSON_WRITER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef struct vp_json_writer {
    char *data;
    size_t length;   /* bytes written, the reserved head included */
    size_t capacity;
    size_t head;     /* bytes reserved before the text (a frame header) */
    bool failed;     /* a write did not fit and the buffer could not grow */
} vp_json_writer;

/* What a member is added to. */
enum vp_json_kind {
    VP_JSON_OBJECT = 0,
    VP_JSON_ARRAY = 1,
    VP_JSON_NONE = 2, /* no container, or one that takes no members */
};

/* Starts the writer afresh with head bytes reserved (zeroed) before the text. */
void vp_jw_start(vp_json_writer *w, size_t head);
/* Gives the buffer back. */
void vp_jw_free(vp_json_writer *w);

/* Makes room for more bytes; false (and failed set) when it cannot. */
bool vp_jw_grow(vp_json_writer *w, size_t more);
static inline bool vp_jw_reserve(vp_json_writer *w, size_t more)
{
    if (w->failed) {
        return false;
    }
    return w->capacity - w->length >= more || vp_jw_grow(w, more);
}

/* The text written so far (after the head) and its length. */
static inline const char *vp_jw_text(const vp_json_writer *w)
{
    return w->data + w->head;
}
static inline size_t vp_jw_text_length(const vp_json_writer *w)
{
    return w->length - w->head;
}

/* A place to come back to, and the way back: what was written after it goes. */
static inline size_t vp_jw_mark(const vp_json_writer *w)
{
    return w->length;
}
static inline void vp_jw_rewind(vp_json_writer *w, size_t mark)
{
    if (mark <= w->length) {
        w->length = mark;
    }
}

/* Bytes as they are (structure the caller knows to be valid). */
static inline void vp_jw_raw(vp_json_writer *w, const char *text, size_t length)
{
    if (length == 0 || !vp_jw_reserve(w, length)) {
        return;
    }
    memcpy(w->data + w->length, text, length);
    w->length += length;
}
static inline void vp_jw_char(vp_json_writer *w, char c)
{
    if (vp_jw_reserve(w, 1)) {
        w->data[w->length++] = c;
    }
}

/* The comma before a member, unless it is the first of its container. */
static inline void vp_jw_separator(vp_json_writer *w)
{
    if (w->length <= w->head) {
        return;
    }
    const char last = w->data[w->length - 1];
    if (last != '{' && last != '[' && last != ':') {
        vp_jw_char(w, ',');
    }
}

/* A string value: quoted, escaped as cJSON escapes, made valid UTF-8, read up
 * to the first NUL of its length bytes. Returns how many bytes it read: the
 * length, or the offset of that NUL. */
size_t vp_jw_string(vp_json_writer *w, const char *text, size_t length);

/* Starts a member of a container of this kind: the separator and, in an
 * object, the key (a C string, written as a string is). False when the
 * container cannot take it (an object member without a key, or no
 * container): the caller writes the value all the same and rewinds to the
 * mark it took before. */
bool vp_jw_member(vp_json_writer *w, int kind, const char *key);
/* The same with the key's length known (the key is still read only up to a
 * NUL in it). */
bool vp_jw_member_n(vp_json_writer *w, int kind, const char *key, size_t key_length);

/* The separator and "key": of an object member whose key needs no escaping
 * (the module's own ASCII keys). Inline, so that a key of known length is
 * copied without a call. */
static inline void vp_jw_key(vp_json_writer *w, const char *key, size_t key_length)
{
    vp_jw_separator(w);
    if (!vp_jw_reserve(w, key_length + 3)) {
        return;
    }
    char *o = w->data + w->length;
    *o++ = '"';
    memcpy(o, key, key_length);
    o += key_length;
    *o++ = '"';
    *o++ = ':';
    w->length = (size_t)(o - w->data);
}

/* Numbers as cJSON prints them: whole numbers exactly (all 64 bits), others
 * with 15 significant digits, or 17 when 15 do not read back the same. */
void vp_jw_integer(vp_json_writer *w, int64_t value);
void vp_jw_number(vp_json_writer *w, double value);

/* JSON text from outside (a value the agent or agent code supplied, already
 * checked to be one JSON value): copied, every ill-formed UTF-8 subpart
 * replaced. */
void vp_jw_json_text(vp_json_writer *w, const char *text, size_t length);

/* Convenience members of an object. */
static inline void vp_jw_text_member(vp_json_writer *w, const char *key, size_t key_length, const char *value,
                                     size_t value_length)
{
    vp_jw_key(w, key, key_length);
    vp_jw_string(w, value, value_length);
}

#endif
