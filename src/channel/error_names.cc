/*
 * Maps a PHP error type number to the name it is reported under, one exact value per name. Every
 * other value, including combined flags, maps to "UNKNOWN".
 */
#include "channel/error_names.h"

const char *vp_php_error_type_name(int php_error_type)
{
    switch (php_error_type) {
        case 2: return "WARNING";
        case 4: return "PARSE";
        case 8: return "NOTICE";
        case 16: return "CORE_ERROR";
        case 32: return "CORE_WARNING";
        case 64: return "COMPILE_ERROR";
        case 128: return "COMPILE_WARNING";
        case 256: return "USER_ERROR";
        case 512: return "USER_WARNING";
        case 1024: return "USER_NOTICE";
        case 8192: return "DEPRECATED";
        case 16384: return "USER_DEPRECATED";
        default: return "UNKNOWN";
    }
}
