/*
 * Who and what the request is, as events name it: its id, URI and client
 * address. Read as the server API gave them before the script ran.
 */
#ifndef VORLIXPROTECT_HOST_REQUEST_IDENTITY_H
#define VORLIXPROTECT_HOST_REQUEST_IDENTITY_H

#include "host/module.h"

/* Request start: a new id is due, the URI and address are read or left to
 * be read when first needed. true when the request is the local status
 * request (the caller answers it). */
bool vp_request_identity_start(void);

/* The request's URI (REQUEST_URI, else the server API's request URI) and
 * client address (X-Forwarded-For, else REMOTE_ADDR), read from the server
 * API when an event first needs them, then kept for the request. Null on
 * the command line, and where there is none. */
const char *vp_request_uri(void);
const char *vp_client_ip(void);

/* Sets them (a copy is kept; null for none). */
void vp_set_request_uri(const char *uri);
void vp_set_client_ip(const char *ip);

/* Gives back the memory the copies use (module shut-down). */
void vp_request_release(void);

/* The request's id: drawn the first time it is read in a request, then the
 * same until the next request starts. */
const char *vp_request_id(void);

/* Writes a fresh request id (35 characters and NUL) into buffer. */
void GenerateUUID(char *buffer);

#endif
