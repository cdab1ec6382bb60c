/*
 * Server variables read from where the server API keeps them, or from the
 * request's $_SERVER table and global variables.
 */
#ifndef VORLIXPROTECT_HOST_SERVER_VARS_H
#define VORLIXPROTECT_HOST_SERVER_VARS_H

#include "host/module.h"

/* The text of a server variable, or of a global variable of that name when the
 * server table lacks it; null when neither is a string. */
const char *GetPhpSymbol(const char *name);
/* The same for a name whose hash is computed. */
const char *vp_php_symbol(zend_string *key);

/* The request's $_SERVER table is there, or can be made. */
bool vp_server_table_available(void);

/*
 * A server variable as the server API gives it right now (FastCGI
 * parameters, a CGI process's environment, Apache's table), without making
 * the $_SERVER table. Where the server API has no such reader (the built-in
 * web server), or outside a request, it is read as GetPhpSymbol reads it, the
 * table made first when make_table allows it. Null when the variable is not
 * there, or when variables_order leaves the server variables out (the table
 * would be empty). What events carry of the request is read through
 * host/request_vars.h instead, as it was before the script ran.
 */
const char *vp_request_variable(const char *name, bool make_table);

#endif
