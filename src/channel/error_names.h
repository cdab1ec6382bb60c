#ifndef VORLIXPROTECT_CHANNEL_ERROR_NAMES_H
#define VORLIXPROTECT_CHANNEL_ERROR_NAMES_H

/* The name a PHP error type is reported under; exact match, "UNKNOWN" for
 * anything else (E_ERROR, E_STRICT, E_RECOVERABLE_ERROR, combined flags). */
const char *vp_php_error_type_name(int php_error_type);

#endif
