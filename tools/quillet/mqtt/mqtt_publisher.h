// A set of cameras as MQTT devices, for every command that publishes (publish, serve): each
// camera under PREFIX/ID with its own connection to the broker (so that each has its own last
// will), its retained status, a measurement at the chosen rate, every alarm change, a frame now
// and then, the settings commands of PREFIX/ID/set and, when asked, Home Assistant discovery.
//
// The command opens the cameras and owns their handles; it hands every frame of a camera to
// the publisher (from one thread per camera, which takes every frame, so that no alarm change
// is missed) and ends a camera's publishing before it closes the handle.
#ifndef QUILLET_TOOLS_MQTT_PUBLISHER_H
#define QUILLET_TOOLS_MQTT_PUBLISHER_H

#include <functional>
#include <string>
#include <vector>

#include "host/host_library.h"
#include "mqtt/mqtt_options.h"
#include "output/publish_payload.h"
#include "quillet.h"

// One camera as the command opened it.
struct mqtt_camera_t {
    quillet_camera_t* handle = nullptr; // the command's: open until its publishing has ended
    std::string camera;                 // its name as opened, for the status
    std::string id;                     // its topic level under the prefix; unique
    std::vector<publish_mode_t> modes;  // as listed, for the status
    int fps = 25;                       // the rate it streams at, that --rate thins
    // The settings and regions in force on the handle; a set command changes both.
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;
    // When set, the command owns the settings (serve: the page, the API and MQTT change the same
    // ones): a set command's payload is handed to it on the network thread, and what it returns
    // is the answer; *accepted tells whether the settings changed. The command then tells the
    // publisher the settings in force with mqtt_publisher_settings.
    std::function<std::string(const std::string& payload, bool* accepted)> apply;
};

struct mqtt_publisher_t; // made by mqtt_publisher_new, freed by mqtt_publisher_stop

// Once per process, before the first publisher: the MQTT library's start (and, after the last
// publisher has stopped, its cleanup).
void mqtt_publisher_library_init(void);
void mqtt_publisher_library_cleanup(void);

// A publisher of at most camera_count cameras over the loaded library calls (which must have
// the camera calls of the host interface), with the options of the command line and the
// password read from its file; who ("quillet publish") begins the lines it prints. Nothing is
// published before mqtt_publisher_connect. Never null.
mqtt_publisher_t* mqtt_publisher_new(const mqtt_options_t& options, const std::string& password,
                                     const host_library_t* calls, const std::string& who,
                                     int camera_count);

// The prefix of every camera's topics: --topic, else quillet/HOSTNAME.
std::string mqtt_publisher_prefix(const mqtt_publisher_t* publisher);

// Adds a camera, before mqtt_publisher_connect, from the thread that made the publisher;
// returns its number (0, 1, ... in order), by which the calls below name it, or -1 beyond
// camera_count. From now on its frames may be handed over (while further cameras are added):
// its alarm changes are kept until the broker has them.
int mqtt_publisher_add(mqtt_publisher_t* publisher, const mqtt_camera_t& camera);

// Starts every camera's connection (each retried with backoff until the broker takes it).
void mqtt_publisher_connect(mqtt_publisher_t* publisher);

// One frame of camera (with its celsius, temperature and regions buffers): its alarm changes,
// a measurement when the rate is due, a frame when --frames-every is due. From the camera's
// own thread, one frame after another in the order of their sequence.
void mqtt_publisher_frame(mqtt_publisher_t* publisher, int camera, const quillet_frame_t& frame);

// The settings and regions in force on a camera, changed by its command (see apply above): its
// copy replaced, the alarms of regions that are gone forgotten, its status published again and
// its discovery configs made anew. From any thread but the camera's own while it hands a frame;
// not after mqtt_publisher_end_camera of the camera.
void mqtt_publisher_settings(mqtt_publisher_t* publisher, int camera,
                             const quillet_measurement_t& measurement,
                             const std::vector<quillet_region_t>& regions);

// True once a camera's connection cannot go on (a refused login, a refused certificate): the
// camera's id and the reason in *reason.
bool mqtt_publisher_failed(mqtt_publisher_t* publisher, std::string* reason);

// Tells the publisher that camera's device is lost (connected false: its status turns
// reconnecting, retained) or back (online again), with how often it has come back and, on its
// return, how long it was away; a line on standard error for each. From the camera's thread;
// the same state again changes nothing.
void mqtt_publisher_device(mqtt_publisher_t* publisher, int camera, bool connected,
                           uint32_t reconnects, double lost_s);

// True when everything of camera handed over so far (its alarm changes, its answers) has been
// delivered to the broker: the command waits for it before it ends a camera whose source ran
// out, so that the last changes of a recording are not lost.
bool mqtt_publisher_delivered(mqtt_publisher_t* publisher, int camera);

// Ends the publishing of one camera (its capture has ended; no more of its frames come): its
// offline status, then its connection closed. After it the command may close its handle. Once
// at most for each camera; from the command's main thread.
void mqtt_publisher_end_camera(mqtt_publisher_t* publisher, int camera);

// Ends every camera's publishing still going and frees the publisher.
void mqtt_publisher_stop(mqtt_publisher_t* publisher);

#endif
