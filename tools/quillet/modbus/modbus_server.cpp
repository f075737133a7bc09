/*
 * Serves each camera's values and settings as a Modbus TCP unit, from one thread that polls its
 * sockets and answers a request at a time. Camera threads call modbus_server_frame, which replaces
 * a unit's values and settings under the unit's lock; answer fills the registers from them and
 * lets libmodbus reply. Writes pass through take_write, which checks them, applies them through
 * the unit's callback and reads back what is in force. A byte in the wake pipe ends the thread,
 * and modbus_server_stop joins it before anything is freed.
 */
#include "modbus/modbus_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <modbus/modbus.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "modbus/modbus_table.h"
#include "output/publish_payload.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A connection that sends no request for this long is closed, so that silent ones cannot keep
// the slots from the clients that poll.
constexpr auto idle_limit = std::chrono::seconds(60);
// The most a request may take between its first byte and its last.
constexpr uint32_t byte_timeout_us = 200000;

// One camera's unit: the newest values and settings (lock, held only to copy them in or out)
// and its registers, which only the server's thread touches.
struct unit_t {
    modbus_unit_t calls;
    // Guards values and settings, which the camera's thread and the server's thread both use. The
    // callbacks in calls are run without it.
    std::mutex lock;
    modbus_values_t values;
    modbus_settings_t settings;
    // Allocated before the thread starts and freed after it has ended, so it needs no lock.
    modbus_mapping_t* mapping = nullptr;
};

struct client_t {
    int fd;
    // When the client was accepted or last had a request answered; idle_limit counts from here.
    clock_type::time_point last;
};

} // namespace

struct modbus_server_t {
    modbus_options_t options;
    // One context serves all the connections: server_main points it at a client's socket before
    // each receive, and the reply goes out on that same socket.
    modbus_t* context = nullptr;
    int listener = -1;
    int port = 0;
    int wake[2] = {-1, -1}; // written once by stop
    // Filled before the thread starts and not resized afterwards, so other threads may index it
    // without a lock. The pointers are needed because a unit_t holds a mutex and cannot be moved.
    std::vector<std::unique_ptr<unit_t>> units;
    std::vector<client_t> clients;
    std::thread thread;
};

namespace {

void read_settings(unit_t* u, modbus_settings_t* out)
{
    // Without a settings callback the result is emissivity 1 and no regions.
    quillet_measurement_t m{};
    m.emissivity = 1;
    std::vector<quillet_region_t> regions;
    if (u->calls.settings) {
        u->calls.settings(&m, &regions);
    }
    out->emissivity = m.emissivity;
    out->regions = std::move(regions);
}

// Modbus sends the high byte first: 0x01 0xF4 gives 500.
uint16_t word_at(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A write of the holding registers: 0 when it may be answered as libmodbus does (the registers
// then hold the new settings), else the exception it was answered with.
int take_write(modbus_server_t* s, unit_t* u, const uint8_t* query, int length, int header)
{
    const uint8_t* pdu = query + header;
    int function = pdu[0];
    int address = word_at(pdu + 1);
    int count = 1;
    std::vector<uint16_t> values;
    if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        // A single write is 5 bytes after the header: function, two of address, two of value.
        if (length < header + 5) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        }
        values.push_back(word_at(pdu + 3));
    } else {
        // A multiple write has 6 bytes before its values: function, address, count and a byte
        // count. A request too short for them gets count 0, which the next test refuses before it
        // reads pdu[5].
        count = length >= header + 6 ? word_at(pdu + 3) : 0;
        // The two counts must agree and the values must all have arrived: 3 registers need a byte
        // count of 6 and 12 bytes after the header.
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || pdu[5] != count * 2 ||
            length < header + 6 + count * 2) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        }
        for (int i = 0; i < count; ++i) {
            values.push_back(word_at(pdu + 6 + i * 2));
        }
    }
    if (!modbus_options_writable(s->options)) {
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    modbus_settings_t current;
    {
        // Copied out so that the check and the callback below run without the lock, and a slow
        // callback does not hold up the camera's thread.
        std::lock_guard<std::mutex> hold(u->lock);
        current = u->settings;
    }
    modbus_settings_t next;
    std::string error;
    int code = modbus_write(current, address, values.data(), count, &next, &error);
    if (code != 0) {
        return code;
    }
    std::string command = modbus_settings_command(current, next);
    // A write that changes nothing skips the callback and is answered as done.
    if (command != "{}") {
        bool accepted = false;
        if (!u->calls.apply) {
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
        }
        u->calls.apply(command, &accepted);
        if (!accepted) {
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        }
    }
    // Read back and not taken from next, so that the registers show the settings the callback
    // reports after the change.
    modbus_settings_t now;
    read_settings(u, &now);
    std::lock_guard<std::mutex> hold(u->lock);
    u->settings = std::move(now);
    return 0;
}

// Answers one request on the context's socket; false when the connection is to be closed.
bool answer(modbus_server_t* s, const uint8_t* query, int length)
{
    int header = modbus_get_header_length(s->context);
    if (length < header + 1) {
        return false;
    }
    // The unit id is the header's last byte, and the function code follows it.
    int unit_id = query[header - 1];
    int function = query[header];
    // Units count from 1, so units[0] answers as unit 1. Any other id, 0 included, gets the
    // gateway exception and the connection stays open.
    if (unit_id < 1 || unit_id > static_cast<int>(s->units.size())) {
        return modbus_reply_exception(s->context, query, MODBUS_EXCEPTION_GATEWAY_TARGET) >= 0;
    }
    unit_t* u = s->units[static_cast<size_t>(unit_id - 1)].get();
    // modbus_reply would carry out these two on the mapping alone, and the client would be told of
    // a change that never reached the camera.
    if (function == MODBUS_FC_MASK_WRITE_REGISTER ||
        function == MODBUS_FC_WRITE_AND_READ_REGISTERS) {
        return modbus_reply_exception(s->context, query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION) >= 0;
    }
    if (function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
        function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
        int code = take_write(s, u, query, length, header);
        if (code != 0) {
            return modbus_reply_exception(s->context, query, static_cast<unsigned>(code)) >= 0;
        }
    }
    // Asked for at each request, not at each frame, so that a camera that sends no frames still
    // shows its present state.
    int status = u->calls.status ? u->calls.status() : 0;
    {
        std::lock_guard<std::mutex> hold(u->lock);
        u->values.status = status;
        modbus_fill(u->values, u->settings, u->mapping->tab_input_registers,
                    u->mapping->tab_input_bits, u->mapping->tab_registers);
    }
    // For a write, libmodbus also stores the words in the mapping; the next request's fill puts
    // the settings in force back over them.
    return modbus_reply(s->context, query, length, u->mapping) >= 0;
}

void close_client(modbus_server_t* s, size_t i)
{
    ::close(s->clients[i].fd);
    s->clients.erase(s->clients.begin() + static_cast<long>(i));
}

void accept_client(modbus_server_t* s)
{
    // accepted here, close-on-exec, and a failed accept (a client that went away before it was
    // taken) leaves the listening socket as it is
    int fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (static_cast<int>(s->clients.size()) >= s->options.clients) {
        ::close(fd);
        return;
    }
    s->clients.push_back({fd, clock_type::now()});
}

void server_main(modbus_server_t* s)
{
    std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    while (true) {
        // Built afresh each round: entry 0 is the wake pipe, 1 the listener, and client i is entry
        // i + 2.
        std::vector<pollfd> fds = {{s->wake[0], POLLIN, 0}, {s->listener, POLLIN, 0}};
        for (const client_t& c : s->clients) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        // The one-second limit lets the idle check run when no socket stirs. After EINTR each
        // revents is still 0, so the round does no more than that check.
        int ready = ::poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        auto now = clock_type::now();
        // from the last, so that closing one leaves the indexes before it as they were
        for (size_t i = s->clients.size(); i-- > 0;) {
            short events = fds[i + 2].revents;
            if (events == 0) {
                if (now - s->clients[i].last > idle_limit) {
                    close_client(s, i);
                }
                continue;
            }
            modbus_set_socket(s->context, s->clients[i].fd);
            int length = modbus_receive(s->context, query.data());
            // A receive that fails, as when the client has hung up, and a reply that cannot be
            // sent both end the connection; a Modbus exception that was sent does not.
            if (length <= 0 || !answer(s, query.data(), length)) {
                close_client(s, i);
                continue;
            }
            s->clients[i].last = now;
        }
        // New clients are taken after the loop above, since one added earlier would have no entry
        // in fds and shift the match between the two lists.
        if (fds[1].revents & POLLIN) {
            accept_client(s);
        }
    }
    while (!s->clients.empty()) {
        close_client(s, s->clients.size() - 1);
    }
}

// Called after a failed start as well as by modbus_server_stop, so each resource is tested before
// it is released. The thread must not be running.
void free_server(modbus_server_t* s)
{
    for (auto& u : s->units) {
        if (u->mapping != nullptr) {
            modbus_mapping_free(u->mapping);
        }
    }
    if (s->listener >= 0) {
        ::close(s->listener);
    }
    for (int fd : s->wake) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (s->context != nullptr) {
        // The context may still hold the number of a client's socket that is already closed.
        modbus_set_socket(s->context, -1);
        modbus_free(s->context);
    }
    delete s;
}

} // namespace

modbus_server_t* modbus_server_start(const modbus_options_t& options,
                                     const std::vector<modbus_unit_t>& units, std::string* error)
{
    auto* s = new modbus_server_t;
    s->options = options;
    for (const modbus_unit_t& calls : units) {
        auto u = std::make_unique<unit_t>();
        u->calls = calls;
        read_settings(u.get(), &u->settings);
        // The sizes go in libmodbus's order: coils, discrete inputs, holding registers, input
        // registers. With 0 coils, libmodbus itself refuses the coil functions.
        u->mapping = modbus_mapping_new(0, modbus_space_size(MODBUS_DISCRETE_INPUTS),
                                        modbus_space_size(MODBUS_HOLDING_REGISTERS),
                                        modbus_space_size(MODBUS_INPUT_REGISTERS));
        if (u->mapping == nullptr) {
            *error = "no memory for the Modbus registers";
            free_server(s);
            return nullptr;
        }
        s->units.push_back(std::move(u));
    }
    std::string where = options.host + ":" + std::to_string(options.port);
    s->context = modbus_new_tcp(options.host.c_str(), options.port);
    if (s->context == nullptr) {
        *error = "--modbus " + where + ": " + modbus_strerror(errno);
        free_server(s);
        return nullptr;
    }
    // Limits the wait for the rest of a request that has begun; the single thread could otherwise
    // be held by a client that stops halfway.
    modbus_set_byte_timeout(s->context, 0, byte_timeout_us);
    s->listener = modbus_tcp_listen(s->context, options.clients);
    if (s->listener < 0) {
        *error = "--modbus " + where + ": cannot listen there: " + modbus_strerror(errno);
        free_server(s);
        return nullptr;
    }
    // libmodbus leaves the listening socket inherited by children
    ::fcntl(s->listener, F_SETFD, FD_CLOEXEC);
    // When port 0 was asked for, only the bound socket knows the port the system chose.
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(s->listener, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
        s->port = ntohs(bound.sin_port);
    }
    if (::pipe2(s->wake, O_CLOEXEC) != 0) {
        *error = std::string("--modbus: no pipe: ") + std::strerror(errno);
        free_server(s);
        return nullptr;
    }
    // the server's thread takes no asynchronous signal: the main thread handles SIGINT and
    // SIGTERM
    sigset_t all, before;
    sigfillset(&all);
    // These are raised by a thread's own faults, and blocking them while one is raised so is
    // undefined.
    for (int kept : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        sigdelset(&all, kept);
    }
    // A new thread inherits its creator's mask, so the signals are blocked just before the thread
    // is made and the caller's mask is put back right after.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    s->thread = std::thread(server_main, s);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return s;
}

int modbus_server_port(const modbus_server_t* server)
{
    return server->port;
}

void modbus_server_frame(modbus_server_t* server, int index, const quillet_frame_t& frame)
{
    if (server == nullptr || index < 0 || index >= static_cast<int>(server->units.size())) {
        return;
    }
    unit_t* u = server->units[static_cast<size_t>(index)].get();
    modbus_values_t values;
    values.sequence = frame.sequence;
    // A frame without temperatures leaves the three values at the defaults of modbus_values_t.
    if (frame.celsius != nullptr) {
        publish_stats_t stats = publish_frame_stats(frame.celsius);
        values.min_c = stats.min_c;
        values.max_c = stats.max_c;
        values.mean_c = stats.mean_c;
    }
    modbus_settings_t settings;
    // Read at every frame, so a change made by another way in reaches the registers with the next
    // one.
    read_settings(u, &settings);
    // No more results are read than the array has room for: a count of 10 with a capacity of 8
    // reads 8.
    int count = std::max(0, std::min(frame.region_count, frame.region_capacity));
    for (int i = 0; i < count && frame.regions != nullptr; ++i) {
        const quillet_region_result_t& r = frame.regions[i];
        bool mask = false;
        // A result is matched to its region by name. Masks are dropped so that result i and the
        // i-th region that is not a mask share slot i.
        for (const quillet_region_t& d : settings.regions) {
            mask = mask || (modbus_region_is_mask(d) && std::strcmp(d.name, r.name) == 0);
        }
        if (!mask) {
            values.regions.push_back(modbus_region_values(r));
        }
    }
    std::lock_guard<std::mutex> hold(u->lock);
    // A frame brings no status, so the one the server's thread stored is carried over.
    values.status = u->values.status;
    u->values = std::move(values);
    u->settings = std::move(settings);
}

// The camera threads must have stopped calling modbus_server_frame by now, since the server is
// freed here. A null server is ignored.
void modbus_server_stop(modbus_server_t* server)
{
    if (server == nullptr) {
        return;
    }
    char byte = 1;
    if (::write(server->wake[1], &byte, 1) < 0) {
        // the pipe cannot be full: one byte, written once
    }
    if (server->thread.joinable()) {
        server->thread.join();
    }
    free_server(server);
}
