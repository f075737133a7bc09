// The element's taker of frames against the simulated camera: a consumer that stalls gets the
// newest frames in order (the oldest dropped and counted), a flush wakes it and may drop what was
// taken meanwhile, and the end of capture comes after the last frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "frame_queue.h"
#include "quillet.h"

namespace {

// A bound that only tells a hang from an answer.
constexpr int hang_ms = 60000;

quillet_camera_t* open_camera(const char* name)
{
    quillet_options_t options{};
    options.size = sizeof options;
    options.camera = name;
    quillet_camera_t* camera = nullptr;
    EXPECT_EQ(quillet_open(&options, &camera), QUILLET_OK) << name;
    return camera;
}

// Polls until the queue has dropped at least n frames; false after the bound.
bool dropped_at_least(frame_queue_t* q, uint64_t n)
{
    for (int ms = 0; ms < hang_ms; ++ms) {
        if (frame_queue_dropped(q) >= n) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(FrameQueue, AStalledConsumerGetsTheNewestFramesInOrder)
{
    quillet_camera_t* camera = open_camera("sim-fast");
    ASSERT_NE(camera, nullptr);
    frame_queue_t* q = frame_queue_make(false, 4);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(frame_queue_start(q, camera, 0));
    ASSERT_TRUE(dropped_at_least(q, 10));

    // what is queued is consecutive frames, each whole; the first frames are long gone
    uint64_t last = 0;
    for (int i = 0; i < 12; ++i) {
        frame_slot_t* slot = nullptr;
        int code = 0;
        ASSERT_EQ(frame_queue_next(q, &slot, &code), FRAME_TAKEN);
        const uint64_t sequence = slot->frame.sequence;
        EXPECT_GT(sequence, last);
        if (i == 0) {
            EXPECT_GT(sequence, 10u) << "the oldest frames were not dropped";
        }
        EXPECT_NE(slot->temperature[0], 0u);
        EXPECT_FALSE(slot->celsius[0] != slot->celsius[0]) << "no object temperature";
        last = sequence;
        frame_queue_release(q, slot);
    }
    frame_queue_stop(q);
    EXPECT_EQ(quillet_close(camera), QUILLET_OK);
}

TEST(FrameQueue, AFlushWakesTheConsumerAndMayDropWhatWasTaken)
{
    quillet_camera_t* camera = open_camera("sim");
    ASSERT_NE(camera, nullptr);
    frame_queue_t* q = frame_queue_make(true, 8);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(frame_queue_start(q, camera, 0));

    // a consumer inside next wakes when the flush starts
    int woke = -1;
    std::thread consumer([&] {
        frame_slot_t* slot = nullptr;
        int code = 0;
        // the first frame may come before the flush: take frames until the flush is heard
        for (;;) {
            woke = frame_queue_next(q, &slot, &code);
            if (woke != FRAME_TAKEN) {
                return;
            }
            frame_queue_release(q, slot);
        }
    });
    frame_queue_set_flushing(q, true, false);
    consumer.join();
    EXPECT_EQ(woke, FRAME_FLUSHING);

    // frames taken while flushing wait, unless the flush ends with discard: once four more are
    // cut, the one handed out next is at most the one in the taker's hands as the flush ended
    quillet_status_t status{};
    status.size = sizeof status;
    ASSERT_EQ(quillet_camera_status(camera, &status), QUILLET_OK);
    const uint64_t flushed_at = status.frames;
    for (int ms = 0; ms < hang_ms && status.frames < flushed_at + 4; ++ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(quillet_camera_status(camera, &status), QUILLET_OK);
    }
    ASSERT_GE(status.frames, flushed_at + 4);
    const uint64_t cut_before = status.frames;
    frame_queue_set_flushing(q, false, true);
    frame_slot_t* slot = nullptr;
    int code = 0;
    ASSERT_EQ(frame_queue_next(q, &slot, &code), FRAME_TAKEN);
    EXPECT_GE(slot->frame.sequence, cut_before) << "a frame kept from the flush";
    EXPECT_FALSE(slot->raw.empty());
    frame_queue_release(q, slot);
    frame_queue_stop(q);
    EXPECT_EQ(quillet_close(camera), QUILLET_OK);
}

TEST(FrameQueue, TheEndComesAfterTheLastFrame)
{
    // two frames, then three failed fetches: the capture ends
    setenv("QUILLET_SIM_FAULTS", "frame_get=ssfff", 1);
    quillet_camera_t* camera = open_camera("sim-fast");
    unsetenv("QUILLET_SIM_FAULTS");
    ASSERT_NE(camera, nullptr);
    frame_queue_t* q = frame_queue_make(false, 4);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(frame_queue_start(q, camera, 0));
    frame_slot_t* slot = nullptr;
    int code = 0;
    int frames = 0;
    int result = FRAME_TAKEN;
    while ((result = frame_queue_next(q, &slot, &code)) == FRAME_TAKEN) {
        ++frames;
        frame_queue_release(q, slot);
    }
    EXPECT_EQ(result, FRAME_ENDED);
    EXPECT_EQ(code, QUILLET_E_ENDED);
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 2);
    // and stays ended
    EXPECT_EQ(frame_queue_next(q, &slot, &code), FRAME_ENDED);
    frame_queue_stop(q);
    EXPECT_EQ(quillet_close(camera), QUILLET_OK);
}

} // namespace
