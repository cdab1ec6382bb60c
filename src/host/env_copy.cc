/*
 * Keeps a reusable array of environment pointers: reserve grows it with realloc, take copies
 * pointers into it without allocating and remembers the source array and its length, and release
 * frees it and zeroes the record. take fails unless reserve first made room for at least the entry
 * count plus one. find makes one pass over the entries, skipping any whose first letter or name
 * length no wanted name has, before comparing names.
 */
#include "host/env_copy.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

bool vp_env_copy_reserve(vp_env_copy *copy, size_t count)
{
    // One extra slot holds the null terminator; a capacity already large enough keeps the current
    // array.
    if (count + 1 <= copy->capacity) {
        return true;
    }
    // On failure realloc leaves the old block in place, so slots and capacity stay valid.
    char **grown = static_cast<char **>(realloc(copy->slots, (count + 1) * sizeof(char *)));
    if (grown == nullptr) {
        return false;
    }
    copy->slots = grown;
    copy->capacity = count + 1;
    return true;
}

size_t vp_env_length(char *const *env)
{
    size_t n = 0;
    if (env != nullptr) {
        while (env[n] != nullptr) {
            n += 1;
        }
    }
    return n;
}

bool vp_env_copy_take(vp_env_copy *copy, char **env)
{
    // Cleared first so that a failed take leaves nothing marked taken.
    copy->taken = false;
    size_t n = copy->source_count;
    /* Entries sit before the terminator without a gap, so a non-null last
     * entry followed by a null is the length as it was. */
    const bool same = env != nullptr && env == copy->source && n > 0 && env[n - 1] != nullptr && env[n] == nullptr;
    if (!same) {
        n = vp_env_length(env);
    }
    // Fails rather than grows, so reserve must run before take.
    if (n + 1 > copy->capacity) {
        return false;
    }
    if (n > 0) {
        memcpy(copy->slots, env, n * sizeof(char *));
    }
    copy->slots[n] = nullptr;
    copy->count = n;
    copy->source = env;
    copy->source_count = n;
    copy->taken = true;
    return true;
}

void vp_env_copy_release(vp_env_copy *copy)
{
    free(copy->slots);
    *copy = vp_env_copy{};
}

void vp_env_find(char *const *env, size_t count, const vp_env_name *names, size_t name_count, const char **values)
{
    /* which first letters and which name lengths to look at */
    uint32_t first_letters[8] = {};
    size_t longest = 0;
    for (size_t i = 0; i < name_count; ++i) {
        values[i] = nullptr;
        const unsigned char first = static_cast<unsigned char>(names[i].name[0]);
        // A 256-bit set of first bytes: 'P' (80) sets bit 16 of word 2.
        first_letters[first >> 5] |= 1u << (first & 31);
        if (names[i].length > longest) {
            longest = names[i].length;
        }
    }
    size_t left = name_count;
    for (size_t e = 0; e < count && left > 0; ++e) {
        const char *entry = env[e];
        const unsigned char first = static_cast<unsigned char>(entry[0]);
        if ((first_letters[first >> 5] & (1u << (first & 31))) == 0) {
            continue;
        }
        size_t length = 1;
        // Starts at 1 because the first byte already matched; for "PATH=/bin" and a longest name
        // of 4 it stops at 4 on '=', and the value is "/bin".
        while (length <= longest && entry[length] != '=' && entry[length] != '\0') {
            length += 1;
        }
        if (length > longest || entry[length] != '=') {
            continue;
        }
        for (size_t i = 0; i < name_count; ++i) {
            // A name already found is skipped, so the first matching entry wins, and left lets the
            // outer loop stop once every name is found.
            if (values[i] == nullptr && names[i].length == length && memcmp(entry, names[i].name, length) == 0) {
                values[i] = entry + length + 1;
                left -= 1;
                break;
            }
        }
    }
}
