/*
 * The rule set in force in this process: taken from a settings object or from
 * the rules file named at start-up, swapped in one step, kept through agent
 * silence. No engine headers here.
 */
#ifndef VORLIXPROTECT_CHANNEL_RULES_IN_FORCE_H
#define VORLIXPROTECT_CHANNEL_RULES_IN_FORCE_H

#include <cjson/cJSON.h>

#include "host/globals.h"
#include "policy/rules.h"

/* Where the rules in force came from. */
enum {
    VP_RULES_SOURCE_NONE = 0,
    VP_RULES_SOURCE_FILE = 1,
    VP_RULES_SOURCE_AGENT = 2,
};

/* Error report code of a rule set that does not compile. */
#define VP_ERROR_RULES 1016
/* A rules file larger than this is refused. */
#define VP_RULES_FILE_MAX (1024 * 1024)

/* The rules in force, or null. */
static inline const vp_rules *vp_rules_in_force(void)
{
    return VPG(rules);
}

/* Takes "rules", "default_action" and "offline_action" of a settings object.
 * An object with none of them leaves the rules in force as they are (the
 * defaults applied on agent silence do not touch them). A set that does not
 * compile leaves them as well and is reported as error VP_ERROR_RULES with
 * the compile message; false then. */
bool vp_rules_take_from_settings(const cJSON *settings);

/* Reads the rules file at path (the same JSON as the settings' keys) and puts
 * its rules in force. A file that cannot be read or compiled is reported as
 * error VP_ERROR_RULES; false then, and the rules stay as they were. */
bool vp_rules_take_from_file(const char *path);

/* Counts a decision of the set in force: rule index, or its default for
 * -1. */
void vp_rules_count_decision(int index);

/* "none", "file", "agent". */
const char *vp_rules_source_name(void);

/* Releases the rules in force (module shut-down). */
void vp_rules_release(void);

#endif
