#ifndef VORLIXPROTECT_HOST_SAPI_NAMES_H
#define VORLIXPROTECT_HOST_SAPI_NAMES_H

#include <stddef.h>
#include <stdint.h>

/* Server-API codes the module reports and branches on. */
enum {
    VP_SAPI_UNKNOWN = 0,
    VP_SAPI_APACHE2HANDLER = 2,
    VP_SAPI_CLI = 3,
    VP_SAPI_CGI_FCGI = 4,
    VP_SAPI_FPM_FCGI = 5,
    VP_SAPI_CLI_SERVER = 6,
};

/* Maps the host's server-API name to its code; exact, case-sensitive match,
 * 0 for a null or unknown name. */
uint32_t GetSAPIName(const char *name);

/* The INI rule of vorlixprotect.log_all_commands: 1 only for the one-character
 * value "1", else 0. */
int32_t vp_log_all_commands_value(const char *value, size_t length);

#endif
