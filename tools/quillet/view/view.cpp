#include "view/view.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "cli/camera_lines.h"
#include "cli/measure_options.h"
#include "cli/orientation.h"
#include "host/cameras.h"
#include "host/host_library.h"
#include "output/file_names.h"
#include "output/frame.h"
#include "output/png_write.h"
#include "output/record_session.h"
#include "output/sidecar.h"
#include "output/snapshot.h"
#include "output/view_measure.h"
#include "quillet/internal/measurement.h"
#include "view/view_render.h"
#include "view/view_video.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char* const window_name = "quillet view";

// Set by the SIGINT and SIGTERM handlers, read by the view's loop on every turn (a few
// milliseconds). Lock-free atomic: the one kind of shared data a handler may touch.
std::atomic<int> stop_signal{0};

void on_stop_signal(int signal_number)
{
    stop_signal.store(signal_number);
}

// What the mouse did since the loop last looked: written by highgui's mouse callback, read by
// the view's loop; both run on the main thread (the callback from inside cv::waitKey).
struct mouse_event_t {
    int event;
    int x;
    int y;
    int flags;
};
struct mouse_t {
    int x = -1;
    int y = -1;
    std::deque<mouse_event_t> events;
};

void on_mouse(int event, int x, int y, int flags, void* data)
{
    mouse_t* mouse = static_cast<mouse_t*>(data);
    mouse->x = x;
    mouse->y = y;
    if (event == cv::EVENT_LBUTTONDOWN || event == cv::EVENT_LBUTTONUP) {
        mouse->events.push_back({event, x, y, flags});
    }
}

// Two plain decimal numbers "LOW,HIGH", LOW below HIGH.
bool parse_pair(const std::string& text, double* low, double* high)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    auto one = [](const std::string& s, double* v) {
        if (s.empty() || s.find_first_not_of("-.0123456789") != std::string::npos) {
            return false;
        }
        char* end = nullptr;
        *v = std::strtod(s.c_str(), &end);
        return end == s.c_str() + s.size() && std::isfinite(*v);
    };
    return one(text.substr(0, comma), low) && one(text.substr(comma + 1), high) && *low < *high;
}

// The screen's size (its work area where the system says, without the task bar), or false.
bool screen_size(int* width, int* height)
{
#if defined(_WIN32)
    RECT area;
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0) && area.right > area.left) {
        *width = area.right - area.left;
        *height = area.bottom - area.top;
        return true;
    }
    *width = GetSystemMetrics(SM_CXSCREEN);
    *height = GetSystemMetrics(SM_CYSCREEN);
    return *width > 0 && *height > 0;
#else
    // Xlib is loaded only to ask: the window toolkit has it loaded already on X11, and a
    // desktop without it (Wayland alone) falls back to the scale asked for.
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) {
        return false;
    }
    using open_t = void* (*)(const char*);
    using size_t_ = int (*)(void*, int);
    using screen_t = int (*)(void*);
    using close_t = int (*)(void*);
    auto open_display = reinterpret_cast<open_t>(dlsym(x11, "XOpenDisplay"));
    auto default_screen = reinterpret_cast<screen_t>(dlsym(x11, "XDefaultScreen"));
    auto display_width = reinterpret_cast<size_t_>(dlsym(x11, "XDisplayWidth"));
    auto display_height = reinterpret_cast<size_t_>(dlsym(x11, "XDisplayHeight"));
    auto close_display = reinterpret_cast<close_t>(dlsym(x11, "XCloseDisplay"));
    bool found = false;
    if (open_display && default_screen && display_width && display_height && close_display) {
        void* display = open_display(nullptr);
        if (display != nullptr) {
            const int screen = default_screen(display);
            *width = display_width(display, screen);
            *height = display_height(display, screen);
            found = *width > 0 && *height > 0;
            close_display(display);
        }
    }
    dlclose(x11);
    return found;
#endif
}

#if !defined(_WIN32)
// Whether the X display of DISPLAY opens: the window toolkit ends the process when it cannot
// open one, so the view asks first. True as well when Xlib cannot be loaded (nothing to ask).
bool display_opens(void)
{
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) {
        return true;
    }
    using open_t = void* (*)(const char*);
    using close_t = int (*)(void*);
    auto open_display = reinterpret_cast<open_t>(dlsym(x11, "XOpenDisplay"));
    auto close_display = reinterpret_cast<close_t>(dlsym(x11, "XCloseDisplay"));
    bool opens = true;
    if (open_display != nullptr && close_display != nullptr) {
        void* display = open_display(nullptr);
        opens = display != nullptr;
        if (display != nullptr) {
            close_display(display);
        }
    }
    dlclose(x11);
    return opens;
}
#endif

// Room kept for the window's frame and title bar, and for a panel of the desktop.
const int frame_width = 16;
const int frame_height = 72;

// A region's name made of a stem and the first number not yet taken.
std::string free_region_name(const std::vector<quillet_region_t>& regions, const char* stem)
{
    for (int n = 1;; ++n) {
        const std::string name = stem + std::to_string(n);
        bool taken = false;
        for (const quillet_region_t& r : regions) {
            taken = taken || name == r.name;
        }
        if (!taken) {
            return name;
        }
    }
}

// Everything the window shows of one frame, kept while the view is frozen.
struct shown_frame_t {
    std::vector<uint16_t> temperature = std::vector<uint16_t>(temperature_values);
    std::vector<float> celsius = std::vector<float>(temperature_values);
    std::vector<quillet_region_result_t> results;
    bool results_valid = false; // the results are of the regions the view has now
    uint64_t sequence = 0;
    int64_t timestamp_ns = 0;
};

// True when the library's results are those of regions (the same count and names): a change of
// regions reaches the library's results from the next frame it cuts.
bool results_match(const std::vector<quillet_region_t>& regions,
                   const std::vector<quillet_region_result_t>& results, int count)
{
    if (count != static_cast<int>(regions.size()) || results.size() < regions.size()) {
        return false;
    }
    for (size_t i = 0; i < regions.size(); ++i) {
        if (std::strncmp(regions[i].name, results[i].name, QUILLET_REGION_NAME_BYTES) != 0) {
            return false;
        }
    }
    return true;
}

// A recording: the raw frames (FFV1 in Matroska) and the coloured video beside it.
struct view_recording_t {
    bool on = false;
    std::string stem;
    record_session_t raw;
    view_video_t* video = nullptr;
    int width = 0; // the video's size, fixed while it records (even, as MPEG-4 wants it)
    int height = 0;
    cv::Mat picture;
};

// Ends a recording and says what it holds.
void end_recording(view_recording_t* r)
{
    if (!r->on) {
        return;
    }
    r->on = false;
    std::string error;
    const unsigned long long frames = r->raw.frames;
    const long long video_frames = view_video_frames(r->video);
    if (record_session_end(&r->raw, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot complete %s: %s\n", r->raw.path.c_str(),
                     error.c_str());
    }
    std::string video_error;
    if (view_video_end(r->video, &video_error) != 0) {
        std::fprintf(stderr, "quillet: cannot complete %s.mp4: %s\n", r->stem.c_str(),
                     video_error.c_str());
    }
    r->video = nullptr;
    std::fprintf(stderr, "quillet: recorded %llu frames into %s.mkv and %lld into %s.mp4\n", frames,
                 r->stem.c_str(), video_frames, r->stem.c_str());
}

} // namespace

namespace {

// Reads one of the view's options into *o: 0, or -1 with the reason in *error.
int parse_view_option(const std::string& name, const std::string& value, view_options_t* o,
                      std::string* error)
{
    if (name == "--mirror" || name == "--flip" || name == "--rotate") {
        return orientation_option_parse(name, value, &o->orientation, error);
    } else if (name == "--unit") {
        if (value != "C" && value != "F") {
            *error = "--unit must be C or F, not " + cli_shown(value);
            return -1;
        }
        o->fahrenheit = value == "F";
    } else if (name == "--range" || name == "--isotherm") {
        double low = 0;
        double high = 0;
        if (!parse_pair(value, &low, &high)) {
            *error = name + " must be two decimal numbers, the lower first (20.5,30), not " +
                     cli_shown(value);
            return -1;
        }
        if (name == "--range") {
            o->range_given = true;
            o->range_low = low;
            o->range_high = high;
        } else {
            o->isotherm_given = true;
            o->isotherm_low = low;
            o->isotherm_high = high;
        }
    }
    return 0;
}

// Checks the value as the option is read (a bad one is a usage error before anything runs) and
// keeps it for view_options_from.
int store_view_option(const char* name, const std::string& value, cli_options_t* options,
                      std::string* error)
{
    view_options_t ignored;
    if (parse_view_option(name, value, &ignored, error) != 0) {
        return -1;
    }
    options->extra[name].push_back(value);
    return 0;
}

#define VIEW_STORE(function, option)                                                               \
    int function(const std::string& value, cli_options_t* options, std::string* error)             \
    {                                                                                              \
        return store_view_option(option, value, options, error);                                   \
    }
VIEW_STORE(store_unit, "--unit")
VIEW_STORE(store_range, "--range")
VIEW_STORE(store_isotherm, "--isotherm")
#undef VIEW_STORE

int store_scale(const std::string& value, cli_options_t* options, std::string* error)
{
    long v = 0;
    if (!cli_parse_whole(value, 1, 8, &v)) {
        *error = "--scale must be a whole number from 1 to 8, not " + cli_shown(value);
        return -1;
    }
    options->scale = static_cast<int>(v);
    return 0;
}

const cli_option_spec_t opt_scale = {
    "--scale", "N", "window pixels per picture pixel, 1 to 8 (default 3)", store_scale};

const cli_option_spec_t opt_unit = {
    "--unit", "C|F", "degrees Celsius (default) or Fahrenheit on the colour bar and the readouts",
    store_unit};
const cli_option_spec_t opt_range = {"--range", "LOW,HIGH",
                                     "lock the colour range to LOW..HIGH (in the unit of --unit)",
                                     store_range};
const cli_option_spec_t opt_isotherm = {
    "--isotherm", "FROM,TO",
    "paint the pixels whose object temperature lies in FROM..TO (in the unit of --unit) in one "
    "colour",
    store_isotherm};

} // namespace

const std::vector<const cli_option_spec_t*>& view_option_rows(void)
{
    static const std::vector<const cli_option_spec_t*> rows = [] {
        std::vector<const cli_option_spec_t*> all = cli_orientation_rows();
        all.insert(all.end(), {&opt_unit, &opt_range, &opt_isotherm});
        return all;
    }();
    return rows;
}

const std::vector<const cli_option_spec_t*>& view_command_rows(void)
{
    static const std::vector<const cli_option_spec_t*> rows = [] {
        std::vector<const cli_option_spec_t*> all = {
            &cli_opt_camera, &cli_opt_palette, &opt_scale,       &cli_opt_out_folder,
            &cli_opt_quiet,  &cli_opt_verbose, &cli_opt_library, &cli_opt_no_reconnect};
        all.insert(all.end(), view_option_rows().begin(), view_option_rows().end());
        return cli_with_measurement(all);
    }();
    return rows;
}

int view_options_from(const cli_options_t& options, view_options_t* view, std::string* error)
{
    *view = view_options_t{};
    for (const cli_option_spec_t* row : view_option_rows()) {
        const auto found = options.extra.find(row->name);
        if (found == options.extra.end()) {
            continue;
        }
        for (const std::string& value : found->second) {
            if (parse_view_option(row->name, value, view, error) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

const char* view_command_help(void)
{
    return "Shows the live picture in a window: the sensor's own orientation (256 x 192, as the "
           "temperatures, the raw PNG and the regions are laid out) unless --rotate, --mirror or "
           "--flip say otherwise, scaled N times (smaller when the window would not fit the "
           "screen; the window resizes, and full screen is a key away), with a colour bar and "
           "its temperatures beside it and the readouts below: the frame rate (after the end, "
           "how many frames there were), the minimum, maximum and centre, the temperature under "
           "the pointer, the measurement settings and the view's. Temperatures are object "
           "temperatures, measured with the measurement options and regions below.\n"
           "Keys (h shows them in the window):\n"
           "  q Esc      quit\n"
           "  h          the keys over the picture\n"
           "  p          next palette\n"
           "  space      freeze the picture (a recording goes on)\n"
           "  s          snapshot into DIR: the picture as shown (view-TIME.png, at the window's "
           "size), the raw temperature frame (view-TIME-raw.png, 16-bit, 1/16 kelvin) and a JSON "
           "sidecar (view-TIME.json: time, camera, sequence, scale, settings, regions, the "
           "frame's minimum, maximum and mean, every region's results)\n"
           "  r          record into DIR, and stop: recording-TIME.mkv (every frame, raw, FFV1) "
           "and beside it recording-TIME.mp4 (the picture as shown, MPEG-4 Part 2, for ordinary "
           "players)\n"
           "  t m f      turn 90 degrees clockwise, mirror, flip\n"
           "  u          degrees Celsius or Fahrenheit\n"
           "  l          lock the colour range where it is, or follow each frame again\n"
           "  i          isotherm on or off (without --isotherm: the hottest tenth of the range)\n"
           "  c x        centre spot, hottest and coldest marks on or off\n"
           "  [ ]        emissivity down, up by 0.01\n"
           "  d Bksp     remove the region drawn last\n"
           "  n          nearest-neighbour or smooth scaling\n"
           "  w          full screen or window\n"
           "Mouse: a click places a spot, a drag a box, a drag with Shift or Ctrl held a line; "
           "each shows its name and readout (a spot's value; a box's and a line's minimum, "
           "maximum and mean). A region in alarm (--region ...:above=C or :below=C) is drawn in "
           "magenta, a colour no palette has, with its state in its readout.\n"
           "TIME is the local date and time to the millisecond (20261224-111626-123); a name "
           "that exists gets -2, -3, ... SIGINT and SIGTERM complete a recording and end the "
           "view with status 0.\n";
}

double view_fitting_scale(const view_orientation_t& o, double wanted, int screen_width,
                          int screen_height)
{
    const int room_w = screen_width - frame_width;
    const int room_h = screen_height - frame_height;
    const view_layout_t want = view_layout_at_scale(o, wanted);
    if (want.width <= room_w && want.height <= room_h) {
        return wanted;
    }
    return std::min(wanted, view_layout_in(o, room_w, room_h).scale);
}

namespace {

// Everything one view keeps from one turn of its loop to the next: what it was asked for, the
// library and the frame it fills, what is measured, what is shown, the mouse, the recording.
// The loop of run_view hands each turn's frame, mouse events and key to the steps below.
struct view_session_t {
    const cli_options_t* options = nullptr;
    host_library_t library;
    live_camera_t live;                // the camera the frames come from
    measure_settings_t start_settings; // what it measures with from its first frame
    std::string camera;                // as the sidecar names it
    view_settings_t settings;
    bool isotherm_set = false; // i has a range to show (--isotherm's, or the one i chose)
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;

    // the library's frame and the buffers it fills
    std::vector<uint8_t> picture = std::vector<uint8_t>(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temperature = std::vector<uint16_t>(temperature_values);
    std::vector<uint16_t> raw = std::vector<uint16_t>(QUILLET_RAW_BYTES / 2);
    std::vector<float> celsius = std::vector<float>(temperature_values);
    std::vector<quillet_region_result_t> results =
        std::vector<quillet_region_result_t>(QUILLET_MAX_REGIONS);
    quillet_frame_t frame{};

    mouse_t mouse;
    view_recording_t recording;
    view_layout_t layout;
    shown_frame_t shown;
    uint64_t sequence = 0;
    uint64_t frames_seen = 0;
    bool have_frame = false;
    bool frozen = false;
    bool window_seen = false;
    bool window_was_visible = false; // the window has been seen visible at least once
    bool ended = false;
    bool full_screen = false;
    bool pressed = false; // the left button is down on the picture
    int press_x = 0;
    int press_y = 0;
    int press_wx = 0;
    int press_wy = 0;
    int press_kind = QUILLET_REGION_BOX;
    std::string message; // the last thing done, for the readout
    std::string last_message;
    clock_type::time_point message_shown;
    std::deque<clock_type::time_point> recent; // frame times of the last second
    clock_type::time_point started;
    cv::Mat rendered;
    view_drawn_t drawn;
    view_status_t status;
    bool snapshot_pending = false;
    clock_type::time_point snapshot_asked;
};

// What the options ask of the view, checked, and the library loaded with its measurement set
// before the camera starts: -1 when all is ready, else the exit status.
int view_prepare(const cli_options_t& options, view_session_t* s)
{
    std::string error;
    view_options_t view;
    if (view_options_from(options, &view, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    if (prepare_output_folder(options.out, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write to %s: %s\n", options.out.c_str(),
                     error.c_str());
        return 2;
    }
    if (host_library_load(options.library, &s->library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
#if !defined(_WIN32)
    // Without a display, the window toolkit ends the process rather than fail a call.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0') &&
        (platform == nullptr || *platform == '\0')) {
        std::fprintf(stderr, "quillet: view needs a display, and DISPLAY is not set\n");
        return 1;
    }
    // An X display that is named but does not open (no server there, or one that refuses this
    // user) is said as such; a Wayland or other toolkit platform is left to the toolkit.
    const bool x11 =
        display != nullptr && *display != '\0' &&
        (platform == nullptr || *platform == '\0' || std::strcmp(platform, "xcb") == 0);
    if (x11 && !display_opens()) {
        std::fprintf(stderr,
                     "quillet: view cannot open the display %s (DISPLAY): no X server runs there, "
                     "or it refuses this user\n",
                     cli_shown(display).c_str());
        return 1;
    }
#endif
    view_settings_t& settings = s->settings;
    settings.palette =
        options.palette.empty() ? VIEW_LIBRARY_1 : view_palette_from_name(options.palette.c_str());
    if (settings.palette == VIEW_PALETTES) {
        settings.palette = VIEW_LIBRARY_1;
    }
    settings.orientation = view.orientation;
    settings.unit = view.fahrenheit ? VIEW_FAHRENHEIT : VIEW_CELSIUS;
    if (view.range_given) {
        settings.range_locked = true;
        settings.range_low_c = view_from_unit(view.range_low, settings.unit);
        settings.range_high_c = view_from_unit(view.range_high, settings.unit);
    }
    if (view.isotherm_given) {
        settings.isotherm = true;
        settings.isotherm_low_c = view_from_unit(view.isotherm_low, settings.unit);
        settings.isotherm_high_c = view_from_unit(view.isotherm_high, settings.unit);
    }
    s->isotherm_set = view.isotherm_given;
    // The library measures the object temperatures and the regions; the view draws them.
    const host_library_t& library = s->library;
    const char* missing = library.set_measurement == nullptr ? "quillet_set_measurement"
                          : library.set_regions == nullptr   ? "quillet_set_regions"
                                                             : nullptr;
    if (missing != nullptr) {
        std::fprintf(stderr, "quillet: %s\n", host_library_missing(library, missing).c_str());
        return 1;
    }
    // The measurement options (and a replayed recording's settings), set before the camera
    // starts; the keys and the mouse change them from there.
    measure_settings_t measured;
    if (measure_settings_for(options.measure, chosen_camera(options), &measured, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    s->start_settings = measured;
    s->measurement = measured.measurement;
    s->regions = measured.regions;
    s->camera = options.camera.empty()
                    ? (std::getenv("QUILLET_CAMERA") ? std::getenv("QUILLET_CAMERA") : "auto")
                    : options.camera;
    s->options = &options;
    quillet_frame_t& frame = s->frame;
    frame.size = sizeof frame;
    frame.bgr_image = s->picture.data();
    frame.temperature = s->temperature.data();
    frame.raw = s->raw.data();
    frame.celsius = s->celsius.data();
    frame.regions = s->results.data();
    frame.region_capacity = QUILLET_MAX_REGIONS;
    return -1;
}

// Opens the window at the scale asked for, or the largest that fits the screen, in its middle.
void open_window(view_session_t* s)
{
    // No toolbar (Qt builds of highgui add one): the window is the view, which is drawn at the
    // window's own size whenever that changes, so the toolkit never scales it.
    cv::namedWindow(window_name, cv::WINDOW_NORMAL | cv::WINDOW_FREERATIO | cv::WINDOW_GUI_NORMAL);
    cv::setMouseCallback(window_name, on_mouse, &s->mouse);

    double scale = s->options->scale;
    int screen_w = 0;
    int screen_h = 0;
    if (screen_size(&screen_w, &screen_h)) {
        const double fits = view_fitting_scale(s->settings.orientation, scale, screen_w, screen_h);
        if (fits < scale) {
            std::fprintf(stderr,
                         "quillet: at scale %g the window would not fit the screen of %d x %d; "
                         "it opens at scale %.2f\n",
                         scale, screen_w, screen_h, fits);
            scale = fits;
        }
    }
    s->layout = view_layout_at_scale(s->settings.orientation, scale);
    cv::resizeWindow(window_name, s->layout.width, s->layout.height);
    if (screen_w > 0) {
        cv::moveWindow(window_name, std::max(0, (screen_w - s->layout.width - frame_width) / 2),
                       std::max(0, (screen_h - s->layout.height - frame_height) / 2));
    }
}

// A recording in progress keeps the settings in force at each of its frames: the whole of them
// from the next frame it is given. A failure ends the recording.
void note_recording_settings(view_session_t* s)
{
    view_recording_t& recording = s->recording;
    if (!recording.on) {
        return;
    }
    std::string why;
    const std::string json = measurement_to_json(&s->measurement, s->regions.data(),
                                                 static_cast<int>(s->regions.size()));
    if (record_session_note_settings(&recording.raw, json, &why) != 0) {
        std::fprintf(stderr, "quillet: recording into %s stopped: %s\n", recording.stem.c_str(),
                     why.c_str());
        end_recording(&recording);
    }
}

// Tells the library the regions now drawn; their results come with its next frame. False when
// it refused them (its regions stay as they were).
bool regions_changed(view_session_t* s)
{
    s->shown.results_valid = false;
    const int set =
        live_camera_set_regions(&s->live, s->regions.data(), static_cast<int>(s->regions.size()));
    if (set != QUILLET_OK) {
        std::fprintf(stderr, "quillet: the library refused the regions: %s\n",
                     s->library.error_text(set));
    } else {
        note_recording_settings(s);
    }
    return set == QUILLET_OK;
}

// The scene of a frame as the view measures it now.
view_scene_t scene_of(const view_session_t& s, const shown_frame_t& f)
{
    view_scene_t scene;
    scene.celsius = f.celsius.data();
    scene.measurement = &s.measurement;
    scene.regions = s.regions.data();
    scene.region_count = static_cast<int>(s.regions.size());
    scene.results = f.results_valid ? f.results.data() : nullptr;
    return scene;
}

// Writes what the window shows now: the picture, the raw frame and the sidecar.
void take_snapshot(view_session_t* s)
{
    std::string error;
    std::string stem;
    if (view_create_exclusive(view_time_stem(s->options->out, "view"),
                              {".png", "-raw.png", ".json"}, &stem, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write the snapshot: %s\n", error.c_str());
        return;
    }
    const std::string base = std::filesystem::path(stem).filename().string();
    const shown_frame_t& shown = s->shown;
    std::vector<uint8_t> png;
    bool ok = png_encode_bgr8(s->rendered.data, s->rendered.cols, s->rendered.rows, &png) == 0 &&
              write_file_replacing(stem + ".png", png, &error) == 0;
    ok = ok &&
         png_encode_gray16(shown.temperature.data(), camera_columns, camera_rows, &png) == 0 &&
         write_file_replacing(stem + "-raw.png", png, &error) == 0;
    view_sidecar_t side;
    side.time = view_local_time();
    side.camera = s->camera;
    side.sequence = shown.sequence;
    side.timestamp_ns = shown.timestamp_ns;
    side.scale = s->layout.scale;
    side.picture = base + ".png";
    side.raw = base + "-raw.png";
    const view_settings_t& settings = s->settings;
    side.palette = view_palette_name(settings.palette);
    side.unit = view_unit_letter(settings.unit);
    side.rotate = settings.orientation.rotate;
    side.mirror = settings.orientation.mirror;
    side.flip = settings.orientation.flip;
    side.range_locked = settings.range_locked;
    side.isotherm = settings.isotherm;
    side.isotherm_low_c = settings.isotherm_low_c;
    side.isotherm_high_c = settings.isotherm_high_c;
    side.low_c = s->drawn.low_c;
    side.high_c = s->drawn.high_c;
    side.measurement = s->measurement;
    side.regions = s->regions;
    if (shown.results_valid) {
        side.results.assign(shown.results.begin(),
                            shown.results.begin() + static_cast<long>(s->regions.size()));
    }
    side.summary = s->drawn.summary;
    const std::string json = view_sidecar_json(side);
    ok = ok && write_file_replacing(stem + ".json", std::vector<uint8_t>(json.begin(), json.end()),
                                    &error) == 0;
    if (!ok) {
        std::fprintf(stderr, "quillet: cannot write the snapshot: %s\n", error.c_str());
    } else {
        std::fprintf(stderr, "quillet: snapshot %s.png, -raw.png and .json\n", stem.c_str());
        s->message = "snapshot " + base;
    }
}

// Adds the frame just taken to the recording, raw and coloured as the view shows it; a failure
// ends the recording.
void record_frame(view_session_t* s, const shown_frame_t& live)
{
    view_recording_t& recording = s->recording;
    std::string why;
    bool failed = record_session_add(&recording.raw, s->raw.data(), s->frame.sequence,
                                     s->frame.timestamp_ns, &why) != 0;
    if (!failed) {
        view_status_t video_status = s->status;
        video_status.message.clear();
        view_drawn_t video_drawn;
        // laid out anew each frame: a turn changes the picture's shape, not the video's
        const view_layout_t video_layout =
            view_layout_in(s->settings.orientation, recording.width, recording.height);
        view_render(s->settings, scene_of(*s, live), video_status, video_layout, &recording.picture,
                    &video_drawn);
        failed = view_video_add(recording.video, recording.picture, s->frame.timestamp_ns / 1000000,
                                &why) != 0;
    }
    if (failed) {
        std::fprintf(stderr, "quillet: recording into %s stopped: %s\n", recording.stem.c_str(),
                     why.c_str());
        end_recording(&recording);
    }
}

// The frame step: waits a little for the next frame, records it, and shows it unless frozen.
// Once capture has ended (a recording played to its end, say) the last frame stays in the window
// until the user quits. False when the view must end, with its exit status in *status_code.
bool on_frame(view_session_t* s, int* status_code)
{
    const host_library_t& library = s->library;
    const int rc = s->ended ? QUILLET_E_TIMEOUT
                            : live_camera_wait_frame(&s->live, &s->frame, s->sequence,
                                                     s->have_frame ? 10 : 100);
    // A lost camera is said over its last picture until it is back.
    if (!s->ended && (rc == QUILLET_E_TIMEOUT || (rc == QUILLET_OK && !s->live.connected))) {
        note_camera_change(&s->live);
        s->status.lost = !s->live.connected;
    }
    if (rc == QUILLET_OK) {
        s->sequence = s->frame.sequence;
        s->frames_seen++;
        const clock_type::time_point now = clock_type::now();
        s->recent.push_back(now);
        while (!s->recent.empty() && now - s->recent.front() > std::chrono::seconds(1)) {
            s->recent.pop_front();
        }
        shown_frame_t live;
        live.temperature = s->temperature;
        live.sequence = s->frame.sequence;
        live.timestamp_ns = s->frame.timestamp_ns;
        live.celsius = s->celsius;
        live.results.assign(s->results.begin(), s->results.end());
        live.results_valid = results_match(s->regions, live.results, s->frame.region_count);
        if (s->recording.on) {
            record_frame(s, live);
        }
        if (!s->frozen || !s->have_frame) {
            s->shown = std::move(live);
            s->have_frame = true;
        }
    } else if (rc != QUILLET_E_TIMEOUT) {
        // the count is the library's: the frames cut, not the ones this view happened to take
        quillet_status_t status{};
        status.size = sizeof status;
        live_camera_status(s->live, &status);
        if (status.frames > 0) {
            s->frames_seen = status.frames;
        }
        if (rc == QUILLET_E_ENDED && status.end_reason == QUILLET_END_SOURCE_ENDED) {
            std::fprintf(stderr, "quillet: the recording ended after %llu frame%s\n",
                         static_cast<unsigned long long>(status.frames),
                         status.frames == 1 ? "" : "s");
        } else if (rc == QUILLET_E_ENDED) {
            std::fprintf(stderr, "quillet: capture ended after %llu frame%s\n",
                         static_cast<unsigned long long>(status.frames),
                         status.frames == 1 ? "" : "s");
        } else {
            std::fprintf(stderr, "quillet: capture ended: %s\n", library.error_text(rc));
        }
        if (!s->have_frame) {
            *status_code = 1;
            return false;
        }
        s->ended = true;
        end_recording(&s->recording);
    } else if (!s->have_frame && s->live.connected &&
               clock_type::now() - s->started > std::chrono::seconds(5)) {
        std::fprintf(stderr, "quillet: no frame from the camera within 5 s\n");
        *status_code = 1;
        return false;
    }
    return true;
}

// One mouse event: a click places a spot, a drag a box, with Shift or Ctrl a line.
void on_mouse_event(view_session_t* s, const mouse_event_t& e)
{
    const view_layout_t& layout = s->layout;
    int fx = 0;
    int fy = 0;
    const bool on_picture =
        view_pixel_to_frame(layout, s->settings.orientation, e.x, e.y, &fx, &fy);
    if (e.event == cv::EVENT_LBUTTONDOWN) {
        s->pressed = on_picture;
        s->press_x = fx;
        s->press_y = fy;
        s->press_wx = e.x;
        s->press_wy = e.y;
        s->press_kind = (e.flags & (cv::EVENT_FLAG_SHIFTKEY | cv::EVENT_FLAG_CTRLKEY))
                            ? QUILLET_REGION_LINE
                            : QUILLET_REGION_BOX;
        return;
    }
    if (!s->pressed) {
        return;
    }
    s->pressed = false;
    if (!on_picture) {
        // released off the picture: the nearest picture pixel ends the drag
        const int cx =
            std::max(layout.picture.x, std::min(e.x, layout.picture.x + layout.picture.width - 1));
        const int cy =
            std::max(layout.picture.y, std::min(e.y, layout.picture.y + layout.picture.height - 1));
        view_pixel_to_frame(layout, s->settings.orientation, cx, cy, &fx, &fy);
    }
    if (s->regions.size() >= QUILLET_MAX_REGIONS) {
        s->message = "at most 32 regions";
        return;
    }
    quillet_region_t r{};
    r.size = sizeof r;
    r.emissivity = NAN;
    r.above_c = NAN;
    r.below_c = NAN;
    r.hysteresis_k = 0.5;
    const bool click = std::abs(e.x - s->press_wx) < 4 && std::abs(e.y - s->press_wy) < 4;
    if (click) {
        r.kind = QUILLET_REGION_SPOT;
        r.x0 = r.x1 = s->press_x;
        r.y0 = r.y1 = s->press_y;
    } else if (s->press_kind == QUILLET_REGION_LINE) {
        r.kind = QUILLET_REGION_LINE;
        r.x0 = s->press_x;
        r.y0 = s->press_y;
        r.x1 = fx;
        r.y1 = fy;
    } else {
        r.kind = QUILLET_REGION_BOX;
        r.x0 = std::min(s->press_x, fx);
        r.y0 = std::min(s->press_y, fy);
        r.x1 = std::max(s->press_x, fx);
        r.y1 = std::max(s->press_y, fy);
    }
    const char* kind = r.kind == QUILLET_REGION_SPOT  ? "spot"
                       : r.kind == QUILLET_REGION_BOX ? "box"
                                                      : "line";
    const std::string name = free_region_name(s->regions, kind);
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    s->regions.push_back(r);
    if (!regions_changed(s)) {
        s->regions.pop_back();
        return;
    }
    std::fprintf(stderr, "quillet: region %s (%s %d,%d %d,%d)\n", r.name, kind, r.x0, r.y0, r.x1,
                 r.y1);
    s->message = std::string("region ") + r.name;
}

// The render step: the state around the picture, the picture drawn at the window's size and
// shown, and a snapshot asked for once its frame is ready.
void render(view_session_t* s)
{
    view_status_t& status = s->status;
    status.fps =
        s->recent.size() > 1
            ? static_cast<double>(s->recent.size() - 1) /
                  std::chrono::duration<double>(s->recent.back() - s->recent.front()).count()
            : 0.0;
    status.ended = s->ended;
    status.frames = s->frames_seen;
    status.frozen = s->frozen;
    status.recording = s->recording.on;
    int fx = 0;
    int fy = 0;
    status.mouse_in =
        view_pixel_to_frame(s->layout, s->settings.orientation, s->mouse.x, s->mouse.y, &fx, &fy);
    status.mouse_x = fx;
    status.mouse_y = fy;
    status.dragging = s->pressed;
    status.drag_kind = s->press_kind;
    status.drag_x0 = s->press_x;
    status.drag_y0 = s->press_y;
    // a message stays five seconds
    if (s->message != s->last_message) {
        s->last_message = s->message;
        s->message_shown = clock_type::now();
    }
    if (!s->message.empty() && clock_type::now() - s->message_shown > std::chrono::seconds(5)) {
        s->message.clear();
        s->last_message.clear();
    }
    status.message = s->message;
    view_render(s->settings, scene_of(*s, s->shown), status, s->layout, &s->rendered, &s->drawn);
    cv::imshow(window_name, s->rendered);
    s->window_seen = true;
    if (s->snapshot_pending && (s->shown.results_valid || s->frozen || s->ended ||
                                clock_type::now() - s->snapshot_asked > std::chrono::seconds(1))) {
        s->snapshot_pending = false;
        take_snapshot(s);
    }
}

// The r key: ends the recording, or starts one (the raw recording and its coloured video).
void toggle_recording(view_session_t* s)
{
    view_recording_t& recording = s->recording;
    if (recording.on) {
        end_recording(&recording);
        s->message = "recorded " + std::filesystem::path(recording.stem).filename().string();
        return;
    }
    std::string error;
    std::string stem;
    if (view_create_exclusive(view_time_stem(s->options->out, "recording"), {".mkv", ".mp4"}, &stem,
                              &error) != 0) {
        std::fprintf(stderr, "quillet: cannot record: %s\n", error.c_str());
        return;
    }
    // The video keeps the view's size at its start (even, as MPEG-4 wants it).
    recording.width = s->layout.width & ~1;
    recording.height = s->layout.height & ~1;
    recording.stem = stem;
    measure_settings_t now_measured;
    now_measured.measurement = s->measurement;
    now_measured.regions = s->regions;
    // the settings at the start in the tag, each change after it in the file's track
    if (record_session_begin(&recording.raw, stem + ".mkv", &error,
                             measure_settings_json(now_measured), "ffv1", true) != 0) {
        std::fprintf(stderr, "quillet: cannot record: %s\n", error.c_str());
        std::remove((stem + ".mkv").c_str());
        std::remove((stem + ".mp4").c_str());
        return;
    }
    if (view_video_begin(stem + ".mp4", recording.width, recording.height, 25, &recording.video,
                         &error) != 0) {
        std::fprintf(stderr, "quillet: cannot record the coloured video: %s\n", error.c_str());
        std::string ignored;
        record_session_end(&recording.raw, &ignored);
        std::remove((stem + ".mkv").c_str());
        std::remove((stem + ".mp4").c_str());
        return;
    }
    recording.on = true;
    std::fprintf(stderr, "quillet: recording into %s.mkv and %s.mp4\n", stem.c_str(), stem.c_str());
    s->message = "recording " + std::filesystem::path(stem).filename().string();
}

// The keys that change what is measured: [ and ] the emissivity, d the last region.
void on_measure_key(view_session_t* s, int k)
{
    if (k == '[' || k == ']') {
        quillet_measurement_t next = s->measurement;
        next.emissivity =
            std::round((s->measurement.emissivity + (k == ']' ? 0.01 : -0.01)) * 100) / 100;
        next.emissivity = std::min(1.0, std::max(0.01, next.emissivity));
        if (live_camera_set_measurement(&s->live, &next) != QUILLET_OK) {
            s->message = "emissivity refused";
        } else {
            s->measurement = next;
            s->message.clear();
            note_recording_settings(s);
        }
        std::fprintf(stderr, "quillet: emissivity %.2f\n", s->measurement.emissivity);
    } else if (!s->regions.empty()) {
        s->message = std::string("removed ") + s->regions.back().name;
        std::fprintf(stderr, "quillet: removed region %s\n", s->regions.back().name);
        s->regions.pop_back();
        regions_changed(s);
    }
}

// The keys of the colours and the range: u, l, i.
void on_range_key(view_session_t* s, int k)
{
    view_settings_t& settings = s->settings;
    const view_drawn_t& drawn = s->drawn;
    if (k == 'u') {
        settings.unit = settings.unit == VIEW_CELSIUS ? VIEW_FAHRENHEIT : VIEW_CELSIUS;
        std::fprintf(stderr, "quillet: degrees %s\n", view_unit_letter(settings.unit));
    } else if (k == 'l') {
        settings.range_locked = !settings.range_locked;
        if (settings.range_locked) {
            settings.range_low_c = drawn.low_c;
            settings.range_high_c = drawn.high_c;
        }
        // in the unit the view shows
        std::fprintf(stderr, "quillet: range %s %.1f-%.1f %s\n",
                     settings.range_locked ? "locked at" : "follows the frame, now",
                     view_in_unit(drawn.low_c, settings.unit),
                     view_in_unit(drawn.high_c, settings.unit), view_unit_letter(settings.unit));
    } else {
        if (!s->isotherm_set) {
            // the hottest tenth of the range shown, until --isotherm says otherwise
            settings.isotherm_high_c = drawn.high_c;
            settings.isotherm_low_c = drawn.high_c - (drawn.high_c - drawn.low_c) / 10;
            s->isotherm_set = true;
        }
        settings.isotherm = !settings.isotherm;
        std::fprintf(
            stderr, "quillet: isotherm %s %.1f-%.1f %s\n", settings.isotherm ? "on" : "off",
            view_in_unit(settings.isotherm_low_c, settings.unit),
            view_in_unit(settings.isotherm_high_c, settings.unit), view_unit_letter(settings.unit));
    }
}

// One key (its low byte). False for q and Escape, which end the view.
// (Qt's highgui hands out letters in lower case whatever Shift does: no key here differs from
// another by case alone)
bool on_key(view_session_t* s, int k)
{
    view_settings_t& settings = s->settings;
    if (k == 'q' || k == 27) {
        return false;
    }
    if (k == 'p') {
        settings.palette = static_cast<view_palette_t>((settings.palette + 1) % VIEW_PALETTES);
        std::fprintf(stderr, "quillet: palette %s\n", view_palette_name(settings.palette));
    } else if (k == ' ') {
        s->frozen = !s->frozen;
        std::fprintf(stderr, "quillet: %s\n", s->frozen ? "frozen" : "live");
    } else if (k == 'h') {
        settings.help = !settings.help;
    } else if (k == 't') {
        settings.orientation.rotate = view_next_rotation(settings.orientation.rotate);
        std::fprintf(stderr, "quillet: turned %d degrees\n", settings.orientation.rotate);
        s->layout = view_layout_in(settings.orientation, s->layout.width, s->layout.height);
    } else if (k == 'm') {
        settings.orientation.mirror = !settings.orientation.mirror;
        std::fprintf(stderr, "quillet: mirror %s\n", settings.orientation.mirror ? "on" : "off");
    } else if (k == 'f') {
        settings.orientation.flip = !settings.orientation.flip;
        std::fprintf(stderr, "quillet: flip %s\n", settings.orientation.flip ? "on" : "off");
    } else if (k == 'u' || k == 'l' || k == 'i') {
        on_range_key(s, k);
    } else if (k == 'c') {
        settings.centre_spot = !settings.centre_spot;
    } else if (k == 'x') {
        settings.extremes = !settings.extremes;
    } else if (k == 'n') {
        settings.smooth = !settings.smooth;
        std::fprintf(stderr, "quillet: %s scaling\n",
                     settings.smooth ? "smooth" : "nearest-neighbour");
    } else if (k == 'w') {
        s->full_screen = !s->full_screen;
        cv::setWindowProperty(window_name, cv::WND_PROP_FULLSCREEN,
                              s->full_screen ? cv::WINDOW_FULLSCREEN : cv::WINDOW_NORMAL);
    } else if (k == '[' || k == ']' || k == 'd' || k == 8 || k == 127) {
        on_measure_key(s, k);
    } else if (k == 's' && s->have_frame) {
        // taken once the frame shown has the results of every region drawn (a region just
        // drawn is measured from the next frame on), or after a second at most
        s->snapshot_pending = true;
        s->snapshot_asked = clock_type::now();
    } else if (k == 'r' && s->ended && !s->recording.on) {
        std::fprintf(stderr, "quillet: capture has ended: nothing to record\n");
    } else if (k == 'r') {
        toggle_recording(s);
    }
    return true;
}

// The loop: each turn hands the next frame, the window's size, the mouse's events and a key
// to their steps, until a key, the window's close or a signal ends it. Returns the exit status.
int view_loop(view_session_t* s)
{
    open_window(s);
    s->started = clock_type::now();
    int status_code = 0;
    while (stop_signal.load() == 0) {
        if (!on_frame(s, &status_code)) {
            break;
        }
        // The window's size now: the user may have resized it, or made it full screen.
        const cv::Rect area = cv::getWindowImageRect(window_name);
        if (area.width > 16 && area.height > 16 &&
            (area.width != s->layout.width || area.height != s->layout.height)) {
            s->layout = view_layout_in(s->settings.orientation, area.width, area.height);
        }
        while (!s->mouse.events.empty()) {
            const mouse_event_t e = s->mouse.events.front();
            s->mouse.events.pop_front();
            on_mouse_event(s, e);
        }
        if (s->have_frame) {
            render(s);
        }
        const int key = cv::waitKey(s->ended ? 30 : s->have_frame ? 5 : 1);
        // Closed by the window manager: only a window that was visible can have been closed;
        // one still being mapped on a loaded display is not visible yet.
        if (s->window_seen) {
            const bool visible = cv::getWindowProperty(window_name, cv::WND_PROP_VISIBLE) >= 1;
            if (!visible && s->window_was_visible) {
                std::fprintf(stderr, "quillet: the window was closed\n");
                break;
            }
            s->window_was_visible = s->window_was_visible || visible;
        }
        if (key >= 0 && !on_key(s, key & 0xFF)) {
            break;
        }
    }
    end_recording(&s->recording);
    cv::destroyAllWindows();
    return status_code;
}

} // namespace

int run_view(const cli_options_t& options)
{
    view_session_t session;
    const int prepared = view_prepare(options, &session);
    if (prepared >= 0) {
        return prepared;
    }
    const host_library_t& library = session.library;

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    std::string error;
    const int rc =
        start_command_camera(library, options, session.start_settings,
                             cli_library_lines(options) ? static_cast<uint32_t>(QUILLET_PRINT) : 0u,
                             &session.live, &error);
    if (rc == -1) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    if (rc != QUILLET_OK) {
        print_start_failure(library, rc, camera_looked_for(options));
        return 1;
    }

    int status_code = 0;
    // OpenCV reports a window it cannot make (no desktop, say) as an exception.
    try {
        status_code = view_loop(&session);
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "quillet: the window failed: %s\n", e.what());
        status_code = 1;
    }
    end_recording(&session.recording);
    live_camera_stop(&session.live);
    if (stop_signal.load() != 0) {
        std::fprintf(stderr, "quillet: stopped by signal %d\n", stop_signal.load());
    }
    return status_code;
}
