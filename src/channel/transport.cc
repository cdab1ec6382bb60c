#include "channel/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "channel/errors.h"
#include "channel/frame.h"
#include "channel/response.h"
#include "channel/settings.h"
#include "host/module.h"
#include "host/timeval.h"

#define VP_REPLY_FIRST_BYTES_MS 100
#define VP_REPLY_CHUNK_GAP_MS 100
#define VP_REPLY_TOTAL_US 500000
#define VP_REPLY_INITIAL_CAPACITY 1024000
#define VP_REPLY_MAX_CAPACITY 2048000
#define VP_CONNECTION_CHECK_MS 2
#define VP_DRAIN_POLL_MS 1
/* A frame the socket took only in part is finished within this time, or the
 * connection is given up so that the stream never carries half a frame. */
#define VP_SEND_REST_MS 100

static void vp_close_connection(void)
{
    if (VPG(auds_fd) != -1) {
        close(VPG(auds_fd));
        VPG(auds_fd) = -1;
    }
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
    return 0;
}

static int vp_reject_peer(int fd, const char *text)
{
    SetAUDSConnectFailure(EACCES, text);
    close(fd);
    VPG(comm_method) = VP_COMM_FAILED;
    VPS(total_auds_connect_failure_no_retry) += 1;
    return 0;
}

int EstablishAUDSConnection(void)
{
    char text[256];
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        const int e = errno;
        snprintf(text, sizeof(text), "socket(AF_UNIX, SOCK_STREAM) failed: %s", strerror(e));
        SetAUDSConnectFailure(e, text);
        return vp_connect_failed();
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);

    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    /* abstract namespace: a NUL byte, then the name; no file is involved */
    memcpy(address.sun_path + 1, VP_AGENT_SOCKET_NAME, sizeof(VP_AGENT_SOCKET_NAME) - 1);
    const socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + sizeof(VP_AGENT_SOCKET_NAME) - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
        const int e = errno;
        snprintf(text, sizeof(text), "connect() failed: %s", strerror(e));
        SetAUDSConnectFailure(e, text);
        close(fd);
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
    VPG(auds_owner_pid) = (int32_t)getpid();
    return 1;
}

/* Makes sure this process has a usable connection of its own. */
static bool vp_ensure_connection(void)
{
    if (VPG(auds_fd) != -1 && VPG(auds_owner_pid) != (int32_t)getpid()) {
        /* Inherited from the process that forked us: sharing it would let two
         * processes read each other's verdicts and interleave frames. Leave
         * it to its owner, untouched, and connect on our own. */
        close(VPG(auds_fd));
        VPG(auds_fd) = -1;
    }
    if (VPG(auds_fd) == -1) {
        EstablishAUDSConnection();
    } else {
        struct pollfd pfd = {VPG(auds_fd), POLLOUT | POLLERR | POLLHUP | POLLNVAL, 0};
        if (poll(&pfd, 1, VP_CONNECTION_CHECK_MS) < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            vp_close_connection();
            EstablishAUDSConnection();
        }
    }
    return VPG(comm_method) == VP_COMM_AUDS;
}

void ClearAUDS(int fd)
{
    if (fd == -1) {
        return;
    }
    char scratch[4096];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, VP_DRAIN_POLL_MS) <= 0) {
            return;
        }
        if (recv(fd, scratch, sizeof(scratch), 0) <= 0) {
            return;
        }
    }
}

/* Writes the whole frame. false: nothing or only part of it went out; in the
 * latter case the connection is closed so the next message starts afresh. */
static bool vp_send_frame(int fd, const uint8_t *frame, size_t length)
{
    ssize_t sent = send(fd, frame, length, 0);
    if (sent < 0) {
        return false;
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
        if (left_ms <= 0 || poll(&pfd, 1, (int)left_ms) <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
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

int ReadAUDS(int fd, char **out_text, size_t *out_length, uint32_t message_type)
{
    struct timeval start, now;
    gettimeofday(&start, nullptr);
    if (out_text == nullptr || out_length == nullptr) {
        return 0;
    }
    *out_text = nullptr;
    *out_length = 0;

    struct pollfd pfd = {fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, VP_REPLY_FIRST_BYTES_MS);
    if (ready == 0) {
        vp_count_first_wait_timeout(message_type);
        return 0;
    }
    if (ready < 0) {
        return 0;
    }

    size_t capacity = VP_REPLY_INITIAL_CAPACITY;
    size_t received = 0;
    char *buffer = static_cast<char *>(emalloc(capacity));
    for (;;) {
        gettimeofday(&now, nullptr);
        if (vp_timeval_elapsed_us(&start, &now) > VP_REPLY_TOTAL_US) {
            VPS(total_agent_response_umbrella_timeouts) += 1;
            efree(buffer);
            ThrowErrorToAgent(1010, "Timeout waiting for bell character in ReadAUDS");
            return 0;
        }
        const ssize_t got = recv(fd, buffer + received, capacity - received, 0);
        if (got > 0) {
            received += (size_t)got;
            if (received == capacity) {
                const size_t grown = (size_t)(capacity * 1.5);
                if (grown > VP_REPLY_MAX_CAPACITY) {
                    efree(buffer);
                    ThrowErrorToAgent(1009, "Memory allocation error in ReadAUDS");
                    return 0;
                }
                buffer = static_cast<char *>(erealloc(buffer, grown));
                capacity = grown;
            }
            if (buffer[received - 1] == VP_BELL) {
                buffer[received - 1] = '\0';
                *out_text = buffer;
                *out_length = received - 1;
                return 1;
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            /* The agent closed the connection (or it broke): no reply can
             * come, so end the wait now rather than at the time limit. */
            VPS(total_agent_response_umbrella_timeouts) += 1;
            efree(buffer);
            if (fd == VPG(auds_fd)) {
                vp_close_connection();
            }
            ThrowErrorToAgent(1010, "Timeout waiting for bell character in ReadAUDS");
            return 0;
        }
        pfd.revents = 0;
        if (poll(&pfd, 1, VP_REPLY_CHUNK_GAP_MS) == 0) {
            efree(buffer);
            ThrowErrorToAgent(1010, "Timeout waiting for bell character in ReadAUDS");
            return 0;
        }
    }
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

/* A verdict on a signal event. One that cannot be used leaves action 0 and
 * moves the long-running deadline; the send still counts as a success. */
static void vp_dispatch_verdict(char *reply, AgentResponse *record, bool caller_record)
{
    record->message_type = VP_MSG_SIGNAL;
    const bool is_object = reply[0] == '{';
    bool usable = false;
    if (is_object) {
        usable = GetResponseFromJson(reply, record);
        if (!caller_record) {
            FreeAgentResponse(record);
        }
    }
    efree(reply);
    if (record->response_php != nullptr) {
        usable = GetResponseFromPhp(record);
        efree(record->response_php);
        record->response_php = nullptr;
    }
    if (!usable || !is_object) {
        VPG(long_running_deadline) = (int64_t)time(nullptr) + VPG(long_running_secs);
    }
}

static void vp_dispatch_reply(uint32_t message_type, char *reply, AgentResponse *record, bool caller_record)
{
    switch (message_type) {
        case VP_MSG_RASP_DIRECT:
            if (caller_record) {
                record->raw_reply = reply;
                return;
            }
            break;
        case VP_MSG_SIGNAL:
            vp_dispatch_verdict(reply, record, caller_record);
            return;
        case VP_MSG_STATS:
            GetSettingsFromJson(reply);
            break;
        default:
            break;
    }
    efree(reply);
}

int SendCommBuffer(uint32_t message_type, cJSON *json, AgentResponse *response, uint8_t wait_for_response,
                   uint32_t timeout_us)
{
    AgentResponse local;
    AgentResponse *record = response != nullptr ? response : &local;
    memset(record, 0, sizeof(*record));

    char *text = cJSON_PrintUnformatted(json);
    if (text == nullptr) {
        VPS(failed_json_print_buffer_unknown) += 1;
        return 1;
    }
    const size_t n = strlen(text);
    const size_t frame_length = n + VP_FRAME_OVERHEAD;
    uint8_t *frame = static_cast<uint8_t *>(emalloc(frame_length));
    vp_write_frame(frame, message_type, wait_for_response, text, n,
                   VPG(comm_method) == VP_COMM_AUDS ? VP_BELL : 0);
    cJSON_free(text);

    if (!CountBalancedBrackets(reinterpret_cast<const char *>(frame) + VP_FRAME_HEADER_SIZE)) {
        VPS(failed_json_print_buffer_imbalanced) += 1;
        efree(frame);
        return 1;
    }
    if (VPG(comm_method) == VP_COMM_FAILED && n > VPG(max_bytes_in_json)) {
        VPS(total_agent_requests_too_big_udp) += 1;
        efree(frame);
        return 1;
    }
    if (VPG(comm_method) == VP_COMM_AUDS && n > VPG(max_bytes_in_json_auds)) {
        VPS(total_agent_requests_too_big_auds) += 1;
        efree(frame);
        return 1;
    }

    if (!vp_ensure_connection()) {
        efree(frame);
        return 1;
    }
    const int fd = VPG(auds_fd);
    if (wait_for_response) {
        ClearAUDS(fd);
    }
    if (!vp_send_frame(fd, frame, frame_length)) {
        efree(frame);
        return 1;
    }
    if (!vp_message_type_waits(message_type) || !wait_for_response) {
        efree(frame);
        return 0;
    }

    vp_count_waited(message_type);
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    VPS(total_agent_requests) += 1;

    char *reply = nullptr;
    size_t reply_length = 0;
    if (!ReadAUDS(fd, &reply, &reply_length, message_type)) {
        efree(frame);
        return 1;
    }
    gettimeofday(&end, nullptr);
    vp_timeval_add_elapsed(vp_wait_total(message_type), &start, &end);
    efree(frame);

    if (reply_length == 0) {
        efree(reply);
        return 1;
    }
    vp_dispatch_reply(message_type, reply, record, response != nullptr);
    return 0;
}
