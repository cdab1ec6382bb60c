/*
 * The arithmetic and text formatting behind the value renderers: string
 * limits, byte estimates, the "...(N more)" shortening and the per-entry
 * budget of request tables. No engine headers, so it is unit-tested alone.
 */
#ifndef VORLIXPROTECT_EVENTS_BOUNDS_H
#define VORLIXPROTECT_EVENTS_BOUNDS_H

#include <stddef.h>
#include <stdint.h>
#include <limits.h>

/* Stack buffers of the renderers, terminator included. */
#define VP_STRING_BUFFER_SIZE 4128     /* a shortened string value */
#define VP_FLOAT_BUFFER_SIZE 512       /* a float formatted with "%f" */
#define VP_TABLE_KEY_BUFFER_SIZE 96    /* a request-table key */
#define VP_POSITION_KEY_BUFFER_SIZE 11 /* "no_%d_key" */

#define VP_TABLE_KEY_KEEP 63           /* request-table keys longer than this are shortened */
#define VP_TABLE_DEPTH 10              /* nesting depth of each request-table entry */
#define VP_TABLE_ENTRY_OVERHEAD 69     /* per-entry cap: 4 x string limit + this */

/* Fixed parts of the byte estimate, added to the key length. */
#define VP_ESTIMATE_SCALAR 4           /* null, false, true, integer (plus its digits) */
#define VP_ESTIMATE_STRING 6           /* string and float (plus the stored text) */
#define VP_ESTIMATE_ARRAY 5            /* array (plus its children) */
#define VP_ESTIMATE_OBJECT 14          /* "(object)" */
#define VP_ESTIMATE_RESOURCE 16        /* "(resource)" */
#define VP_ESTIMATE_REFERENCE 17       /* "(reference)" */
#define VP_ESTIMATE_UNKNOWN 15         /* "(unknown)" */

/* A string length setting as a usable limit: negative counts as 0, anything
 * above the shortening buffer's size as that size. */
size_t vp_clamp_string_limit(int32_t limit);

/* Number of decimal digits of |value|; 1 for zero, 19 for INT64_MIN. */
int vp_decimal_digits(int64_t value);

/*
 * The text a string value is stored as. The text is read as NUL-terminated
 * (text[length] must be readable, as in every engine string), but length
 * decides whether it is shortened and how many bytes are "more". When length
 * is above limit the result is "%.*s...(%zu more)" formatted into buffer
 * (VP_STRING_BUFFER_SIZE bytes, cut when it does not fit); otherwise it is
 * text itself. *stored_length receives the length of the result.
 */
const char *vp_bound_text(const char *text, size_t length, size_t limit, char *buffer, size_t *stored_length);

/* value formatted with the C library's "%f" into buffer
 * (VP_FLOAT_BUFFER_SIZE bytes): 1.500000, -inf, nan. Returns its length. */
size_t vp_format_double(double value, char *buffer);

/* "no_%d_key" for an element without a string key, cut to the
 * VP_POSITION_KEY_BUFFER_SIZE-byte buffer (no_1000_ke). */
void vp_position_key(int position, char *buffer);

/* The key text of a request-table entry, in a VP_TABLE_KEY_BUFFER_SIZE-byte
 * buffer: a string key longer than VP_TABLE_KEY_KEEP bytes becomes
 * "%.*s...(%lu more)"; shorter ones are returned as they are. */
const char *vp_table_string_key(const char *key, size_t length, char *buffer);
/* An integer key as "%lu" of its unsigned value. */
const char *vp_table_integer_key(uint64_t key, char *buffer);

/* 4 x max_string_len + 69, or 69 when the product is not positive. */
int64_t vp_table_entry_cap(int32_t max_string_len);

/* The budget of the next request-table entry: what is left of max_bytes
 * (0 when used is past it), at most the per-entry cap, at most INT_MAX. */
int vp_table_entry_budget(uint32_t max_bytes, uint64_t used, int32_t max_string_len);

/* key_length + amount, saturated to INT_MAX (estimates are ints). */
static inline int vp_estimate(size_t key_length, int64_t amount)
{
    if (amount < 0) {
        amount = 0;
    }
    const uint64_t total = (uint64_t)amount;
    if (key_length > (size_t)INT_MAX || total > (uint64_t)INT_MAX - key_length) {
        return INT_MAX;
    }
    return (int)(total + key_length);
}

#endif
