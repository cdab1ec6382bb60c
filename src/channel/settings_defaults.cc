/*
 * Resets the agent-controlled scalars to the same values GetSettingsFromJson falls back to for
 * absent keys. Any object whose config_id differs from 0 is then applied in full. Rules, hooks,
 * on-disk location and code are left untouched.
 */
#include "channel/settings_defaults.h"

#include "host/globals.h"

void vp_apply_setting_defaults(void)
{
    VPG(config_id) = 0;
    VPG(agent_id)[0] = '\0';
    VPG(rasp_ruleset_version)[0] = '\0';
    VPG(max_string_len_in_json) = 128;
    VPG(max_filepath_len_in_json) = 4096;
    VPG(send_user_provided_data) = 1;
    VPG(max_bytes_in_json) = 51200;
    VPG(max_bytes_in_json_auds) = 3072000;
    VPG(send_last_error) = 1;
    VPG(long_running_secs) = -1;
    VPG(mod_create_mutate_count) = -1;
    VPG(mod_high_risk_count) = -1;
    VPG(stats_interval_force_multiplier) = 3;
    VPG(stats_interval_fail_multiplier) = 12;
    VPG(stats_interval_secs) = 300;
    VPG(signal_wait_time_micro_secs) = 500000;
    VPG(send_self_deletion) = 0;
    VPG(send_self_mutation) = 0;
    VPG(rinit_enabled) = 0;
}
