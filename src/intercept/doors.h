/*
 * The other doors to the file system: built-ins other than the intercepted
 * ones that write, create, rename or remove files (error_log to a file,
 * SplFileObject, DOMDocument::save, gzopen, image output, mkdir, rmdir, ...)
 * all reach a local file through the plain files' stream wrapper. Its
 * operations are wrapped, so that whatever built-in reaches a file that way
 * is seen where PHP has settled which file it is, and goes through the same
 * decisions as the intercepted built-ins.
 */
#ifndef VORLIXPROTECT_INTERCEPT_DOORS_H
#define VORLIXPROTECT_INTERCEPT_DOORS_H

/* Wraps the plain files' wrapper operations (start-up, when
 * vorlixprotect.every_door is on) and puts them back (shut-down). */
void vp_install_doors(void);
void vp_restore_doors(void);

/* The sockets watched for their first bytes are the request's: forgotten
 * at its start, released at its end. */
void vp_doors_request_start(void);
void vp_doors_request_end(void);

#endif
