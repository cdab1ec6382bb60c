#ifdef VP_TESTING
/* Test-only PHP functions for event reports (developer build only). */

#include <time.h>

#include "channel/frame.h"
#include "channel/transport.h"
#include "events/envelope.h"
#include "host/module.h"
#include "host/request_identity.h"
#include "host/testing.h"

/* __vorlix_test_event(int $type, ?string $path, ?string $function, bool $backtrace): int
 * Sends an event made of the envelope alone, without waiting; returns the send result. */
static ZEND_FUNCTION(__vorlix_test_event)
{
    zend_long type;
    zend_string *path = nullptr;
    zend_string *function = nullptr;
    bool backtrace;
    ZEND_PARSE_PARAMETERS_START(4, 4)
        Z_PARAM_LONG(type)
        Z_PARAM_STR_OR_NULL(path)
        Z_PARAM_STR_OR_NULL(function)
        Z_PARAM_BOOL(backtrace)
    ZEND_PARSE_PARAMETERS_END();
    vp_json_writer *event = vp_event_begin();
    DumpCommonFields(event, path ? ZSTR_VAL(path) : nullptr, function ? ZSTR_VAL(function) : nullptr, backtrace);
    vp_jw_char(event, '}');
    const int result = SendCommWriter((uint32_t)type, event, nullptr, 0, 500000);
    RETURN_LONG(result);
}

/* __vorlix_test_request(?string $uri, ?string $client_ip): sets what request
 * start records for the envelope. Call it with nulls before the script ends. */
static ZEND_FUNCTION(__vorlix_test_request)
{
    zend_string *uri = nullptr;
    zend_string *ip = nullptr;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR_OR_NULL(uri)
        Z_PARAM_STR_OR_NULL(ip)
    ZEND_PARSE_PARAMETERS_END();
    vp_set_request_uri(uri != nullptr ? ZSTR_VAL(uri) : nullptr);
    vp_set_client_ip(ip != nullptr ? ZSTR_VAL(ip) : nullptr);
}

static int64_t vp_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* __vorlix_test_event_timing(int $n, string $path, string $function): array
 * Builds, prints and sends the same file-report-sized event n times (with the
 * backtrace, without waiting). Returns ["ns" => [each run], "bytes" => size of
 * the last JSON text]. */
static ZEND_FUNCTION(__vorlix_test_event_timing)
{
    zend_long n;
    zend_string *path;
    zend_string *function;
    ZEND_PARSE_PARAMETERS_START(3, 3)
        Z_PARAM_LONG(n)
        Z_PARAM_STR(path)
        Z_PARAM_STR(function)
    ZEND_PARSE_PARAMETERS_END();
    zval runs;
    array_init_size(&runs, (uint32_t)n);
    zend_long bytes = 0;
    for (zend_long i = 0; i < n; ++i) {
        const int64_t start = vp_now_ns();
        vp_json_writer *event = vp_event_begin();
        DumpCommonFields(event, ZSTR_VAL(path), ZSTR_VAL(function), true);
        vp_jw_char(event, '}');
        bytes = (zend_long)vp_jw_text_length(event);
        SendCommWriter(VP_MSG_FILE, event, nullptr, 0, 500000);
        const int64_t end = vp_now_ns();
        add_next_index_long(&runs, (zend_long)(end - start));
    }
    array_init(return_value);
    add_assoc_zval(return_value, "ns", &runs);
    add_assoc_long(return_value, "bytes", bytes);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_event, 0, 0, 4)
    ZEND_ARG_INFO(0, type)
    ZEND_ARG_INFO(0, path)
    ZEND_ARG_INFO(0, function)
    ZEND_ARG_INFO(0, backtrace)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_request, 0, 0, 2)
    ZEND_ARG_INFO(0, uri)
    ZEND_ARG_INFO(0, client_ip)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_vp_test_event_timing, 0, 0, 3)
    ZEND_ARG_INFO(0, n)
    ZEND_ARG_INFO(0, path)
    ZEND_ARG_INFO(0, function)
ZEND_END_ARG_INFO()

static const zend_function_entry vp_event_test_functions[] = {
    ZEND_FE(__vorlix_test_event, arginfo_vp_test_event)
    ZEND_FE(__vorlix_test_event_timing, arginfo_vp_test_event_timing)
    ZEND_FE(__vorlix_test_request, arginfo_vp_test_request)
    ZEND_FE_END
};

void vp_register_event_test_functions(int module_type)
{
    zend_register_functions(nullptr, vp_event_test_functions, nullptr, module_type);
}

#endif
