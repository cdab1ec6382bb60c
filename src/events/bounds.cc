/*
 * Clamps string-length settings, counts digits, formats shortened strings, floats and table keys
 * into caller buffers, and works out each request-table entry's byte budget. When snprintf reports
 * an error, each formatter leaves an empty, terminated string in its buffer.
 */
#include "events/bounds.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

size_t vp_clamp_string_limit(int32_t limit)
{
    if (limit < 0) {
        return 0;
    }
    if (limit > VP_STRING_BUFFER_SIZE) {
        return VP_STRING_BUFFER_SIZE;
    }
    return (size_t)limit;
}

int vp_decimal_digits(int64_t value)
{
    /* the magnitude in unsigned arithmetic, so INT64_MIN has one */
    uint64_t magnitude = value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    // INT64_MIN gives a magnitude of 9223372036854775808, which this loop divides down to 19
    // digits; zero skips the loop and stays at 1.
    int digits = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++digits;
    }
    return digits;
}

const char *vp_bound_text(const char *text, size_t length, size_t limit, char *buffer, size_t *stored_length)
{
    if (length <= limit) {
        /* kept whole, up to an embedded NUL */
        *stored_length = strnlen(text, length);
        return text;
    }
    // Example: "abcdefghij" with length 10 and limit 4 becomes "abcd...(6 more)" with
    // *stored_length 15; a result longer than the buffer is cut by snprintf.
    int written = snprintf(buffer, VP_STRING_BUFFER_SIZE, "%.*s...(%zu more)", (int)limit, text, length - limit);
    if (written < 0) {
        buffer[0] = '\0';
    }
    *stored_length = strlen(buffer);
    return buffer;
}

size_t vp_format_double(double value, char *buffer)
{
    /* every finite double fits: at most 309 integer digits and 7 more */
    if (snprintf(buffer, VP_FLOAT_BUFFER_SIZE, "%f", value) < 0) {
        buffer[0] = '\0';
    }
    return strlen(buffer);
}

void vp_position_key(int position, char *buffer)
{
    if (snprintf(buffer, VP_POSITION_KEY_BUFFER_SIZE, "no_%d_key", position) < 0) {
        buffer[0] = '\0';
    }
}

const char *vp_table_string_key(const char *key, size_t length, char *buffer)
{
    if (length <= VP_TABLE_KEY_KEEP) {
        return key;
    }
    if (snprintf(buffer, VP_TABLE_KEY_BUFFER_SIZE, "%.*s...(%lu more)", VP_TABLE_KEY_KEEP, key,
                 (unsigned long)(length - VP_TABLE_KEY_KEEP)) < 0) {
        buffer[0] = '\0';
    }
    return buffer;
}

const char *vp_table_integer_key(uint64_t key, char *buffer)
{
    if (snprintf(buffer, VP_TABLE_KEY_BUFFER_SIZE, "%lu", (unsigned long)key) < 0) {
        buffer[0] = '\0';
    }
    return buffer;
}

int64_t vp_table_entry_cap(int32_t max_string_len)
{
    int64_t product = 4 * (int64_t)max_string_len;
    // A zero or negative limit leaves only the fixed overhead; a limit of 100 gives 469.
    if (product <= 0) {
        return VP_TABLE_ENTRY_OVERHEAD;
    }
    return product + VP_TABLE_ENTRY_OVERHEAD;
}

int vp_table_entry_budget(uint32_t max_bytes, uint64_t used, int32_t max_string_len)
{
    // Example: max_bytes 1000, used 900 and limit 20 give remaining 100 and cap 149, so the budget
    // is 100; with used 1200 it is 0.
    uint64_t remaining = used < max_bytes ? (uint64_t)max_bytes - used : 0;
    uint64_t cap = (uint64_t)vp_table_entry_cap(max_string_len);
    uint64_t budget = remaining < cap ? remaining : cap;
    return budget > (uint64_t)INT_MAX ? INT_MAX : (int)budget;
}

