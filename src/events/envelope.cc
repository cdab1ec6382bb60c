/*
 * Builds the JSON envelope of agent events: common request fields, a trimmed PHP backtrace, the
 * request's POST and GET data and the URL. Events are written into one of two file-level writers
 * opened by vp_event_begin or vp_error_event_begin, which reserve room for the frame header before
 * the opening brace; DumpCommonFields then appends members to that open object. The version, pid
 * and server API members, and the request start time, are formatted once into static buffers and
 * copied raw while the process id or the start time stays the same. Backtrace frames that point at
 * the agent's own code are rewound out of the writer.
 */
#include "events/envelope.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "channel/frame.h"
#include "events/render.h"
#include "host/request_identity.h"
#include "host/request_vars.h"
#include "host/timeval.h"

extern "C" {
#include "zend_builtin_functions.h"
}

// Ten frames are fetched but at most five are kept, so frames dropped as agent code can be
// replaced by later ones.
#define VP_BACKTRACE_FETCH 10
#define VP_BACKTRACE_KEEP 5

// True only for a non-empty string equal to text; since strcmp is used, the comparison stops at
// the value's first NUL.
static bool vp_is_string_value(zval *value, const char *text)
{
    return Z_TYPE_P(value) == IS_STRING && Z_STRLEN_P(value) > 0 && strcmp(Z_STRVAL_P(value), text) == 0;
}

/* Frames of agent-supplied code never reach the agent. */
static bool vp_frame_entry_drops(zend_string *key, zval *value)
{
    // Only string-keyed entries with non-empty string values can mark a frame; integer keys and
    // other value types never do.
    if (key == nullptr || Z_TYPE_P(value) != IS_STRING || Z_STRLEN_P(value) == 0) {
        return false;
    }
    if (zend_string_equals_literal(key, "class")) {
        return vp_is_string_value(value, "VLXSecRASPModules");
    }
    if (zend_string_equals_literal(key, "function")) {
        return vp_is_string_value(value, "unknown");
    }
    if (zend_string_equals_literal(key, "file")) {
        // An empty directory disables the prefix test, because strncmp over zero bytes would match
        // every path.
        const char *dir = VPG(on_disk_rasp_dir);
        return vp_is_string_value(value, "__vlx_runtime") ||
               (dir[0] != '\0' && strncmp(Z_STRVAL_P(value), dir, strlen(dir)) == 0);
    }
    return false;
}

bool DumpPhpBackTraceObject(vp_json_writer *w, zval *frame, int depth, int budget, int *used)
{
    // Returns false without writing anything when there is no counter, no depth or no budget left;
    // the caller then does not count the frame as kept.
    if (used == nullptr || budget < 1 || depth < 1 || budget <= *used) {
        return false;
    }
    // A non-array or empty frame writes nothing but returns true, so it still takes one of the
    // kept slots.
    if (Z_TYPE_P(frame) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(frame)) == 0) {
        return true;
    }
    size_t mark = 0;
    bool opened = false;
    const char *frame_name = "";
    bool dropped = false;
    int position = 0;
    zend_string *key;
    zend_ulong index;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(frame), index, key, value) {
        (void)index;
        // The mark is taken before the separator, so a rewind removes the separator too and leaves
        // the surrounding array valid.
        if (!opened) {
            mark = vp_jw_mark(w);
            vp_jw_separator(w);
            vp_jw_char(w, '{');
            opened = true;
            // frame_name is the frame's first key; its length plus two is added to *used once the
            // frame closes.
            frame_name = key != nullptr ? ZSTR_VAL(key) : "";
        }
        // A dropping entry does not stop the loop: the frame is finished first and rewound
        // afterwards.
        if (vp_frame_entry_drops(key, value)) {
            dropped = true;
        }
        // Object and type entries are skipped without advancing position, so no_N_key numbers
        // count only the unkeyed entries that were rendered.
        if (key != nullptr && (zend_string_equals_literal(key, "object") || zend_string_equals_literal(key, "type"))) {
            continue;
        }
        if (key != nullptr) {
            *used += vp_render_member(w, VP_JSON_OBJECT, key, value, depth - 1, budget - *used);
        } else {
            // Eleven bytes, as in vp_position_key, so snprintf cuts large positions, e.g.
            // no_1000_ke.
            char no_key[11];
            snprintf(no_key, sizeof(no_key), "no_%d_key", position);
            *used += DumpPhpNodeWithMaxBytes(w, VP_JSON_OBJECT, no_key, value, depth - 1, budget - *used);
        }
        // Each member gets only the budget still left; once it is reached the loop stops, and the
        // entries already rendered stay in the frame.
        if (*used >= budget) {
            break;
        }
        position += 1;
    } ZEND_HASH_FOREACH_END();

    if (!opened) {
        return true;
    }
    // A frame of agent code is removed whole, members already written included, and reported as
    // not kept.
    if (dropped) {
        vp_jw_rewind(w, mark);
        return false;
    }
    vp_jw_char(w, '}');
    *used += (int)strlen(frame_name) + 2;
    return true;
}

void DumpPhpBackTrace(vp_json_writer *w, int depth)
{
    zval backtrace;
    ZVAL_UNDEF(&backtrace);
    zend_fetch_debug_backtrace(&backtrace, 0, DEBUG_BACKTRACE_PROVIDE_OBJECT, VP_BACKTRACE_FETCH);
    if (Z_TYPE(backtrace) != IS_ARRAY) {
        zval_ptr_dtor(&backtrace);
        return;
    }
    vp_jw_key(w, ZEND_STRL("backtrace"));
    vp_jw_char(w, '[');
    int kept = 0;
    int used = 0;
    zval *frame;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(backtrace), frame) {
        // What is left of max_bytes_in_json is split evenly over the slots not yet filled: with
        // 1000 bytes and none kept each frame gets 200; if the first uses 50, the next gets 950/4
        // = 237.
        int64_t left = (int64_t)VPG(max_bytes_in_json) - used;
        if (left < 0) {
            left = 0;
        }
        const int budget = (int)(left / (VP_BACKTRACE_KEEP - kept));
        int frame_used = 0;
        if (DumpPhpBackTraceObject(w, frame, depth, budget, &frame_used)) {
            kept += 1;
            // The loop stops at the fifth kept frame; frames that return false take no slot.
            if (kept == VP_BACKTRACE_KEEP) {
                break;
            }
            used += frame_used;
        }
    } ZEND_HASH_FOREACH_END();
    vp_jw_char(w, ']');
    zval_ptr_dtor(&backtrace);
}

/* A member with a text value; nothing for a null value. */
static void vp_add_text(vp_json_writer *w, const char *key, size_t key_length, const char *value)
{
    if (value != nullptr) {
        vp_jw_text_member(w, key, key_length, value, strlen(value));
    }
}
#define VP_ADD_TEXT(w, key, value) vp_add_text((w), key, sizeof(key) - 1, (value))

static void vp_add_integer(vp_json_writer *w, const char *key, size_t key_length, int64_t value)
{
    vp_jw_key(w, key, key_length);
    vp_jw_integer(w, value);
}
#define VP_ADD_INTEGER(w, key, value) vp_add_integer((w), key, sizeof(key) - 1, (value))

void DumpUserProvidedData(vp_json_writer *w)
{
    if (EG(current_execute_data) == nullptr) {
        return;
    }
    // A POST entry that is not an array means the request globals were never set up, so an error
    // member is written instead of user data.
    zval *post = &PG(http_globals)[TRACK_VARS_POST];
    if (Z_TYPE_P(post) != IS_ARRAY) {
        VP_ADD_TEXT(w, "user_data_error", "no user data available (MINIT?)");
        return;
    }
    zval *get = &PG(http_globals)[TRACK_VARS_GET];
    const bool with_post = zend_hash_num_elements(Z_ARRVAL_P(post)) > 0;
    const bool with_get = Z_TYPE_P(get) == IS_ARRAY && zend_hash_num_elements(Z_ARRVAL_P(get)) > 0;
    // The user_data object appears only when POST or GET holds at least one entry.
    if (!with_post && !with_get) {
        return;
    }
    vp_jw_key(w, ZEND_STRL("user_data"));
    vp_jw_char(w, '{');
    if (with_post) {
        vp_jw_key(w, ZEND_STRL("POST"));
        vp_jw_char(w, '{');
        DumpHashTable(Z_ARRVAL_P(post), w);
        vp_jw_char(w, '}');
    }
    if (with_get) {
        vp_jw_key(w, ZEND_STRL("GET"));
        vp_jw_char(w, '{');
        DumpHashTable(Z_ARRVAL_P(get), w);
        vp_jw_char(w, '}');
    }
    vp_jw_char(w, '}');
}

static const char *vp_url_scheme(void)
{
    // The scheme comes from the first request variable present: scheme itself, else port 443 for
    // https, else HTTPS equal to "on"; port 8443 gives http, and with none of them it is http.
    const char *scheme = vp_request_var(VP_VAR_SCHEME, false);
    if (scheme != nullptr) {
        return scheme;
    }
    const char *port = vp_request_var(VP_VAR_PORT, false);
    if (port != nullptr) {
        return strcmp(port, "443") == 0 ? "https" : "http";
    }
    const char *https = vp_request_var(VP_VAR_HTTPS, false);
    if (https != nullptr) {
        return strcmp(https, "on") == 0 ? "https" : "http";
    }
    return "http";
}

/* Appends text to the URL being put together in buffer (capacity bytes),
 * cutting it where the buffer ends. */
static size_t vp_url_append(char *buffer, size_t used, size_t capacity, const char *text)
{
    const size_t length = strlen(text);
    // used never exceeds capacity - 1, so room cannot wrap; no terminator is written because the
    // length is passed to the writer.
    const size_t room = capacity - 1 - used;
    const size_t taken = length < room ? length : room;
    memcpy(buffer + used, text, taken);
    return used + taken;
}

static void vp_add_url(vp_json_writer *w)
{
    const char *scheme = vp_url_scheme();
    const char *host = vp_request_var(VP_VAR_HOST, false);
    // Without a host no url member is written; the caller has already checked that the request URI
    // exists.
    if (host == nullptr) {
        return;
    }
    /* "scheme://host/uri", cut to the first 2047 bytes */
    char url[2048];
    size_t used = vp_url_append(url, 0, sizeof(url), scheme);
    used = vp_url_append(url, used, sizeof(url), "://");
    used = vp_url_append(url, used, sizeof(url), host);
    used = vp_url_append(url, used, sizeof(url), vp_request_uri());
    vp_jw_text_member(w, ZEND_STRL("url"), url, used);
}

/*
 * Parts of the envelope that stay the same over many events, kept as written
 * text: the versions, the process id and the server API (again only when the
 * process id changes, as in a forked child), and the request's start time
 * (again only when another request has started).
 */
static char vp_process_part[256];
static size_t vp_process_part_length;
// -1 matches no real pid, so the first call always builds the part.
static int32_t vp_process_part_pid = -1;
static char vp_start_part[48];
static size_t vp_start_part_length;
// {-1, -1} matches no start time, which forces the first build and a rebuild after a failed keep.
static struct timeval vp_start_part_for = {-1, -1};

/* Copies what a scratch writer holds into a part's buffer; empty when it
 * does not fit or the writer failed. */
static size_t vp_keep_part(vp_json_writer *scratch, char *part, size_t capacity)
{
    // The scratch writer is freed in every case; a zero length tells the caller that nothing was
    // kept.
    size_t length = 0;
    if (!scratch->failed && scratch->length <= capacity) {
        length = scratch->length;
        memcpy(part, scratch->data, length);
    }
    vp_jw_free(scratch);
    return length;
}

static void vp_write_process_part(vp_json_writer *w)
{
    const int32_t pid = (int32_t)getpid();
    // Rebuilt only when getpid changes, so a forked child does not send its parent's pid.
    if (pid != vp_process_part_pid) {
        vp_json_writer scratch = {};
        vp_jw_start(&scratch, 0);
        vp_jw_char(&scratch, '{');
        vp_jw_text_member(&scratch, ZEND_STRL("daduver"), ZEND_STRL(VP_VERSION));
        VP_ADD_INTEGER(&scratch, "pid", pid);
        vp_jw_text_member(&scratch, ZEND_STRL("php"), ZEND_STRL(PHP_VERSION));
        VP_ADD_TEXT(&scratch, "sapi", sapi_module.name);
        /* kept without the brace: the members alone */
        vp_process_part_length = vp_keep_part(&scratch, vp_process_part, sizeof(vp_process_part));
        if (vp_process_part_length > 0) {
            // Drops the leading brace so the buffer holds only the members, ready to follow a
            // separator in any object.
            vp_process_part_length -= 1;
            memmove(vp_process_part, vp_process_part + 1, vp_process_part_length);
            vp_process_part_pid = pid;
        }
    }
    // When keeping failed the pid is not stored, so the members are written directly now and
    // keeping is tried again on the next call.
    if (vp_process_part_pid != pid) {
        /* not kept: written as it is */
        vp_jw_text_member(w, ZEND_STRL("daduver"), ZEND_STRL(VP_VERSION));
        VP_ADD_INTEGER(w, "pid", pid);
        vp_jw_text_member(w, ZEND_STRL("php"), ZEND_STRL(PHP_VERSION));
        VP_ADD_TEXT(w, "sapi", sapi_module.name);
        return;
    }
    vp_jw_separator(w);
    vp_jw_raw(w, vp_process_part, vp_process_part_length);
}

static void vp_write_start_part(vp_json_writer *w)
{
    const struct timeval *start = &VPS(request_start_time);
    // Rebuilt only when request_start_time differs from the time the part was made for, as happens
    // when a new request starts.
    if (start->tv_sec != vp_start_part_for.tv_sec || start->tv_usec != vp_start_part_for.tv_usec) {
        vp_json_writer scratch = {};
        vp_jw_start(&scratch, 0);
        VP_ADD_INTEGER(&scratch, "request_start_time", (int64_t)timeval_to_milliseconds(start));
        vp_start_part_length = vp_keep_part(&scratch, vp_start_part, sizeof(vp_start_part));
        if (vp_start_part_length > 0) {
            vp_start_part_for = *start;
        } else {
            // A failed keep resets the key so the next call tries again; meanwhile the member is
            // written directly.
            vp_start_part_for.tv_sec = -1;
            vp_start_part_for.tv_usec = -1;
        }
    }
    if (vp_start_part_length == 0) {
        VP_ADD_INTEGER(w, "request_start_time", (int64_t)timeval_to_milliseconds(start));
        return;
    }
    vp_jw_separator(w);
    vp_jw_raw(w, vp_start_part, vp_start_part_length);
}

void DumpCommonFields(vp_json_writer *w, const char *path, const char *function_name, bool with_backtrace)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    char cwd[4096];
    // cwd is left empty when getcwd fails, for instance for a path longer than the 4096-byte
    // buffer.
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        cwd[0] = '\0';
    }

    // User agent and referrer are read only while code executes and the request variables are
    // readable.
    if (EG(current_execute_data) != nullptr && vp_request_vars_readable()) {
        VP_ADD_TEXT(w, "user_agent", vp_request_var(VP_VAR_USER_AGENT, false));
        VP_ADD_TEXT(w, "referrer", vp_request_var(VP_VAR_REFERER, false));
    }
    /* the request id is the module's own hexadecimal text: nothing to escape */
    vp_jw_key(w, ZEND_STRL("request_id"));
    vp_jw_char(w, '"');
    // strnlen bounds the id to the size of its global buffer in case it has no terminator.
    vp_jw_raw(w, vp_request_id(), strnlen(vp_request_id(), sizeof(VPG(request_id))));
    vp_jw_char(w, '"');
    // is_excess_runtime appears only when long-running detection is on and the current second is
    // past the deadline.
    if (VPG(long_running_secs) > 0 && (int64_t)now.tv_sec > VPG(long_running_deadline)) {
        vp_jw_key(w, ZEND_STRL("is_excess_runtime"));
        vp_jw_raw(w, ZEND_STRL("true"));
    }
    vp_write_process_part(w);
    VP_ADD_TEXT(w, "intercepted_function", function_name);
    VP_ADD_TEXT(w, "cwd", cwd);
    VP_ADD_INTEGER(w, "time", (int64_t)now.tv_sec);
    vp_write_start_part(w);
    // The time elapsed since the request start, converted with timeval_to_milliseconds like
    // request_start_time.
    const struct timeval running = vp_timeval_sub(&now, &VPS(request_start_time));
    VP_ADD_INTEGER(w, "runtime_sec", (int64_t)timeval_to_milliseconds(&running));
    if (VPG(current_create_mutate_count) > 0) {
        VP_ADD_INTEGER(w, "current_create_mutate_count", VPG(current_create_mutate_count));
    }
    if (VPG(current_high_risk_count) > 0) {
        VP_ADD_INTEGER(w, "current_high_risk_count", VPG(current_high_risk_count));
    }
    VP_ADD_TEXT(w, "path", path);

    if (with_backtrace) {
        DumpPhpBackTrace(w, 10);
    }
    if (VPG(send_user_provided_data)) {
        DumpUserProvidedData(w);
    }
    // The url member needs the request URI; vp_add_url also needs the host.
    if (vp_request_uri() != nullptr) {
        vp_add_url(w);
    }
    VP_ADD_TEXT(w, "ip", vp_client_ip());
}
/* The writers of events: one for events, one for the error reports that the
 * sending of an event can itself cause before its frame has gone out. */
static vp_json_writer vp_event_writer;
// A separate writer lets an error report be built while the event writer still holds a frame that
// has not gone out.
static vp_json_writer vp_error_writer;

static vp_json_writer *vp_begin(vp_json_writer *w)
{
    // Reserves VP_FRAME_HEADER_SIZE bytes at the front so the frame can be sent from the writer's
    // own buffer, header and all; the opening brace follows.
    vp_jw_start(w, VP_FRAME_HEADER_SIZE);
    vp_jw_char(w, '{');
    return w;
}

vp_json_writer *vp_event_begin(void)
{
    return vp_begin(&vp_event_writer);
}

vp_json_writer *vp_error_event_begin(void)
{
    return vp_begin(&vp_error_writer);
}

void vp_events_release(void)
{
    vp_jw_free(&vp_event_writer);
    vp_jw_free(&vp_error_writer);
}
