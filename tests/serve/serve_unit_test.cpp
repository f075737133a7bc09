// quillet serve's parts that decide alone: who may in (the password, the origin), where it
// listens, where a frame's pixel lands in the picture it sends, and the API's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/measure_options.h"
#include "output/frame.h"
#include "output/json.h"
#include "output/orient.h"
#include "output/picture_jpeg.h"
#include "quillet/internal/palettes.h"
#include "serve/serve_auth.h"
#include "serve/serve_camera.h"
#include "serve/serve_http.h"
#include "serve/serve_options.h"

namespace {

// The header is checked against one stored pair of user and password. The refused rows miss in one
// way each: a wrong or an extra last letter, another user, an empty password, no colon, a base64
// text cut short, another scheme. The accepted rows show the slack allowed: the scheme in either
// case, and spaces around the base64 text.
TEST(ServePassword, OnlyTheUserAndPasswordGiven)
{
    serve_password_t pw;
    std::string password = "kettle-on";
    std::string error;
    ASSERT_EQ(serve_password_set("quillet", &password, &pw, &error), 0) << error;
    EXPECT_TRUE(password.empty()); // the text is not kept
    struct case_t {
        const char* header; // null: none
        bool ok;
    };
    // base64 of quillet:kettle-on, quillet:kettle-of, quillet:kettle-onn, admin:kettle-on,
    // quillet:, kettle-on (no colon), quilletkettle-on
    const case_t cases[] = {
        {"Basic cXVpbGxldDprZXR0bGUtb24=", true},
        {"basic cXVpbGxldDprZXR0bGUtb24=", true},
        {"Basic  cXVpbGxldDprZXR0bGUtb24= ", true},
        {"Basic cXVpbGxldDprZXR0bGUtb2Y=", false},
        {"Basic cXVpbGxldDprZXR0bGUtb25u", false},
        {"Basic YWRtaW46a2V0dGxlLW9u", false},
        {"Basic cXVpbGxldDo=", false},
        {"Basic a2V0dGxlLW9u", false},
        {"Basic cXVpbGxldGtldHRsZS1vbg==", false},
        {"Basic cXVpbGxldDprZXR0bGUtb24", false}, // not a whole number of quads
        {"Basic %%%%", false},
        {"Bearer cXVpbGxldDprZXR0bGUtb24=", false},
        {"Basic ", false},
        {"", false},
        {nullptr, false},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(serve_password_ok(pw, c.header), c.ok) << (c.header ? c.header : "(none)");
    }
    // without a password every request may in
    EXPECT_TRUE(serve_password_ok(serve_password_t{}, nullptr));
    // An empty password is an error when it is set. It is not another way to ask for no password;
    // that is what the default serve_password_t above stands for, and it lets every request in.
    std::string empty;
    EXPECT_NE(serve_password_set("quillet", &empty, &pw, &error), 0);
}

// The origin has to match the request's Host in both name and port, and its scheme has to fit the
// connection. A request without an Origin passes.
TEST(ServeOrigin, OnlyThePagesOwn)
{
    struct case_t {
        const char* origin;
        const char* host;
        // Whether the connection is over TLS. It picks the scheme that matches: the same http
        // origin and host pass when this is false and fail when it is true.
        bool tls;
        bool ok;
    };
    // Letter case does not count in the scheme or the host, but the whole text must match: an
    // origin that merely starts with the right address and port is refused. The text "null" is an
    // origin like any other, not a missing one, and an empty host does not match an origin with
    // nothing after its scheme.
    const case_t cases[] = {
        {nullptr, "127.0.0.1:8080", false, true}, // curl, Home Assistant
        {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
        {"HTTP://Pi.local:8080", "pi.local:8080", false, true},
        {"https://127.0.0.1:8080", "127.0.0.1:8080", true, true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true, false},
        {"https://127.0.0.1:8080", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false, false},
        {"http://evil.example", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false, false},
        {"null", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080", nullptr, false, false},
        {"http://", "", false, false},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(serve_origin_ok(c.origin, c.host, c.tls), c.ok)
            << (c.origin ? c.origin : "(none)") << " to " << (c.host ? c.host : "(none)");
    }
}

TEST(ServeOptions, HttpAddress)
{
    struct case_t {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool loopback;
    };
    const case_t cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"localhost:0", true, "127.0.0.1", 0, true},
        {"127.1.2.3:80", true, "127.1.2.3", 80, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.168.1.20:65535", true, "192.168.1.20", 65535, false},
        {"8080", false, "", 0, false},
        {":8080", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {"127.0.0.1:80x", false, "", 0, false},
        {"256.0.0.1:80", false, "", 0, false},
        {"pi.local:80", false, "", 0, false},
    };
    for (const case_t& c : cases) {
        std::string host, error;
        // No accepted row expects -1, so a parse that succeeds without setting the port is caught.
        int port = -1;
        bool loopback = false;
        bool ok = serve_parse_http(c.text, &host, &port, &loopback, &error);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
        // The outputs are compared only after a success that was expected; every other outcome
        // must have left a reason in error.
        if (ok && c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
            EXPECT_EQ(loopback, c.loopback) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// The text is a camera, then optionally '=' and an id; without an id the id comes out empty.
TEST(ServeOptions, CameraAndItsId)
{
    struct case_t {
        const char* text;
        bool ok;
        const char* camera;
        const char* id;
    };
    // An '=' may belong to a replay path: a=b.mkv stays whole with no id, while a.mkv=kitchen is
    // split. After sim an unusable id such as "bad id", or an empty one, fails the parse instead
    // of becoming part of the camera.
    const case_t cases[] = {
        {"sim", true, "sim", ""},
        {"sim=room", true, "sim", "room"},
        {"sim:1=hall-2", true, "sim:1", "hall-2"},
        {"usb:1-1.2=door", true, "usb:1-1.2", "door"},
        {"replay:/data/a=b.mkv", true, "replay:/data/a=b.mkv", ""},
        {"replay:/data/a.mkv=kitchen", true, "replay:/data/a.mkv", "kitchen"},
        {"sim=bad id", false, "", ""},
        {"sim=", false, "", ""},
        {"webcam", false, "", ""},
    };
    for (const case_t& c : cases) {
        serve_camera_option_t camera;
        std::string error;
        bool ok = serve_parse_camera(c.text, &camera, &error);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
        if (ok && c.ok) {
            EXPECT_EQ(camera.camera, c.camera);
            EXPECT_EQ(camera.id, c.id);
        }
    }
}

// One hot pixel and one without a temperature: each lands where the view's turn puts it, the hot
// one white on white-hot, the empty one black.
TEST(ServePicture, PixelsLandWhereTheTurnPutsThem)
{
    // The frame is stored row by row, so the pixel x, y is at y * camera_columns + x. All but two
    // pixels stay at 20 degrees, which makes 20 the coldest value in the frame and 80 the hottest.
    std::vector<float> celsius(temperature_values, 20.0f);
    const int hot_x = 250, hot_y = 3, empty_x = 1, empty_y = 190;
    celsius[static_cast<size_t>(hot_y) * camera_columns + hot_x] = 80.0f;
    celsius[static_cast<size_t>(empty_y) * camera_columns + empty_x] = std::nanf("");
    // The fields are rotate, mirror and flip: first the four plain turns, then a mirror alone, a
    // flip on a quarter turn, and both together.
    const view_orientation_t turns[] = {
        {0, false, false}, {90, false, false}, {180, false, false}, {270, false, false},
        {0, true, false},  {90, false, true},  {270, true, true}};
    for (const view_orientation_t& o : turns) {
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        colour_picture(celsius.data(), VIEW_WHITE_HOT, o, &rgb, &width, &height);
        int expected_w = 0, expected_h = 0;
        view_shown_size(o, &expected_w, &expected_h);
        // The size is asserted, not just expected, because the lookups below index rgb by it; a
        // wrong size could send them outside the vector.
        ASSERT_EQ(width, expected_w);
        ASSERT_EQ(height, expected_h);
        // Finds a pixel of the camera's frame in the turned picture and returns the first of its
        // three bytes. The row length is the picture's width, not the camera's: in a picture 192
        // wide, sx 2 and sy 1 give byte (192 + 2) * 3 = 582.
        auto at = [&](int x, int y) {
            int sx = 0, sy = 0;
            view_frame_to_shown(o, x, y, &sx, &sy);
            return &rgb[(static_cast<size_t>(sy) * width + sx) * 3];
        };
        const uint8_t* hot = at(hot_x, hot_y);
        const uint8_t* empty = at(empty_x, empty_y);
        const uint8_t* room = at(100, 100);
        std::string turn =
            std::to_string(o.rotate) + (o.mirror ? " mirrored" : "") + (o.flip ? " flipped" : "");
        // No byte exceeds 255, so only pure white reaches the sum 765, and only pure black has the
        // sum 0. One comparison thus covers all three channels.
        EXPECT_EQ(hot[0] + hot[1] + hot[2], 3 * 255) << turn;
        EXPECT_EQ(empty[0] + empty[1] + empty[2], 0) << turn;
        EXPECT_LT(room[0], 64) << turn; // the coldest of the frame: dark on white-hot
    }
    std::vector<uint8_t> jpeg;
    // Of the JPEG only the outcome is checked, on the 90 degree turn: success, and a text that
    // starts with the marker FF D8 of every JPEG. The size is asserted first so that the two bytes
    // exist.
    ASSERT_EQ(picture_jpeg(celsius.data(), VIEW_IRON, turns[1], &jpeg), 0);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
}

// A camera with something of everything its texts carry: names that must be escaped, settings
// that are not whole, a trend point without a value, numbers at the edges of their rounding.
void fill_camera(serve_camera_t* c)
{
    c->camera = "replay:/data/a \"b\"\\c\x01\xC3\xA9\xFF.mkv";
    c->id = "room";
    c->modes = {{256, 192, 25}, {256, 384, 50}};
    c->fps = 50;
    c->orientation = {270, true, false};
    c->history_min = 0.25;
    c->viewers.store(3);
    // Too large for 32 bits, so a count narrowed on its way to the text would show.
    c->missed.store(12345678901ull);
    // The median goes by size, not by order of arrival: of these three it is 3333333 ns, noted
    // last, which is written as 3.333 ms.
    for (int64_t ns : {1234567, 7654321, 3333333}) {
        serve_camera_note_sent(c, ns);
    }
    c->measurement = measure_defaults();
    c->measurement.emissivity = 0.95;
    c->measurement.reflected_c = -12.5;
    c->measurement.distance_m = 10000;
    c->measurement.window_transmission = 0.125;
    // Small enough to need an exponent, and expected as 1e-07; the distance of 10000 above is
    // expected without one.
    c->measurement.window_c = 1e-7;
    quillet_region_t box = measure_region_defaults();
    std::snprintf(box.name, sizeof box.name, "%s", "kettle");
    box.kind = QUILLET_REGION_BOX;
    box.x0 = 195, box.y0 = 115, box.x1 = 215, box.y1 = 137;
    box.above_c = 50;
    box.emissivity = 0.9;
    // Eight significant digits, all of which must survive: a format with six would write 40.
    box.warn_above_c = 40.000001;
    box.warn = QUILLET_WARN_ABOVE;
    // The spot keeps its default kind, place and emissivity, which come out as "spot", zeros and
    // null. A limit that is not set is written as null too, but a warning that is not set is left
    // out: the spot's text has no warn_above_c.
    quillet_region_t spot = measure_region_defaults();
    std::snprintf(spot.name, sizeof spot.name, "%s", "cold");
    spot.below_c = -5;
    spot.hysteresis_k = 0.25;
    c->regions = {box, spot};
    // Names and trends pair up by index: the empty name has two points, kettle has one, and the
    // last name has none but is still listed, with an empty array.
    c->trend_names = {"", "kettle", "k\"q"};
    // A point is a time in milliseconds and two values, which are written to at most two decimals.
    // So 62.92f does not show its float error, -0.004 becomes 0 without a minus sign, 1e6 is
    // written out as 1000000, and a NaN becomes null.
    c->trends = {{{1798966204318, 62.92f, 23.01f}, {1798966205318, -0.004f, 1e6f}},
                 {{1798966204318, std::nanf(""), -273.15f}},
                 {}};
    c->alarm_changes = {
        json_tree_parse(
            R"({"region":"kettle","state":"above","value":66,"threshold":50,"time":"2027-01-03T08:50:04.318Z","sequence":12})"),
        json_tree_parse(
            R"({"region":"kettle","state":"clear","value":-0.5,"threshold":null,"time":"2027-01-03T08:50:05.318Z","sequence":40})")};
    c->alarm_states = json_tree_parse(R"({"cold":"clear","kettle":"above"})");
}

// The texts of the API, byte for byte: the page, Home Assistant and scripts read them.
TEST(ServeJson, TextsOfTheApi)
{
    // This camera has no open handle and no frame, so its text says offline with sequence 0,
    // however much else is filled in.
    serve_camera_t room;
    fill_camera(&room);
    const std::string room_json =
        R"({"id":"room","camera":"replay:/data/a \"b\"\\c\u0001é�.mkv","state":"offline",)"
        R"("reconnects":0,"fps":50,"modes":[{"width":256,"height":192,"fps":25},{"width":256,"height":384,)"
        R"("fps":50}],"sequence":0,"rotate":270,"mirror":true,"flip":false,"viewers":3,)"
        R"("missed":12345678901,"sent_ms_median":3.333,"settings":{"emissivity":0.95,)"
        R"("reflected_c":-12.5,"air_c":20,"humidity":0.5,"distance_m":10000,)"
        R"("window_transmission":0.125,"window_c":1e-07,"planck":[0,0,0,0,0]},"regions":[)"
        R"({"name":"kettle","kind":"box","x0":195,"y0":115,"x1":215,"y1":137,"emissivity":0.9,)"
        R"("above_c":50,"below_c":null,"hysteresis_k":0.5,"warn_above_c":40.000001},)"
        R"({"name":"cold","kind":"spot","x0":0,"y0":0,"x1":0,"y1":0,"emissivity":null,)"
        R"("above_c":null,"below_c":-5,"hysteresis_k":0.25}]})";
    EXPECT_EQ(serve_camera_json(&room), room_json);
    EXPECT_EQ(serve_camera_history_json(&room),
              R"({"minutes":0.25,"trends":[{"name":"","points":[[1798966204318,62.92,23.01],)"
              R"([1798966205318,0,1000000]]},{"name":"kettle","points":[[1798966204318,null,)"
              R"(-273.15]]},{"name":"k\"q","points":[]}],"alarms":[{"region":"kettle",)"
              R"("state":"above","value":66,"threshold":50,"time":"2027-01-03T08:50:04.318Z",)"
              R"("sequence":12},{"region":"kettle","state":"clear","value":-0.5,)"
              R"("threshold":null,"time":"2027-01-03T08:50:05.318Z","sequence":40}],)"
              R"("states":{"cold":"clear","kettle":"above"}})");

    // Only the names and the measurement are set, so the text shows the defaults of the rest: 25
    // frames a second, 60 minutes of history, empty arrays instead of missing keys, and a median
    // of 0 when no sending was noted.
    serve_camera_t bare;
    bare.camera = "sim";
    bare.id = "sim-0";
    bare.measurement = measure_defaults();
    const std::string bare_json =
        R"({"id":"sim-0","camera":"sim","state":"offline","reconnects":0,"fps":25,"modes":[],)"
        R"("sequence":0,)"
        R"("rotate":0,"mirror":false,"flip":false,"viewers":0,"missed":0,"sent_ms_median":0,)"
        R"("settings":{"emissivity":1,"reflected_c":20,"air_c":20,"humidity":0.5,"distance_m":0,)"
        R"("window_transmission":1,"window_c":null,"planck":[0,0,0,0,0]},"regions":[]})";
    EXPECT_EQ(serve_camera_json(&bare), bare_json);
    EXPECT_EQ(serve_camera_history_json(&bare),
              R"({"minutes":60,"trends":[],"alarms":[],"states":{}})");

    // The list holds the same text for each camera as the single call gives, in the order passed.
    // Without cameras it is an empty array.
    EXPECT_EQ(serve_cameras_json({&room, &bare}),
              R"({"cameras":[)" + room_json + "," + bare_json + "]}");
    EXPECT_EQ(serve_cameras_json({}), R"({"cameras":[]})");
    EXPECT_EQ(serve_offline_json(), R"({"state":"offline"})");
    const struct {
        std::string reason;
        const char* json;
    } errors[] = {
        {"no such path", R"({"error":"no such path"})"},
        {"no camera with the id 'n\"o\\\xFF'", R"({"error":"no camera with the id 'n\"o\\�'"})"},
        {"a\x01\n\tb \xC3\xA9", R"({"error":"a\u0001\n\tb é"})"},
        {"", R"({"error":""})"},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(serve_error_json(e.reason), e.json) << e.reason;
    }
}

// The state every side of serve shows (the API, the page, Modbus): the library's word on the
// device first, then the frames' silence, which means a coming loss only for a camera that waits
// for its device.
TEST(ServeState, FromTheLibraryThenTheFrames)
{
    // Frame times are nanoseconds of the steady clock, so the rows are built from that clock and
    // not from the time of day.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t fresh = now, stale = now - 10000000000; // 10 s ago
    const int64_t none = -1;                              // no frame yet
    // The rows pin down an order of decisions. A closed or ended camera is offline even with a
    // fresh frame; next, a lost device means reconnecting, again despite a fresh frame; last, a
    // silent or missing frame means reconnecting only if reconnect is set, and otherwise the
    // camera stays online.
    struct case_t {
        const char* name;
        bool open, reconnect, connected;
        int ended;
        int64_t frame_ns;
        const char* state;
    } cases[] = {
        {"streaming", true, true, true, 0, fresh, "online"},
        {"lost, waited for", true, true, false, 0, stale, "reconnecting"},
        {"lost, a frame just before", true, true, false, 0, fresh, "reconnecting"},
        {"connected and silent", true, true, true, 0, stale, "reconnecting"},
        {"no frame yet", true, true, true, 0, none, "reconnecting"},
        {"silent, would end at a loss", true, false, true, 0, stale, "online"},
        {"no frame yet, would end at a loss", true, false, true, 0, none, "online"},
        {"ended", true, true, true, QUILLET_END_FAILURES, fresh, "offline"},
        {"ended while lost", true, true, false, QUILLET_END_STOPPED, stale, "offline"},
        {"closed", false, true, true, 0, fresh, "offline"},
    };
    // Only the address of this int is used, to make the handle non-null. It is no camera, so the
    // calls below may compare the handle with null but must not use it.
    int handle = 0;
    for (const case_t& k : cases) {
        serve_camera_t c;
        c.id = "cam";
        c.handle = k.open ? reinterpret_cast<quillet_camera_t*>(&handle) : nullptr;
        c.reconnect = k.reconnect;
        c.connected = k.connected;
        c.reconnects = 2;
        c.ended = k.ended;
        // A row without a frame leaves newest null, which is a different case from an old frame.
        if (k.frame_ns != none) {
            auto pack = std::make_shared<serve_pack_t>();
            pack->sequence = 7;
            pack->timestamp_ns = k.frame_ns;
            c.newest = pack;
        }
        // The count comes back through the pointer in every state, offline included. It starts at
        // 0 here so that a call that leaves it alone fails the check for 2.
        uint32_t reconnects = 0;
        EXPECT_STREQ(serve_state_text(serve_camera_state(&c, &reconnects)), k.state) << k.name;
        EXPECT_EQ(reconnects, 2u) << k.name;
        // The API's tree must give the same state and count as the direct call.
        const json_tree_t listed = serve_camera_tree(&c);
        EXPECT_EQ(listed["state"], k.state) << k.name;
        EXPECT_EQ(listed["reconnects"], 2) << k.name;
        // Cleared while c still exists, so that whatever runs at the end of its life does not find
        // the int's address there.
        c.handle = nullptr;
    }
}

// The palettes as the page draws them: each by its name, its 256 colours as red, green, blue.
TEST(ServeJson, PalettesAreTheirColoursInRgb)
{
    json_value_t text;
    std::string error;
    ASSERT_EQ(json_parse(serve_palettes_json(), &text, &error), 0) << error;
    const json_value_t* palettes = text.find("palettes");
    ASSERT_NE(palettes, nullptr);
    // The palettes are listed in the order of the enum, so the index p serves both sides in the
    // loop below.
    ASSERT_EQ(palettes->items.size(), static_cast<size_t>(VIEW_PALETTES));
    for (int p = 0; p < VIEW_PALETTES; ++p) {
        auto palette = static_cast<view_palette_t>(p);
        const json_value_t& one = palettes->items[static_cast<size_t>(p)];
        ASSERT_NE(one.find("name"), nullptr);
        EXPECT_EQ(one.find("name")->text, view_palette_name(palette));
        const std::vector<uint8_t> bgr = view_palette_colours(palette);
        const json_value_t* rgb = one.find("rgb");
        ASSERT_NE(rgb, nullptr);
        // Equal sizes are asserted before the loop, which indexes both lists with positions from
        // one of them.
        ASSERT_EQ(rgb->items.size(), bgr.size());
        for (size_t i = 0; i < bgr.size(); ++i) {
            // i - i % 3 is the first byte of the colour and 2 - i % 3 the mirrored place within
            // it: 3, 4 and 5 map to 5, 4 and 3.
            const size_t swapped = i - i % 3 + 2 - i % 3; // blue, green, red to red, green, blue
            // Stops at the first wrong byte, where an EXPECT could report hundreds for one
            // palette.
            ASSERT_EQ(rgb->items[i].number, bgr[swapped]) << view_palette_name(palette) << " " << i;
        }
    }
}

} // namespace
