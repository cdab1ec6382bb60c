/*
 * Who and what the request is, as events name it: its id, its URI and its
 * client address, read as the server API gave them before the script ran
 * (host/request_vars.h) and kept for the request.
 */
#include "host/request_identity.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "host/request_rules.h"
#include "host/request_vars.h"
#include "host/sapi_names.h"

/*
 * Request ids come from the kernel's random source. One call fills a pool
 * that serves 256 requests; a forked worker never uses its parent's pool, or
 * two workers would hand out the same ids.
 */
static uint8_t vp_random_pool[256 * VP_REQUEST_ID_RANDOM_BYTES];
static size_t vp_random_left;
static int32_t vp_random_owner;

static bool vp_fill_random_pool(void)
{
    size_t got = 0;
    while (got < sizeof(vp_random_pool)) {
        const ssize_t n = getrandom(vp_random_pool + got, sizeof(vp_random_pool) - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        got += (size_t)n;
    }
    vp_random_left = sizeof(vp_random_pool);
    vp_random_owner = VPG(request_pid);
    return true;
}

void GenerateUUID(char *buffer)
{
    if (vp_random_owner != VPG(request_pid) || vp_random_left < VP_REQUEST_ID_RANDOM_BYTES) {
        if (!vp_fill_random_pool()) {
            vp_random_left = 0;
            memset(buffer, '0', 35);
            buffer[8] = buffer[13] = buffer[18] = buffer[23] = '-';
            buffer[35] = '\0';
            return;
        }
    }
    uint8_t *random = vp_random_pool + (sizeof(vp_random_pool) - vp_random_left);
    vp_format_request_id(random, buffer);
    memset(random, 0, VP_REQUEST_ID_RANDOM_BYTES);
    vp_random_left -= VP_REQUEST_ID_RANDOM_BYTES;
}

const char *vp_request_id(void)
{
    if (VPG(request_id_due)) {
        VPG(request_id_due) = 0;
        GenerateUUID(VPG(request_id));
    }
    return VPG(request_id);
}

/* The request's URI and client address are copied into process memory that
 * is kept from one request to the next: the copy costs no allocation once the
 * buffer has the size of the usual text (a first allocation from the request
 * allocator's empty bins costs more than all the rest of request start). */
typedef struct vp_kept_text {
    char *text;
    size_t capacity;
} vp_kept_text;
static vp_kept_text vp_kept_uri;
static vp_kept_text vp_kept_ip;

static char *vp_keep(vp_kept_text *kept, const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t size = strlen(text) + 1;
    if (size > kept->capacity) {
        const size_t capacity = size < 256 ? 256 : size;
        char *grown = static_cast<char *>(realloc(kept->text, capacity));
        if (grown == nullptr) {
            return nullptr;
        }
        kept->text = grown;
        kept->capacity = capacity;
    }
    memcpy(kept->text, text, size);
    return kept->text;
}

void vp_set_request_uri(const char *uri)
{
    VPG(request_uri_due) = 0;
    VPG(request_uri) = vp_keep(&vp_kept_uri, uri);
}

void vp_set_client_ip(const char *ip)
{
    VPG(client_ip_due) = 0;
    VPG(client_ip) = vp_keep(&vp_kept_ip, ip);
}

void vp_request_release(void)
{
    VPG(request_uri) = nullptr;
    VPG(client_ip) = nullptr;
    free(vp_kept_uri.text);
    free(vp_kept_ip.text);
    vp_kept_uri = vp_kept_text{nullptr, 0};
    vp_kept_ip = vp_kept_text{nullptr, 0};
}

static void vp_read_request_uri(bool make_table)
{
    VPG(request_uri_due) = 0;
    const char *uri = vp_request_var(VP_VAR_REQUEST_URI, make_table);
    if (uri == nullptr) {
        uri = SG(request_info).request_uri;
    }
    vp_set_request_uri(uri);
}

static void vp_read_client_ip(bool make_table)
{
    VPG(client_ip_due) = 0;
    const char *client = vp_request_var(VP_VAR_FORWARDED_FOR, make_table);
    if (client == nullptr) {
        client = vp_request_var(VP_VAR_REMOTE_ADDR, make_table);
    }
    vp_set_client_ip(client);
}

/* Where the URI and the client address are copied only when an event needs
 * them: where the variables stay readable for the whole request as they were
 * before the script ran, and reading them costs more than a lookup. php-cgi
 * outside FastCGI (whose server context is then the placeholder 1) looks them
 * up in its copy of the environment, which goes through all of it; Apache's
 * handler keeps what it read at request start. FastCGI parameters are read
 * at once: their reads are lookups in a hash. */
static bool vp_request_vars_wait(void)
{
    return (VPG(sapi_code) == VP_SAPI_CGI_FCGI && SG(server_context) == reinterpret_cast<void *>(1)) ||
           VPG(sapi_code) == VP_SAPI_APACHE2HANDLER;
}

/* Read later, the $_SERVER table is made for a variable only inside the
 * script, and only where the server API cannot tell its variables itself. */
static bool vp_may_make_table(void)
{
    return EG(current_execute_data) != nullptr;
}

const char *vp_request_uri(void)
{
    if (VPG(request_uri_due)) {
        vp_read_request_uri(vp_may_make_table());
    }
    return VPG(request_uri);
}

const char *vp_client_ip(void)
{
    if (VPG(client_ip_due)) {
        vp_read_client_ip(vp_may_make_table());
    }
    return VPG(client_ip);
}

bool vp_request_identity_start(void)
{
    /* drawn when first read: most requests report nothing */
    VPG(request_id_due) = 1;
    VPG(request_uri) = nullptr;
    VPG(client_ip) = nullptr;
    VPG(request_uri_due) = VPG(sapi_code) != VP_SAPI_CLI;
    VPG(client_ip_due) = VPG(request_uri_due);
    /* The $_SERVER table is not made here where the server API can tell its
     * variables itself: that would cost every request the whole environment,
     * whether or not anything ever reads it. Where reading costs a search
     * and the variables stay, the URI is read here only when the status
     * request is possible at all (the agent has given its id), and the
     * client address when an event first needs it. */
    if (!VPG(request_uri_due)) {
        return false;
    }
    const bool wait = vp_request_vars_wait();
    if (!wait || VPG(agent_id)[0] != '\0') {
        vp_read_request_uri(true);
        if (vp_is_status_request(VPG(request_uri), VPG(agent_id))) {
            VPG(request_uri) = nullptr;
            VPG(client_ip_due) = 0;
            return true;
        }
    }
    if (!wait) {
        vp_read_client_ip(true);
    }
    return false;
}
