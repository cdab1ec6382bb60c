/*
 * Rules decided in the module: a rule set the agent sends inside its settings
 * object, compiled once into one heap block, then matched against each
 * intercepted call without allocating or calling the system. No engine
 * headers here.
 *
 * The language is the dev agent's rules file ("rules" and "default_action"),
 * read the same way:
 *   - rules are tried in order; the first rule whose conditions all hold
 *     answers, and a call no rule takes gets "default_action" (allow when
 *     absent);
 *   - a condition's value is a non-empty string or a non-empty array of them,
 *     and a list holds when any of its entries does;
 *   - "function" names intercepted built-ins or the doors vp_rules_door_id
 *     knows; "path_contains" looks into every
 *     path-like field: the running script, the call's file arguments, a
 *     copy's source, and the command of a command built-in;
 *   - "url_contains" looks into the request's URL and never holds without one
 *     (command-line runs);
 *   - "flag" names a fact of the call: "is_self_deletion",
 *     "is_self_mutation", "is_excess_runtime";
 *   - "name" is a string, "context" any JSON value (kept as compact text for
 *     the halt report), "comment" is ignored;
 *   - "action" is a name or its number: "allow" 0, "report" 1, "block" 2.
 *
 * What the module adds to it:
 *   - "action": "ask" (3): ask the agent, as calls are asked about without
 *     rules; also valid for "default_action";
 *   - "path_prefix" and "path_suffix": a path-like field starts or ends with
 *     one of the texts (the same fields as "path_contains");
 *   - "command_contains": a text found in the command of a command built-in
 *     only (never in paths);
 *   - "flag": "is_new_file": the call creates a file;
 *   - top-level "offline_action": "allow" (0, the default) or "block" (2):
 *     what the caller does while the agent cannot be reached;
 *   - whether "default_action" was given at all (default_given): the module
 *     leaves a call no rule takes to its usual path unless it was.
 *
 * Where the module is stricter than the dev agent:
 *   - every rule needs "action" (the module has no scripted replies, so
 *     "type", "wait", "reply" and the other reply keys are unknown keys);
 *   - an unknown function or flag name is an error, and so is a key given
 *     twice in one rule.
 *
 * "delay_ms" and "times" only steer the dev agent: they are checked as it
 * checks them (a delay of 0 to 3600000 ms, a non-negative integer) and then
 * ignored, so one file serves both. A rule with "times" therefore takes every
 * matching call here, not only its first ones.
 *
 * The arguments the module sends in events are cut at
 * max_string_len_in_json characters, and the dev agent matches on those;
 * here the caller passes the texts it has, usually whole.
 *
 * Bounds: at most VP_RULES_MAX_RULES rules, and at most VP_RULES_MAX_TEXT
 * bytes of rule text, measured as the length of the "rules" value printed as
 * compact JSON (cJSON_PrintUnformatted).
 *
 * Top-level keys other than "rules", "default_action" and "offline_action"
 * are left alone, so the whole settings object may be passed in.
 */
#ifndef VORLIXPROTECT_POLICY_RULES_H
#define VORLIXPROTECT_POLICY_RULES_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#define VP_RULES_MAX_RULES 256
#define VP_RULES_MAX_TEXT 65536
/* Room for a one-line compile error, NUL included. */
#define VP_RULES_ERROR_SIZE 256
/* "%016llx" of the digest and its NUL. */
#define VP_RULES_DIGEST_HEX_SIZE 17

enum {
    VP_RULE_ALLOW = 0,
    VP_RULE_REPORT = 1,
    VP_RULE_BLOCK = 2,
    VP_RULE_ASK = 3,
};

/* Facts of a call a rule's "flag" can name; a list holds when any is set. */
enum {
    VP_RULE_FLAG_SELF_DELETION = 1u << 0,
    VP_RULE_FLAG_SELF_MUTATION = 1u << 1,
    VP_RULE_FLAG_NEW_FILE = 1u << 2,
    VP_RULE_FLAG_EXCESS_RUNTIME = 1u << 3,
};

/* The text conditions, in the order a rule keeps their lists. */
enum {
    VP_RULE_PATH_CONTAINS = 0,
    VP_RULE_PATH_PREFIX = 1,
    VP_RULE_PATH_SUFFIX = 2,
    VP_RULE_COMMAND_CONTAINS = 3,
    VP_RULE_URL_CONTAINS = 4,
    VP_RULE_TEXT_CONDITIONS = 5,
};

/* A text inside a compiled rule set: offset into vp_rules.text, length in
 * bytes; a NUL follows every text. */
typedef struct vp_rule_text {
    uint32_t offset;
    uint32_t length;
} vp_rule_text;

typedef struct vp_rule {
    uint32_t functions;    /* bit per function id; 0: any function */
    uint8_t action;        /* VP_RULE_ALLOW .. VP_RULE_ASK */
    uint8_t flags;         /* VP_RULE_FLAG_* bits; 0: no flag condition */
    uint16_t reserved;
    vp_rule_text name;     /* length 0: no name */
    vp_rule_text context;  /* compact JSON; length 0: no context */
    /* Per text condition: its entries in vp_rules.needles, count 0 when the
     * rule has no such condition. */
    uint32_t first_needle[VP_RULE_TEXT_CONDITIONS];
    uint32_t needle_count[VP_RULE_TEXT_CONDITIONS];
} vp_rule;

/* One bit per rule of a set, rule i at bit i % 64 of word i / 64. */
typedef struct vp_rule_set {
    uint64_t w[VP_RULES_MAX_RULES / 64];
} vp_rule_set;

/* Where a needle is looked for in the index: the needle, its rule and
 * condition, and the offset in the needle of the two bytes it is filed
 * under (for "path_suffix", those are its last two bytes). */
typedef struct vp_rule_anchor {
    uint32_t needle;   /* index into vp_rules.needles */
    uint32_t offset;
    uint16_t rule;
    uint8_t condition; /* VP_RULE_PATH_CONTAINS .. VP_RULE_URL_CONTAINS */
    uint8_t reserved;
} vp_rule_anchor;

/* A bucket of the anchor table: the anchors filed under one key, a kind
 * (contains, prefix, suffix) and two bytes; key VP_RULE_NO_KEY is empty. */
typedef struct vp_rule_bucket {
    uint32_t key;
    uint32_t first;
    uint32_t count;
} vp_rule_bucket;

#define VP_RULE_NO_KEY 0xffffffffu
#define VP_RULE_SHIFT_SLOTS 4096
/* The longest window the shift table serves; longer needles are filed as if
 * they were this long. */
#define VP_RULE_MAX_WINDOW 64
/* vp_rules.function_rules: ids 0..31, then every other id. */
#define VP_RULE_FUNCTION_SLOTS 33

/* What the rules that can take a call of a function look at, so that the
 * caller gathers only those facts (vp_rules_facts_needed). */
enum {
    VP_RULE_NEEDS_PATHS = 1u << 0,   /* paths, or a flag decided on them */
    VP_RULE_NEEDS_COMMAND = 1u << 1,
    VP_RULE_NEEDS_URL = 1u << 2,
    /* whether the call changes the running script (a look at the file's
     * identity, where a path comparison does not tell) */
    VP_RULE_NEEDS_SELF_MUTATION = 1u << 3,
};

/* A compiled rule set: this record, the rules, the needles, the texts and
 * the index in one malloc'd block; vp_rules_free releases it. Read-only once
 * compiled.
 *
 * The index lets a match read each field of a call once, whatever the
 * number of rules: every needle of two bytes or more is filed under two of
 * its bytes (a prefix under its first two, a suffix under its last two, a
 * "contains" needle under the last two of its first contains_window bytes,
 * the length of the shortest one). A field's first and last two bytes are
 * looked up for prefixes and suffixes; for the contains needles a window of
 * that length slides along the field, and the shift table says how far it
 * may jump given its last two bytes (0: they file a needle, which is then
 * compared), so that most of a field is never read. The rule sets then say
 * which rules hold: a rule is a candidate for the function, its flags, and
 * each of its text conditions. */
typedef struct vp_rules {
    size_t block_size;          /* bytes of the whole block */
    uint32_t rule_count;
    uint32_t total_needles;
    uint8_t default_action;     /* VP_RULE_ALLOW .. VP_RULE_ASK */
    uint8_t offline_action;     /* VP_RULE_ALLOW or VP_RULE_BLOCK */
    uint8_t any_function;       /* some rule has no "function" condition */
    uint8_t default_given;      /* "default_action" was present */
    uint32_t functions;         /* union of the rules' function bits; all ones
                                 * when any_function */
    uint64_t digest;
    const vp_rule *rules;       /* rule_count entries */
    const vp_rule_text *needles;
    const char *text;

    /* the index */
    vp_rule_set function_rules[VP_RULE_FUNCTION_SLOTS]; /* rules that can take the function */
    uint8_t facts_needed[VP_RULE_FUNCTION_SLOTS];       /* VP_RULE_NEEDS_* bits */
    vp_rule_set flagged;                 /* rules with a "flag" condition */
    vp_rule_set flag_rules[4];           /* per VP_RULE_FLAG_* bit: rules naming it */
    vp_rule_set needs[VP_RULE_TEXT_CONDITIONS]; /* rules with that text condition */
    uint32_t contains_window;            /* 0: no contains needle of 2 bytes or more */
    const uint8_t *contains_shift;       /* VP_RULE_SHIFT_SLOTS entries, by
                                          * vp_rule_shift_slot of two bytes */
    const vp_rule_bucket *buckets;       /* bucket_mask + 1 entries */
    uint32_t bucket_mask;
    uint32_t short_count;                /* one-byte needles, compared directly */
    const vp_rule_anchor *anchors;       /* filed anchors by bucket, then the
                                          * short_count one-byte ones */
} vp_rules;

/* A string the caller owns, not necessarily NUL-terminated. */
typedef struct vp_rule_string {
    const char *ptr;  /* null: absent */
    size_t length;
} vp_rule_string;

#define VP_RULE_MAX_PATHS 4

/* What a call offers the rules. Everything is borrowed for the match only. */
typedef struct vp_rule_facts {
    int32_t function;   /* function id (vp_rules_function_id); -1: none */
    uint32_t flags;     /* VP_RULE_FLAG_* bits */
    /* The path-like fields other than the command: the running script, the
     * call's file arguments, a copy's source. Only the first path_count are
     * read (at most VP_RULE_MAX_PATHS). */
    uint32_t path_count;
    vp_rule_string paths[VP_RULE_MAX_PATHS];
    vp_rule_string command;  /* a command built-in's command; ptr null: none */
    vp_rule_string url;      /* the request's URL; ptr null: none */
} vp_rule_facts;

/* Compiles "rules", "default_action" and "offline_action" of a JSON object
 * (a settings object or a rules file). An object without "rules" gives an
 * empty rule set. On failure returns null, allocates nothing, and writes a
 * one-line message into error (error_size bytes, cut to fit), naming the
 * rule when one is at fault, e.g.
 *   rules[3]: unknown key "pathcontains" */
vp_rules *vp_rules_compile(const cJSON *object, char *error, size_t error_size);

/* Releases a compiled rule set; null is ignored. */
void vp_rules_free(vp_rules *rules);

/* The index of the first rule that holds for the call, or -1 (then the
 * default action applies). No allocation, no system call. Null rules or
 * facts give -1. */
int vp_rules_match(const vp_rules *rules, const vp_rule_facts *facts);

/* The action for a vp_rules_match result: the rule's, or the default action
 * for -1 (allow when rules is null). */
int vp_rules_action(const vp_rules *rules, int index);

/* Whether any rule can hold for a call of function id fid, so that a caller
 * may skip gathering facts otherwise. Ids outside 0..31 can only meet rules
 * without a "function" condition. */
static inline bool vp_rules_may_match_function(const vp_rules *rules, int32_t fid)
{
    if (rules == nullptr) {
        return false;
    }
    if ((uint32_t)fid >= 32u) {
        return rules->any_function != 0;
    }
    return ((rules->functions >> (uint32_t)fid) & 1u) != 0;
}

/* Which facts (VP_RULE_NEEDS_* bits) the rules that can take a call of
 * function fid look at; 0 when none can take it or none looks at any. */
static inline uint32_t vp_rules_facts_needed(const vp_rules *rules, int32_t fid)
{
    if (rules == nullptr) {
        return 0;
    }
    return rules->facts_needed[(uint32_t)fid < 32u ? (uint32_t)fid : 32u];
}

/* vp_rules_match without the index: every needle of every rule is tried in
 * turn. It gives the same answer; tests hold the index to it. */
int vp_rules_match_plain(const vp_rules *rules, const vp_rule_facts *facts);

/* The function id of an intercepted built-in's name (the module's own ids,
 * those of intercept/tables.h) or of a door a rule can name (ids 14..31),
 * or -1. */
int32_t vp_rules_function_id(const char *name);
/* The id of a door a rule can name (error_log, mkdir, FFI::cdef, ...), or
 * VP_FN_DOOR for any other. */
int32_t vp_rules_door_id(const char *name);

/* "allow", "report", "block", "ask"; "?" for anything else. */
const char *vp_rule_action_name(int action);

/* The digest as 16 lowercase hex digits and a NUL. Equal for rule sets that
 * compile to the same rules, names, contexts and actions, whatever the
 * spacing, key order or the order of names in a "function" list. */
void vp_rules_digest_hex(const vp_rules *rules, char out[VP_RULES_DIGEST_HEX_SIZE]);

#endif
