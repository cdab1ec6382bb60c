/*
 * The module entry, its INI settings, start-up and shut-down, and the
 * information-page section.
 */
#include "host/module.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "channel/error_sink.h"
#include "channel/settings.h"
#include "channel/response.h"
#include "channel/rules_in_force.h"
#include "channel/transport.h"
#include "events/envelope.h"
#include "events/errors.h"
#include "host/interrupt.h"
#include "host/report.h"
#include "host/request.h"
#include "host/request_identity.h"
#include "host/request_vars.h"
#include "host/stats_report.h"
#include "host/sapi_names.h"
#include "host/sigpipe.h"
#include "host/testing.h"
#include "intercept/doors.h"
#include "intercept/halt.h"
#include "intercept/intercept.h"
#include "rasp/builtin_functions.h"
#include "rasp/eval.h"
#include "vorlixprotect_arginfo.h"

#ifdef ZTS
/* The module keeps its state in process globals and has no threads of its
 * own: it is built for the non-thread-safe engine only. */
#error "vorlixprotect supports non-thread-safe (NTS) builds of PHP only"
#endif

static constexpr const zend_function_entry *vorlix_functions = ext_functions;

static ZEND_INI_MH(vorlix_modify_log_all_commands)
{
    if (new_value == nullptr) {
        return FAILURE;
    }
    VPG(log_all_commands) = vp_log_all_commands_value(ZSTR_VAL(new_value), ZSTR_LEN(new_value));
    return SUCCESS;
}

PHP_INI_BEGIN()
    PHP_INI_ENTRY("vorlixprotect.ip", "127.0.0.1", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("vorlixprotect.port", "1721", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("vorlixprotect.log_all_commands", "0", PHP_INI_SYSTEM, vorlix_modify_log_all_commands)
    PHP_INI_ENTRY("vorlixprotect.rules_file", "", PHP_INI_SYSTEM, nullptr)
    /* 0: only the intercepted built-ins are watched, not the other doors */
    PHP_INI_ENTRY("vorlixprotect.every_door", "1", PHP_INI_SYSTEM, nullptr)
PHP_INI_END()

static PHP_MINIT_FUNCTION(vorlixprotect)
{
    VPG(rasp_eval) = nullptr;
    VPG(rasp_settings) = nullptr;
    VPG(rasp_eval_op_array) = nullptr;
    VPG(on_disk_op_array) = nullptr;
    VPG(on_disk_context_op_array) = nullptr;

    VPG(sapi_code) = GetSAPIName(sapi_module.name);
    vp_request_vars_prepare();

    VPG(stop_requested) = 0;
    VPG(rinit_eval_pending) = 0;
    VPG(auds_connect_failure_reason) = 0;
    VPG(auds_connect_failure_error)[0] = '\0';

    VPG(rinit_enabled) = 0;
    VPG(config_id) = 1;
    VPG(last_stats_send_time) = 0;
    VPG(agent_id)[0] = '\0';
    VPG(long_running_secs) = -1;
    VPG(send_self_deletion) = 0;
    VPG(send_self_mutation) = 0;
    VPG(send_last_error) = 0;
    VPG(signal_wait_time_micro_secs) = 100000;

    VPG(parent_pid) = (int32_t)getpid();
    VPG(in_startup) = 1;

    vp_bind_json_hooks();
    /* the channel's failures go to the agent as error reports */
    vp_set_error_sink(vp_error_report_sink);

    InitializeBuiltinFunctions();
    vp_install_builtin_call_hook();

    vp_settings_register_engine_host();
    GetSettingsFromJson("{}");

    vorlix_setup_sigpipe_handler();

    VPG(auds_fd) = -1;

    srand((unsigned int)time(nullptr));

    memset(&VPG(stats), 0, sizeof(VPG(stats)));

    VPS(request_type) = 2;
    gettimeofday(&VPS(request_start_time), nullptr);

    REGISTER_INI_ENTRIES();

    EstablishAUDSConnection();

    /* Read here, in the process that forks the workers, so that they protect
     * from their first request whether or not the agent answers; rules the
     * agent sends later replace these. */
    const char *rules_file = INI_STR("vorlixprotect.rules_file");
    if (rules_file != nullptr && rules_file[0] != '\0') {
        vp_rules_take_from_file(rules_file);
    }

    VPG(log_all_commands) = 1;
    VPS(total_function_checks) = 1;

#ifdef VP_TESTING
    vp_test_note_builtin_handlers();
#endif
    vp_install_intercepts();
    vp_note_loader_environment();
    if (INI_BOOL("vorlixprotect.every_door")) {
        vp_install_doors();
    }
    vp_watch_header_callback();

    VPS(start) = (int64_t)time(nullptr);

    VPG(settings_from_agent) = 0;
    SendModuleDataToAgent(VP_REPORT_STARTUP);
    /* the processes of a server that started without the agent's settings
     * ask for them from their first request a period later */
    vp_settings_probe_after(VP_SETTINGS_PROBE_US);

    VPG(in_startup) = 0;

    static const vp_check_point_client check_point_client = {vp_agent_code_running,
                                                             vorlixprotect_execute_deferred_rinit_eval};
    vp_set_check_point_client(&check_point_client);
    vp_install_interrupt_hook();

#ifdef VP_TESTING
    vp_register_test_functions(type);
    vp_register_channel_test_functions(type);
    vp_register_event_test_functions(type);
#endif
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(vorlixprotect)
{
    UNREGISTER_INI_ENTRIES();

    VPG(stop_requested) = 0;

    /* A process that never served a request (a server's master) still
     * accounts for one. */
    const uint32_t last_type = VPS(request_type);
    if (last_type <= 2 && VPS(total_requests_by_type)[last_type] == 0) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        VPS(total_requests_by_type)[last_type] += 1;
        EndOfRequestStats(&now, last_type);
    }

    SendModuleDataToAgent(VP_REPORT_SHUTDOWN);

    /* The agent's texts live on the process heap; they go with the module. */
    ClearRaspInMemoryEval();
    ClearRaspInMemorySettings();
    free(VPG(on_disk_rasp_context));
    VPG(on_disk_rasp_context) = nullptr;

    /* The by-name hooks may sit on top of intercepted built-ins: off first. */
    UnhookBuiltinFunctions();
    vp_restore_builtin_call_hook();

    vp_restore_doors();
    vp_restore_intercepts();
    vp_forget_loader_environment();
    vp_unwatch_header_callback();

    /* The agent's texts live on the process heap until the process ends. */
    ClearRaspInMemoryEval();
    ClearRaspInMemorySettings();
    free(VPG(on_disk_rasp_context));
    VPG(on_disk_rasp_context) = nullptr;
    VPG(on_disk_context_op_array) = nullptr;

    vorlix_restore_sigpipe_handler();

    if (VPG(auds_fd) != -1) {
        close(VPG(auds_fd));
        VPG(auds_fd) = -1;
    }
    vp_channel_release();
    vp_verdict_release();
    vp_events_release();
    vp_request_release();
    vp_request_vars_release();

    vp_restore_interrupt_hook();
    vp_rules_release();
#ifdef VP_TESTING
    vp_test_check_builtin_handlers();
#endif
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(vorlixprotect)
{
    php_info_print_table_start();
    php_info_print_table_header(2, "vorlixprotect", "enabled");
    php_info_print_table_row(2, "Version", VP_VERSION);
    php_info_print_table_row(2, "RASP", VPG(rinit_enabled) ? "enabled" : "disabled");
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

zend_module_entry vorlixprotect_module_entry = {
    STANDARD_MODULE_HEADER,
    "vorlixprotect",
    vorlix_functions,
    PHP_MINIT(vorlixprotect),
    PHP_MSHUTDOWN(vorlixprotect),
    PHP_RINIT(vorlixprotect),
    PHP_RSHUTDOWN(vorlixprotect),
    PHP_MINFO(vorlixprotect),
    VP_VERSION,
    sizeof(zend_vorlixprotect_globals),
    &vorlixprotect_globals,
    nullptr,
    nullptr,
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

#ifdef COMPILE_DL_VORLIXPROTECT
ZEND_GET_MODULE(vorlixprotect)
#endif
