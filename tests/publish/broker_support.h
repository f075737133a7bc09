// What the publish tests run against: a real Mosquitto broker of their own (on a free port,
// with its own config, killed and started again on the same port), subscribers made with
// libmosquitto, and quillet publish as a child process that the test can signal.
#ifndef QUILLET_TESTS_PUBLISH_BROKER_SUPPORT_H
#define QUILLET_TESTS_PUBLISH_BROKER_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

// A child process in a process group of its own; killed with its group when it goes out of
// scope, so that nothing of a test survives it.
struct child_t {
    pid_t pid = -1;
    std::string out_file, err_file;
    int exit_code = -1; // once reaped: the exit status, or -1 when a signal ended it
    int term_signal = 0;

    child_t() = default;
    child_t(const child_t&) = delete;
    child_t& operator=(const child_t&) = delete;
    ~child_t();

    // Starts argv (argv[0] a path) with env added to the test's environment; its standard
    // output and error go to files in dir.
    bool start(const std::vector<std::string>& argv, const std::string& dir,
               const std::map<std::string, std::string>& env = {});
    void signal(int number);
    // Waits until it ends, at most timeout_ms; false when it still runs.
    bool wait(int timeout_ms);
    bool running();
    std::string err() const; // what it wrote on standard error so far
};

// A broker of the test's own. conf_extra is appended to the listener's config.
struct broker_t {
    std::string dir;
    int port = 0;
    std::string conf_extra;
    child_t process;

    // Picks a free port, writes the config and starts the broker; waits until it takes
    // connections. port stays the same across kill and start.
    bool start_fresh(const std::string& test_dir, const std::string& extra = "");
    bool start();    // again, on the same port, with the same config
    void kill_now(); // SIGKILL: no clean shutdown, retained messages in memory lost
};

// One received message.
struct message_t {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::vector<std::pair<std::string, std::string>> user_properties;
};

// A subscriber to "#" on a broker, MQTT 5, with the messages it got in order.
struct subscriber_t {
    mosquitto* client = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<message_t> messages;
    bool subscribed = false;

    subscriber_t() = default;
    subscriber_t(const subscriber_t&) = delete;
    subscriber_t& operator=(const subscriber_t&) = delete;
    ~subscriber_t();

    // Connects (with TLS when ca_file is set; user and password when given) and subscribes to
    // topic; true once the broker confirmed the subscription.
    bool start(int port, const std::string& topic = "#", const std::string& ca_file = "",
               const std::string& user = "", const std::string& password = "");
    void stop();
    // Publishes payload on topic (QoS 1).
    bool publish(const std::string& topic, const std::string& payload);

    // Waits until done(messages) holds, at most timeout_ms; true when it did.
    bool wait_for(const std::function<bool(const std::vector<message_t>&)>& done, int timeout_ms);
    std::vector<message_t> taken(); // a copy of what came so far
    // The messages on topic so far, in order.
    std::vector<message_t> on(const std::string& topic);
};

// A loopback TCP listener of the test's own, that speaks no MQTT: where a broker would be,
// to show the publisher a silent broker, an unreachable one, or to count its attempts.
struct listener_t {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers; // connections of the test's own that fill the backlog

    listener_t() = default;
    listener_t(const listener_t&) = delete;
    listener_t& operator=(const listener_t&) = delete;
    ~listener_t();

    // Listens on 127.0.0.1:port (0: a free port) with the backlog given; true when it does.
    bool listen_on(int port, int backlog);
    // Fills the backlog with connections never accepted, so that the system drops any further
    // attempt (as a broker whose address does not answer); true once the first is established.
    bool fill_backlog();
    // Accepts and closes n connections, each within timeout_ms; true when all came.
    bool refuse_attempts(int n, int timeout_ms);
    void stop();
};

// How many TCP connections of this machine to 127.0.0.1:port are in state (as /proc/net/tcp
// numbers them: 1 established, 2 SYN sent), seen from the side that connected.
int connections_to(int port, int state);

// The messages of list on topic.
std::vector<message_t> messages_on(const std::vector<message_t>& list, const std::string& topic);

// A fresh folder for one test.
std::string publish_test_dir(const std::string& name);

// Writes text to path.
void write_text(const std::string& path, const std::string& text);

// Runs a command line through /bin/sh, its output into log; true when it exited 0.
bool run_shell(const std::string& command, const std::string& log);

#endif
