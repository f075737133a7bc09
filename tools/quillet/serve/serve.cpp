#include "serve/serve.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "host/camera_setup.h"
#include "host/host_library.h"
#include "mqtt/mqtt_publisher.h"
#include "output/publish_payload.h"
#include "rtsp/rtsp_server.h"
#include "serve/serve_camera.h"
#include "serve/serve_http.h"
#include "serve/serve_modbus.h"
#include "serve/serve_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Set by the handler of SIGINT and SIGTERM; read by the main loop between two looks.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_serve_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

// The cameras' MQTT side. The page, the API and MQTT's own set commands tell the publisher of a
// camera's new settings from their threads, while the main thread may end the camera's
// publishing: a camera's end waits (lock, done) until no such call is in flight, and none
// begins after it.
struct serve_mqtt_t {
    mqtt_publisher_t* publisher = nullptr;
    std::mutex lock;
    std::condition_variable done;
    std::vector<bool> ended; // the camera's publishing has ended (or is ending)
    int in_flight = 0;
};

void mqtt_tell_settings(serve_mqtt_t* m, int index, serve_camera_t* c)
{
    {
        std::lock_guard<std::mutex> hold(m->lock);
        if (m->publisher == nullptr || m->ended[static_cast<size_t>(index)]) {
            return;
        }
        ++m->in_flight;
    }
    quillet_measurement_t measurement;
    std::vector<quillet_region_t> regions;
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        measurement = c->measurement;
        regions = c->regions;
    }
    mqtt_publisher_settings(m->publisher, index, measurement, regions);
    std::lock_guard<std::mutex> hold(m->lock);
    --m->in_flight;
    m->done.notify_all();
}

// Marks camera index (or every camera, index -1) as ended and waits until no settings call is
// in flight.
void mqtt_close_door(serve_mqtt_t* m, int index)
{
    std::unique_lock<std::mutex> hold(m->lock);
    for (size_t i = 0; i < m->ended.size(); ++i) {
        if (index < 0 || static_cast<size_t>(index) == i) {
            m->ended[i] = true;
        }
    }
    m->done.wait(hold, [&] { return m->in_flight == 0; });
}

// The cameras' RTSP side, behind the page's password: each frame handed to it after whatever
// else takes it. Null, with the reason in *error, when it could not start.
rtsp_server_t* start_rtsp(const serve_options_t& options, const serve_http_settings_t& web,
                          std::vector<std::unique_ptr<serve_camera_t>>& cameras, std::string* error)
{
    rtsp_settings_t settings;
    settings.options = options.rtsp;
    settings.orientation = options.orientation;
    if (web.password.required) {
        const serve_password_t* password = &web.password;
        settings.password_ok = [password](const char* given) {
            return serve_password_ok(*password, given);
        };
    }
    std::vector<rtsp_camera_t> offered;
    for (const auto& c : cameras) {
        offered.push_back(rtsp_camera_t{c->id, c->fps});
    }
    rtsp_server_t* rtsp = rtsp_server_start(settings, offered, error);
    for (size_t i = 0; rtsp != nullptr && i < cameras.size(); ++i) {
        auto before = std::move(cameras[i]->on_frame);
        cameras[i]->on_frame = [before, rtsp, i](const quillet_frame_t& frame) {
            if (before) {
                before(frame);
            }
            rtsp_server_feed(rtsp, static_cast<int>(i), frame);
        };
    }
    return rtsp;
}

// What the steps of one serve share: its options, the library, the cameras and the servers
// started for them, and the exit code so far.
struct serve_run_t {
    serve_options_t options;
    serve_http_settings_t web;
    host_library_t library;
    std::vector<std::unique_ptr<serve_camera_t>> cameras;
    serve_mqtt_t mqtt;
    serve_modbus_t* modbus = nullptr;
    rtsp_server_t* rtsp = nullptr;
    serve_http_t* http = nullptr;
    std::string error;
    int status_code = 0;
};

// Reads the options and the page's password, loads the library and takes the stop signals;
// the exit code when serve cannot begin, -1 when it can.
int serve_begin(const cli_options_t& cli, serve_run_t* s)
{
    serve_options_t& options = s->options;
    if (serve_options_from(cli, &options, &s->error) != 0) {
        std::fprintf(stderr, "quillet: %s\n(quillet serve --help tells the options)\n",
                     s->error.c_str());
        return 2;
    }
    serve_http_settings_t& web = s->web;
    web.host = options.http_host;
    web.port = options.http_port;
    web.tls_cert = options.tls_cert;
    web.tls_key = options.tls_key;
    web.viewers = options.viewers;
    if (!options.http_password_file.empty() &&
        serve_password_load(options.http_password_file, options.http_user, &web.password,
                            &s->error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", s->error.c_str());
        return 2;
    }
    if (host_library_load(options.library, &s->library, &s->error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", s->error.c_str());
        return 1;
    }
    if (host_check_camera_functions(s->library, &s->error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", s->error.c_str());
        return 1;
    }
    std::signal(SIGINT, on_serve_stop_signal);
    std::signal(SIGTERM, on_serve_stop_signal);
#if !defined(_WIN32)
    // a viewer that goes away mid-write must be a failed write, not the end of the process
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return -1;
}

// Opens each camera asked for under an id of its own; the first that cannot be sets the exit
// code and stops the rest.
void serve_open_cameras(serve_run_t* s)
{
    const serve_options_t& options = s->options;
    std::vector<std::unique_ptr<serve_camera_t>>& cameras = s->cameras;
    for (size_t i = 0; i < options.cameras.size() && s->status_code == 0; ++i) {
        auto c = std::make_unique<serve_camera_t>();
        c->calls = &s->library;
        c->reconnect = !options.no_reconnect;
        c->orientation = options.orientation;
        c->history_min = options.history_min;
        std::vector<quillet_device_t> devices =
            host_list_devices(s->library, options.cameras[i].camera);
        c->camera = host_resolve_auto(options.cameras[i].camera, devices);
        c->id = publish_camera_id(options.cameras[i].id, c->camera, devices, i);
        for (const auto& other : cameras) {
            if (other->id == c->id) {
                std::fprintf(stderr,
                             "quillet: two cameras with the id %s: give one --camera "
                             "%s=ID\n",
                             c->id.c_str(), c->camera.c_str());
                s->status_code = 2;
            }
        }
        if (s->status_code != 0) {
            break;
        }
        host_stream_t stream = host_camera_stream(c->camera, devices);
        c->modes = stream.modes;
        if (stream.fps > 0) {
            c->fps = stream.fps;
        }
        if (serve_camera_open(c.get(), options.measurement, options.regions, &s->error) != 0) {
            std::fprintf(stderr, "quillet: %s\n", s->error.c_str());
            s->status_code = 1;
            break;
        }
        // a line at a loss and one at the return, as MQTT's publisher prints them when there is
        // one (it takes this over then)
        c->on_device = [id = c->id](bool connected, uint32_t reconnects, double away_s) {
            if (connected) {
                std::fprintf(
                    stderr, "quillet serve: %s: the camera is back after %.1f s (%u reconnect%s)\n",
                    id.c_str(), away_s, static_cast<unsigned>(reconnects),
                    reconnects == 1 ? "" : "s");
            } else {
                std::fprintf(stderr,
                             "quillet serve: %s: the camera is lost; waiting for it to come back\n",
                             id.c_str());
            }
            std::fflush(stderr);
        };
        cameras.push_back(std::move(c));
    }
}

// Publishes every camera on MQTT, when a broker is given: its frames, and its settings
// whenever they change, whoever changes them.
void serve_start_mqtt(serve_run_t* s)
{
    const serve_options_t& options = s->options;
    std::vector<std::unique_ptr<serve_camera_t>>& cameras = s->cameras;
    serve_mqtt_t& mqtt = s->mqtt;
    std::string password;
    if (!options.mqtt.password_file.empty() &&
        mqtt_read_password(options.mqtt.password_file, &password, &s->error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", s->error.c_str());
        s->status_code = 2;
    }
    for (auto& c : cameras) {
        if (options.mqtt.rate > c->fps) {
            std::fprintf(stderr,
                         "quillet: --rate %g is above the camera's %d frames a second (%s)\n",
                         options.mqtt.rate, c->fps, c->camera.c_str());
            s->status_code = 2;
        }
    }
    if (s->status_code != 0) {
        return;
    }
    mqtt_publisher_library_init();
    mqtt.publisher = mqtt_publisher_new(options.mqtt, password, &s->library, "quillet serve",
                                        static_cast<int>(cameras.size()));
    mqtt.ended.assign(cameras.size(), false);
    for (size_t i = 0; i < cameras.size(); ++i) {
        serve_camera_t* c = cameras[i].get();
        int index = static_cast<int>(i);
        mqtt_camera_t given;
        given.handle = c->handle;
        given.camera = c->camera;
        given.id = c->id;
        given.modes = c->modes;
        given.fps = c->fps;
        given.measurement = c->measurement;
        given.regions = c->regions;
        serve_mqtt_t* m = &mqtt;
        given.apply = [m, index, c](const std::string& payload, bool* accepted) {
            std::string answer = serve_camera_apply(c, payload, accepted);
            if (*accepted) {
                mqtt_tell_settings(m, index, c);
            }
            return answer;
        };
        mqtt_publisher_add(mqtt.publisher, given);
        c->on_frame = [m, index](const quillet_frame_t& frame) {
            mqtt_publisher_frame(m->publisher, index, frame);
        };
        // the status turns reconnecting while the device is lost, as publish's does
        c->on_device = [m, index](bool connected, uint32_t reconnects, double away_s) {
            mqtt_publisher_device(m->publisher, index, connected, reconnects, away_s);
        };
    }
    s->web.settings_changed = [m = &mqtt, &cameras](serve_camera_t* changed) {
        for (size_t i = 0; i < cameras.size(); ++i) {
            if (cameras[i].get() == changed) {
                mqtt_tell_settings(m, static_cast<int>(i), changed);
            }
        }
    };
    mqtt_publisher_connect(mqtt.publisher);
}

// Starts the page and its API over the cameras.
void serve_start_http(serve_run_t* s)
{
    std::vector<serve_camera_t*> shown;
    for (auto& c : s->cameras) {
        shown.push_back(c.get());
    }
    s->http = serve_http_start(s->web, shown, &s->error);
    if (s->http == nullptr) {
        std::fprintf(stderr, "quillet: %s\n", s->error.c_str());
        s->status_code = 1;
    }
}

// Says where the page and the streams are, then serves until a stop signal, the time asked
// for, or a failed broker, telling of each camera that goes offline; the page stops last.
void serve_wait(serve_run_t* s)
{
    const serve_options_t& options = s->options;
    std::vector<std::unique_ptr<serve_camera_t>>& cameras = s->cameras;
    serve_mqtt_t& mqtt = s->mqtt;
    std::printf("quillet serve: %s://%s:%d/\n", options.tls_cert.empty() ? "http" : "https",
                options.http_host.c_str(), serve_http_port(s->http));
    for (size_t i = 0; s->rtsp != nullptr && i < cameras.size(); ++i) {
        std::printf("quillet serve: rtsp://%s:%d/%s\n", options.rtsp.host.c_str(),
                    rtsp_server_port(s->rtsp), cameras[i]->id.c_str());
    }
    std::fflush(stdout);
    auto started = clock_type::now();
    std::vector<bool> told(cameras.size(), false);
    while (stop_signal == 0) {
        if (options.seconds > 0 &&
            std::chrono::duration<double>(clock_type::now() - started).count() >= options.seconds) {
            break;
        }
        std::string reason;
        if (mqtt.publisher != nullptr && mqtt_publisher_failed(mqtt.publisher, &reason)) {
            std::fprintf(stderr, "quillet: %s\n", reason.c_str());
            s->status_code = 2;
            break;
        }
        // a camera that has ended stays on the page as offline while the others go on, and
        // goes offline on MQTT
        for (size_t i = 0; i < cameras.size(); ++i) {
            if (!told[i] && serve_camera_state(cameras[i].get()) == SERVE_OFFLINE) {
                std::fprintf(stderr, "quillet serve: the camera %s is offline\n",
                             cameras[i]->id.c_str());
                told[i] = true;
                if (mqtt.publisher != nullptr) {
                    serve_camera_halt(cameras[i].get());
                    mqtt_close_door(&mqtt, static_cast<int>(i));
                    mqtt_publisher_end_camera(mqtt.publisher, static_cast<int>(i));
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    serve_http_stop(s->http);
}

// The end: the viewers have gone; the cameras' threads stop, their publishing ends (their last
// status out), and only then are their cameras closed.
void serve_shut_down(serve_run_t* s)
{
    for (auto& c : s->cameras) {
        serve_camera_halt(c.get());
    }
    rtsp_server_stop(s->rtsp); // no frame is fed any more
    if (s->mqtt.publisher != nullptr) {
        mqtt_close_door(&s->mqtt, -1);
        mqtt_publisher_stop(s->mqtt.publisher);
        mqtt_publisher_library_cleanup();
    }
    serve_modbus_stop(s->modbus);
    for (auto& c : s->cameras) {
        serve_camera_close(c.get());
    }
    if (stop_signal != 0) {
        std::fprintf(stderr, "quillet: serve stopped by %s\n",
                     stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    }
    std::fflush(stderr);
}

} // namespace

int run_serve(const cli_options_t& cli)
{
    serve_run_t s;
    const int early = serve_begin(cli, &s);
    if (early >= 0) {
        return early;
    }
    serve_open_cameras(&s);
    if (s.status_code == 0 && !s.options.mqtt.host.empty()) {
        serve_start_mqtt(&s);
    }
    serve_mqtt_t* mqtt = &s.mqtt;
    if (s.status_code == 0 &&
        serve_modbus_start(
            cli, s.cameras, [mqtt](int i, serve_camera_t* c) { mqtt_tell_settings(mqtt, i, c); },
            &s.modbus, &s.error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", s.error.c_str());
        s.status_code = 1;
    }
    if (s.status_code == 0 && !s.options.rtsp.address.empty() &&
        (s.rtsp = start_rtsp(s.options, s.web, s.cameras, &s.error)) == nullptr) {
        std::fprintf(stderr, "quillet: %s\n", s.error.c_str());
        s.status_code = 1;
    }
    for (auto& c : s.cameras) {
        serve_camera_run(c.get());
    }
    if (s.status_code == 0) {
        serve_start_http(&s);
    }
    if (s.http != nullptr) {
        serve_wait(&s);
    }
    serve_shut_down(&s);
    return s.status_code;
}
