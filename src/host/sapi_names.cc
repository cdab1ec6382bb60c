/*
 * Turns the host's server-API name into a numeric code by linear search of a fixed table, and
 * reads the log_all_commands setting.
 */
#include "host/sapi_names.h"

#include <string.h>

namespace {

struct SapiCode {
    const char *name;
    uint32_t code;
};

// The header names only some of these codes; the others are still returned.
const SapiCode kSapiCodes[] = {
    {"litespeed", 1},   {"apache2handler", 2}, {"cli", 3},       {"cgi-fcgi", 4},
    {"fpm-fcgi", 5},    {"cli-server", 6},     {"embed", 7},     {"isapi", 8},
    {"nsapi", 9},       {"pi3web", 10},        {"thttpd", 11},   {"roxen", 12},
    {"continuity", 13}, {"caudium", 14},       {"aolserver", 15}, {"tux", 16},
};

}  // namespace

uint32_t GetSAPIName(const char *name)
{
    if (name == nullptr) {
        return VP_SAPI_UNKNOWN;
    }
    for (const SapiCode &entry : kSapiCodes) {
        if (strcmp(entry.name, name) == 0) {
            return entry.code;
        }
    }
    return VP_SAPI_UNKNOWN;
}

int32_t vp_log_all_commands_value(const char *value, size_t length)
{
    // "1" gives 1; "11", "true" or an empty value give 0.
    return (value != nullptr && length == 1 && value[0] == '1') ? 1 : 0;
}
