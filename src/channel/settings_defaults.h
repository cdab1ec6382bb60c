#ifndef VORLIXPROTECT_CHANNEL_SETTINGS_DEFAULTS_H
#define VORLIXPROTECT_CHANNEL_SETTINGS_DEFAULTS_H

/* Puts every agent-controlled setting at its default value (the state of an
 * empty settings object). */
void vp_apply_setting_defaults(void);

#endif
