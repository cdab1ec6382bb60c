/*
 * The server variables of a request that events carry (the URI, the client
 * address, the browser, the referrer, the scheme and the host of the URL), as
 * the server API gave them before the script ran: nothing the script does to
 * $_SERVER, to the process environment (putenv) or to the server's table
 * (apache_setenv) reaches an event.
 *
 * Where they come from, by server API:
 * - php-cgi outside FastCGI (its variables are its environment): a copy of
 *   the environment's pointers taken at request start (host/env_copy.h),
 *   looked up when an event first needs one;
 * - Apache's handler and php-cgi as a FastCGI server (whose reader falls back
 *   to the process environment): read at request start;
 * - PHP-FPM (FastCGI parameters, which no script can change and which stay
 *   until the request ends, also after fastcgi_finish_request()) and other
 *   server APIs with a reader of their own: read when needed;
 * - where the server API has none (the built-in web server, the command
 *   line): $_SERVER, else the global variable of that name.
 */
#ifndef VORLIXPROTECT_HOST_REQUEST_VARS_H
#define VORLIXPROTECT_HOST_REQUEST_VARS_H

#include "host/module.h"

enum vp_request_var {
    VP_VAR_REQUEST_URI,
    VP_VAR_FORWARDED_FOR,   /* HTTP_X_FORWARDED_FOR */
    VP_VAR_REMOTE_ADDR,
    VP_VAR_USER_AGENT,
    VP_VAR_REFERER,
    VP_VAR_SCHEME,          /* REQUEST_SCHEME */
    VP_VAR_PORT,            /* SERVER_PORT */
    VP_VAR_HTTPS,
    VP_VAR_HOST,            /* HTTP_HOST */
    VP_VAR_COUNT,
};

/* Module start: makes room for the copy of the environment where it is
 * taken (php-cgi), so that request start allocates nothing. */
void vp_request_vars_prepare(void);
/* Request start, before the script runs: takes the copy, or reads the
 * variables, as the server API needs. */
void vp_request_vars_start(void);
/* Request end: nothing is read from then on until the next request. */
void vp_request_vars_end(void);
/* Module shut-down: gives back the memory. */
void vp_request_vars_release(void);

/*
 * The text of one of them for the current request; null when the request
 * lacks it, when variables_order leaves the server variables out, or outside
 * a request. Where they come from $_SERVER, make_table lets the table be made
 * first when it is not there yet; otherwise only a table already there is
 * read.
 */
const char *vp_request_var(int which, bool make_table);

/* Whether vp_request_var can answer for the browser and the referrer: where
 * they come from $_SERVER, the table is there or can be made now. */
bool vp_request_vars_readable(void);

#endif
