// quillet serve's parts that decide alone: who may in (the password, the origin), where it
// listens, and where a frame's pixel lands in the picture it sends.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "output/frame.h"
#include "output/orient.h"
#include "serve/serve_auth.h"
#include "serve/serve_options.h"
#include "output/picture_jpeg.h"

namespace {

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
    std::string empty;
    EXPECT_NE(serve_password_set("quillet", &empty, &pw, &error), 0);
}

TEST(ServeOrigin, OnlyThePagesOwn)
{
    struct case_t {
        const char* origin;
        const char* host;
        bool tls;
        bool ok;
    };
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
        int port = -1;
        bool loopback = false;
        bool ok = serve_parse_http(c.text, &host, &port, &loopback, &error);
        EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
        if (ok && c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
            EXPECT_EQ(loopback, c.loopback) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(ServeOptions, CameraAndItsId)
{
    struct case_t {
        const char* text;
        bool ok;
        const char* camera;
        const char* id;
    };
    const case_t cases[] = {
        {"sim", true, "sim", ""},
        {"sim=room", true, "sim", "room"},
        {"sim:1=hall-2", true, "sim:1", "hall-2"},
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
    std::vector<float> celsius(temperature_values, 20.0f);
    const int hot_x = 250, hot_y = 3, empty_x = 1, empty_y = 190;
    celsius[static_cast<size_t>(hot_y) * camera_columns + hot_x] = 80.0f;
    celsius[static_cast<size_t>(empty_y) * camera_columns + empty_x] = std::nanf("");
    const view_orientation_t turns[] = {
        {0, false, false}, {90, false, false}, {180, false, false}, {270, false, false},
        {0, true, false},  {90, false, true},  {270, true, true}};
    for (const view_orientation_t& o : turns) {
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        colour_picture(celsius.data(), VIEW_WHITE_HOT, o, &rgb, &width, &height);
        int expected_w = 0, expected_h = 0;
        view_shown_size(o, &expected_w, &expected_h);
        ASSERT_EQ(width, expected_w);
        ASSERT_EQ(height, expected_h);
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
        EXPECT_EQ(hot[0] + hot[1] + hot[2], 3 * 255) << turn;
        EXPECT_EQ(empty[0] + empty[1] + empty[2], 0) << turn;
        EXPECT_LT(room[0], 64) << turn; // the coldest of the frame: dark on white-hot
    }
    std::vector<uint8_t> jpeg;
    ASSERT_EQ(picture_jpeg(celsius.data(), VIEW_IRON, turns[1], &jpeg), 0);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
}

} // namespace
