#include "publish/publish.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "host/camera_setup.h"
#include "host/host_library.h"
#include "host/live_camera.h"
#include "mqtt/mqtt_publisher.h"
#include "output/frame.h"
#include "publish/publish_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long one wait for a frame lasts at most: the longest a stop waits to be noticed.
constexpr int32_t wait_slice_ms = 200;
// How long a camera whose capture has ended waits for the broker to take its last alarm changes.
constexpr auto delivery_wait = std::chrono::seconds(10);

// Set by the handler of SIGINT and SIGTERM; read by the main loop between two looks.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_publish_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

// One camera of the command.
struct camera_t {
    mqtt_camera_t described; // what the publisher is told of it
    int number = -1;         // the publisher's number for it, once added
    quillet_camera_t* handle = nullptr;
    const host_library_t* calls = nullptr;
    mqtt_publisher_t* publisher = nullptr;
    std::thread thread;
    // 0 while capture runs; the end reason once it has ended (written by the camera's thread).
    std::atomic<int> ended{0};
    std::atomic<bool> stopping{false};
    bool reconnect = true;               // opened with QUILLET_RECONNECT
    clock_type::time_point ended_seen{}; // when the main loop first saw it ended
};

// The camera's thread: takes every frame and hands it to the publisher.
void camera_main(camera_t* c)
{
    std::vector<uint8_t> picture(picture_bytes);
    std::vector<uint16_t> temperature(temperature_values);
    std::vector<float> celsius(temperature_values);
    std::vector<quillet_region_result_t> results(QUILLET_MAX_REGIONS);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.celsius = celsius.data();
    frame.regions = results.data();
    frame.region_capacity = QUILLET_MAX_REGIONS;
    uint64_t last = 0;
    bool lost = false;
    // A wait that times out is where a lost device shows (the camera of QUILLET_RECONNECT waits
    // for it meanwhile); the first frame after tells its return.
    auto look = [&](bool frame_came) {
        quillet_status_t status{};
        status.size = sizeof status;
        if (c->calls->camera_status(c->handle, &status) != QUILLET_OK) {
            return;
        }
        bool connected = frame_came || status.connected != 0;
        if (connected == !lost) {
            return;
        }
        lost = !connected;
        double away_s = 0;
        if (connected && status.lost_ns > 0) {
            away_s = static_cast<double>(frame.timestamp_ns - status.lost_ns) / 1e9;
        }
        mqtt_publisher_device(c->publisher, c->number, connected, status.reconnects, away_s);
    };
    while (!c->stopping.load()) {
        for (auto& r : results) {
            r.size = sizeof r;
        }
        int rc = c->calls->camera_wait_frame(c->handle, &frame, last, wait_slice_ms);
        if (rc == QUILLET_E_TIMEOUT) {
            if (c->reconnect) {
                look(false);
            }
            continue;
        }
        if (rc != QUILLET_OK) {
            quillet_status_t status{};
            status.size = sizeof status;
            c->calls->camera_status(c->handle, &status);
            c->ended.store(status.end_reason != 0 ? status.end_reason : QUILLET_END_FAILURES);
            return;
        }
        if (lost) {
            look(true);
        }
        mqtt_publisher_frame(c->publisher, c->number, frame);
        last = frame.sequence;
    }
}

// The options, the password and the library the command runs with: 0, or the exit status of a
// command that cannot start (its line printed).
int load_command(const cli_options_t& cli, publish_options_t* options, std::string* password,
                 host_library_t* library)
{
    std::string error;
    if (publish_options_from(cli, options, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n(quillet publish --help tells the options)\n",
                     error.c_str());
        return 2;
    }
    if (!options->password_file.empty() &&
        publish_read_password(options->password_file, password, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    if (host_library_load(options->library, library, &error) != 0 ||
        host_check_camera_functions(*library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Names camera i of the command and reads its stream from the listing: 0, or the exit status
// when its id is another camera's or --rate is above its rate.
int describe_camera(const publish_options_t& options, size_t i, const host_library_t& calls,
                    const std::vector<std::unique_ptr<camera_t>>& cameras, mqtt_camera_t* d)
{
    std::vector<quillet_device_t> devices = host_list_devices(calls, options.cameras[i].camera);
    d->camera = host_resolve_auto(options.cameras[i].camera, devices);
    d->id = publish_camera_id(options.cameras[i].id, d->camera, devices, i);
    for (const auto& other : cameras) {
        if (other->described.id == d->id) {
            std::fprintf(stderr, "quillet: two cameras with the id %s: give one --camera %s=ID\n",
                         d->id.c_str(), d->camera.c_str());
            return 2;
        }
    }
    host_stream_t stream = host_camera_stream(d->camera, devices);
    d->modes = stream.modes;
    if (stream.fps > 0) {
        d->fps = stream.fps;
    }
    if (options.rate > d->fps) {
        std::fprintf(stderr, "quillet: --rate %g is above the camera's %d frames a second (%s)\n",
                     options.rate, d->fps, d->camera.c_str());
        return 2;
    }
    return 0;
}

// Opens the described camera with its measurement settings: 0 with c->handle, or the exit
// status with its line printed. *settings_rc is what the settings given after the open (by a
// library that does not take them with it) returned.
int open_camera(const cli_options_t& cli, const publish_options_t& options, camera_t* c,
                int* settings_rc)
{
    const host_library_t& calls = *c->calls;
    mqtt_camera_t& d = c->described;
    // a replay measures with its recording's settings, under the options, as every command
    measure_settings_t settings;
    std::string why;
    if (measure_settings_for(cli.measure, d.camera, &settings, &why) != 0) {
        std::fprintf(stderr, "quillet: %s\n", why.c_str());
        return 2;
    }
    quillet_options_t open_options{};
    open_options.size = sizeof open_options;
    open_options.camera = d.camera.c_str();
    // a camera that drops off the bus is waited for, not the end (--no-reconnect: it is)
    c->reconnect = !options.no_reconnect;
    open_options.flags = c->reconnect ? QUILLET_RECONNECT : 0;
    // The settings go with the open, so that the first frame is measured with them and no alarm
    // change of it is lost; no --region keeps the regions the camera has (a recording's own).
    bool at_open = false;
    int rc = live_camera_open_with_settings(calls, open_options, &settings.measurement,
                                            settings.regions, &c->handle, &at_open, settings_rc);
    if (rc != QUILLET_OK) {
        std::fprintf(stderr, "quillet: the camera %s did not start: %s\n", d.camera.c_str(),
                     calls.error_text(rc));
        return 1;
    }
    d.handle = c->handle;
    d.measurement = settings.measurement;
    d.regions = settings.regions;
    return 0;
}

// Opens every camera before anything is published: a camera that is not there is an error of
// the command, found before any broker hears of it. 0, or the exit status; the cameras opened
// are in *cameras either way.
int open_cameras(const cli_options_t& cli, const publish_options_t& options,
                 const host_library_t& calls, mqtt_publisher_t* publisher,
                 std::vector<std::unique_ptr<camera_t>>* cameras)
{
    for (size_t i = 0; i < options.cameras.size(); ++i) {
        auto c = std::make_unique<camera_t>();
        c->calls = &calls;
        c->publisher = publisher;
        int settings_rc = QUILLET_OK;
        int status_code = describe_camera(options, i, calls, *cameras, &c->described);
        if (status_code == 0) {
            status_code = open_camera(cli, options, c.get(), &settings_rc);
        }
        if (status_code != 0) {
            return status_code;
        }
        // The camera streams from its open; its thread takes frames from now on while the next
        // cameras open, and its alarm changes wait in the publisher until the broker is there.
        c->number = mqtt_publisher_add(publisher, c->described);
        c->thread = std::thread(camera_main, c.get());
        cameras->push_back(std::move(c));
        if (settings_rc != QUILLET_OK) {
            std::fprintf(stderr,
                         "quillet: the camera refused the measurement settings or "
                         "regions: %s\n",
                         calls.error_text(settings_rc));
            return 2;
        }
    }
    return 0;
}

// Waits for the camera's thread to leave (once; it has left, or been told to). True when the
// camera ended by a failure, which is then told.
bool leave_thread(camera_t* c)
{
    if (!c->thread.joinable()) {
        return false;
    }
    c->thread.join();
    int ended = c->ended.load();
    if (ended == 0 || ended == QUILLET_END_SOURCE_ENDED || c->handle == nullptr) {
        return false;
    }
    std::fprintf(stderr, "quillet: the camera %s ended: %s\n", c->described.camera.c_str(),
                 ended == QUILLET_END_FAILURES  ? "three fetches in a row failed"
                 : ended == QUILLET_END_BUDGET  ? "its frame budget was spent"
                 : ended == QUILLET_END_STOPPED ? "it was stopped"
                                                : "it did not start");
    return true;
}

// Ends one camera: its thread gone, its offline status, its camera closed.
void finish_camera(camera_t* c, bool* camera_failed)
{
    *camera_failed = leave_thread(c) || *camera_failed;
    if (c->number >= 0) {
        mqtt_publisher_end_camera(c->publisher, c->number);
    }
    if (c->handle != nullptr) {
        c->calls->close(c->handle);
        c->handle = nullptr;
    }
}

// One look at the cameras: a camera that has ended goes offline once what it had to say is
// delivered (or the broker had long enough for it), while the others go on. True when every
// camera has ended.
bool finish_ended_cameras(const std::vector<std::unique_ptr<camera_t>>& cameras,
                          bool* camera_failed)
{
    bool all_ended = true;
    for (auto& c : cameras) {
        if (c->ended.load() == 0) {
            all_ended = false;
            continue;
        }
        if (c->handle == nullptr) {
            continue;
        }
        auto now = clock_type::now();
        if (c->ended_seen == clock_type::time_point{}) {
            c->ended_seen = now;
        }
        if (!mqtt_publisher_delivered(c->publisher, c->number) &&
            now - c->ended_seen < delivery_wait) {
            all_ended = false;
            continue;
        }
        finish_camera(c.get(), camera_failed);
    }
    return all_ended;
}

// Publishes until a signal, --seconds, a broker that refuses the command, or every camera's
// end: 0, or the exit status.
int publish_until_stop(const publish_options_t& options, mqtt_publisher_t* publisher,
                       const std::vector<std::unique_ptr<camera_t>>& cameras, bool* camera_failed)
{
    mqtt_publisher_connect(publisher);
    auto started = clock_type::now();
    int status_code = 0;
    while (stop_signal == 0) {
        if (options.seconds > 0 &&
            std::chrono::duration<double>(clock_type::now() - started).count() >= options.seconds) {
            break;
        }
        std::string reason;
        if (mqtt_publisher_failed(publisher, &reason)) {
            std::fprintf(stderr, "quillet: %s\n", reason.c_str());
            status_code = 2;
        }
        bool all_ended = finish_ended_cameras(cameras, camera_failed);
        if (status_code != 0 || all_ended) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_code;
}

// The end: every camera's thread leaves, the last statuses go out side by side, the cameras
// close.
void shut_down(mqtt_publisher_t* publisher, const std::vector<std::unique_ptr<camera_t>>& cameras,
               bool* camera_failed)
{
    for (auto& c : cameras) {
        c->stopping.store(true);
    }
    for (auto& c : cameras) {
        *camera_failed = leave_thread(c.get()) || *camera_failed;
    }
    mqtt_publisher_stop(publisher);
    for (auto& c : cameras) {
        if (c->handle != nullptr) {
            c->calls->close(c->handle);
            c->handle = nullptr;
        }
    }
}

} // namespace

int run_publish(const cli_options_t& cli)
{
    publish_options_t options;
    std::string password;
    host_library_t library;
    int status_code = load_command(cli, &options, &password, &library);
    if (status_code != 0) {
        return status_code;
    }
    std::signal(SIGINT, on_publish_stop_signal);
    std::signal(SIGTERM, on_publish_stop_signal);
#if !defined(_WIN32)
    // a broker that goes away mid-write must be a failed write, not the end of the process
    std::signal(SIGPIPE, SIG_IGN);
#endif
    mqtt_publisher_library_init();
    mqtt_publisher_t* publisher = mqtt_publisher_new(options, password, &library, "quillet publish",
                                                     static_cast<int>(options.cameras.size()));
    std::vector<std::unique_ptr<camera_t>> cameras;
    bool camera_failed = false;
    status_code = open_cameras(cli, options, library, publisher, &cameras);
    if (status_code == 0) {
        status_code = publish_until_stop(options, publisher, cameras, &camera_failed);
    }
    shut_down(publisher, cameras, &camera_failed);
    mqtt_publisher_library_cleanup();
    if (stop_signal != 0) {
        std::fprintf(stderr, "quillet: publish stopped by %s\n",
                     stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    }
    std::fflush(stderr);
    return status_code != 0 ? status_code : camera_failed ? 1 : 0;
}
