#include "channel/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "channel/backoff.h"
#include "channel/error_sink.h"
#include "channel/frame.h"
#include "events/utf8.h"
#include "host/module.h"
#include "host/timeval.h"

#define VP_REPLY_FIRST_BYTES_MS 100
#define VP_REPLY_CHUNK_GAP_MS 100
#define VP_REPLY_TOTAL_US 500000
/* The reply buffer starts small and doubles as the reply grows; a reply that
 * reaches VP_REPLY_LIMIT bytes (its bell included) is refused. */
#define VP_REPLY_FIRST_CAPACITY 4096
#define VP_REPLY_LIMIT 1536000
/* A frame the socket took only in part is finished within this time, or the
 * connection is given up so that the stream never carries half a frame. */
#define VP_SEND_REST_MS 100

/* The reply buffer: process memory, so that reading a reply never counts
 * against the script's memory limit; kept from one reply to the next. */
static char *vp_reply_buffer;
static size_t vp_reply_capacity;

static int64_t vp_monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void vp_close_connection(void)
{
    if (VPG(auds_fd) != -1) {
        close(VPG(auds_fd));
        VPG(auds_fd) = -1;
    }
    VPG(unawaited_questions) = 0;
}

/* Messages built as a tree (statistics, tests) are printed into a writer of
 * their own, so that one never meets an event being built. */
static vp_json_writer vp_tree_writer;

void vp_channel_close_spare(void);

void vp_channel_release(void)
{
    vp_channel_close_spare();
    vp_jw_free(&vp_tree_writer);
    free(vp_reply_buffer);
    vp_reply_buffer = nullptr;
    vp_reply_capacity = 0;
}

void SetAUDSConnectFailure(int error_number, const char *text)
{
    VPG(auds_connect_failure_reason) = (uint32_t)error_number;
    if (text == nullptr) {
        VPG(auds_connect_failure_error)[0] = '\0';
        return;
    }
    snprintf(VPG(auds_connect_failure_error), sizeof(VPG(auds_connect_failure_error)), "%s", text);
}

static int vp_connect_failed(void)
{
    const uint32_t reason = VPG(auds_connect_failure_reason);
    VPG(comm_method) = VP_COMM_FAILED;
    if (reason == EACCES || reason == EINVAL || reason == ENOTSOCK || reason == EAFNOSUPPORT) {
        VPS(total_auds_connect_failure_no_retry) += 1;
    } else {
        VPS(total_auds_connect_failure_retry) += 1;
    }
    vp_backoff_connect_failed(&VPG(channel_backoff), vp_monotonic_us());
    return 0;
}

static int vp_reject_peer(int fd, const char *text)
{
    SetAUDSConnectFailure(EACCES, text);
    close(fd);
    VPG(comm_method) = VP_COMM_FAILED;
    VPS(total_auds_connect_failure_no_retry) += 1;
    vp_backoff_connect_failed(&VPG(channel_backoff), vp_monotonic_us());
    return 0;
}

/* An unconnected socket kept from a failed attempt: the next attempt is one
 * connect() on it, not socket(), connect() and close(). It belongs to the
 * process that made it: a forked process makes its own, since a connect() by
 * one process on a shared socket would connect it for all of them. */
static int vp_spare_fd = -1;
static int32_t vp_spare_owner;

static int32_t vp_current_pid(void)
{
    return (int32_t)getpid();
}

static int vp_take_socket(int32_t pid, int *error_number)
{
    if (vp_spare_fd != -1) {
        const int fd = vp_spare_fd;
        vp_spare_fd = -1;
        if (vp_spare_owner == pid) {
            return fd;
        }
        /* the parent's: leave the description to it */
        close(fd);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        *error_number = errno;
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

/* A connect() that failed leaves the socket unconnected and usable for the
 * next attempt. */
static void vp_keep_spare(int fd, int32_t pid)
{
    if (vp_spare_fd != -1) {
        close(vp_spare_fd);
    }
    vp_spare_fd = fd;
    vp_spare_owner = pid;
}

void vp_channel_close_spare(void)
{
    if (vp_spare_fd != -1) {
        close(vp_spare_fd);
        vp_spare_fd = -1;
    }
}

int EstablishAUDSConnection(void)
{
    char text[256];
    int socket_error = 0;
    const int32_t pid = vp_current_pid();
    int fd = vp_take_socket(pid, &socket_error);
    if (fd < 0) {
        snprintf(text, sizeof(text), "socket(AF_UNIX, SOCK_STREAM) failed: %s", strerror(socket_error));
        SetAUDSConnectFailure(socket_error, text);
        return vp_connect_failed();
    }

    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    /* abstract namespace: a NUL byte, then the name; no file is involved */
    memcpy(address.sun_path + 1, VP_AGENT_SOCKET_NAME, sizeof(VP_AGENT_SOCKET_NAME) - 1);
    const socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + sizeof(VP_AGENT_SOCKET_NAME) - 1);
    int result;
    do {
        result = connect(fd, reinterpret_cast<struct sockaddr *>(&address), length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int e = errno;
        snprintf(text, sizeof(text), "connect() failed: %s", strerror(e));
        SetAUDSConnectFailure(e, text);
        if (e == ECONNREFUSED || e == ENOENT || e == EAGAIN) {
            vp_keep_spare(fd, pid);
        } else {
            close(fd);
        }
        return vp_connect_failed();
    }

    struct ucred credentials;
    memset(&credentials, 0, sizeof(credentials));
    socklen_t credentials_length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_length) != 0) {
        snprintf(text, sizeof(text), "getsockopt(SO_PEERCRED) failed: %s", strerror(errno));
        return vp_reject_peer(fd, text);
    }
    if (credentials_length < sizeof(credentials)) {
        snprintf(text, sizeof(text), "getsockopt(SO_PEERCRED) returned short credentials: %lu bytes",
                 (unsigned long)credentials_length);
        return vp_reject_peer(fd, text);
    }
    if (credentials.uid != 0) {
        snprintf(text, sizeof(text), "AUDS peer uid is %lu, expected 0 (root)", (unsigned long)credentials.uid);
        return vp_reject_peer(fd, text);
    }

    VPG(auds_connect_failure_reason) = 0;
    VPG(auds_connect_failure_error)[0] = '\0';
    VPG(comm_method) = VP_COMM_AUDS;
    VPG(auds_fd) = fd;
    VPG(auds_owner_pid) = pid;
    VPG(unawaited_questions) = 0;
    vp_backoff_connected(&VPG(channel_backoff));
    return 1;
}

bool vp_channel_may_send(void)
{
    /* An open connection, even one inherited from the process that forked
     * this one (replaced by a connection of its own when the message goes
     * out), or an attempt due. No system call: it runs on every reported call. */
    if (VPG(auds_fd) != -1 || vp_backoff_may_connect(&VPG(channel_backoff), vp_monotonic_us())) {
        return true;
    }
    VPG(comm_method) = VP_COMM_FAILED;
    VPS(total_connect_attempts_skipped) += 1;
    return false;
}

bool vp_channel_may_ask(void)
{
    /* A verdict question always tries: a block the agent would give must not
     * be lost to the pause between connection attempts. Questions are rare
     * (self-deletion, self-mutation, thresholds, long runs), and an attempt
     * on a kept socket is one system call. */
    return true;
}

/* Connects when no connection is open and an attempt is due (a verdict
 * question always makes one). */
static void vp_connect_if_due(bool always)
{
    if (always || vp_backoff_may_connect(&VPG(channel_backoff), vp_monotonic_us())) {
        EstablishAUDSConnection();
    } else {
        VPG(comm_method) = VP_COMM_FAILED;
        VPS(total_connect_attempts_skipped) += 1;
    }
}

/* Makes sure this process has a usable connection of its own. */
static bool vp_ensure_connection(bool always_try)
{
    if (VPG(auds_fd) != -1 && VPG(auds_owner_pid) != (int32_t)getpid()) {
        /* Inherited from the process that forked us: sharing it would let two
         * processes read each other's verdicts and interleave frames. Leave
         * it to its owner, untouched, and connect on our own. */
        close(VPG(auds_fd));
        VPG(auds_fd) = -1;
        VPG(unawaited_questions) = 0;
    }
    if (VPG(auds_fd) == -1) {
        vp_connect_if_due(always_try);
    } else {
        /* a check of the connection's state, not a wait */
        struct pollfd pfd = {VPG(auds_fd), POLLOUT | POLLERR | POLLHUP | POLLNVAL, 0};
        if (poll(&pfd, 1, 0) < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            vp_close_connection();
            vp_connect_if_due(always_try);
        }
    }
    return VPG(comm_method) == VP_COMM_AUDS && VPG(auds_fd) != -1;
}

size_t ClearAUDS(int fd, vp_discarded *seen)
{
    seen->bells = 0;
    seen->ends_with_bell = false;
    seen->closed = false;
    if (fd == -1) {
        return 0;
    }
    char scratch[4096];
    size_t discarded = 0;
    for (;;) {
        const ssize_t got = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (got > 0) {
            discarded += (size_t)got;
            for (const char *p = scratch, *end = scratch + got;
                 (p = static_cast<const char *>(memchr(p, VP_BELL, (size_t)(end - p)))) != nullptr; ++p) {
                seen->bells += 1;
            }
            seen->ends_with_bell = scratch[got - 1] == VP_BELL;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            seen->closed = true;
        }
        return discarded;
    }
}

/* Before a question: whatever already waits on the connection cannot be its
 * answer. Answers to questions sent without waiting (during a back-off) are
 * expected there and show that the agent answers again; anything else was
 * sent unasked and is reported. When some of those answers have not all
 * arrived yet, they would come during the wait and pass for its answer: the
 * connection is given up and the question goes out on a new one, where
 * nothing is in flight. false when the connection was closed. */
static bool vp_discard_before_question(int fd)
{
    vp_discarded seen;
    const size_t discarded = ClearAUDS(fd, &seen);
    const uint32_t in_flight = VPG(unawaited_questions);
    if (discarded > 0) {
        if (in_flight > 0) {
            VPS(total_late_replies_discarded) += 1;
            if (seen.bells > 0) {
                vp_backoff_answered(&VPG(channel_backoff));
            }
        } else {
            VPS(total_unasked_replies_discarded) += 1;
            vp_report_error(1015, "Discarded %lu bytes the agent sent before the question",
                              (unsigned long)discarded);
        }
    }
    VPG(unawaited_questions) = 0;
    if (seen.closed) {
        vp_close_connection();
        return false;
    }
    if (in_flight > 0 && (seen.bells < in_flight || (discarded > 0 && !seen.ends_with_bell))) {
        VPS(total_reconnects_answers_in_flight) += 1;
        vp_close_connection();
        return false;
    }
    return true;
}

/* Writes the whole frame. false: nothing or only part of it went out; either
 * way the connection is closed, so the next message starts afresh on a new
 * one (a full send buffer means the agent has stopped reading). */
static bool vp_send_frame(int fd, const uint8_t *frame, size_t length)
{
    ssize_t sent;
    do {
        sent = send(fd, frame, length, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        vp_close_connection();
        return false;
    }
    if (sent < 0) {
        sent = 0;
    }
    size_t done = (size_t)sent;
    if (done == length) {
        return true;
    }
    struct timeval start, now;
    gettimeofday(&start, nullptr);
    for (;;) {
        gettimeofday(&now, nullptr);
        const int64_t left_ms = VP_SEND_REST_MS - vp_timeval_elapsed_us(&start, &now) / 1000;
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (left_ms <= 0) {
            break;
        }
        const int ready = poll(&pfd, 1, (int)left_ms);
        if (ready < 0 && errno == EINTR) {
            continue; /* a signal: wait on for the time left */
        }
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            break;
        }
        sent = send(fd, frame + done, length - done, 0);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        if (sent > 0) {
            done += (size_t)sent;
            if (done == length) {
                return true;
            }
        }
    }
    vp_close_connection();
    return false;
}

static void vp_count_first_wait_timeout(uint32_t message_type)
{
    switch (message_type) {
        case VP_MSG_SIGNAL: VPS(total_timeout_wfa_signal) += 1; break;
        case VP_MSG_RASP_DIRECT: VPS(total_timeout_wfa_rasp_direct) += 1; break;
        case VP_MSG_STATS: VPS(total_timeout_wfa_module) += 1; break;
        default: VPS(total_timeout_wfa) += 1; break;
    }
}

/* How a wait for a reply ended. */
enum vp_read_outcome {
    VP_READ_REPLY,     /* a whole reply */
    VP_READ_NONE,      /* no reply, or not all of it: time-out, closed, error */
    VP_READ_TOO_LARGE, /* the agent answered, but more than a reply may hold */
};

/* Room for at least one more byte after received; false when the buffer
 * cannot grow. */
static bool vp_reply_room(size_t received)
{
    if (received < vp_reply_capacity) {
        return true;
    }
    size_t grown = vp_reply_capacity == 0 ? VP_REPLY_FIRST_CAPACITY : vp_reply_capacity * 2;
    if (grown > VP_REPLY_LIMIT) {
        grown = VP_REPLY_LIMIT;
    }
    char *buffer = static_cast<char *>(realloc(vp_reply_buffer, grown));
    if (buffer == nullptr) {
        return false;
    }
    vp_reply_buffer = buffer;
    vp_reply_capacity = grown;
    return true;
}

/* The error report a failed wait leaves; sent once the connection the wait
 * used is closed, so that it goes out on a fresh one. */
static int vp_read_error_code;
static char vp_read_error_text[160];

static void vp_set_read_error(int code, const char *text)
{
    vp_read_error_code = code;
    snprintf(vp_read_error_text, sizeof(vp_read_error_text), "%s", text);
}

static void vp_report_read_error(void)
{
    const int code = vp_read_error_code;
    if (code == 0) {
        return;
    }
    vp_read_error_code = 0;
    vp_report_error(code, "%s", vp_read_error_text);
}

/* Microseconds left of the whole reply's time, counted from start. */
static int64_t vp_reply_time_left_us(const struct timeval *start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return VP_REPLY_TOTAL_US - vp_timeval_elapsed_us(start, &now);
}

/* poll() for POLLIN that a signal does not cut short: an interrupted poll
 * goes on for the time left of its bound. 1 ready, 0 time-out, -1 error. */
static int vp_poll_in(struct pollfd *pfd, int bound_ms)
{
    const int64_t until = vp_monotonic_us() + (int64_t)bound_ms * 1000;
    int wait_ms = bound_ms;
    for (;;) {
        pfd->revents = 0;
        const int ready = poll(pfd, 1, wait_ms);
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
        const int64_t left_us = until - vp_monotonic_us();
        if (left_us <= 0) {
            return 0;
        }
        wait_ms = (int)((left_us + 999) / 1000);
    }
}

/* Reads one reply. The wait began at start: the first bytes must come within
 * first_ms (and within the time left of the whole reply), later chunks within
 * the gap between chunks, the whole reply within VP_REPLY_TOTAL_US of start. */
static enum vp_read_outcome vp_read_reply(int fd, size_t *out_length, uint32_t message_type,
                                          const struct timeval *start, int first_ms)
{
    vp_read_error_code = 0;

    struct pollfd pfd = {fd, POLLIN, 0};
    int64_t left_us = vp_reply_time_left_us(start);
    if (left_us <= 0) {
        vp_count_first_wait_timeout(message_type);
        return VP_READ_NONE;
    }
    if ((int64_t)first_ms * 1000 > left_us) {
        first_ms = (int)((left_us + 999) / 1000);
    }
    const int ready = vp_poll_in(&pfd, first_ms);
    if (ready == 0) {
        vp_count_first_wait_timeout(message_type);
        return VP_READ_NONE;
    }
    if (ready < 0) {
        return VP_READ_NONE;
    }

    size_t received = 0;
    for (;;) {
        if (!vp_reply_room(received)) {
            vp_set_read_error(1009, "Memory allocation error in ReadAUDS");
            return VP_READ_TOO_LARGE;
        }
        /* room for the NUL that replaces the bell is the bell's own byte */
        const ssize_t got = recv(fd, vp_reply_buffer + received, vp_reply_capacity - received, MSG_DONTWAIT);
        if (got > 0) {
            received += (size_t)got;
            if (received >= VP_REPLY_LIMIT) {
                vp_set_read_error(1009, "Memory allocation error in ReadAUDS");
                return VP_READ_TOO_LARGE;
            }
            if (vp_reply_buffer[received - 1] == VP_BELL) {
                vp_reply_buffer[received - 1] = '\0';
                *out_length = received - 1;
                return VP_READ_REPLY;
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            /* The agent closed the connection (or it broke): no reply can
             * come, so end the wait now rather than at the time limit. */
            VPS(total_agent_response_umbrella_timeouts) += 1;
            if (got == 0) {
                vp_set_read_error(1010, "Connection closed by the agent while waiting for the reply in ReadAUDS");
            } else {
                char text[128];
                snprintf(text, sizeof(text), "Connection error while waiting for the reply in ReadAUDS: %s",
                         strerror(errno));
                vp_set_read_error(1010, text);
            }
            return VP_READ_NONE;
        }
        left_us = vp_reply_time_left_us(start);
        if (left_us <= 0) {
            VPS(total_agent_response_umbrella_timeouts) += 1;
            vp_set_read_error(1010, "Timeout waiting for bell character in ReadAUDS");
            return VP_READ_NONE;
        }
        /* the gap between chunks, and never past the limit for the whole reply */
        int gap_ms = (int)((left_us + 999) / 1000);
        if (gap_ms > VP_REPLY_CHUNK_GAP_MS) {
            gap_ms = VP_REPLY_CHUNK_GAP_MS;
        }
        const int more = vp_poll_in(&pfd, gap_ms);
        if (more == 0) {
            if (gap_ms < VP_REPLY_CHUNK_GAP_MS) {
                VPS(total_agent_response_umbrella_timeouts) += 1;
            }
            vp_set_read_error(1010, "Timeout waiting for bell character in ReadAUDS");
            return VP_READ_NONE;
        }
        if (more < 0) {
            return VP_READ_NONE;
        }
    }
}

int ReadAUDS(int fd, const char **out_text, size_t *out_length, uint32_t message_type)
{
    if (out_text == nullptr || out_length == nullptr) {
        return 0;
    }
    *out_text = nullptr;
    *out_length = 0;
    struct timeval start;
    gettimeofday(&start, nullptr);
    if (vp_read_reply(fd, out_length, message_type, &start, VP_REPLY_FIRST_BYTES_MS) != VP_READ_REPLY) {
        vp_report_read_error();
        return 0;
    }
    *out_text = vp_reply_buffer;
    return 1;
}

static void vp_count_waited(uint32_t message_type)
{
    switch (message_type) {
        case VP_MSG_STATS: VPS(total_wait_for_response_module) += 1; break;
        case VP_MSG_SIGNAL: VPS(total_wait_for_response_signal) += 1; break;
        case VP_MSG_RASP_DIRECT: VPS(total_wait_for_response_rasp_direct) += 1; break;
        default: break;
    }
}

static struct timeval *vp_wait_total(uint32_t message_type)
{
    switch (message_type) {
        case VP_MSG_STATS: return &VPS(total_time_wait_for_agent_module);
        case VP_MSG_SIGNAL: return &VPS(total_time_wait_for_agent_signal);
        default: return &VPS(total_time_wait_for_agent_rasp_direct);
    }
}


/* Waits for the reply to the question just sent. The connection is closed
 * after any wait that ends without the whole reply, so that a late answer can
 * only reach a closed socket and never passes for the answer to another
 * question. A reply the asker does not accept as the answer to this question
 * (accept returns false) is dropped and the wait goes on for the time left. */
static int vp_await_reply(int fd, uint32_t message_type, AgentResponse *record, vp_reply_check accept)
{
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    size_t reply_length = 0;
    enum vp_read_outcome outcome = vp_read_reply(fd, &reply_length, message_type, &start, VP_REPLY_FIRST_BYTES_MS);
    while (outcome == VP_READ_REPLY && accept != nullptr && !accept(vp_reply_buffer, reply_length)) {
        VPS(total_mismatched_replies_discarded) += 1;
        reply_length = 0;
        outcome = vp_read_reply(fd, &reply_length, message_type, &start, VP_REPLY_CHUNK_GAP_MS);
    }
    if (outcome != VP_READ_REPLY) {
        vp_close_connection();
        if (outcome == VP_READ_NONE && vp_backoff_unanswered(&VPG(channel_backoff), vp_monotonic_us())) {
            VPS(total_backoff_periods) += 1;
        }
        vp_report_read_error();
        return 1;
    }
    vp_backoff_answered(&VPG(channel_backoff));
    gettimeofday(&end, nullptr);
    vp_timeval_add_elapsed(vp_wait_total(message_type), &start, &end);
    if (reply_length == 0) {
        return 1;
    }
    record->message_type = message_type;
    record->raw_reply = vp_reply_buffer;
    record->raw_reply_length = reply_length;
    return 0;
}

/* Sends the frame in frame: the text's n bytes after the header's room, and
 * room for the terminator after them; writes the header and the terminator.
 * A frame of the caller's own (allocated) is released by the caller. */
static int vp_send_text(uint32_t message_type, uint8_t *frame, size_t n, AgentResponse *record,
                        uint8_t wait_for_response, vp_reply_check accept)
{
    const size_t frame_length = n + VP_FRAME_OVERHEAD;
    vp_write_frame_header(frame, message_type, wait_for_response);
    /* the terminator tells the state the message was framed in */
    frame[VP_FRAME_HEADER_SIZE + n] = VPG(comm_method) == VP_COMM_AUDS ? VP_BELL : 0;

    const bool question = wait_for_response && vp_message_type_waits(message_type);
    /* The size limit is the one of the connection the message would leave
     * on: a message is never dropped for the smaller limit of a failed state
     * before a connection was even tried. */
    if (!vp_ensure_connection(message_type == VP_MSG_SIGNAL && question)) {
        if (n > VPG(max_bytes_in_json)) {
            VPS(total_agent_requests_too_big_udp) += 1;
        }
        return 1;
    }
    if (n > VPG(max_bytes_in_json_auds)) {
        VPS(total_agent_requests_too_big_auds) += 1;
        return 1;
    }
    if (question && !vp_discard_before_question(VPG(auds_fd)) &&
        !vp_ensure_connection(message_type == VP_MSG_SIGNAL)) {
        return 1;
    }
    const int fd = VPG(auds_fd);
    if (!vp_send_frame(fd, frame, frame_length)) {
        return 1;
    }
    if (!question) {
        return 0;
    }

    vp_count_waited(message_type);
    VPS(total_agent_requests) += 1;
    if (!vp_backoff_may_wait(&VPG(channel_backoff), vp_monotonic_us())) {
        /* the agent has left recent questions unanswered: ask, but do not wait */
        VPS(total_waits_skipped_backoff) += 1;
        VPG(unawaited_questions) += 1;
        return 1;
    }
    return vp_await_reply(fd, message_type, record, accept);
}

/* The record a send fills (the caller's, or a scratch one), emptied; null
 * when no message can go out now (no connection, and no attempt due yet), so
 * that nothing is even rendered. */
static AgentResponse *vp_send_start(uint32_t message_type, uint8_t wait_for_response, AgentResponse *response,
                                    AgentResponse *scratch)
{
    AgentResponse *record = response != nullptr ? response : scratch;
    memset(record, 0, sizeof(*record));
    const bool verdict = message_type == VP_MSG_SIGNAL && wait_for_response;
    return (verdict ? vp_channel_may_ask() : vp_channel_may_send()) ? record : nullptr;
}

int SendCommQuestion(uint32_t message_type, vp_json_writer *w, AgentResponse *response, uint8_t wait_for_response,
                     vp_reply_check accept)
{
    AgentResponse scratch;
    AgentResponse *record = vp_send_start(message_type, wait_for_response, response, &scratch);
    if (record == nullptr) {
        return 1;
    }
    /* a text that did not fit, or no room for the terminator's byte */
    if (w->failed || w->head != VP_FRAME_HEADER_SIZE || !vp_jw_reserve(w, 1)) {
        VPS(failed_json_print_buffer_unknown) += 1;
        return 1;
    }
    /* The writer's text is valid UTF-8 and balanced as written: every string
     * went through the sanitiser, and text from outside was checked where it
     * was added. */
    return vp_send_text(message_type, reinterpret_cast<uint8_t *>(w->data), vp_jw_text_length(w), record,
                        wait_for_response, accept);
}

int SendCommWriter(uint32_t message_type, vp_json_writer *w, AgentResponse *response, uint8_t wait_for_response,
                   uint32_t timeout_us)
{
    (void)timeout_us;
    return SendCommQuestion(message_type, w, response, wait_for_response, nullptr);
}

int SendCommBuffer(uint32_t message_type, cJSON *json, AgentResponse *response, uint8_t wait_for_response,
                   uint32_t timeout_us)
{
    AgentResponse scratch;
    if (vp_send_start(message_type, wait_for_response, response, &scratch) == nullptr) {
        return 1;
    }
    char *text = cJSON_PrintUnformatted(json);
    if (text == nullptr) {
        VPS(failed_json_print_buffer_unknown) += 1;
        return 1;
    }
    /* made valid UTF-8 where something slipped through unsanitised (the
     * library leaves the bytes of strings as they are) */
    vp_json_writer *w = &vp_tree_writer;
    vp_jw_start(w, VP_FRAME_HEADER_SIZE);
    vp_jw_json_text(w, text, strlen(text));
    cJSON_free(text);
    if (w->failed || !vp_jw_reserve(w, 1)) {
        VPS(failed_json_print_buffer_unknown) += 1;
        return 1;
    }
    w->data[w->length] = '\0';
    if (!CountBalancedBrackets(vp_jw_text(w))) {
        VPS(failed_json_print_buffer_imbalanced) += 1;
        return 1;
    }
    return SendCommWriter(message_type, w, response, wait_for_response, timeout_us);
}
