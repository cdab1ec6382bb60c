dnl The vorlixprotect extension: phpize && ./configure && make && make install
PHP_ARG_ENABLE([vorlixprotect],
  [whether to enable vorlixprotect],
  [AS_HELP_STRING([--enable-vorlixprotect], [Enable the vorlixprotect module])],
  [yes])

if test "$PHP_VORLIXPROTECT" != "no"; then
  PHP_REQUIRE_CXX()
  PHP_CXX_COMPILE_STDCXX(17, mandatory, PHP_VORLIXPROTECT_STDCXX)

  AC_CHECK_HEADER([cjson/cJSON.h], [], [AC_MSG_ERROR([cJSON headers not found; install libcjson-dev])])
  PHP_CHECK_LIBRARY(cjson, cJSON_Parse,
    [PHP_ADD_LIBRARY(cjson, 1, VORLIXPROTECT_SHARED_LIBADD)],
    [AC_MSG_ERROR([libcjson not found; install libcjson-dev])])
  PHP_ADD_LIBRARY(stdc++, 1, VORLIXPROTECT_SHARED_LIBADD)
  PHP_SUBST(VORLIXPROTECT_SHARED_LIBADD)

  dnl Pure logic (no engine headers; the developer build unit-tests it alone),
  dnl then the engine-facing code. The developer build reads both lists here.
  VORLIXPROTECT_PURE_SOURCES="
    src/host/globals.cc
    src/host/sapi_names.cc
    src/host/sigpipe.cc
    src/intercept/function_rows.cc
    src/channel/frame.cc
    src/channel/backoff.cc
    src/events/utf8.cc
    src/events/json_check.cc
    src/events/bounds.cc
    src/channel/settings.cc
    src/rasp/hook_names.cc
    src/channel/error_names.cc
    src/channel/error_sink.cc
    src/host/timeval.cc
    src/channel/base64.cc
    src/channel/actions.cc
    src/host/request_rules.cc
    src/host/env_copy.cc
    src/host/stats_report.cc
    src/events/json_text.cc
    src/events/json_writer.cc
    src/policy/rules.cc
    src/policy/stream_path.cc
    src/channel/rules_in_force.cc
  "
  VORLIXPROTECT_ENGINE_SOURCES="
    src/host/module.cc
    src/host/json_alloc.cc
    src/intercept/handlers.cc
    src/intercept/decision.cc
    src/intercept/call_paths.cc
    src/intercept/doors.cc
    src/intercept/halt.cc
    src/host/request.cc
    src/host/request_identity.cc
    src/host/server_vars.cc
    src/host/request_vars.cc
    src/rasp/context.cc
    src/host/interrupt.cc
    src/host/report.cc
    src/rasp/eval.cc
    src/rasp/builtin_entry.cc
    src/rasp/builtin_functions.cc
    src/rasp/userland.cc
    src/host/testing.cc
    src/events/render.cc
    src/channel/transport.cc
    src/events/errors.cc
    src/channel/response.cc
    src/rasp/response_code.cc
    src/host/settings_host.cc
    src/events/envelope.cc
    src/host/channel_testing.cc
    src/events/events_testing.cc
  "
  PHP_NEW_EXTENSION(vorlixprotect, $VORLIXPROTECT_PURE_SOURCES $VORLIXPROTECT_ENGINE_SOURCES, $ext_shared,,
    [$PHP_VORLIXPROTECT_STDCXX -fno-exceptions -fvisibility=hidden -I@ext_srcdir@/src -I@ext_srcdir@], cxx)
  PHP_ADD_BUILD_DIR($ext_builddir/src/host $ext_builddir/src/intercept $ext_builddir/src/rasp $ext_builddir/src/channel $ext_builddir/src/events $ext_builddir/src/policy)
fi
