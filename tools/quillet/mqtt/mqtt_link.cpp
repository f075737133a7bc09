#include "mqtt/mqtt_link.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace {

using clock_type = std::chrono::steady_clock;

// The first wait after a failed attempt, and the longest; each failure doubles it.
constexpr auto backoff_first = std::chrono::milliseconds(500);
constexpr auto backoff_longest = std::chrono::seconds(30);
// How long a connection may go without the broker's answer to CONNECT.
constexpr auto connack_limit = std::chrono::seconds(10);
// One pass of the network loop waits at most this long for the socket.
constexpr int loop_wait_ms = 200;

// An alarm change on its way: sent (mid set) on the current connection, or waiting for one.
struct kept_alarm_t {
    std::string topic;
    std::string payload;
    int mid = 0; // 0: not sent on the current connection
};

// What libmosquitto's callbacks report, taken by the network thread after each loop pass.
struct events_t {
    bool connack = false;
    int connack_code = 0;
    std::vector<int> published; // mids written (QoS 0) or acknowledged (QoS 1)
    std::vector<std::pair<std::string, std::string>> messages;
    std::string last_error_log; // the library's last error line (TLS failures say why there)
};

} // namespace

struct mqtt_link_t {
    mqtt_settings_t settings;
    std::string label;
    std::string will_topic, will_payload;
    std::string subscribe_topic, reply_topic;
    mqtt_hooks_t hooks;
    std::thread network;

    // Held by the camera's thread while it hands a message over and by the network thread
    // while it swaps the client or sends what a new connection carries.
    std::mutex lock;
    mosquitto* client = nullptr; // the connection's client; null between connections
    bool connected = false;      // CONNACK accepted on this client
    std::deque<kept_alarm_t> alarms;
    std::map<std::string, std::string> alarm_states; // topic -> latest payload
    std::vector<std::string> kept_order;             // retained messages sent on every connect
    std::map<std::string, std::string> kept;
    // Measurements handed over but not yet written: mid -> the missed count they carried.
    std::map<int, uint64_t> measurements_pending;
    uint64_t measurements_missed = 0; // lost since the last one written
    int final_mid = -1;               // the closing status message, while closing

    std::atomic<uint64_t> alarms_dropped{0};

    // Only the callbacks and the network thread touch these.
    std::mutex events_lock;
    events_t events;

    // Stop request: set by mqtt_link_close, read by the network thread between passes.
    std::mutex stop_lock;
    std::condition_variable stop_wake;
    bool stopping = false;

    std::mutex failure_lock;
    std::string failure; // non-empty once the link gave up
};

namespace {

void on_connect(mosquitto*, void* user, int rc, int, const mosquitto_property*)
{
    auto* link = static_cast<mqtt_link_t*>(user);
    std::lock_guard<std::mutex> hold(link->events_lock);
    link->events.connack = true;
    link->events.connack_code = rc;
}

void on_publish(mosquitto*, void* user, int mid, int, const mosquitto_property*)
{
    auto* link = static_cast<mqtt_link_t*>(user);
    std::lock_guard<std::mutex> hold(link->events_lock);
    link->events.published.push_back(mid);
}

void on_message(mosquitto*, void* user, const mosquitto_message* message, const mosquitto_property*)
{
    auto* link = static_cast<mqtt_link_t*>(user);
    std::string payload(static_cast<const char*>(message->payload),
                        static_cast<size_t>(message->payloadlen));
    std::lock_guard<std::mutex> hold(link->events_lock);
    link->events.messages.emplace_back(message->topic, std::move(payload));
}

void on_log(mosquitto*, void* user, int level, const char* text)
{
    if (level != MOSQ_LOG_ERR || text == nullptr) {
        return;
    }
    auto* link = static_cast<mqtt_link_t*>(user);
    std::lock_guard<std::mutex> hold(link->events_lock);
    link->events.last_error_log = text;
}

void fail_link(mqtt_link_t* link, const std::string& reason)
{
    std::lock_guard<std::mutex> hold(link->failure_lock);
    if (link->failure.empty()) {
        link->failure = reason;
    }
}

bool stop_requested(mqtt_link_t* link)
{
    std::lock_guard<std::mutex> hold(link->stop_lock);
    return link->stopping;
}

// Waits until the time or a stop request; true when stopped.
bool wait_until(mqtt_link_t* link, clock_type::time_point until)
{
    std::unique_lock<std::mutex> hold(link->stop_lock);
    link->stop_wake.wait_until(hold, until, [&] { return link->stopping; });
    return link->stopping;
}

// The text of a failed libmosquitto call: errno's for a system call, else its own.
std::string call_error(int rc, int saved_errno)
{
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(saved_errno);
    }
    return mosquitto_strerror(rc);
}

// A refused CONNECT that no retry can mend: a login, an identity or a protocol the broker
// will not take. Busy or unavailable brokers are retried.
bool refusal_is_final(int version, int code)
{
    if (version == 5) {
        return code != MQTT_RC_SERVER_UNAVAILABLE && code != MQTT_RC_SERVER_BUSY &&
               code != MQTT_RC_QUOTA_EXCEEDED && code != MQTT_RC_CONNECTION_RATE_EXCEEDED &&
               code != MQTT_RC_USE_ANOTHER_SERVER && code != MQTT_RC_SERVER_MOVED &&
               code != MQTT_RC_UNSPECIFIED && code != MQTT_RC_IMPLEMENTATION_SPECIFIC;
    }
    return code != CONNACK_REFUSED_SERVER_UNAVAILABLE;
}

std::string refusal_text(int version, int code)
{
    return version == 5 ? mosquitto_reason_string(code) : mosquitto_connack_string(code);
}

// A fresh client for one connection, with the link's identity, login, TLS and will.
mosquitto* make_client(mqtt_link_t* link, std::string* error)
{
    const mqtt_settings_t& s = link->settings;
    mosquitto* client = mosquitto_new(s.client_id.c_str(), true, link);
    if (client == nullptr) {
        *error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return nullptr;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                         s.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_threaded_set(client, true);
    mosquitto_connect_v5_callback_set(client, on_connect);
    mosquitto_publish_v5_callback_set(client, on_publish);
    mosquitto_message_v5_callback_set(client, on_message);
    mosquitto_log_callback_set(client, on_log);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s.username.empty()) {
        rc = mosquitto_username_pw_set(client, s.username.c_str(),
                                       s.password.empty() ? nullptr : s.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && s.tls) {
        rc = mosquitto_tls_set(client, s.tls_ca.empty() ? nullptr : s.tls_ca.c_str(), nullptr,
                               nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS && s.tls_ca.empty()) {
            rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set_v5(client, link->will_topic.c_str(),
                                   static_cast<int>(link->will_payload.size()),
                                   link->will_payload.data(), 1, true, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
        mosquitto_destroy(client);
        return nullptr;
    }
    return client;
}

// Hands one message to the client; the caller holds link->lock and has a client.
int send_locked(mqtt_link_t* link, const std::string& topic, const std::string& payload, int qos,
                bool retain, const std::vector<mqtt_property_t>& properties, int* mid)
{
    mosquitto_property* props = nullptr;
    if (link->settings.version == 5) {
        for (const auto& p : properties) {
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, p.first.c_str(),
                                               p.second.c_str());
        }
    }
    int rc =
        mosquitto_publish_v5(link->client, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, props);
    mosquitto_property_free_all(&props);
    return rc;
}

// What a connection sends first, in this order: the status and the other kept messages, every
// alarm change still unacknowledged, then the state of every alarm no change of which waits.
// The link turns connected under the same hold, so that no alarm of the camera's thread can
// overtake the ones that waited.
void send_connect_messages(mqtt_link_t* link)
{
    std::string status =
        link->hooks.status ? link->hooks.status(link->alarms_dropped.load()) : std::string();
    std::lock_guard<std::mutex> hold(link->lock);
    link->connected = true;
    int mid = 0;
    if (!status.empty()) {
        send_locked(link, link->will_topic, status, 1, true, {}, &mid);
    }
    for (const auto& topic : link->kept_order) {
        send_locked(link, topic, link->kept[topic], 1, true, {}, &mid);
    }
    std::set<std::string> waiting;
    for (auto& alarm : link->alarms) {
        send_locked(link, alarm.topic, alarm.payload, 1, true, {}, &alarm.mid);
        waiting.insert(alarm.topic);
    }
    for (const auto& state : link->alarm_states) {
        if (waiting.count(state.first) == 0) {
            send_locked(link, state.first, state.second, 1, true, {}, &mid);
        }
    }
    mosquitto_subscribe_v5(link->client, nullptr, link->subscribe_topic.c_str(), 1, 0, nullptr);
}

// Takes the events of the last loop pass: acknowledgements and written measurements, messages
// (answered here), the broker's answer to CONNECT. Returns false when the connection is over.
bool take_events(mqtt_link_t* link, bool* accepted, clock_type::duration* backoff,
                 std::string* refusal)
{
    events_t taken;
    {
        std::lock_guard<std::mutex> hold(link->events_lock);
        std::swap(taken, link->events);
        link->events.last_error_log = taken.last_error_log;
    }
    if (taken.connack) {
        if (taken.connack_code != 0) {
            std::string reason = refusal_text(link->settings.version, taken.connack_code);
            if (refusal_is_final(link->settings.version, taken.connack_code)) {
                fail_link(link, "the broker refused the connection: " + reason);
            }
            *refusal = "the broker refused the connection: " + reason;
            return false;
        }
        *accepted = true;
        *backoff = backoff_first;
        send_connect_messages(link);
    }
    if (!taken.published.empty()) {
        std::lock_guard<std::mutex> hold(link->lock);
        for (int mid : taken.published) {
            if (link->measurements_pending.erase(mid) > 0) {
                continue;
            }
            auto it = std::find_if(link->alarms.begin(), link->alarms.end(),
                                   [&](const kept_alarm_t& a) { return a.mid == mid; });
            if (it != link->alarms.end()) {
                link->alarms.erase(it);
            }
            if (mid == link->final_mid) {
                link->final_mid = 0;
            }
        }
    }
    for (const auto& message : taken.messages) {
        std::string reply = link->hooks.message
                                ? link->hooks.message(link, message.first, message.second)
                                : std::string();
        if (!reply.empty()) {
            mqtt_link_publish(link, link->reply_topic, reply, 1, false);
        }
    }
    return true;
}

// Ends the current connection's client: what was in flight waits for the next one.
void drop_client(mqtt_link_t* link, mosquitto* client)
{
    {
        std::lock_guard<std::mutex> hold(link->lock);
        link->client = nullptr;
        link->connected = false;
        for (auto& alarm : link->alarms) {
            alarm.mid = 0;
        }
        // A measurement still unwritten is lost with the connection, and so are the ones
        // it had counted as lost before it.
        for (const auto& pending : link->measurements_pending) {
            link->measurements_missed += pending.second + 1;
        }
        link->measurements_pending.clear();
    }
    mosquitto_destroy(client);
}

void network_main(mqtt_link_t* link)
{
    const mqtt_settings_t& s = link->settings;
    auto backoff = clock_type::duration(backoff_first);
    bool ever_accepted = false;
    std::mt19937 jitter(std::random_device{}());
    while (!stop_requested(link)) {
        std::string error;
        mosquitto* client = make_client(link, &error);
        if (client == nullptr) {
            fail_link(link, error);
            return;
        }
        errno = 0;
        int rc = mosquitto_connect(client, s.host.c_str(), s.port, s.keepalive_s);
        int saved_errno = errno;
        std::string reason;
        bool accepted = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            {
                std::lock_guard<std::mutex> hold(link->lock);
                link->client = client;
            }
            auto asked = clock_type::now();
            while (!stop_requested(link)) {
                errno = 0;
                rc = mosquitto_loop(client, loop_wait_ms, 1);
                saved_errno = errno;
                if (!take_events(link, &accepted, &backoff, &reason)) {
                    break;
                }
                if (rc != MOSQ_ERR_SUCCESS) {
                    break;
                }
                if (!accepted && clock_type::now() - asked > connack_limit) {
                    reason = "no answer from the broker";
                    break;
                }
            }
            if (stop_requested(link)) {
                // mqtt_link_close ends this client itself (it may still send the last status)
                return;
            }
        }
        std::string log_line;
        {
            std::lock_guard<std::mutex> hold(link->events_lock);
            log_line = link->events.last_error_log;
            link->events.last_error_log.clear();
        }
        if (rc == MOSQ_ERR_TLS && !ever_accepted && !accepted) {
            // a certificate refused, by us or by the broker: no retry mends it
            fail_link(link,
                      "TLS failed: " + (log_line.empty() ? call_error(rc, saved_errno) : log_line));
        }
        if (reason.empty()) {
            reason = call_error(rc, saved_errno);
            if (rc == MOSQ_ERR_TLS && !log_line.empty()) {
                reason += " (" + log_line + ")";
            }
        }
        if (link->client == client) {
            drop_client(link, client);
        } else {
            mosquitto_destroy(client);
        }
        {
            std::lock_guard<std::mutex> hold(link->failure_lock);
            if (!link->failure.empty()) {
                return;
            }
        }
        ever_accepted = ever_accepted || accepted;
        // up to a fifth less, so that a fleet restarted together does not knock all at once
        auto wait = backoff - backoff * (jitter() % 200) / 1000;
        std::fprintf(stderr, "%s: %s: %s %s:%d: %s; trying again in %.1f s\n", s.who.c_str(),
                     link->label.c_str(), accepted ? "lost the broker" : "cannot reach the broker",
                     s.host.c_str(), s.port, reason.c_str(),
                     std::chrono::duration<double>(wait).count());
        std::fflush(stderr);
        backoff = std::min<clock_type::duration>(backoff * 2, backoff_longest);
        if (wait_until(link, clock_type::now() + wait)) {
            return;
        }
    }
}

} // namespace

void mqtt_library_init(void)
{
    mosquitto_lib_init();
}

void mqtt_library_cleanup(void)
{
    mosquitto_lib_cleanup();
}

mqtt_link_t* mqtt_link_new(const mqtt_settings_t& settings, const std::string& label,
                           const std::string& will_topic, const std::string& will_payload,
                           const std::string& subscribe_topic, const std::string& reply_topic,
                           mqtt_hooks_t hooks)
{
    auto* link = new mqtt_link_t;
    link->settings = settings;
    link->label = label;
    link->will_topic = will_topic;
    link->will_payload = will_payload;
    link->subscribe_topic = subscribe_topic;
    link->reply_topic = reply_topic;
    link->hooks = std::move(hooks);
    return link;
}

void mqtt_link_connect(mqtt_link_t* link, const std::string& client_id)
{
    link->settings.client_id = client_id;
    link->network = std::thread(network_main, link);
}

mqtt_link_t* mqtt_link_start(const mqtt_settings_t& settings, const std::string& label,
                             const std::string& will_topic, const std::string& will_payload,
                             const std::string& subscribe_topic, const std::string& reply_topic,
                             mqtt_hooks_t hooks)
{
    mqtt_link_t* link = mqtt_link_new(settings, label, will_topic, will_payload, subscribe_topic,
                                      reply_topic, std::move(hooks));
    mqtt_link_connect(link, settings.client_id);
    return link;
}

bool mqtt_link_failed(mqtt_link_t* link, std::string* reason)
{
    std::lock_guard<std::mutex> hold(link->failure_lock);
    if (link->failure.empty()) {
        return false;
    }
    *reason = link->failure;
    return true;
}

bool mqtt_link_connected(mqtt_link_t* link)
{
    std::lock_guard<std::mutex> hold(link->lock);
    return link->connected;
}

bool mqtt_link_measurement(mqtt_link_t* link, const std::string& topic,
                           const std::function<std::string(uint64_t missed)>& make)
{
    std::lock_guard<std::mutex> hold(link->lock);
    if (!link->connected) {
        ++link->measurements_missed;
        return false;
    }
    uint64_t missed = link->measurements_missed;
    std::string payload = make(missed);
    int mid = 0;
    if (send_locked(link, topic, payload, 0, false, {}, &mid) != MOSQ_ERR_SUCCESS) {
        ++link->measurements_missed;
        return false;
    }
    link->measurements_missed = 0;
    link->measurements_pending[mid] = missed;
    return true;
}

void mqtt_link_alarm(mqtt_link_t* link, const std::string& topic, const std::string& payload)
{
    std::lock_guard<std::mutex> hold(link->lock);
    link->alarm_states[topic] = payload;
    if (link->alarms.size() >= mqtt_alarms_kept) {
        link->alarms.pop_front();
        link->alarms_dropped.fetch_add(1);
    }
    link->alarms.push_back(kept_alarm_t{topic, payload, 0});
    if (link->connected) {
        send_locked(link, topic, payload, 1, true, {}, &link->alarms.back().mid);
    }
}

void mqtt_link_forget_alarm(mqtt_link_t* link, const std::string& topic)
{
    std::lock_guard<std::mutex> hold(link->lock);
    link->alarm_states.erase(topic);
    link->alarms.erase(std::remove_if(link->alarms.begin(), link->alarms.end(),
                                      [&](const kept_alarm_t& a) { return a.topic == topic; }),
                       link->alarms.end());
    if (link->connected) {
        int mid = 0;
        send_locked(link, topic, std::string(), 1, true, {}, &mid);
    }
}

uint64_t mqtt_link_alarms_dropped(mqtt_link_t* link)
{
    return link->alarms_dropped.load();
}

bool mqtt_link_publish(mqtt_link_t* link, const std::string& topic, const std::string& payload,
                       int qos, bool retain, const std::vector<mqtt_property_t>& properties)
{
    std::lock_guard<std::mutex> hold(link->lock);
    if (!link->connected) {
        return false;
    }
    int mid = 0;
    return send_locked(link, topic, payload, qos, retain, properties, &mid) == MOSQ_ERR_SUCCESS;
}

void mqtt_link_keep(mqtt_link_t* link, const std::string& topic, const std::string& payload)
{
    std::lock_guard<std::mutex> hold(link->lock);
    if (payload.empty()) {
        link->kept.erase(topic);
        link->kept_order.erase(std::remove(link->kept_order.begin(), link->kept_order.end(), topic),
                               link->kept_order.end());
    } else {
        if (link->kept.count(topic) == 0) {
            link->kept_order.push_back(topic);
        }
        link->kept[topic] = payload;
    }
    if (link->connected) {
        int mid = 0;
        send_locked(link, topic, payload, 1, true, {}, &mid);
    }
}

void mqtt_link_close(mqtt_link_t* link, const std::string& final_topic,
                     const std::string& final_payload, int wait_ms)
{
    {
        std::lock_guard<std::mutex> hold(link->stop_lock);
        link->stopping = true;
    }
    link->stop_wake.notify_all();
    if (link->network.joinable()) {
        link->network.join();
    }
    // The network thread has left; what is left of its client is ours now.
    mosquitto* client = nullptr;
    bool connected = false;
    {
        std::lock_guard<std::mutex> hold(link->lock);
        client = link->client;
        connected = link->connected;
    }
    if (client != nullptr) {
        if (connected && !final_topic.empty()) {
            int mid = 0;
            {
                std::lock_guard<std::mutex> hold(link->lock);
                if (send_locked(link, final_topic, final_payload, 1, true, {}, &mid) ==
                    MOSQ_ERR_SUCCESS) {
                    link->final_mid = mid;
                }
            }
            auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
            while (clock_type::now() < deadline) {
                {
                    std::lock_guard<std::mutex> hold(link->lock);
                    if (link->final_mid <= 0) {
                        break;
                    }
                }
                if (mosquitto_loop(client, 50, 1) != MOSQ_ERR_SUCCESS) {
                    break;
                }
                bool accepted = true;
                auto backoff = clock_type::duration(backoff_first);
                std::string refusal;
                take_events(link, &accepted, &backoff, &refusal);
            }
        }
        if (connected) {
            mosquitto_disconnect_v5(client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
            // one more pass writes the DISCONNECT packet out
            mosquitto_loop(client, 50, 1);
        }
        drop_client(link, client);
    }
    delete link;
}
