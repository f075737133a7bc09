/*
 * Drives one RTSP session over a loopback TCP connection on which text answers and binary media
 * packets arrive mixed. Received bytes first land in the client's pending buffer; requests take
 * answers off its head and drop the packets before them, while frame reading takes the packets.
 * What one call leaves in the buffer is where the next one starts, so a client has to be connected
 * before any other call and used from one thread at a time. Reads work against a deadline fixed
 * when the call begins.
 */
#include "rtsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

using clock_type = std::chrono::steady_clock;

int ms_left(clock_type::time_point deadline)
{
    // The cast drops fractions of a millisecond, and a passed deadline becomes 0: poll takes a
    // negative timeout as waiting without end, while 0 still picks up bytes that have already
    // arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what comes within the deadline onto pending: >0 bytes read, 0 the connection closed,
// -1 nothing came in time (or an error).
int read_more(rtsp_client_t* c, clock_type::time_point deadline)
{
    pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) {
        return -1;
    }
    char chunk[65536];
    ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0) {
        // A peer that closes with unread data of its own resets the connection, so a reset counts
        // as a close.
        return errno == ECONNRESET ? 0 : -1;
    }
    c->pending.append(chunk, static_cast<size_t>(n));
    return static_cast<int>(n);
}

// Takes one interleaved packet off pending's head: its channel and payload; false when pending
// does not start with a whole one.
bool take_packet(rtsp_client_t* c, int* channel, std::string* payload)
{
    if (c->pending.size() < 4 || c->pending[0] != '$') {
        return false;
    }
    // The length is 16 bits, high byte first, and excludes the four bytes before the payload: 0x05
    // 0xDC is 5 * 256 + 220 = 1500, so 1504 bytes must be there. Without the unsigned casts, bytes
    // from 0x80 up would turn negative.
    size_t size =
        static_cast<unsigned char>(c->pending[2]) << 8u | static_cast<unsigned char>(c->pending[3]);
    if (c->pending.size() < 4 + size) {
        return false;
    }
    *channel = static_cast<unsigned char>(c->pending[1]);
    *payload = c->pending.substr(4, size);
    c->pending.erase(0, 4 + size);
    return true;
}

// A header's value in an answer's head ("" when it has none), its name in any case.
std::string header_value(const std::string& head, const char* name)
{
    size_t at = 0;
    size_t length = std::strlen(name);
    // Each match starts right after a line break, so the status line is never taken for a header.
    // The colon check keeps a longer name with the same beginning from matching.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, name, length) == 0 && head[at + length] == ':') {
            size_t start = head.find_first_not_of(' ', at + length + 1);
            size_t end = head.find("\r\n", at);
            return start == std::string::npos ? "" : head.substr(start, end - start);
        }
    }
    return "";
}

} // namespace

bool rtsp_client_connect(rtsp_client_t* client, int port, int receive_buffer, std::string* error)
{
    client->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client->fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Set before connect, because the TCP window scale is agreed on during the handshake.
    if (receive_buffer > 0) {
        setsockopt(client->fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The message is built before the close, which may change errno.
    if (connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "connect to port " + std::to_string(port) + ": " + std::strerror(errno);
        rtsp_client_close(client);
        return false;
    }
    return true;
}

int rtsp_client_request(rtsp_client_t* client, const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, std::string* answer,
                        int timeout_ms)
{
    std::string request =
        method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++client->cseq) + "\r\n";
    for (const std::string& h : headers) {
        request += h + "\r\n";
    }
    request += "\r\n";
    if (!rtsp_client_send_raw(client, request)) {
        *answer = "the request could not be sent";
        return -1;
    }
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int channel = 0;
        std::string payload;
        // Drops whole packets until the head is an answer's text, a packet still incomplete, or
        // nothing.
        while (take_packet(client, &channel, &payload)) {
        }
        size_t head_end = client->pending.find("\r\n\r\n");
        // A partial packet at the head has to be completed first: its payload, or an answer behind
        // it, could hold the blank line just found.
        if (!client->pending.empty() && client->pending[0] != '$' &&
            head_end != std::string::npos) {
            // Keeps the last header's line break, which header_value needs to find where that
            // value ends.
            std::string head = client->pending.substr(0, head_end + 2);
            // Without a Content-Length the empty string converts to 0, so the answer ends at the
            // blank line. With the blank line at 60 and a length of 200, the total is 60 + 4 + 200
            // = 264; bytes past it stay pending.
            size_t total = head_end + 4 +
                           std::strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
            if (client->pending.size() >= total) {
                *answer = client->pending.substr(0, total);
                client->pending.erase(0, total);
                if (head.compare(0, 9, "RTSP/1.0 ") != 0) {
                    return -1;
                }
                // The number follows the nine characters just compared, and atoi stops at the
                // space after it: "RTSP/1.0 200 OK" gives 200.
                return std::atoi(head.c_str() + 9);
            }
        }
        int got = read_more(client, deadline);
        if (got <= 0) {
            *answer = got == 0 ? "the server closed the connection during " + method
                               : "no answer to " + method + " in time";
            return -1;
        }
    }
}

bool rtsp_client_play(rtsp_client_t* client, const std::string& url, std::string* error,
                      int timeout_ms)
{
    client->url = url;
    std::string answer;
    // timeout_ms bounds the reading for each of the three requests separately, so the whole
    // exchange may take longer than that.
    int status = rtsp_client_request(client, "DESCRIBE", url, {"Accept: application/sdp"}, &answer,
                                     timeout_ms);
    if (status != 200) {
        *error = "DESCRIBE: " + answer;
        return false;
    }
    // the stream's control, from the media's part of the description
    size_t video = answer.find("m=video");
    // Searching from the video line skips a control attribute that belongs to the whole session or
    // to earlier media.
    size_t control = answer.find("a=control:", video == std::string::npos ? 0 : video);
    if (video == std::string::npos || control == std::string::npos) {
        *error = "DESCRIBE: no video stream in " + answer;
        return false;
    }
    control += std::strlen("a=control:");
    std::string track = answer.substr(control, answer.find_first_of("\r\n", control) - control);
    // A relative control is appended to the url: "stream=0" under ".../cam" becomes
    // ".../cam/stream=0".
    if (track.compare(0, 7, "rtsp://") != 0) {
        track = url + (url.back() == '/' ? "" : "/") + track;
    }
    // Asks for RTP on channel 0, which rtsp_client_read_frames counts on.
    status = rtsp_client_request(client, "SETUP", track,
                                 {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1"}, &answer,
                                 timeout_ms);
    if (status != 200) {
        *error = "SETUP: " + answer;
        return false;
    }
    client->session = header_value(answer, "Session");
    // Parameters after the id are cut off, "ABC;timeout=60" leaving "ABC"; without a semicolon the
    // whole value stays.
    client->session = client->session.substr(0, client->session.find(';'));
    status = rtsp_client_request(
        client, "PLAY", url, {"Session: " + client->session, "Range: npt=0-"}, &answer, timeout_ms);
    if (status != 200) {
        *error = "PLAY: " + answer;
        return false;
    }
    return true;
}

int rtsp_client_read_frames(rtsp_client_t* client, int frames, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int seen = 0;
    while (seen < frames) {
        int channel = 0;
        std::string payload;
        // Stops at the last frame wanted, so that later packets remain pending for the next call.
        // A packet without the marker, or on another channel, is consumed uncounted.
        while (seen < frames && take_packet(client, &channel, &payload)) {
            // channel 0 carries RTP; the marker bit ends a picture
            if (channel == 0 && payload.size() >= 12 &&
                (static_cast<unsigned char>(payload[1]) & 0x80u) != 0) {
                ++seen;
            }
        }
        if (seen >= frames || read_more(client, deadline) <= 0) {
            break;
        }
    }
    return seen;
}

int rtsp_client_unread(const rtsp_client_t* client)
{
    int n = 0;
    // Counts only what the kernel holds, not bytes already moved to pending; a failed ioctl reads
    // as 0.
    return ioctl(client->fd, FIONREAD, &n) == 0 ? n : 0;
}

bool rtsp_client_send_raw(rtsp_client_t* client, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
        // connection an error here instead of a SIGPIPE that would end the test process.
        ssize_t n = send(client->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool rtsp_client_wait_closed(rtsp_client_t* client, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int got = read_more(client, deadline);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            return false;
        }
        // Also discards what earlier calls left pending, and keeps the buffer from growing while
        // the server goes on sending.
        client->pending.clear();
    }
}

void rtsp_client_close(rtsp_client_t* client)
{
    if (client->fd >= 0) {
        close(client->fd);
        // Makes a second close do nothing, rather than close a descriptor number since given to
        // something else.
        client->fd = -1;
    }
}
