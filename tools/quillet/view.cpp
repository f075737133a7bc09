/*
 * Shows the camera live in a highgui window, with temperatures in a strip below the picture, and
 * lets the user change palette, freeze, take snapshots and record by key. run_view checks the
 * output folder, library, settings and display before it starts the camera, then loops on one
 * thread: wait for a frame, copy it to the shown buffers unless frozen, draw, then handle one key.
 * Two sets of buffers keep this apart: the library fills one, which recordings read, and the
 * window and snapshots use the other, so a freeze never interrupts a recording. The palette
 * functions build 256-colour tables that colour_picture applies to the raw picture. The picture is
 * the camera frame turned a quarter clockwise, so view_raw_at has to undo that turn to find the
 * value under the mouse.
 */
#include "view.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "capture.h"
#include "devices.h"
#include "frame.h"
#include "host_library.h"
#include "measure_options.h"
#include "out_files.h"
#include "pipeline/palettes.h"
#include "record.h"

namespace {

using clock_type = std::chrono::steady_clock;

// highgui finds a window by this string, so creating, drawing, the mouse callback and the
// visibility check must all use the same one.
const char* const window_name = "quillet view";
// Indexed by view_palette_t, so the order must match the enum. A palette added there without a
// name here leaves a null entry, which view_palette_from_name would hand to strcmp.
const char* const palette_names[VIEW_PALETTES] = {"library-1", "library-2", "white-hot",
                                                  "black-hot", "iron",      "rainbow"};
// Rows of readout below the picture.
const int readout_height = 44;

// Where the mouse is in the window: written by highgui's mouse callback, read by the view's
// loop; both run on the main thread (the callback from inside cv::waitKey).
struct mouse_t {
    // Stays negative until the mouse first moves over the window; view_raw_at answers -1 for that,
    // so no mouse temperature is shown.
    int x = -1;
    int y = -1;
};

// data is the mouse_t given to cv::setMouseCallback, which must outlive the window. Clicks and the
// wheel are ignored.
void on_mouse(int event, int x, int y, int, void* data)
{
    mouse_t* mouse = static_cast<mouse_t*>(data);
    if (event == cv::EVENT_MOUSEMOVE) {
        mouse->x = x;
        mouse->y = y;
    }
}

// Piecewise linear colours between stops (position 0..255, red, green, blue).
struct stop_t {
    int at;
    uint8_t r, g, b;
};

// Builds 256 BGR triples by interpolating between neighbouring stops. Needs at least two stops in
// ascending order, the first at 0 and the last at 255, so that t stays within 0..1. In the iron
// palette, level 72 lies halfway between the stops at 48 and 96: red is 32 + 0.5 * 128 = 96 and
// blue 112 + 0.5 * 32 = 128.
std::vector<uint8_t> from_stops(const stop_t* stops, int n)
{
    std::vector<uint8_t> bgr(768);
    for (int i = 0; i < 256; i++) {
        int k = 0;
        // Stops at the last but one stop, so that stops[k + 1] is always inside the array. A level
        // exactly on a stop keeps the segment below it and gets t = 1, the stop's own colour.
        while (k + 1 < n - 1 && stops[k + 1].at < i) {
            k++;
        }
        const stop_t& a = stops[k];
        const stop_t& b = stops[k + 1];
        // Two stops at one position would divide by zero; the first one's colour is taken instead.
        const double t = b.at > a.at ? static_cast<double>(i - a.at) / (b.at - a.at) : 0.0;
        // The cast cuts off the fraction, so adding 0.5 rounds to the nearest value.
        bgr[3 * i + 0] = static_cast<uint8_t>(a.b + t * (b.b - a.b) + 0.5);
        bgr[3 * i + 1] = static_cast<uint8_t>(a.g + t * (b.g - a.g) + 0.5);
        bgr[3 * i + 2] = static_cast<uint8_t>(a.r + t * (b.r - a.r) + 0.5);
    }
    return bgr;
}

// Claims a new recording's name in folder, named to the second; a name that is taken (a second
// recording within the second) gets -2, -3, ... "" when none could be claimed.
std::string next_recording_path(const std::string& folder)
{
    std::time_t now = std::time(nullptr);
    char name[64];
    std::strftime(name, sizeof name, "recording-%Y%m%d-%H%M%S", std::localtime(&now));
    std::string path;
    std::string error;
    return claim_free_name(folder, name, ".mkv", &path, &error) == 0 ? path : std::string();
}

// The first snapshot number from start whose picture is not in the folder yet, so that a second
// session does not overwrite the first one's snapshots.
int free_snapshot_number(const std::string& folder, int start)
{
    // The caller passes the number it reached last, so a long session does not search again from
    // 1.
    for (int n = start; n < 10000; n++) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%04d.png", n);
        std::error_code ec;
        // With an error code, exists answers false instead of throwing. A folder that cannot be
        // examined thus yields n, and the write that follows reports the trouble.
        if (!std::filesystem::exists(std::filesystem::path(folder) / name, ec)) {
            return n;
        }
    }
    return 9999;
}

// The picture of the frame in the chosen palette, 192 columns by 256 rows of BGR.
void colour_picture(view_palette_t palette, const std::vector<uint8_t>& exported,
                    const uint16_t* raw, const std::vector<uint8_t>* colours, cv::Mat* out)
{
    // The library has already coloured this palette's picture, so raw and colours are not read
    // here. The copy gives out its own pixels; without it, out would point into the caller's
    // buffer.
    if (palette == VIEW_LIBRARY_1) {
        cv::Mat(picture_rows, picture_columns, CV_8UC3, const_cast<uint8_t*>(exported.data()))
            .copyTo(*out);
        return;
    }
    // The picture half of the camera frame, stretched onto 0..255 as the library does.
    cv::Mat half(camera_rows, camera_columns, CV_16UC1, const_cast<uint16_t*>(raw));
    double low = 0;
    double high = 0;
    cv::minMaxLoc(half, &low, &high);
    cv::Mat levels;
    // Maps low to 0 and high to 255: with 7000 and 7500 the scale is 0.51, and 7100 becomes 7100 *
    // 0.51 - 3570 = 51. A flat picture would divide by zero, so it gets scale 0 and becomes level
    // 0 throughout.
    const double scale = high > low ? 255.0 / (high - low) : 0.0;
    half.convertTo(levels, CV_8U, scale, -low * scale);
    cv::Mat turned;
    // Turns the camera's 192 rows by 256 columns into a picture of 256 rows by 192 columns.
    // view_raw_at and the markers rely on this same turn.
    cv::rotate(levels, turned, cv::ROTATE_90_CLOCKWISE);
    // cv::LUT takes a three-channel table only for a three-channel source. The grey level is
    // therefore repeated in three channels, and each looks up its own colour component of the same
    // entry.
    cv::Mat lut(1, 256, CV_8UC3, const_cast<uint8_t*>(colours->data()));
    cv::Mat grey3;
    cv::cvtColor(turned, grey3, cv::COLOR_GRAY2BGR);
    cv::LUT(grey3, lut, *out);
}

void draw_marker(cv::Mat& view, pixel_t camera, int scale, const cv::Scalar& colour)
{
    const pixel_t p = camera_to_picture(camera);
    // Aims at the middle of the enlarged pixel: column 10 at scale 3 covers window columns 30 to
    // 32, and 10 * 3 + 1 = 31.
    const cv::Point centre(p.column * scale + scale / 2, p.row * scale + scale / 2);
    // The thicker black cross goes first and leaves an outline around the coloured one, so the
    // mark shows on any palette.
    cv::drawMarker(view, centre, cv::Scalar(0, 0, 0), cv::MARKER_CROSS, 6 * scale, 4);
    cv::drawMarker(view, centre, colour, cv::MARKER_CROSS, 6 * scale, 2);
}

} // namespace

// Compares exactly, case included; name must not be null. VIEW_PALETTES means not found and is not
// itself a palette, so callers must replace it before use.
view_palette_t view_palette_from_name(const char* name)
{
    for (int i = 0; i < VIEW_PALETTES; i++) {
        if (std::strcmp(name, palette_names[i]) == 0) {
            return static_cast<view_palette_t>(i);
        }
    }
    return VIEW_PALETTES;
}

const char* view_palette_name(view_palette_t palette)
{
    return palette >= 0 && palette < VIEW_PALETTES ? palette_names[palette] : "unknown";
}

// Returns 768 bytes, three for each level. VIEW_LIBRARY_1 and values outside the enum take the
// default case.
std::vector<uint8_t> view_palette_colours(view_palette_t palette)
{
    std::vector<uint8_t> bgr(768);
    switch (palette) {
    case VIEW_LIBRARY_2: {
        // The library's YUV palette, turned into colours the window can show.
        cv::Mat yuv(1, 256, CV_8UC3, const_cast<uint8_t*>(pseudocolor_yuv_palette));
        cv::Mat out;
        cv::cvtColor(yuv, out, cv::COLOR_YUV2BGR);
        std::memcpy(bgr.data(), out.data, bgr.size());
        return bgr;
    }
    case VIEW_WHITE_HOT:
    case VIEW_BLACK_HOT:
        for (int i = 0; i < 256; i++) {
            // Black-hot is the mirror of white-hot: level 200 gives grey 200 in one and 55 in the
            // other.
            const uint8_t v = static_cast<uint8_t>(palette == VIEW_WHITE_HOT ? i : 255 - i);
            bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = v;
        }
        return bgr;
    case VIEW_IRON: {
        const stop_t stops[] = {{0, 0, 0, 0},       {48, 32, 0, 112},   {96, 160, 0, 144},
                                {144, 224, 64, 32}, {192, 255, 160, 0}, {255, 255, 255, 224}};
        return from_stops(stops, 6);
    }
    case VIEW_RAINBOW: {
        const stop_t stops[] = {{0, 0, 0, 160},     {51, 0, 128, 255}, {102, 0, 224, 96},
                                {153, 224, 224, 0}, {204, 255, 96, 0}, {255, 255, 0, 0}};
        return from_stops(stops, 6);
    }
    default: {
        // The library's RGB palette, in blue-green-red order.
        for (int i = 0; i < 256; i++) {
            bgr[3 * i] = pseudocolor_rgb_palette[3 * i + 2];
            bgr[3 * i + 1] = pseudocolor_rgb_palette[3 * i + 1];
            bgr[3 * i + 2] = pseudocolor_rgb_palette[3 * i];
        }
        return bgr;
    }
    }
}

// Finds the raw temperature under a window position by undoing the scale and the quarter turn. At
// scale 3, position (31, 62) is picture column 10, row 20, which is camera row 192 - 1 - 10 = 181,
// column 20, so index 181 * 256 + 20 = 46356. The result is an int so that -1, for a place off the
// picture, differs from any 16-bit reading.
int view_raw_at(const uint16_t* temperature, int x, int y, int scale)
{
    // Negative positions must be refused before the division, which rounds towards zero: -1 / 3 is
    // 0 and would pass for the first column.
    if (scale < 1 || x < 0 || y < 0) {
        return -1;
    }
    const int r = y / scale;
    const int c = x / scale;
    // This also refuses the readout strip, whose rows lie below the picture.
    if (r >= picture_rows || c >= picture_columns) {
        return -1;
    }
    const int camera_row = camera_rows - 1 - c;
    const int camera_column = r;
    return temperature[static_cast<size_t>(camera_row) * camera_columns + camera_column];
}

// Returns 2 for an unusable output folder or settings, 1 when the library, display, camera or
// window fails, and 0 when the user quits. The returns before the loop all come before a
// successful start, so they have no camera to stop.
int run_view(const cli_options_t& options)
{
    std::string error;
    if (prepare_output_folder(options.out, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write to %s: %s\n", options.out.c_str(),
                     error.c_str());
        return 2;
    }
    host_library_t library;
    if (host_library_load(options.library, &library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    // The measurement options (and a replayed recording's settings), set before the camera starts.
    std::string recorded_settings;
    measure_settings_t settings;
    // The order matters: the first call is given recorded_settings to fill, and the second
    // combines it with the command line's options.
    if (check_replay_camera(chosen_camera(options), &recorded_settings, &error) != 0 ||
        measure_settings_resolve(options.measure, recorded_settings, &settings, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    if (measure_settings_apply(library, settings, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
#if !defined(_WIN32)
    // Without a display, the window toolkit ends the process rather than fail a call.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A variable set to nothing counts as unset. A toolkit platform named by QT_QPA_PLATFORM is
    // enough by itself, as it may need neither kind of display.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0') &&
        (platform == nullptr || *platform == '\0')) {
        std::fprintf(stderr, "quillet: view needs a display, and DISPLAY is not set\n");
        return 1;
    }
#endif
    view_palette_t palette =
        options.palette.empty() ? VIEW_LIBRARY_1 : view_palette_from_name(options.palette.c_str());
    if (palette == VIEW_PALETTES) {
        palette = VIEW_LIBRARY_1;
    }
    std::vector<uint8_t> colours = view_palette_colours(palette);

    quillet_options_t start{};
    start.size = sizeof start;
    int rc = library.start(&start);
    if (rc != QUILLET_OK) {
        quillet_status_t status{};
        status.size = sizeof status;
        library.status(&status);
        std::fprintf(stderr, "quillet: the camera did not start: %s (camera library code %d)\n",
                     library.error_text(rc), static_cast<int>(status.start_error));
        return 1;
    }

    // The library writes into these three through the pointers in frame, so they must not be
    // resized or swapped afterwards. The sizes in bytes are halved because the elements are 16
    // bits wide.
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temperature(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<uint16_t> raw(QUILLET_RAW_BYTES / 2);
    // What the window shows: the last frame, kept while frozen.
    std::vector<uint8_t> shown_picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> shown_temperature(temperature.size());
    std::vector<uint16_t> shown_raw(raw.size());
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.raw = raw.data();

    // Declared outside the try block, as the callback keeps its address for as long as the window
    // exists.
    mouse_t mouse;
    // Also outside the try block, so that a recording can still be completed after the window has
    // failed.
    record_session_t recording;
    bool recording_on = false;
    int status_code = 0;
    // OpenCV reports a window it cannot make (no desktop, say) as an exception.
    try {
        // No toolbar (Qt builds of highgui add one): the window is the picture and its readout.
        cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
        cv::setMouseCallback(window_name, on_mouse, &mouse);

        const int scale = options.scale;
        // The last frame taken, handed to wait_frame with each wait.
        uint64_t sequence = 0;
        bool have_frame = false;
        bool frozen = false;
        // Set after the first imshow. Until then the visibility check is skipped, so a window not
        // drawn yet is not taken for one the user closed.
        bool window_seen = false;
        bool ended = false;
        int snapshot = free_snapshot_number(options.out, 1);
        std::deque<clock_type::time_point> recent; // frame times of the last second, for the rate
        clock_type::time_point started = clock_type::now();
        cv::Mat coloured;
        // Reused for each turn: at scale 3 it is 256 * 3 + 44 = 812 rows by 192 * 3 = 576 columns.
        cv::Mat view(picture_rows * scale + readout_height, picture_columns * scale, CV_8UC3);
        while (true) {
            // Once capture has ended (a recording played to its end, say) the last frame stays
            // in the window until the user quits.
            rc = ended ? QUILLET_E_TIMEOUT
                       : library.wait_frame(&frame, sequence, have_frame ? 15 : 100);
            // After the end rc is set to a timeout without asking the library, so neither this
            // branch nor the one for errors runs again. The wait is short once a picture is up, so
            // that keys and mouse stay responsive.
            if (rc == QUILLET_OK) {
                sequence = frame.sequence;
                const clock_type::time_point now = clock_type::now();
                recent.push_back(now);
                while (!recent.empty() && now - recent.front() > std::chrono::seconds(1)) {
                    recent.pop_front();
                }
                // Takes the library's own buffer rather than the shown one, so recording goes on
                // while the view is frozen. A failure ends the recording but not the view.
                if (recording_on && record_session_add(&recording, raw.data(), frame.sequence,
                                                       frame.timestamp_ns, &error) != 0) {
                    std::fprintf(stderr, "quillet: recording into %s stopped: %s\n",
                                 recording.path.c_str(), error.c_str());
                    record_session_end(&recording, &error);
                    recording_on = false;
                }
                // The first frame is taken even when space was pressed before it came; otherwise
                // there would be nothing to show.
                if (!frozen || !have_frame) {
                    shown_picture = picture;
                    shown_temperature = temperature;
                    shown_raw = raw;
                    have_frame = true;
                }
            } else if (rc != QUILLET_E_TIMEOUT) {
                std::fprintf(stderr, "quillet: capture ended (%s)\n", library.error_text(rc));
                // Without a single frame there is nothing to keep on screen, so this counts as a
                // failure.
                if (!have_frame) {
                    status_code = 1;
                    break;
                }
                ended = true;
                if (recording_on) {
                    record_session_end(&recording, &error);
                    recording_on = false;
                    std::fprintf(stderr, "quillet: recorded %llu frames into %s\n",
                                 static_cast<unsigned long long>(recording.frames),
                                 recording.path.c_str());
                }
            } else if (!have_frame && clock_type::now() - started > std::chrono::seconds(5)) {
                std::fprintf(stderr, "quillet: no frame from the camera within 5 s\n");
                status_code = 1;
                break;
            }

            if (have_frame) {
                // Redrawn on each turn, new frame or not, so that a palette change and the mouse
                // readout also work while frozen or after the end.
                colour_picture(palette, shown_picture, shown_raw.data(), &colours, &coloured);
                // Shares its pixels with view. Since resize is given exactly this size and type,
                // it writes straight into view instead of allocating an image of its own.
                cv::Mat picture_area =
                    view(cv::Rect(0, 0, picture_columns * scale, picture_rows * scale));
                cv::resize(coloured, picture_area, picture_area.size(), 0, 0, cv::INTER_NEAREST);
                const frame_stats_t stats = frame_stats(shown_temperature.data());
                // Colours are blue, green, red: the hottest point gets a red cross, the coldest a
                // light blue one. They are drawn after the enlargement, which has just painted
                // over the previous crosses.
                draw_marker(view, stats.max_at, scale, cv::Scalar(0, 0, 255));
                draw_marker(view, stats.min_at, scale, cv::Scalar(255, 160, 0));
                cv::Mat readout =
                    view(cv::Rect(0, picture_rows * scale, view.cols, readout_height));
                // view keeps its pixels between turns, so the old text must be wiped before the
                // new is written.
                readout.setTo(cv::Scalar(24, 24, 24));
                char line[160];
                // The rate counts the gaps between frames, not the frames: 26 arrivals spread over
                // one second make 25 fps. A single arrival has no gap, hence the 0.0.
                std::snprintf(
                    line, sizeof line, "%.1f fps  min %.1f C  max %.1f C  centre %.1f C",
                    recent.size() > 1
                        ? static_cast<double>(recent.size() - 1) /
                              std::chrono::duration<double>(recent.back() - recent.front()).count()
                        : 0.0,
                    raw_to_celsius(stats.min_raw), raw_to_celsius(stats.max_raw),
                    raw_to_celsius(stats.centre_raw));
                // Gives 0.32 at scale 1, 0.4 at 2, 0.5 at 3 and 0.6 at 4, so that the text grows
                // with the window's width while the strip keeps its height.
                const double font = 0.4 * (scale >= 2 ? 1.0 + 0.25 * (scale - 2) : 0.8);
                cv::putText(readout, line, cv::Point(6, 17), cv::FONT_HERSHEY_SIMPLEX, font,
                            cv::Scalar(235, 235, 235), 1, cv::LINE_AA);
                // Read from the shown frame, so the value belongs to the picture on screen even
                // when frozen.
                const int under = view_raw_at(shown_temperature.data(), mouse.x, mouse.y, scale);
                char mouse_text[48] = "";
                if (under >= 0) {
                    std::snprintf(mouse_text, sizeof mouse_text, "  mouse %.1f C",
                                  raw_to_celsius(static_cast<uint16_t>(under)));
                }
                std::snprintf(line, sizeof line, "%s%s%s%s", view_palette_name(palette), mouse_text,
                              ended    ? "  ENDED"
                              : frozen ? "  FROZEN"
                                       : "",
                              recording_on ? "  REC" : "");
                cv::putText(readout, line, cv::Point(6, 37), cv::FONT_HERSHEY_SIMPLEX, font,
                            recording_on ? cv::Scalar(80, 80, 255) : cv::Scalar(235, 235, 235), 1,
                            cv::LINE_AA);
                cv::imshow(window_name, view);
                window_seen = true;
            }
            // This call also runs the window's events and the mouse callback, so it is needed on
            // each turn. After the end it waits longer, because wait_frame no longer slows the
            // loop.
            const int key = cv::waitKey(ended ? 30 : have_frame ? 5 : 1);
            // Must come before the test for no key: closing the window brings no key, and the next
            // imshow would open a new one.
            if (window_seen && cv::getWindowProperty(window_name, cv::WND_PROP_VISIBLE) < 1) {
                break; // closed by the window manager
            }
            if (key < 0) {
                continue;
            }
            // Some window toolkits set modifier bits above the low byte. 27 is Escape.
            const int k = key & 0xFF;
            if (k == 'q' || k == 27) {
                break;
            }
            if (k == 'p') {
                // Wraps from the last palette to the first. The table in colours has to be rebuilt
                // with it, since colour_picture uses the two together.
                palette = static_cast<view_palette_t>((palette + 1) % VIEW_PALETTES);
                colours = view_palette_colours(palette);
                std::fprintf(stderr, "quillet: palette %s\n", view_palette_name(palette));
            } else if (k == ' ') {
                // Only stops the copying into the shown buffers; frames are still taken, counted
                // for the rate and recorded.
                frozen = !frozen;
                std::fprintf(stderr, "quillet: %s\n", frozen ? "frozen" : "live");
            } else if (k == 's' && have_frame) {
                // Looks at the folder again for each snapshot, as files may have appeared since
                // the last one.
                snapshot = free_snapshot_number(options.out, snapshot);
                if (write_snapshot(options.out, snapshot, true, shown_picture.data(),
                                   shown_temperature.data(), &error) != 0) {
                    std::fprintf(stderr, "quillet: cannot write the snapshot: %s\n", error.c_str());
                } else {
                    std::fprintf(stderr, "quillet: snapshot frame-%04d into %s\n", snapshot,
                                 options.out.c_str());
                    snapshot++;
                }
            } else if (k == 'r' && ended && !recording_on) {
                // Has to be tested before the plain r branch, which would otherwise open a
                // recording that no frame can reach.
                std::fprintf(stderr, "quillet: capture has ended: nothing to record\n");
            } else if (k == 'r') {
                if (recording_on) {
                    // Cleared whether or not the file can be completed, so the code after the loop
                    // does not end the same recording twice.
                    recording_on = false;
                    const uint64_t frames = recording.frames;
                    if (record_session_end(&recording, &error) != 0) {
                        std::fprintf(stderr, "quillet: cannot complete %s: %s\n",
                                     recording.path.c_str(), error.c_str());
                    } else {
                        std::fprintf(stderr, "quillet: recorded %llu frames into %s\n",
                                     static_cast<unsigned long long>(frames),
                                     recording.path.c_str());
                    }
                } else if (record_session_begin(&recording, next_recording_path(options.out),
                                                &error, measure_settings_json(settings)) != 0) {
                    std::fprintf(stderr, "quillet: cannot record: %s\n", error.c_str());
                } else {
                    recording_on = true;
                    std::fprintf(stderr, "quillet: recording into %s\n", recording.path.c_str());
                }
            }
        }
        cv::destroyAllWindows();
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "quillet: the window failed: %s\n", e.what());
        status_code = 1;
    }
    // Reached when the user quits or closes the window, and after a window exception, so a
    // recording still running is completed in each case.
    if (recording_on) {
        record_session_end(&recording, &error);
        std::fprintf(stderr, "quillet: recorded %llu frames into %s\n",
                     static_cast<unsigned long long>(recording.frames), recording.path.c_str());
    }
    // Comes last, once the loop no longer waits for frames and the recording is closed.
    library.stop();
    return status_code;
}
