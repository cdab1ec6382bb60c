/*
 * Compiles a JSON rule set into one allocated block and matches the facts of a call against it.
 * vp_rules_compile checks the top-level actions and size limits, then runs ReadRules twice through
 * a Builder: a counting pass with null outputs, then a filling pass into a calloc'd block that
 * holds the header, rules, needle descriptors, index and text. BuildIndex and DigestOf then
 * complete the block. vp_rules_match uses that index (per-function and per-flag rule bit sets, a
 * two-byte shift table and an open-addressed bucket table of anchors) to find the lowest-numbered
 * rule that holds. vp_rules_match_plain tests each rule in turn without the index. vp_rules_free
 * releases the whole block.
 */
#include "policy/rules.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "intercept/tables.h"

// A rule's functions field holds one bit per function id in a uint32_t, so every id must be below
// 32.
static_assert(VP_FUNCTION_COUNT <= 32, "function ids must fit the rules' 32-bit function mask");

namespace {

// Indexed by action value: ReadAction and vp_rule_action_name index this array with
// VP_RULE_ALLOW..VP_RULE_ASK, so the names must stay in that order.
const char *const kActionNames[] = {"allow", "report", "block", "ask"};

/* The keys a rule may hold, in the order of their bits in the seen mask. */
enum RuleKey {
    kKeyName,
    kKeyAction,
    kKeyContext,
    kKeyFunction,
    kKeyPathContains,
    kKeyPathPrefix,
    kKeyPathSuffix,
    kKeyCommandContains,
    kKeyUrlContains,
    kKeyFlag,
    kKeyComment,
    kKeyDelayMs,
    kKeyTimes,
    // kKeyCount is 13, so the per-rule seen mask in ReadRule fits easily in its 32 bits.
    kKeyCount,
};

// KeyOf returns the position in this array as the RuleKey, so the names must follow the enum order
// exactly.
const char *const kRuleKeys[kKeyCount] = {
    "name",         "action",   "context", "function", "path_contains", "path_prefix", "path_suffix",
    "command_contains", "url_contains", "flag", "comment", "delay_ms", "times",
};

struct FlagName {
    const char *name;
    uint8_t bit;
};

// FlagBit returns 0 for an unknown name, so no flag here may have the bit value 0. BuildIndex and
// vp_rules_match read flags as bits 0 to 3 and index flag_rules by those bits.
const FlagName kFlags[] = {
    {"is_self_deletion", VP_RULE_FLAG_SELF_DELETION},
    {"is_self_mutation", VP_RULE_FLAG_SELF_MUTATION},
    {"is_new_file", VP_RULE_FLAG_NEW_FILE},
    {"is_excess_runtime", VP_RULE_FLAG_EXCESS_RUNTIME},
};

/*
 * Compiling runs twice over the same tree: first to check everything and
 * count what the block must hold (out null), then to fill the block. Only
 * the first run reports mistakes in the rules; either may run out of memory.
 */
struct Builder {
    // Null in the counting pass; in the filling pass it points at the block's rule array, indexed
    // by rule position.
    vp_rule *rules;
    vp_rule_text *needles;
    char *text;
    // A running total over all rules rather than per rule. It is the next free slot in needles,
    // and it advances identically in both passes.
    uint32_t needle_count;
    // Bytes of text claimed so far, including one NUL per entry. After the counting pass it is the
    // size of the block's text section.
    size_t text_size;
    char *error;
    size_t error_size;
};

void Fail(Builder *b, const char *format, ...) __attribute__((format(printf, 2, 3)));

void Fail(Builder *b, const char *format, ...)
{
    // Without an error buffer nothing is formatted. Callers still see the failure through their
    // false or null return.
    if (b->error == nullptr || b->error_size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(b->error, b->error_size, format, args);
    va_end(args);
    /* Names from the input may hold line breaks; the message stays one line. */
    for (char *p = b->error; *p != '\0'; ++p) {
        if ((unsigned char)*p < 0x20) {
            *p = '?';
        }
    }
}

vp_rule_text AddText(Builder *b, const char *text, size_t length)
{
    // The offset is taken before text_size advances and the copy happens only when text is set, so
    // both passes hand out identical offsets. For example, adding "abc" then "de" yields offsets 0
    // and 4 and a text_size of 7.
    vp_rule_text t = {(uint32_t)b->text_size, (uint32_t)length};
    if (b->text != nullptr) {
        memcpy(b->text + b->text_size, text, length);
        b->text[b->text_size + length] = '\0';
    }
    b->text_size += length + 1;
    return t;
}

bool IsIntegerIn(const cJSON *item, double low, double high)
{
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    const double v = item->valuedouble;
    // Rejects NaN, infinities and fractions. For example, 2.5 fails the floor test, while 3.0
    // passes for the range 0..3.
    return isfinite(v) && floor(v) == v && v >= low && v <= high;
}

/* An action given by name or number; with allow_or_block_only, report and
 * ask are refused. */
bool ReadAction(const cJSON *item, bool allow_or_block_only, uint8_t *action)
{
    int value = -1;
    // A number is tried first. A string must equal an action name exactly, with case significant.
    if (IsIntegerIn(item, 0, VP_RULE_ASK)) {
        value = (int)item->valuedouble;
    } else if (cJSON_IsString(item) && item->valuestring != nullptr) {
        for (int a = VP_RULE_ALLOW; a <= VP_RULE_ASK; ++a) {
            if (strcmp(kActionNames[a], item->valuestring) == 0) {
                value = a;
            }
        }
    }
    // For example, "report" reads as 1 but is refused when allow_or_block_only is set, as it is
    // for offline_action.
    if (value < 0 || (allow_or_block_only && value != VP_RULE_ALLOW && value != VP_RULE_BLOCK)) {
        return false;
    }
    *action = (uint8_t)value;
    return true;
}

/* Calls each(entry) for a non-empty string or each string of a non-empty
 * array of non-empty strings; false (with nothing called) for anything
 * else. */
template <typename Each>
bool ForEachString(const cJSON *item, Each each)
{
    if (cJSON_IsString(item)) {
        if (item->valuestring == nullptr || item->valuestring[0] == '\0') {
            return false;
        }
        return each(item->valuestring);
    }
    if (!cJSON_IsArray(item) || item->child == nullptr) {
        return false;
    }
    for (const cJSON *e = item->child; e != nullptr; e = e->next) {
        if (!cJSON_IsString(e) || e->valuestring == nullptr || e->valuestring[0] == '\0') {
            return false;
        }
    }
    for (const cJSON *e = item->child; e != nullptr; e = e->next) {
        if (!each(e->valuestring)) {
            return false;
        }
    }
    return true;
}

bool ReadTexts(Builder *b, const cJSON *item, uint32_t index, const char *key, vp_rule *rule, int condition)
{
    // The position is recorded before any needle is added, so one condition's needles of one rule
    // are contiguous. For example, a first rule with path_contains ["a","b"] gets first_needle 0
    // and a count of 2, and the next condition to add needles starts at 2.
    rule->first_needle[condition] = b->needle_count;
    const bool ok = ForEachString(item, [&](const char *s) {
        const vp_rule_text t = AddText(b, s, strlen(s));
        if (b->needles != nullptr) {
            b->needles[b->needle_count] = t;
        }
        ++b->needle_count;
        ++rule->needle_count[condition];
        return true;
    });
    if (!ok) {
        Fail(b, "rules[%u]: \"%s\" must be a non-empty string or an array of them", index, key);
    }
    return ok;
}

/* A name list ("function", "flag"): each name's bit from bit_of (0 for a
 * name it does not know) goes into mask. */
template <typename BitOf>
bool ReadNames(Builder *b, const cJSON *item, uint32_t index, const char *key, BitOf bit_of, uint32_t *mask)
{
    // Set only when bit_of rejects a name, so the message can tell an unknown name apart from a
    // malformed value.
    const char *unknown = nullptr;
    const bool ok = ForEachString(item, [&](const char *s) {
        const uint32_t bit = bit_of(s);
        if (bit == 0) {
            unknown = s;
            return false;
        }
        *mask |= bit;
        return true;
    });
    if (unknown != nullptr) {
        Fail(b, "rules[%u]: \"%s\": unknown %s \"%s\"", index, key, key, unknown);
    } else if (!ok) {
        Fail(b, "rules[%u]: \"%s\" must be a non-empty string or an array of them", index, key);
    }
    return ok;
}

uint32_t FunctionBit(const char *name)
{
    const int32_t id = vp_rules_function_id(name);
    // vp_rules_function_id covers both intercepted built-ins and named doors. Its -1 becomes 0,
    // which ReadNames reports as unknown. fopen's id 0 still yields the nonzero bit 1.
    return id >= 0 ? 1u << (uint32_t)id : 0;
}

uint32_t FlagBit(const char *name)
{
    for (const FlagName &f : kFlags) {
        if (strcmp(f.name, name) == 0) {
            return f.bit;
        }
    }
    return 0;
}

bool ReadContext(Builder *b, const cJSON *item, vp_rule *rule)
{
    // Any JSON type is accepted here. It is kept as its compact printing. Printing can fail only
    // for lack of memory, in either pass.
    char *printed = cJSON_PrintUnformatted(item);
    if (printed == nullptr) {
        Fail(b, "out of memory");
        return false;
    }
    rule->context = AddText(b, printed, strlen(printed));
    cJSON_free(printed);
    return true;
}

int KeyOf(const char *key)
{
    for (int k = 0; k < kKeyCount; ++k) {
        if (strcmp(kRuleKeys[k], key) == 0) {
            return k;
        }
    }
    return -1;
}

bool ReadKey(Builder *b, const cJSON *item, int key, uint32_t index, vp_rule *rule)
{
    switch (key) {
    case kKeyName:
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            Fail(b, "rules[%u]: \"name\" must be a string", index);
            return false;
        }
        rule->name = AddText(b, item->valuestring, strlen(item->valuestring));
        return true;
    case kKeyAction:
        if (!ReadAction(item, false, &rule->action)) {
            Fail(b, "rules[%u]: \"action\" must be \"allow\", \"report\", \"block\", \"ask\" or 0, 1, 2, 3", index);
            return false;
        }
        return true;
    case kKeyContext:
        return ReadContext(b, item, rule);
    case kKeyFunction:
        return ReadNames(b, item, index, "function", FunctionBit, &rule->functions);
    case kKeyPathContains:
        return ReadTexts(b, item, index, "path_contains", rule, VP_RULE_PATH_CONTAINS);
    case kKeyPathPrefix:
        return ReadTexts(b, item, index, "path_prefix", rule, VP_RULE_PATH_PREFIX);
    case kKeyPathSuffix:
        return ReadTexts(b, item, index, "path_suffix", rule, VP_RULE_PATH_SUFFIX);
    case kKeyCommandContains:
        return ReadTexts(b, item, index, "command_contains", rule, VP_RULE_COMMAND_CONTAINS);
    case kKeyUrlContains:
        return ReadTexts(b, item, index, "url_contains", rule, VP_RULE_URL_CONTAINS);
    case kKeyFlag: {
        uint32_t flags = 0;
        const bool ok = ReadNames(b, item, index, "flag", FlagBit, &flags);
        rule->flags = (uint8_t)flags;
        return ok;
    }
    case kKeyDelayMs:
        /* Only the dev agent waits; the bound is its own. */
        if (!IsIntegerIn(item, 0, 3600000)) {
            Fail(b, "rules[%u]: \"delay_ms\" must be a delay in milliseconds (0 to 3600000)", index);
            return false;
        }
        return true;
    case kKeyTimes:
        // Like delay_ms, only checked here and not stored in the compiled rule.
        if (!IsIntegerIn(item, 0, 1e15)) {
            Fail(b, "rules[%u]: \"times\" must be a non-negative integer", index);
            return false;
        }
        return true;
    // "comment" accepts a value of any type and ignores it.
    default: /* comment */
        return true;
    }
}

bool ReadRule(Builder *b, const cJSON *object, uint32_t index, vp_rule *rule)
{
    // Zeroing lets the counting pass reuse one scratch rule. It also ensures that a key that is
    // absent leaves no functions, flags, needles or texts, so the offset and length of an absent
    // name are both 0.
    memset(rule, 0, sizeof *rule);
    if (!cJSON_IsObject(object)) {
        Fail(b, "rules[%u]: a rule must be a JSON object", index);
        return false;
    }
    uint32_t seen = 0;
    for (const cJSON *item = object->child; item != nullptr; item = item->next) {
        // item->string is the member's key. cJSON keeps repeated keys as separate members, so a
        // second "action" reaches the seen check below.
        const int key = KeyOf(item->string);
        if (key < 0) {
            Fail(b, "rules[%u]: unknown key \"%s\"", index, item->string);
            return false;
        }
        if ((seen & (1u << key)) != 0) {
            Fail(b, "rules[%u]: duplicate key \"%s\"", index, item->string);
            return false;
        }
        seen |= 1u << key;
        if (!ReadKey(b, item, key, index, rule)) {
            return false;
        }
    }
    // Every other key is optional. A rule holding only "action" has no function, flag or text
    // condition, so it holds for every call.
    if ((seen & (1u << kKeyAction)) == 0) {
        Fail(b, "rules[%u]: \"action\" is required", index);
        return false;
    }
    return true;
}

bool ReadRules(Builder *b, const cJSON *list)
{
    uint32_t index = 0;
    vp_rule scratch;
    // A missing "rules" list (list null) compiles to zero rules. index gives both the position in
    // b->rules and the number shown in error messages.
    for (const cJSON *r = list != nullptr ? list->child : nullptr; r != nullptr; r = r->next, ++index) {
        vp_rule *rule = b->rules != nullptr ? &b->rules[index] : &scratch;
        if (!ReadRule(b, r, index, rule)) {
            return false;
        }
    }
    return true;
}

size_t RoundUp8(size_t n)
{
    // For example, 13 rounds up to 16. Every section of the block therefore starts on an 8-byte
    // boundary.
    return (n + 7u) & ~(size_t)7u;
}

/* FNV-1a, 64 bits. */
struct Digest {
    // The standard 64-bit FNV offset basis; Bytes uses the matching FNV prime.
    uint64_t h = 14695981039346656037ull;

    void Bytes(const void *data, size_t length)
    {
        const unsigned char *p = (const unsigned char *)data;
        for (size_t i = 0; i < length; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
    void U32(uint32_t v)
    {
        // The value is split into bytes explicitly, least significant first, so the digest does
        // not depend on the host's byte order.
        const unsigned char le[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                     (unsigned char)(v >> 24)};
        Bytes(le, sizeof le);
    }
    void Text(const vp_rules *rules, vp_rule_text t)
    {
        U32(t.length);
        Bytes(rules->text + t.offset, t.length);
    }
};

/* Over a canonical form of the compiled set: lengths go before texts, so no
 * two different sets read alike. */
uint64_t DigestOf(const vp_rules *rules)
{
    Digest d;
    // The tag is hashed first. default_given is also hashed, so a set that states "allow" outright
    // digests differently from one that leaves default_action out.
    d.Bytes("vp-rules-1", 10);
    d.U32(rules->default_action);
    d.U32(rules->offline_action);
    d.U32(rules->default_given);
    d.U32(rules->rule_count);
    for (uint32_t i = 0; i < rules->rule_count; ++i) {
        const vp_rule &r = rules->rules[i];
        d.U32(r.action);
        d.U32(r.functions);
        d.U32(r.flags);
        d.Text(rules, r.name);
        d.Text(rules, r.context);
        for (int c = 0; c < VP_RULE_TEXT_CONDITIONS; ++c) {
            d.U32(r.needle_count[c]);
            for (uint32_t n = 0; n < r.needle_count[c]; ++n) {
                d.Text(rules, rules->needles[r.first_needle[c] + n]);
            }
        }
    }
    return d.h;
}

/* Bytes that start or join many parts of paths, URLs and commands. */
inline bool Common(char c)
{
    return c == '/' || c == '.' || c == '-' || c == '_' || c == ' ' || c == '\\';
}

/* Whether needle (length >= 1) occurs in field (length >= needle's). The
 * texts are short: candidates are found with memchr on the needle's first
 * byte that is not common in paths (a slash would stop at every step), then
 * the whole needle is compared; the C library's memmem costs more to set up
 * at these sizes. */
inline bool Contains(const char *field, size_t field_length, const char *needle, size_t length)
{
    // Skips leading common bytes but never past the needle's last byte. For the needle "/etc", the
    // anchor is 1 (the 'e').
    size_t anchor = 0;
    while (anchor + 1 < length && Common(needle[anchor])) {
        ++anchor;
    }
    const char *p = field + anchor;
    // last is the final place the anchor byte can sit with the whole needle still inside the
    // field. Tracing "/etc" in "/var/etc" (length 8): last is field+5. memchr finds the 'e' at
    // index 5, and field[4..7] equals "/etc", so the result is true.
    const char *const last = field + (field_length - length) + anchor;
    while (p <= last) {
        p = (const char *)memchr(p, needle[anchor], (size_t)(last - p) + 1);
        if (p == nullptr) {
            return false;
        }
        if (memcmp(p - anchor, needle, length) == 0) {
            return true;
        }
        ++p;
    }
    return false;
}

/* Whether one needle holds for one field under a text condition. */
inline bool Holds(int condition, const char *field, size_t field_length, const char *needle, size_t length)
{
    // This check also gives Contains its precondition. A zero-length needle cannot reach this
    // point, because ForEachString refuses empty strings.
    if (field == nullptr || length > field_length) {
        return false;
    }
    switch (condition) {
    case VP_RULE_PATH_PREFIX:
        return memcmp(field, needle, length) == 0;
    case VP_RULE_PATH_SUFFIX:
        return memcmp(field + field_length - length, needle, length) == 0;
    default:
        return Contains(field, field_length, needle, length);
    }
}

/* Whether any needle of a rule's text condition holds for the field. */
inline bool AnyNeedle(const vp_rules *rules, const vp_rule &rule, int condition, const vp_rule_string &field)
{
    const vp_rule_text *needle = rules->needles + rule.first_needle[condition];
    for (uint32_t n = 0; n < rule.needle_count[condition]; ++n, ++needle) {
        if (Holds(condition, field.ptr, field.length, rules->text + needle->offset, needle->length)) {
            return true;
        }
    }
    return false;
}

/* A path condition looks into the paths and the command. */
inline bool AnyPathField(const vp_rules *rules, const vp_rule &rule, int condition, const vp_rule_facts *facts,
                         uint32_t path_count)
{
    for (uint32_t p = 0; p < path_count; ++p) {
        if (AnyNeedle(rules, rule, condition, facts->paths[p])) {
            return true;
        }
    }
    // The command is searched even when there are no paths, so a path condition can hold through
    // the command alone.
    return AnyNeedle(rules, rule, condition, facts->command);
}

/* -------- the index -------- */

enum Kind { kKindContains = 0, kKindPrefix = 1, kKindSuffix = 2 };

constexpr uint32_t kPathConditions =
    1u << VP_RULE_PATH_CONTAINS | 1u << VP_RULE_PATH_PREFIX | 1u << VP_RULE_PATH_SUFFIX;
constexpr uint32_t kContainsConditions =
    1u << VP_RULE_PATH_CONTAINS | 1u << VP_RULE_COMMAND_CONTAINS | 1u << VP_RULE_URL_CONTAINS;

inline bool InSet(const vp_rule_set &set, uint32_t i)
{
    // Rule i is bit i&63 of word i>>6. For example, rule 70 is bit 6 of word 1.
    return ((set.w[i >> 6] >> (i & 63)) & 1u) != 0;
}

inline void AddToSet(vp_rule_set *set, uint32_t i)
{
    set->w[i >> 6] |= (uint64_t)1 << (i & 63);
}

inline bool Intersects(const vp_rule_set &a, const vp_rule_set &b, uint32_t words)
{
    uint64_t any = 0;
    for (uint32_t w = 0; w < words; ++w) {
        any |= a.w[w] & b.w[w];
    }
    return any != 0;
}

/* Two bytes of a text, the first in the low byte. */
inline uint32_t TwoBytes(const char *p)
{
    return (uint32_t)(unsigned char)p[0] | (uint32_t)(unsigned char)p[1] << 8;
}

/* The shift table's slot of two bytes: the low six bits of the first and all
 * of the second, so that the bytes of paths, URLs and commands rarely share
 * one. */
inline uint32_t ShiftSlot(uint32_t two)
{
    // For "ab" (0x61, 0x62), two is 0x6261: (0x21 << 6) ^ 0x62 gives 0x822, which is then masked
    // to the table's size.
    return ((two & 0x3fu) << 6 ^ two >> 8) & (VP_RULE_SHIFT_SLOTS - 1);
}

inline uint32_t BucketKey(Kind kind, uint32_t two)
{
    // The kind sits above the two bytes, so "ab" keys 0x6261 as a contains needle and 0x16261 as a
    // prefix, and the two never share a bucket.
    return (uint32_t)kind << 16 | two;
}

inline uint32_t BucketSlot(uint32_t key, uint32_t mask)
{
    uint32_t h = key * 2654435761u;
    h ^= h >> 15;
    return h & mask;
}

inline const vp_rule_bucket *FindBucket(const vp_rules *rules, uint32_t key)
{
    // The loop ends only because BucketCount leaves at least half of the slots empty.
    for (uint32_t slot = BucketSlot(key, rules->bucket_mask);; slot = (slot + 1) & rules->bucket_mask) {
        const vp_rule_bucket *b = &rules->buckets[slot];
        if (b->key == key) {
            return b;
        }
        if (b->key == VP_RULE_NO_KEY) {
            return nullptr;
        }
    }
}

Kind KindOf(int condition)
{
    return condition == VP_RULE_PATH_PREFIX   ? kKindPrefix
           : condition == VP_RULE_PATH_SUFFIX ? kKindSuffix
                                              : kKindContains;
}

/* Where a needle of two bytes or more is filed: a prefix under its first two
 * bytes, a suffix under its last two, a contains needle under the last two
 * of its first window bytes. */
uint32_t AnchorOffset(int condition, uint32_t length, uint32_t window)
{
    // For example, the suffix "php" is filed at offset 1 ("hp"), and the contains needle "passwd"
    // with window 4 is filed at offset 2 ("ss").
    if (condition == VP_RULE_PATH_PREFIX) {
        return 0;
    }
    if (condition == VP_RULE_PATH_SUFFIX) {
        return length - 2;
    }
    return window - 2;
}

/* Size of the bucket table for this many needles: a power of two, at least
 * twice as many slots as keys, so that a probe always meets an empty one. */
uint32_t BucketCount(uint32_t needles)
{
    // For example, 5 needles give 16 slots, since 8 is still below 10. Zero needles give 2 slots,
    // both empty.
    uint32_t n = 2;
    while (n < 2 * needles) {
        n *= 2;
    }
    return n;
}

/* Visits every needle in rule order: each(rule, condition, needle). */
template <typename Each>
void each_needle_of(const vp_rules *rules, Each each)
{
    // The order is rule, then condition, then needle. BuildIndex walks this order several times,
    // so counting and placing agree, and each bucket's anchors end up in rule order.
    for (uint32_t i = 0; i < rules->rule_count; ++i) {
        const vp_rule &r = rules->rules[i];
        for (int c = 0; c < VP_RULE_TEXT_CONDITIONS; ++c) {
            for (uint32_t n = 0; n < r.needle_count[c]; ++n) {
                each(i, c, r.first_needle[c] + n);
            }
        }
    }
}

/* Fills the index of a filled block. anchors has total_needles entries,
 * buckets bucket_count, shift VP_RULE_SHIFT_SLOTS, all zeroed. */
void BuildIndex(vp_rules *out, vp_rule_anchor *anchors, vp_rule_bucket *buckets, uint32_t bucket_count,
                uint8_t *shift)
{
    for (uint32_t i = 0; i < out->rule_count; ++i) {
        const vp_rule &r = out->rules[i];
        uint8_t needs = 0;
        if (r.needle_count[VP_RULE_PATH_CONTAINS] + r.needle_count[VP_RULE_PATH_PREFIX] +
                r.needle_count[VP_RULE_PATH_SUFFIX] !=
            0) {
            /* path conditions look into the command as well */
            needs |= VP_RULE_NEEDS_PATHS | VP_RULE_NEEDS_COMMAND;
        }
        // A flag condition is decided from the facts' flags, but these three flags need the paths
        // gathered to be computed, and self-mutation needs its own fact as well.
        if ((r.flags & (VP_RULE_FLAG_SELF_DELETION | VP_RULE_FLAG_SELF_MUTATION | VP_RULE_FLAG_NEW_FILE)) != 0) {
            needs |= VP_RULE_NEEDS_PATHS;
        }
        if ((r.flags & VP_RULE_FLAG_SELF_MUTATION) != 0) {
            needs |= VP_RULE_NEEDS_SELF_MUTATION;
        }
        if (r.needle_count[VP_RULE_COMMAND_CONTAINS] != 0) {
            needs |= VP_RULE_NEEDS_COMMAND;
        }
        if (r.needle_count[VP_RULE_URL_CONTAINS] != 0) {
            needs |= VP_RULE_NEEDS_URL;
        }
        for (uint32_t slot = 0; slot < VP_RULE_FUNCTION_SLOTS; ++slot) {
            // Slots 0 to 31 take the rules that name that function id. Rules without a "function"
            // condition go into every slot, including any slot at 32 or above, which gets only
            // such rules.
            if (r.functions == 0 || (slot < 32 && ((r.functions >> slot) & 1u) != 0)) {
                AddToSet(&out->function_rules[slot], i);
                out->facts_needed[slot] |= needs;
            }
        }
        if (r.flags != 0) {
            AddToSet(&out->flagged, i);
            for (uint32_t f = 0; f < 4; ++f) {
                if ((r.flags >> f) & 1u) {
                    AddToSet(&out->flag_rules[f], i);
                }
            }
        }
        for (int c = 0; c < VP_RULE_TEXT_CONDITIONS; ++c) {
            if (r.needle_count[c] != 0) {
                AddToSet(&out->needs[c], i);
            }
        }
    }

    /* The window: the shortest contains needle of two bytes or more. */
    uint32_t window = VP_RULE_MAX_WINDOW + 1;
    each_needle_of(out, [&](uint32_t, int c, uint32_t n) {
        const uint32_t length = out->needles[n].length;
        // For example, contains needles "eval" and "base64" give a window of 4. Needles shorter
        // than 2 bytes are left out, because they are checked directly in ReadField.
        if (KindOf(c) == kKindContains && length >= 2 && length < window) {
            window = length;
        }
    });
    if (window > VP_RULE_MAX_WINDOW) {
        window = VP_RULE_MAX_WINDOW;
    }
    /* Two bytes at window position j of some needle allow a jump of only
     * window - 2 - j; two bytes in no needle's window, one of window - 1. */
    memset(shift, (int)(window - 1), VP_RULE_SHIFT_SLOTS);
    each_needle_of(out, [&](uint32_t, int c, uint32_t n) {
        const vp_rule_text t = out->needles[n];
        if (KindOf(c) != kKindContains || t.length < 2) {
            return;
        }
        // With window 4 and the needle "eval", the pairs "ev", "va" and "al" get jumps of 2, 1 and
        // 0.
        for (uint32_t j = 0; j + 2 <= window; ++j) {
            uint8_t *slot = &shift[ShiftSlot(TwoBytes(out->text + t.offset + j))];
            // When pairs collide in a slot or recur across needles, the smallest jump is kept, so
            // the scan can never step past a possible match.
            if (*slot > window - 2 - j) {
                *slot = (uint8_t)(window - 2 - j);
            }
        }
    });

    const uint32_t mask = bucket_count - 1;
    for (uint32_t slot = 0; slot < bucket_count; ++slot) {
        buckets[slot].key = VP_RULE_NO_KEY;
    }
    auto each_needle = [&](auto each) { each_needle_of(out, each); };
    // Probes from the hashed slot to the key's slot or to the first empty one, and claims it. The
    // same lambda therefore serves both the counting pass and the placing pass.
    auto bucket_of = [&](int c, uint32_t n) -> vp_rule_bucket * {
        const vp_rule_text t = out->needles[n];
        const char *text = out->text + t.offset;
        const uint32_t key = BucketKey(KindOf(c), TwoBytes(text + AnchorOffset(c, t.length, window)));
        uint32_t slot = BucketSlot(key, mask);
        while (buckets[slot].key != key && buckets[slot].key != VP_RULE_NO_KEY) {
            slot = (slot + 1) & mask;
        }
        buckets[slot].key = key;
        return &buckets[slot];
    };
    uint32_t filed = 0;
    uint32_t short_count = 0;
    bool filed_contains = false;
    each_needle([&](uint32_t, int c, uint32_t n) {
        if (out->needles[n].length >= 2) {
            // Only needles of two bytes or more are filed. One-byte needles have no two-byte key.
            bucket_of(c, n)->count += 1;
            ++filed;
            filed_contains |= KindOf(c) == kKindContains;
        } else {
            ++short_count;
        }
    });
    uint32_t first = 0;
    // A running sum turns counts into start positions. For example, counts 2, 0 and 3 give starts
    // 0, 2 and 2. Filed anchors then fill [0, filed).
    for (uint32_t slot = 0; slot < bucket_count; ++slot) {
        buckets[slot].first = first;
        first += buckets[slot].count;
        buckets[slot].count = 0; /* counted again as anchors are placed */
    }
    // One-byte needles take the anchors after the filed ones, [filed, total_needles). ReadField
    // finds them at that end.
    uint32_t next_short = filed;
    each_needle([&](uint32_t i, int c, uint32_t n) {
        const vp_rule_text t = out->needles[n];
        vp_rule_anchor *a;
        if (t.length >= 2) {
            vp_rule_bucket *b = bucket_of(c, n);
            a = &anchors[b->first + b->count];
            b->count += 1;
            a->offset = AnchorOffset(c, t.length, window);
        } else {
            a = &anchors[next_short++];
            a->offset = 0;
        }
        a->needle = n;
        a->rule = (uint16_t)i;
        a->condition = (uint8_t)c;
    });
    // 0 when no contains needle is two bytes or longer, which turns off the scan in ReadField.
    out->contains_window = window >= 2 && filed_contains ? window : 0;
    out->contains_shift = shift;
    out->buckets = buckets;
    out->bucket_mask = mask;
    out->anchors = anchors;
    out->short_count = short_count;
}

/* A match under way: the rules still in the running, and per text
 * condition the rules it holds for. */
struct Match {
    const vp_rules *rules;
    vp_rule_set candidates;
    vp_rule_set holds[VP_RULE_TEXT_CONDITIONS];
};

/* Whether an anchor still matters: its condition is read in this field, and
 * its rule is in the running with that condition not yet met. */
inline bool Open(const Match &m, const vp_rule_anchor &a, uint32_t conditions)
{
    // The conditions mask keeps needles from being tested against the wrong field; for example,
    // URL needles are never tested against paths. Rules that already hold the condition are
    // skipped.
    return ((conditions >> a.condition) & 1u) != 0 && InSet(m.candidates, a.rule) &&
           !InSet(m.holds[a.condition], a.rule);
}

inline bool NeedleAt(const vp_rules *rules, const vp_rule_anchor &a, const char *field, size_t length,
                     size_t start)
{
    const vp_rule_text t = rules->needles[a.needle];
    // A needle running past the end of the field fails before any memcmp is done.
    return start + t.length <= length && memcmp(field + start, rules->text + t.offset, t.length) == 0;
}

/* The two bytes at pos of the field may file contains needles. */
__attribute__((noinline)) void ContainsHit(Match *m, const char *field, size_t length, size_t pos, uint32_t conditions)
{
    const vp_rule_bucket *b = FindBucket(m->rules, BucketKey(kKindContains, TwoBytes(field + pos)));
    if (b == nullptr) {
        return;
    }
    for (uint32_t k = 0; k < b->count; ++k) {
        const vp_rule_anchor &a = m->rules->anchors[b->first + k];
        // offset <= pos keeps the needle's start inside the field. Tracing "passwd" (offset 2) in
        // "/etc/passwd": "ss" at pos 7 gives start 5, which matches.
        if (Open(*m, a, conditions) && a.offset <= pos && NeedleAt(m->rules, a, field, length, pos - a.offset)) {
            AddToSet(&m->holds[a.condition], a.rule);
        }
    }
}

/* The prefixes or suffixes filed under the field's first or last two
 * bytes. */
void EdgeLookup(Match *m, Kind kind, const char *field, size_t length, uint32_t conditions)
{
    // Callers pass only fields of two bytes or more, so length - 2 never wraps.
    const size_t at = kind == kKindPrefix ? 0 : length - 2;
    const vp_rule_bucket *b = FindBucket(m->rules, BucketKey(kind, TwoBytes(field + at)));
    if (b == nullptr) {
        return;
    }
    for (uint32_t k = 0; k < b->count; ++k) {
        const vp_rule_anchor &a = m->rules->anchors[b->first + k];
        if (!Open(*m, a, conditions)) {
            continue;
        }
        const uint32_t needle_length = m->rules->needles[a.needle].length;
        if (needle_length <= length && NeedleAt(m->rules, a, field, length, kind == kKindPrefix ? 0 : length - needle_length)) {
            AddToSet(&m->holds[a.condition], a.rule);
        }
    }
}

/* Reads one field for the given conditions. */
void ReadField(Match *m, const vp_rule_string &field, uint32_t conditions)
{
    if (field.ptr == nullptr || field.length == 0 || conditions == 0) {
        return;
    }
    const vp_rules *rules = m->rules;
    const char *p = field.ptr;
    const size_t length = field.length;
    if (length >= 2) {
        const size_t window = rules->contains_window;
        // Every filed contains needle is at least window bytes long, so a shorter field cannot
        // hold one and the scan is skipped.
        if ((conditions & kContainsConditions) != 0 && window != 0 && length >= window) {
            const uint8_t *shift = rules->contains_shift;
            /* pos: the last two bytes of the window */
            for (size_t pos = window - 2; pos + 1 < length;) {
                // A nonzero jump means no needle's window can end at this pair, so the scan moves
                // ahead by the amount the table allows. A jump of 0 sends the position to
                // ContainsHit and then steps by one.
                const uint32_t jump = shift[ShiftSlot(TwoBytes(p + pos))];
                if (jump != 0) {
                    pos += jump;
                    continue;
                }
                ContainsHit(m, p, length, pos, conditions);
                pos += 1;
            }
        }
        if ((conditions & 1u << VP_RULE_PATH_PREFIX) != 0) {
            EdgeLookup(m, kKindPrefix, p, length, conditions);
        }
        if ((conditions & 1u << VP_RULE_PATH_SUFFIX) != 0) {
            EdgeLookup(m, kKindSuffix, p, length, conditions);
        }
    }
    // Anchors of one-byte needles are tested directly with Holds. This also covers one-byte
    // fields, which skip the scan and edge lookups above.
    const vp_rule_anchor *shorts = rules->anchors + (rules->total_needles - rules->short_count);
    for (uint32_t k = 0; k < rules->short_count; ++k) {
        const vp_rule_anchor &a = shorts[k];
        const vp_rule_text t = rules->needles[a.needle];
        if (Open(*m, a, conditions) && Holds(a.condition, p, length, rules->text + t.offset, t.length)) {
            AddToSet(&m->holds[a.condition], a.rule);
        }
    }
}

}  // namespace

vp_rules *vp_rules_compile(const cJSON *object, char *error, size_t error_size)
{
    Builder b = {};
    b.error = error;
    b.error_size = error_size;
    // The message is cleared first, so an empty string after a successful compile means no error.
    if (error != nullptr && error_size > 0) {
        error[0] = '\0';
    }
    if (!cJSON_IsObject(object)) {
        Fail(&b, "the rule set must be a JSON object");
        return nullptr;
    }

    // An action that is left out defaults to allow.
    uint8_t default_action = VP_RULE_ALLOW;
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, "default_action");
    if (item != nullptr && !ReadAction(item, false, &default_action)) {
        Fail(&b, "\"default_action\" must be \"allow\", \"report\", \"block\", \"ask\" or 0, 1, 2, 3");
        return nullptr;
    }
    uint8_t offline_action = VP_RULE_ALLOW;
    item = cJSON_GetObjectItemCaseSensitive(object, "offline_action");
    if (item != nullptr && !ReadAction(item, true, &offline_action)) {
        Fail(&b, "\"offline_action\" must be \"allow\", \"block\" or 0, 2");
        return nullptr;
    }

    const cJSON *list = cJSON_GetObjectItemCaseSensitive(object, "rules");
    uint32_t count = 0;
    if (list != nullptr) {
        if (!cJSON_IsArray(list)) {
            Fail(&b, "\"rules\" must be an array");
            return nullptr;
        }
        for (const cJSON *r = list->child; r != nullptr; r = r->next) {
            // The count is checked while walking the list, so an oversized list fails before it is
            // printed.
            if (++count > VP_RULES_MAX_RULES) {
                Fail(&b, "\"rules\" holds more than %d rules", VP_RULES_MAX_RULES);
                return nullptr;
            }
        }
        // The list is printed only to measure its compact size, and the printing is freed at once.
        char *printed = cJSON_PrintUnformatted(list);
        if (printed == nullptr) {
            Fail(&b, "out of memory");
            return nullptr;
        }
        const size_t size = strlen(printed);
        cJSON_free(printed);
        if (size > VP_RULES_MAX_TEXT) {
            Fail(&b, "\"rules\" is %zu bytes as compact JSON, more than %d", size, VP_RULES_MAX_TEXT);
            return nullptr;
        }
    }

    // The counting pass: it validates every rule and sizes the needles and the text.
    if (!ReadRules(&b, list)) {
        return nullptr;
    }

    const size_t head = RoundUp8(sizeof(vp_rules));
    const size_t rules_size = RoundUp8((size_t)count * sizeof(vp_rule));
    const size_t needles_size = RoundUp8((size_t)b.needle_count * sizeof(vp_rule_text));
    const size_t anchors_size = RoundUp8((size_t)b.needle_count * sizeof(vp_rule_anchor));
    const uint32_t bucket_count = BucketCount(b.needle_count);
    const size_t buckets_size = RoundUp8((size_t)bucket_count * sizeof(vp_rule_bucket));
    const size_t index_size = anchors_size + buckets_size + VP_RULE_SHIFT_SLOTS;
    // The block is laid out as header, rules, needle descriptors, then the index (anchors,
    // buckets, shift table), then the text. Each section except the shift table and the text is
    // rounded to 8 bytes.
    const size_t block_size = head + rules_size + needles_size + index_size + b.text_size;
    // calloc's zeroing supplies the empty rule sets and zero bucket counts that BuildIndex
    // expects.
    char *block = (char *)calloc(1, block_size);
    if (block == nullptr) {
        Fail(&b, "out of memory");
        return nullptr;
    }
    vp_rules *out = (vp_rules *)block;
    Builder fill = {};
    fill.rules = (vp_rule *)(block + head);
    fill.needles = (vp_rule_text *)(block + head + rules_size);
    char *index = block + head + rules_size + needles_size;
    fill.text = index + index_size;
    fill.error = error;
    fill.error_size = error_size;
    // The filling pass. The counting pass has already validated the rules, so only running out of
    // memory while printing a context can fail here.
    if (!ReadRules(&fill, list)) {
        free(block);
        return nullptr;
    }

    out->block_size = block_size;
    out->rule_count = count;
    out->total_needles = fill.needle_count;
    out->default_action = default_action;
    out->offline_action = offline_action;
    out->default_given = cJSON_GetObjectItemCaseSensitive(object, "default_action") != nullptr ? 1 : 0;
    out->rules = fill.rules;
    out->needles = fill.needles;
    out->text = fill.text;
    // If any rule lacks a function condition, every function can match, so the summary mask
    // becomes all ones.
    for (uint32_t i = 0; i < count; ++i) {
        if (fill.rules[i].functions == 0) {
            out->any_function = 1;
        }
        out->functions |= fill.rules[i].functions;
    }
    if (out->any_function) {
        out->functions = UINT32_MAX;
    }
    BuildIndex(out, (vp_rule_anchor *)index, (vp_rule_bucket *)(index + anchors_size), bucket_count,
               (uint8_t *)(index + anchors_size + buckets_size));
    // The digest is taken after filling, over the compiled fields rather than the JSON text.
    out->digest = DigestOf(out);
    return out;
}

void vp_rules_free(vp_rules *rules)
{
    free(rules);
}

int vp_rules_match_plain(const vp_rules *rules, const vp_rule_facts *facts)
{
    if (rules == nullptr || facts == nullptr) {
        return -1;
    }
    const uint32_t fid = (uint32_t)facts->function;
    // Ids of 32 or more, such as VP_FN_DOOR, get no bit, so only rules without a "function"
    // condition apply to them.
    const uint32_t function_bit = fid < 32u ? 1u << fid : 0u;
    const uint32_t path_count = facts->path_count < VP_RULE_MAX_PATHS ? facts->path_count : VP_RULE_MAX_PATHS;
    for (uint32_t i = 0; i < rules->rule_count; ++i) {
        const vp_rule &r = rules->rules[i];
        if (r.functions != 0 && (r.functions & function_bit) == 0) {
            continue;
        }
        // A flagged rule needs any one of its flags, not all of them. For example, a rule with
        // self-deletion and new-file holds for a call with only new-file.
        if (r.flags != 0 && (r.flags & facts->flags) == 0) {
            continue;
        }
        bool holds = true;
        for (int c = VP_RULE_PATH_CONTAINS; holds && c <= VP_RULE_PATH_SUFFIX; ++c) {
            holds = r.needle_count[c] == 0 || AnyPathField(rules, r, c, facts, path_count);
        }
        if (holds && r.needle_count[VP_RULE_COMMAND_CONTAINS] != 0) {
            holds = AnyNeedle(rules, r, VP_RULE_COMMAND_CONTAINS, facts->command);
        }
        if (holds && r.needle_count[VP_RULE_URL_CONTAINS] != 0) {
            holds = AnyNeedle(rules, r, VP_RULE_URL_CONTAINS, facts->url);
        }
        if (holds) {
            return (int)i;
        }
    }
    return -1;
}

int vp_rules_match(const vp_rules *rules, const vp_rule_facts *facts)
{
    if (rules == nullptr || facts == nullptr) {
        return -1;
    }
    /* Words of the rule sets that hold rules; the others stay zero. */
    const uint32_t words = (rules->rule_count + 63) / 64;
    Match m;
    m.rules = rules;
    // Function ids of 32 or more use slot 32, which holds only the rules without a "function"
    // condition.
    m.candidates = rules->function_rules[(uint32_t)facts->function < 32u ? (uint32_t)facts->function : 32u];
    const uint32_t flags = facts->flags;
    bool any = false;
    for (uint32_t w = 0; w < words; ++w) {
        // Rules without flags stay candidates. A flagged rule stays only if it carries one of the
        // call's flags.
        uint64_t allowed = ~rules->flagged.w[w];
        for (uint32_t f = 0; f < 4; ++f) {
            if ((flags >> f) & 1u) {
                allowed |= rules->flag_rules[f].w[w];
            }
        }
        m.candidates.w[w] &= allowed;
        any |= m.candidates.w[w] != 0;
    }
    if (!any) {
        return -1;
    }
    /* The text conditions some rule still in the running has. */
    uint32_t wanted = 0;
    for (int c = 0; c < VP_RULE_TEXT_CONDITIONS; ++c) {
        if (Intersects(m.candidates, rules->needs[c], words)) {
            wanted |= 1u << c;
        }
    }
    if (wanted != 0) {
        for (int c = 0; c < VP_RULE_TEXT_CONDITIONS; ++c) {
            for (uint32_t w = 0; w < words; ++w) {
                m.holds[c].w[w] = 0;
            }
        }
        const uint32_t path_count = facts->path_count < VP_RULE_MAX_PATHS ? facts->path_count : VP_RULE_MAX_PATHS;
        for (uint32_t p = 0; p < path_count; ++p) {
            ReadField(&m, facts->paths[p], wanted & kPathConditions);
        }
        // The command is also read for path conditions, matching AnyPathField in
        // vp_rules_match_plain.
        ReadField(&m, facts->command, wanted & (kPathConditions | 1u << VP_RULE_COMMAND_CONTAINS));
        ReadField(&m, facts->url, wanted & 1u << VP_RULE_URL_CONTAINS);
        for (int c = 0; c < VP_RULE_TEXT_CONDITIONS; ++c) {
            if ((wanted >> c) & 1u) {
                for (uint32_t w = 0; w < words; ++w) {
                    // A rule that has condition c survives only if c held. A rule without that
                    // condition is not affected.
                    m.candidates.w[w] &= ~rules->needs[c].w[w] | m.holds[c].w[w];
                }
            }
        }
    }
    for (uint32_t w = 0; w < words; ++w) {
        if (m.candidates.w[w] != 0) {
            // The lowest set bit is the lowest rule index, so the first rule that holds in list
            // order wins.
            return (int)(w * 64 + (size_t)__builtin_ctzll(m.candidates.w[w]));
        }
    }
    return -1;
}

int vp_rules_action(const vp_rules *rules, int index)
{
    if (rules == nullptr) {
        return VP_RULE_ALLOW;
    }
    // Any index outside the rules, such as the -1 returned for no match, gives the default action.
    if (index >= 0 && (uint32_t)index < rules->rule_count) {
        return rules->rules[index].action;
    }
    return rules->default_action;
}

/* The doors a rule can name, with the ids after the intercepted built-ins'
 * (VP_FN_FIRST_DOOR on, in this order, up to 31). A door not named here is
 * taken only by rules without a "function" condition. */
static const char *const kDoorNames[] = {
    "error_log", "mkdir",  "rmdir",        "symlink",    "link",         "chmod",
    "chown",     "chgrp",  "tempnam",      "posix_mkfifo", "mb_send_mail", "pcntl_exec",
    "putenv",    "dl",     "FFI::cdef",    "FFI::load",  "SplFileObject::__construct", "ini_set",
};
// There are 18 door names starting at id 14, giving ids 14 to 31, which all fit the 32-bit rule
// mask.
static_assert(VP_FN_FIRST_DOOR + sizeof(kDoorNames) / sizeof(kDoorNames[0]) <= 32, "door ids fit the rule bits");

int32_t vp_rules_function_id(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    // Intercepted built-ins are searched before doors. A name found in neither gives -1.
    for (const vp_function_row &row : aFunctions) {
        if (strcmp(row.name, name) == 0) {
            return row.id;
        }
    }
    const int32_t door = vp_rules_door_id(name);
    return door != VP_FN_DOOR ? door : -1;
}

int32_t vp_rules_door_id(const char *name)
{
    // A null or unlisted name falls through to VP_FN_DOOR.
    for (size_t i = 0; name != nullptr && i < sizeof(kDoorNames) / sizeof(kDoorNames[0]); ++i) {
        if (strcmp(kDoorNames[i], name) == 0) {
            return VP_FN_FIRST_DOOR + (int32_t)i;
        }
    }
    return VP_FN_DOOR;
}

const char *vp_rule_action_name(int action)
{
    return action >= VP_RULE_ALLOW && action <= VP_RULE_ASK ? kActionNames[action] : "?";
}

void vp_rules_digest_hex(const vp_rules *rules, char out[VP_RULES_DIGEST_HEX_SIZE])
{
    // Always 16 hex digits. With null rules, the digest prints as all zeros.
    snprintf(out, VP_RULES_DIGEST_HEX_SIZE, "%016llx", (unsigned long long)(rules != nullptr ? rules->digest : 0));
}
