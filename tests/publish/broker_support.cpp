/*
 * Gives publishing tests a real MQTT broker to talk to, a subscriber that records what arrives,
 * and a bare TCP port that can stall or drop connections. Programs run in process groups of their
 * own, with their output in files under a given directory. A broker counts as started once its
 * port takes a connection, and it keeps its port and settings so that start() can follow
 * kill_now(). The subscriber's callbacks run on the library's network thread and share the message
 * list with the test under one mutex.
 */
#include "broker_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "support/child_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string. Reading to the end of the stream, not by
// file size, also suits /proc, whose files report a size of 0.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port that nothing listens on now (the kernel's choice for a socket bound to port 0).
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    // Closing gives the number back so that the broker can bind it. If bind or getsockname failed,
    // port is still 0, which start_fresh() takes as failure.
    close(s);
    return port;
}

bool port_takes_connections(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// With neither file executable a path is still returned; the failure then shows in
// broker_t::start() as a process that ends before its port opens.
const char* mosquitto_program()
{
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "/usr/sbin/mosquitto";
}

} // namespace

// ---- child_t ---------------------------------------------------------------------------------

child_t::~child_t()
{
    // The guard matters: with pid at -1 the negated value would be 1, a real process, and with 0
    // the signal would go to the test's own group.
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
}

// True means only that the fork worked. A program that cannot be executed shows up later, as exit
// code 127 from wait().
bool child_t::start(const std::vector<std::string>& argv, const std::string& dir,
                    const std::map<std::string, std::string>& env)
{
    // Numbers the output files, so a restarted program does not overwrite its earlier output:
    // mosquitto-1.err, then mosquitto-2.err.
    static int serial = 0;
    std::string name =
        std::filesystem::path(argv[0]).filename().string() + "-" + std::to_string(++serial);
    out_file = dir + "/" + name + ".out";
    err_file = dir + "/" + name + ".err";
    exit_code = -1;
    term_signal = 0;
    std::vector<char*> args;
    // args holds pointers into these strings, so started must stay alive and unchanged until
    // execv.
    const std::vector<std::string> started = emulated(argv); // under the emulator in a cross build
    for (const auto& a : started) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // Taken before the fork: if the parent dies before the child's prctl, no death signal will
    // come, and the child can tell only by comparing this with getppid().
    pid_t parent = getpid();
    pid_t p = fork();
    if (p < 0) {
        return false;
    }
    if (p == 0) {
        setpgid(0, 0);
        // a test that dies (an abort, a sanitizer's report) takes its brokers and publishers
        // with it, where no destructor of its runs
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127); // it died before the line above
        }
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& kv : env) {
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        // execv returns only on failure. _exit then ends the child without running the exit
        // handlers or flushing the stdio buffers it inherited from the test.
        execv(args[0], args.data());
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first and a later
    // kill(-pid) finds it. If the child has already called execv, this call fails harmlessly.
    setpgid(p, p);
    pid = p;
    return true;
}

// Reaches the child alone, not its group. Once wait() has reaped the child this does nothing, so a
// reused process id is not hit.
void child_t::signal(int number)
{
    if (pid > 0) {
        ::kill(pid, number);
    }
}

// True when the child has ended or none is held; on a timeout it keeps running and pid stays. A
// timeout of 0 checks exactly once, because the deadline is tested after waitpid.
bool child_t::wait(int timeout_ms)
{
    if (pid <= 0) {
        return true;
    }
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            // Only one of the two carries a result: exit(3) gives exit_code 3 and term_signal 0,
            // while SIGKILL gives -1 and 9.
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            // whatever it started dies with its group
            ::kill(-pid, SIGKILL);
            pid = -1;
            return true;
        }
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Not a pure query: if the child has ended, this reaps it, records its exit status and kills the
// rest of its group.
bool child_t::running()
{
    return !wait(0);
}

std::string child_t::err() const
{
    return read_file(err_file);
}

// ---- broker_t --------------------------------------------------------------------------------

bool broker_t::start_fresh(const std::string& test_dir, const std::string& extra)
{
    dir = test_dir;
    conf_extra = extra;
    port = free_port();
    return port > 0 && start();
}

bool broker_t::start()
{
    std::string conf = dir + "/mosquitto.conf";
    // Nothing persisted: a killed broker comes back knowing nothing, retained messages included.
    // Run as root, the broker would change to its own user and then fail to read the test's
    // files; it stays who the test is.
    std::string user = geteuid() == 0 ? "user root\n" : "";
    // conf_extra takes the place of the anonymous-access line, so it has to bring its own access
    // rules. It comes after the listener line, which makes listener options in it, such as
    // certificates, apply to this port.
    write_text(conf, user +
                         "per_listener_settings false\npersistence false\nlog_dest stderr\n"
                         "log_type error\nlog_type warning\nlog_type notice\n"
                         "listener " +
                         std::to_string(port) + " 127.0.0.1\n" +
                         (conf_extra.empty() ? "allow_anonymous true\n" : conf_extra));
    if (!process.start({mosquitto_program(), "-c", conf}, dir)) {
        return false;
    }
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (clock_type::now() < deadline) {
        if (port_takes_connections(port)) {
            return true;
        }
        // A broker that has already quit, for instance over a bad configuration, ends the wait at
        // once instead of after 20 seconds.
        if (!process.running()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// SIGKILL leaves the broker no chance to say goodbye to its clients. Waiting for its end lets a
// following start() bind the same port.
void broker_t::kill_now()
{
    process.signal(SIGKILL);
    process.wait(10000);
}

// ---- subscriber_t ----------------------------------------------------------------------------

namespace {

void on_subscribe(mosquitto*, void* user, int, int, const int*, const mosquitto_property*)
{
    auto* s = static_cast<subscriber_t*>(user);
    std::lock_guard<std::mutex> hold(s->lock);
    s->subscribed = true;
    s->changed.notify_all();
}

// Everything is copied, since the library frees the message and its properties after the callback
// returns. The payload is taken by length, so it may hold zero bytes.
void on_message(mosquitto*, void* user, const mosquitto_message* m, const mosquitto_property* props)
{
    auto* s = static_cast<subscriber_t*>(user);
    message_t got;
    got.topic = m->topic;
    got.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    got.retained = m->retain;
    for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
        if (mosquitto_property_identifier(p) == MQTT_PROP_USER_PROPERTY) {
            char* name = nullptr;
            char* value = nullptr;
            // The search starts at p itself, which is already a user property, so repeated names
            // are each read once and in order. The strings are allocated for the caller, hence the
            // frees below.
            mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false);
            got.user_properties.emplace_back(name != nullptr ? name : "",
                                             value != nullptr ? value : "");
            std::free(name);
            std::free(value);
        }
    }
    std::lock_guard<std::mutex> hold(s->lock);
    s->messages.push_back(std::move(got));
    s->changed.notify_all();
}

} // namespace

subscriber_t::~subscriber_t()
{
    stop();
}

bool subscriber_t::start(int port, const std::string& topic, const std::string& ca_file,
                         const std::string& user, const std::string& password)
{
    static bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)initialised;
    // No client id is given, so the library makes one up, which requires a clean session. The
    // callbacks get this pointer back, so the object must stay at its address while the client
    // exists.
    client = mosquitto_new(nullptr, true, this);
    if (client == nullptr) {
        return false;
    }
    // Has to be set before connecting; user properties exist only from MQTT 5 on.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_subscribe_v5_callback_set(client, on_subscribe);
    mosquitto_message_v5_callback_set(client, on_message);
    if (!user.empty()) {
        mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    }
    if (!ca_file.empty()) {
        mosquitto_tls_set(client, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    // With a CA file set, the library checks the broker's certificate against this host name.
    if (mosquitto_connect(client, "localhost", port, 30) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    if (mosquitto_subscribe_v5(client, nullptr, topic.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // The calls above do not wait for the broker's answers. A refused login therefore shows only
    // here, as subscribed staying false until the 20 seconds are over.
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(20), [&] { return subscribed; });
}

void subscriber_t::stop()
{
    if (client != nullptr) {
        // a disconnect ends the network thread's loop; forcing it (a cancel) could leave the
        // library's mutexes held
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        // The network thread has been joined by now, so no callback can still be using the client
        // or this object.
        mosquitto_destroy(client);
        client = nullptr;
    }
}

// Sends with QoS 1, not retained. True means the library took the message, not that the broker has
// acknowledged it.
bool subscriber_t::publish(const std::string& topic, const std::string& payload)
{
    return mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 1, false, nullptr) == MOSQ_ERR_SUCCESS;
}

// done is tried at once, so messages that came earlier count too. It runs with the lock held and
// must not call taken() or on(), which would deadlock on the same mutex.
bool subscriber_t::wait_for(const std::function<bool(const std::vector<message_t>&)>& done,
                            int timeout_ms)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return done(messages); });
}

// Returns a copy and leaves the list as it is, so later calls see the same messages again.
std::vector<message_t> subscriber_t::taken()
{
    std::lock_guard<std::mutex> hold(lock);
    return messages;
}

std::vector<message_t> subscriber_t::on(const std::string& topic)
{
    return messages_on(taken(), topic);
}

// Topics are compared as plain text, so a wildcard filter matches nothing here. The order of
// arrival is kept.
std::vector<message_t> messages_on(const std::vector<message_t>& list, const std::string& topic)
{
    std::vector<message_t> out;
    for (const auto& m : list) {
        if (m.topic == topic) {
            out.push_back(m);
        }
    }
    return out;
}

std::string publish_test_dir(const std::string& name)
{
    return make_temp_dir("quillet-publish-" + name);
}

// The stream is flushed and closed on return, so a process started next reads the whole text.
void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool run_shell(const std::string& command, const std::string& log)
{
    std::string line = command + " >" + log + " 2>&1";
    return std::system(line.c_str()) == 0;
}

// ---- listener_t ------------------------------------------------------------------------------

listener_t::~listener_t()
{
    stop();
}

// A wanted port of 0 lets the kernel choose; getsockname then supplies the real number for port.
// On any failure stop() closes the socket and fd is -1 again.
bool listener_t::listen_on(int wanted, int backlog)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(wanted));
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        stop();
        return false;
    }
    port = ntohs(a.sin_port);
    return true;
}

// Expects listen_on() with a backlog of 0, and no fillers yet, as the poll looks at the first one.
// The sockets are non-blocking because the second connect would otherwise hang.
bool listener_t::fill_backlog()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // a backlog of 0 holds one connection; the second of ours already waits in vain
    for (int i = 0; i < 2; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(s);
    }
    pollfd p{fillers[0], POLLOUT, 0};
    return poll(&p, 1, 20000) == 1 && (p.revents & POLLOUT) != 0;
}

// Each peer sees its TCP connection succeed and then close without an answer. The timeout applies
// to each attempt, so 3 attempts at 1000 ms may take up to 3 seconds.
bool listener_t::refuse_attempts(int n, int timeout_ms)
{
    for (int i = 0; i < n; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return false;
        }
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) {
            close(c);
        }
    }
    return true;
}

void listener_t::stop()
{
    for (int s : fillers) {
        close(s);
    }
    fillers.clear();
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Matching the remote address counts only the client's end of a loopback connection, though both
// ends are in the table. An unreadable table gives 0.
int connections_to(int port, int state)
{
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the header
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    int n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        // The state column is hexadecimal as well: 0A in the table matches a state of 10.
        if (remote == wanted && std::strtol(st.c_str(), nullptr, 16) == state) {
            ++n;
        }
    }
    return n;
}
