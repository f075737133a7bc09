// One camera's connection to the MQTT broker, over libmosquitto: connects with a last will,
// reconnects with backoff, keeps the camera's alarm changes until the broker has them, and
// counts the measurements that could not be delivered.
//
// DESIGN. Each link has one network thread, the only one that connects, reads and destroys the
// client; a client object lives for one connection only, so that nothing the library kept from
// an earlier connection is sent again behind our back, out of order. The camera's thread hands
// messages over under the link's lock, which the network thread also holds while it swaps the
// client and while it sends what a new connection must carry (status, kept alarms, the alarm
// states). libmosquitto's callbacks run on the network thread inside its loop and take only the
// small event lock: they never call back into the library, so no lock is taken in two orders.
#ifndef QUILLET_TOOLS_MQTT_LINK_H
#define QUILLET_TOOLS_MQTT_LINK_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Where and how to connect; the same for every camera of a command but the client id.
struct mqtt_settings_t {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string tls_ca;   // the CA file that the broker's certificate must chain to
    std::string username; // "" connects without a login
    std::string password;
    std::string client_id;
    int version = 5; // 5 or 4 (3.1.1)
    int keepalive_s = 30;
    std::string who = "quillet"; // begins the lines a link prints ("quillet publish")
};

struct mqtt_link_t; // made by mqtt_link_start, ended by mqtt_link_close

// What a link asks of its camera, on the network thread.
struct mqtt_hooks_t {
    // The status payload (retained, QoS 1) that every new connection publishes first, given
    // the alarm changes dropped so far.
    std::function<std::string(uint64_t alarms_dropped)> status;
    // A message on the subscribed topic; what it returns is published to reply_topic (QoS 1,
    // not retained) when not empty.
    std::function<std::string(mqtt_link_t* link, const std::string& topic,
                              const std::string& payload)>
        message;
};

// A user property of an MQTT 5 message (left out under 3.1.1).
using mqtt_property_t = std::pair<std::string, std::string>;

// The alarm changes a camera keeps while they are not acknowledged by the broker.
constexpr size_t mqtt_alarms_kept = 1000;

// Once per process, before any link: libmosquitto's own start (and, at the end, its cleanup).
void mqtt_library_init(void);
void mqtt_library_cleanup(void);

// Makes a link that connects to the broker of settings (once mqtt_link_connect starts it), with
// will_topic / will_payload as the last will (retained, QoS 1), subscribes to subscribe_topic on
// every connect, and answers its messages on reply_topic. label names the camera in the lines
// it prints. Until it is connected, alarm changes and kept messages wait in it. Never null.
mqtt_link_t* mqtt_link_new(const mqtt_settings_t& settings, const std::string& label,
                           const std::string& will_topic, const std::string& will_payload,
                           const std::string& subscribe_topic, const std::string& reply_topic,
                           mqtt_hooks_t hooks);

// Starts the link's network thread with client_id as the client's id: it connects (retrying
// with backoff, a line on standard error each time). Once at most.
void mqtt_link_connect(mqtt_link_t* link, const std::string& client_id);

// mqtt_link_new and mqtt_link_connect at once, with settings.client_id.
mqtt_link_t* mqtt_link_start(const mqtt_settings_t& settings, const std::string& label,
                             const std::string& will_topic, const std::string& will_payload,
                             const std::string& subscribe_topic, const std::string& reply_topic,
                             mqtt_hooks_t hooks);

// True once the link cannot go on (a refused login, a certificate the broker or we refused):
// the reason in *reason. Such a link retries no more.
bool mqtt_link_failed(mqtt_link_t* link, std::string* reason);

// True while a connection is up and accepted by the broker.
bool mqtt_link_connected(mqtt_link_t* link);

// Publishes a measurement (QoS 0): make gets the number of measurements that could not be
// delivered since the last one that was, and returns the payload. When the link is down the
// message is not made and counts as missed. Returns whether it was handed to the connection.
bool mqtt_link_measurement(mqtt_link_t* link, const std::string& topic,
                           const std::function<std::string(uint64_t missed)>& make);

// Publishes an alarm change (retained, QoS 1) on topic, in order, now or after the next
// connect; kept until the broker acknowledges it, the oldest dropped beyond mqtt_alarms_kept
// (counted). The topic's latest payload is also what every new connection sends as its state.
void mqtt_link_alarm(mqtt_link_t* link, const std::string& topic, const std::string& payload);

// Forgets the alarm state of topic (its region is gone) and clears its retained message.
void mqtt_link_forget_alarm(mqtt_link_t* link, const std::string& topic);

// Alarm changes dropped because more than mqtt_alarms_kept were waiting.
uint64_t mqtt_link_alarms_dropped(mqtt_link_t* link);

// Publishes any other message when the link is up (frames, a fresh status, answers). Returns
// whether it was handed to the connection.
bool mqtt_link_publish(mqtt_link_t* link, const std::string& topic, const std::string& payload,
                       int qos, bool retain, const std::vector<mqtt_property_t>& properties = {});

// Keeps payload as the retained message of topic, sent now when up and on every reconnect
// after the status and before the alarms (the discovery configs). An empty payload clears the
// broker's retained message once and is then forgotten.
void mqtt_link_keep(mqtt_link_t* link, const std::string& topic, const std::string& payload);

// Ends the link: when connected, publishes final_payload on final_topic (retained, QoS 1) and
// waits up to wait_ms for the broker's acknowledgement, then disconnects cleanly (the will is
// not sent) and frees the link. final_topic "" skips the message.
void mqtt_link_close(mqtt_link_t* link, const std::string& final_topic,
                     const std::string& final_payload, int wait_ms);

#endif
