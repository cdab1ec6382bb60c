/*
 * Engine-facing declarations shared by the module's subsystems. Files that
 * include this header talk to the Zend engine; pure logic lives elsewhere.
 */
#ifndef VORLIXPROTECT_HOST_MODULE_H
#define VORLIXPROTECT_HOST_MODULE_H

#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

extern "C" {
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
}

#include "host/globals.h"

extern zend_module_entry vorlixprotect_module_entry;
#define phpext_vorlixprotect_ptr &vorlixprotect_module_entry

/* cJSON allocation hooks bound to the C library's allocator. */
void vp_bind_json_hooks(void);

#endif
