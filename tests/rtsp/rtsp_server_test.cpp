// The RTSP server in process, fed by a thread of the test as serve's camera thread feeds it, and
// read by Debian's ffmpeg: viewers at once share one media (one encoder), and a camera nobody
// watches costs no colouring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_server.h"
#include "rtsp_client.h"
#include "support/child_process.h"

namespace {

// Feeds camera 0 of server a frame every period (its own pace, as a camera's) until stop.
struct feeder_t {
    rtsp_server_t* server;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit feeder_t(rtsp_server_t* s,
                      std::chrono::microseconds period = std::chrono::milliseconds(40))
        : server(s)
    {
        thread = std::thread([this, period] {
            std::vector<float> celsius(256 * 192);
            quillet_frame_t frame{};
            frame.size = sizeof frame;
            frame.celsius = celsius.data();
            auto next = std::chrono::steady_clock::now();
            for (uint64_t n = 1; !stop.load(); ++n) {
                for (size_t i = 0; i < celsius.size(); ++i) {
                    celsius[i] = 20.0f + static_cast<float>((i + n) % 256) * 0.1f;
                }
                frame.sequence = n;
                rtsp_server_feed(server, 0, frame);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~feeder_t()
    {
        stop.store(true);
        thread.join();
    }
};

rtsp_server_t* start_server(void)
{
    rtsp_settings_t settings;
    settings.options.port = 0;
    std::string error;
    rtsp_server_t* server = rtsp_server_start(settings, {rtsp_camera_t{"cam", 25}}, &error);
    EXPECT_NE(server, nullptr) << error;
    return server;
}

// Every wait of a viewer has this bound; a sanitized build runs several times slower.
constexpr int viewer_wait_ms = 60000;

// Polls until the camera's media is there (live) or gone, for at most viewer_wait_ms.
bool wait_media(rtsp_server_t* server, bool live)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(viewer_wait_ms);
    while (rtsp_server_counts(server, 0).media_live != live) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

child_result_t watch(const std::string& url, int seconds)
{
    child_options_t options;
    options.timeout_ms = 120000;
    return run_child({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                      url, "-t", std::to_string(seconds), "-f", "null", "-"},
                     options);
}

} // namespace

TEST(RtspServer, ViewersAtOnceShareOneMedia)
{
    rtsp_server_t* server = start_server();
    ASSERT_NE(server, nullptr);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_server_port(server)) + "/cam";
    {
        feeder_t feeder(server);
        child_result_t results[2];
        std::thread second([&] { results[1] = watch(url, 4); });
        results[0] = watch(url, 4);
        second.join();
        for (const auto& r : results) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
    rtsp_feed_counts_t counts = rtsp_server_counts(server, 0);
    EXPECT_EQ(counts.media_made, 1u) << "each viewer had an encoder of its own";
    EXPECT_GT(counts.fed, 0u);
    rtsp_server_stop(server);
}

TEST(RtspServer, NothingIsColouredWithoutAViewer)
{
    rtsp_server_t* server = start_server();
    ASSERT_NE(server, nullptr);
    std::vector<float> celsius(256 * 192, 30.0f);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.celsius = celsius.data();
    for (int i = 0; i < 50; ++i) {
        rtsp_server_feed(server, 0, frame);
    }
    // a camera index the server does not have, and a frame without temperatures, are ignored
    rtsp_server_feed(server, 1, frame);
    frame.celsius = nullptr;
    rtsp_server_feed(server, 0, frame);
    rtsp_feed_counts_t counts = rtsp_server_counts(server, 0);
    EXPECT_EQ(counts.fed, 0u);
    EXPECT_EQ(counts.media_made, 0u);
    rtsp_server_stop(server);
}

// A viewer that stops reading (over TCP) and is then torn down ends the camera's media; the
// next viewer gets a media of its own, which must send it pictures at once. The camera here is
// far faster than the encoder, so that frames are fed at every moment of each media's start,
// also before it plays.
TEST(RtspServer, TheViewerAfterAStalledOnesTeardownGetsFrames)
{
    rtsp_server_t* server = start_server();
    ASSERT_NE(server, nullptr);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_server_port(server)) + "/cam";
    constexpr int rounds = 45;
    {
        feeder_t feeder(server, std::chrono::microseconds(1200));
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::string error;
            rtsp_client_t stalled;
            ASSERT_TRUE(rtsp_client_connect(&stalled, rtsp_server_port(server), 4096, &error))
                << error;
            ASSERT_TRUE(rtsp_client_play(&stalled, url, &error, viewer_wait_ms)) << error;
            // it was sent to until its buffer filled, and then never read
            auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(viewer_wait_ms);
            while (rtsp_client_unread(&stalled) < 4000 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_GE(rtsp_client_unread(&stalled), 4000) << "the stalled viewer was sent nothing";
            rtsp_client_close(&stalled);
            ASSERT_TRUE(wait_media(server, false)) << "the stalled viewer's media never ended";

            rtsp_client_t next;
            ASSERT_TRUE(rtsp_client_connect(&next, rtsp_server_port(server), 0, &error)) << error;
            ASSERT_TRUE(rtsp_client_play(&next, url, &error, viewer_wait_ms)) << error;
            EXPECT_EQ(rtsp_client_read_frames(&next, 25, viewer_wait_ms), 25)
                << "the next viewer got too few pictures";
            rtsp_client_close(&next);
            ASSERT_TRUE(wait_media(server, false));
        }
    }
    EXPECT_EQ(rtsp_server_counts(server, 0).media_made, 2u * rounds)
        << "a viewer did not start a media of its own";
    rtsp_server_stop(server);
}

// A viewer that pauses pauses the media (it is the only one); what the camera hands over
// meanwhile is not timed by a clock that is not running, nor pushed, and once the viewer plays
// again it gets pictures at once.
TEST(RtspServer, WhileTheOnlyViewerPausesNothingIsFedAndItsPlayGetsPictures)
{
    rtsp_server_t* server = start_server();
    ASSERT_NE(server, nullptr);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_server_port(server)) + "/cam";
    rtsp_client_t viewer;
    std::string error, answer;
    ASSERT_TRUE(rtsp_client_connect(&viewer, rtsp_server_port(server), 0, &error)) << error;
    {
        feeder_t feeder(server);
        ASSERT_TRUE(rtsp_client_play(&viewer, url, &error, viewer_wait_ms)) << error;
        ASSERT_EQ(rtsp_client_read_frames(&viewer, 5, viewer_wait_ms), 5);
    }
    ASSERT_EQ(rtsp_client_request(&viewer, "PAUSE", url, {"Session: " + viewer.session}, &answer,
                                  viewer_wait_ms),
              200)
        << answer;
    std::vector<float> celsius(256 * 192, 30.0f);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.celsius = celsius.data();
    unsigned long long before = rtsp_server_counts(server, 0).fed;
    for (int i = 0; i < 10; ++i) {
        rtsp_server_feed(server, 0, frame);
    }
    EXPECT_EQ(rtsp_server_counts(server, 0).fed, before) << "pictures were fed to a paused media";
    {
        feeder_t feeder(server);
        ASSERT_EQ(rtsp_client_request(&viewer, "PLAY", url, {"Session: " + viewer.session}, &answer,
                                      viewer_wait_ms),
                  200)
            << answer;
        EXPECT_EQ(rtsp_client_read_frames(&viewer, 10, viewer_wait_ms), 10)
            << "no pictures after playing again";
    }
    EXPECT_GT(rtsp_server_counts(server, 0).fed, before);
    rtsp_client_close(&viewer);
    rtsp_server_stop(server);
}
