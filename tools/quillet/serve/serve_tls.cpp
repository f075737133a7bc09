/*
 * Ends TLS in front of a plain-text server on loopback. One acceptor thread polls the listener and
 * starts a thread per connection, which does the handshake, connects to backend_port and copies
 * bytes both ways until a side ends or stopping is set. The threads share serve_tls_t: the context
 * for making sessions, the open count for the limit, and the list from which finished threads are
 * joined. Stopping goes in order: the flag, the acceptor, the connections, then the listener and
 * the context.
 */
#include "serve/serve_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
// Windows sockets are unsigned, so a failed one is recognised by comparing with no_socket rather
// than by testing for a negative value.
constexpr socket_t no_socket = INVALID_SOCKET;
int close_socket(socket_t s)
{
    return closesocket(s);
}
int poll_sockets(WSAPOLLFD* fds, unsigned long n, int timeout_ms)
{
    return WSAPoll(fds, n, timeout_ms);
}
using pollfd_t = WSAPOLLFD;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
constexpr socket_t no_socket = -1;
int close_socket(socket_t s)
{
    return close(s);
}
int poll_sockets(pollfd* fds, nfds_t n, int timeout_ms)
{
    return poll(fds, n, timeout_ms);
}
using pollfd_t = pollfd;
#endif

namespace {

// How long a look for work lasts: the longest a stop waits to be noticed.
constexpr int slice_ms = 200;
// How long a handshake, or a write the browser does not take, may last.
constexpr int stall_s = 10;

// Windows takes these timeouts as a DWORD of milliseconds, POSIX as a timeval. TCP_NODELAY sends
// small pieces at once instead of holding them back to be merged, which matters for live data.
void set_timeouts(socket_t s)
{
#if defined(_WIN32)
    DWORD ms = stall_s * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{stall_s, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Where the system has SOCK_CLOEXEC the socket is closed in programs started by exec, with no gap
// between making it and marking it.
socket_t open_socket(void)
{
#if defined(SOCK_CLOEXEC)
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    return socket(AF_INET, SOCK_STREAM, 0);
#endif
}

// send may take less than it was offered: if 10000 of 16384 bytes go, the loop continues with the
// other 6384. A timeout or an error gives false, with part of the data possibly sent. The cast to
// int holds because the caller passes at most one 16384-byte buffer.
bool send_all(socket_t s, const char* data, size_t size)
{
    while (size > 0) {
        auto n = send(s, data, static_cast<int>(size), 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

struct serve_tls_t {
    SSL_CTX* context = nullptr;
    socket_t listener = no_socket;
    int port = 0;
    int backend_port = 0;
    // The most connections served at once; open is compared with it.
    int connections = 0;
    std::atomic<bool> stopping{false};
    // Raised by the acceptor before a thread starts and lowered by that thread when it ends.
    std::atomic<int> open{0};
    std::thread acceptor;
    // The connections' threads (lock): each marks itself done, and the acceptor joins those
    // done before it takes the next connection.
    struct pump_t {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex lock;
    // A list, because each thread keeps a pointer to its element's done flag, and list elements
    // stay where they are while others are added or erased.
    std::list<pump_t> pumps;
};

namespace {

// One browser's connection: the handshake, then both directions until either side ends.
void pump(serve_tls_t* t, socket_t client, std::atomic<bool>* done)
{
    // Set before the handshake, since SSL_accept blocks on this socket and a silent client would
    // otherwise hold the thread.
    set_timeouts(client);
    SSL* ssl = SSL_new(t->context);
    socket_t backend = no_socket;
    if (ssl != nullptr && SSL_set_fd(ssl, static_cast<int>(client)) == 1 && SSL_accept(ssl) == 1) {
        // The backend is contacted only after a successful handshake, so a client that fails it
        // costs the backend nothing.
        backend = open_socket();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(t->backend_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (backend != no_socket &&
            connect(backend, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            set_timeouts(backend);
            char buffer[16384];
            bool going = true;
            while (going && !t->stopping.load()) {
                // Cleared every round: when pending data makes the loop skip the poll, revents
                // stays 0 and the backend is not read on stale flags.
                pollfd_t fds[2] = {};
                fds[0].fd = client;
                fds[0].events = POLLIN;
                fds[1].fd = backend;
                fds[1].events = POLLIN;
                // what OpenSSL has read and decrypted already counts as readable
                int ready = SSL_pending(ssl) > 0 ? 1 : poll_sockets(fds, 2, slice_ms);
                if (ready < 0) {
                    break;
                }
                // POLLHUP and POLLERR lead to a read as well, because the read is what reports the
                // end or the error, and a result of 0 or less ends the loop.
                if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    going = n > 0 && send_all(backend, buffer, static_cast<size_t>(n));
                }
                if (going && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    auto n = recv(backend, buffer, sizeof buffer, 0);
                    // With OpenSSL's default mode SSL_write returns only once the whole buffer is
                    // written, or fails, so a result other than n means the connection is over.
                    going = n > 0 && SSL_write(ssl, buffer, static_cast<int>(n)) == n;
                }
            }
            // Sends the closing notice without waiting for the client's own.
            SSL_shutdown(ssl);
        }
    }
    ERR_clear_error();
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
    if (backend != no_socket) {
        close_socket(backend);
    }
    // Closed here on each path, because a socket given by SSL_set_fd is not closed by SSL_free.
    close_socket(client);
    // Lowered after the sockets are closed, so a place is freed only when its descriptors are.
    // done comes last: once it is set, reap may join this thread, and the join then has next to
    // nothing to wait for.
    t->open.fetch_sub(1);
    done->store(true);
}

// Joins only threads that have marked themselves done, so the acceptor is not held up by a live
// connection.
void reap(serve_tls_t* t)
{
    std::lock_guard<std::mutex> hold(t->lock);
    for (auto p = t->pumps.begin(); p != t->pumps.end();) {
        if (p->done.load()) {
            p->thread.join();
            p = t->pumps.erase(p);
        } else {
            ++p;
        }
    }
}

void accept_loop(serve_tls_t* t)
{
    while (!t->stopping.load()) {
        pollfd_t fd = {};
        fd.fd = t->listener;
        fd.events = POLLIN;
        // A quiet slice is used to collect finished threads, so they do not pile up until the next
        // client comes.
        if (poll_sockets(&fd, 1, slice_ms) <= 0) {
            reap(t);
            continue;
        }
        reap(t);
        socket_t client = accept(t->listener, nullptr, nullptr);
        if (client == no_socket) {
            continue;
        }
#if !defined(_WIN32)
        fcntl(client, F_SETFD, FD_CLOEXEC);
#endif
        // fetch_add gives the count before the addition. With a limit of 2, the first two clients
        // see 0 and 1 and go on; a third sees 2, takes its addition back and is closed without a
        // handshake.
        if (t->open.fetch_add(1) >= t->connections) {
            t->open.fetch_sub(1);
            close_socket(client);
            continue;
        }
        std::lock_guard<std::mutex> hold(t->lock);
        // The element has to be in the list before the thread starts, as the thread is given the
        // address of its done flag.
        t->pumps.emplace_back();
        t->pumps.back().thread = std::thread(pump, t, client, &t->pumps.back().done);
    }
}

} // namespace

// *error must be empty on entry: the certificate step below tells success from failure by whether
// it holds text. On success the caller owns the result and ends it with serve_tls_stop.
serve_tls_t* serve_tls_start(const std::string& host, int port, const std::string& cert,
                             const std::string& key, int backend_port, int connections,
                             std::string* error)
{
    auto t = std::make_unique<serve_tls_t>();
    t->backend_port = backend_port;
    t->connections = connections;
    t->context = SSL_CTX_new(TLS_server_method());
    if (t->context == nullptr) {
        *error = "OpenSSL made no TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(t->context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(t->context, cert.c_str()) != 1) {
        *error = "the certificate " + cert + " is not a PEM certificate";
    } else if (SSL_CTX_use_PrivateKey_file(t->context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(t->context) != 1) {
        *error = "the key " + key + " is not the certificate's private key";
    }
    ERR_clear_error();
    if (!error->empty()) {
        SSL_CTX_free(t->context);
        return nullptr;
    }
    t->listener = open_socket();
    int one = 1;
    // On POSIX systems this lets a restarted server take its port again while old connections are
    // still in TIME_WAIT.
    setsockopt(t->listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
               sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &at.sin_addr);
    socklen_t size = sizeof at;
    if (t->listener == no_socket ||
        bind(t->listener, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        listen(t->listener, 64) != 0 ||
        getsockname(t->listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        *error =
            "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        if (t->listener != no_socket) {
            close_socket(t->listener);
        }
        SSL_CTX_free(t->context);
        return nullptr;
    }
    // Read back through getsockname, so a request for port 0 yields the port the system chose.
    t->port = ntohs(at.sin_port);
    // Started last, when the fields it reads are set and no failure path remains that would free t
    // under it.
    t->acceptor = std::thread(accept_loop, t.get());
    return t.release();
}

int serve_tls_port(serve_tls_t* t)
{
    return t->port;
}

// t must not be null. The acceptor is joined first; after that no one adds to pumps, so the list
// can be walked without the lock. An idle connection notices the flag within one slice of 200 ms,
// one blocked in a read or write only when that call returns. The listener and the context are
// released after the threads that use them.
void serve_tls_stop(serve_tls_t* t)
{
    t->stopping.store(true);
    t->acceptor.join();
    for (auto& p : t->pumps) {
        p.thread.join();
    }
    close_socket(t->listener);
    SSL_CTX_free(t->context);
    delete t;
}
