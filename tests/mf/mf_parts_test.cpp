// The Media Foundation camera's parts on Media Foundation's own objects: the ids in symbolic
// links, the modes in native types, a sample's bytes, and the newest-frame box.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mf/mf_parts.h"
#include "mf_fakes.h"

namespace {

// Tests that make media types or samples need the platform started, so each gets its own startup
// and shutdown, and must release its objects before TearDown. The link and frame box tests pass
// only strings and bytes and do without it.
class MfObjects : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_HRESULT_SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE));
    }
    void TearDown() override
    {
        MFShutdown();
    }
};

TEST(MfLinks, VendorAndProductIdsComeFromUsbLinksOnly)
{
    // The accepted links vary in letter case and in what follows the product id. The refused ones
    // each break one thing: another bus, three digits, a fifth character, # in place of &, a
    // letter before vid, or a g among the digits.
    const struct {
        const char* link;
        bool usb;
        uint16_t vid;
        uint16_t pid;
    } cases[] = {
        {"\\\\?\\usb#vid_0bda&pid_3901&mi_00#6&2c3f2a8&0&0000#{e5323777-f976-4f5b-9b55-"
         "b94699c46e44}"
         "\\global",
         true, 0x0bda, 0x3901},
        {"\\\\?\\USB#VID_0BDA&PID_3901&MI_00#6&2C3F2A8&0&0000#{E5323777-F976-4F5B-9B55-"
         "B94699C46E44}"
         "\\GLOBAL",
         true, 0x0bda, 0x3901},
        {"\\\\?\\usb#vid_046d&pid_085b#5&1a2b3c4d&0&2#{e5323777-f976-4f5b-9b55-b94699c46e44}", true,
         0x046d, 0x085b},
        {"\\\\?\\Usb#Vid_aBcD&Pid_00eF&mi_02#x", true, 0xabcd, 0x00ef},
        // a virtual camera, and links that only look like ids
        {"\\\\?\\swd#vcamdevapi#{6bdd1fc6-810f-11d0-bec7-08002be2092f}#vid_0bda&pid_3901", false, 0,
         0},
        {"\\\\?\\root#image#0000#{e5323777-f976-4f5b-9b55-b94699c46e44}", false, 0, 0},
        {"\\\\?\\usb#vid_0bd&pid_3901#x", false, 0, 0},
        {"\\\\?\\usb#vid_0bdax&pid_3901#x", false, 0, 0},
        {"\\\\?\\usb#vid_0bda#pid_3901", false, 0, 0},
        {"\\\\?\\usb#xvid_0bda&pid_3901#x", false, 0, 0},
        {"\\\\?\\usb#vid_0bda&pid_39g1#x", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Both start at 1, so the 0 expected for a refused link must have been written by the call
        // and cannot be a leftover.
        uint16_t vid = 1;
        uint16_t pid = 1;
        EXPECT_EQ(c.usb, mf_usb_ids(c.link, &vid, &pid)) << c.link;
        EXPECT_EQ(c.vid, vid) << c.link;
        EXPECT_EQ(c.pid, pid) << c.link;
    }
}

TEST_F(MfObjects, ModesAreTheRawSixteenBitTypesGroupedBySizeFastestRateFirst)
{
    // Nine video types, of which MJPG and NV12 must be turned away. The seven left include one
    // exact repeat, which mf_mode_of keeps and mf_group_modes has to fold.
    std::vector<IMFMediaType*> types = {
        fake_media_type(MFVideoFormat_MJPG, 256, 384, 25, 1),
        fake_media_type(MFVideoFormat_YUY2, 256, 192, 25, 1),
        fake_media_type(MFVideoFormat_NV12, 256, 192, 30, 1),
        fake_media_type(MFVideoFormat_YUY2, 256, 384, 30000, 1001),
        fake_media_type(MFVideoFormat_YUY2, 256, 192, 50, 1),
        fake_media_type(MFVideoFormat_YUY2, 256, 386, 25, 1),
        fake_media_type(MFVideoFormat_YUY2, 256, 384, 25, 1),
        fake_media_type(MFVideoFormat_YUY2, 256, 192, 25, 1), // the same again
        fake_media_type(MFVideoFormat_UYVY, 256, 192, 25, 1),
    };
    IMFMediaType* audio = nullptr;
    ASSERT_HRESULT_SUCCEEDED(MFCreateMediaType(&audio));
    audio->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    // An audio type with a video subtype: only the major type gives it away, so a check of the
    // subtype alone would make the count below 8.
    audio->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
    types.push_back(audio);

    std::vector<mf_mode_t> natives;
    for (IMFMediaType* t : types) {
        mf_mode_t m;
        if (mf_mode_of(t, &m)) {
            natives.push_back(m);
        }
        // Released whether or not it gave a mode; the grouping works from the collected modes
        // only.
        t->Release();
    }
    ASSERT_EQ(7u, natives.size());
    EXPECT_EQ(30, natives[1].fps); // 30000/1001 rounds to 30

    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    // Seven modes become four entries, since the key is format and size: 256x192 YUY2 at 25, 50
    // and 25 is one entry, and UYVY of the same size is another.
    ASSERT_EQ(4, mf_group_modes(natives, modes, IRUVC_MAX_STREAM_MODES));
    const struct {
        uint32_t fourcc;
        uint32_t width;
        uint32_t height;
        std::vector<int32_t> fps;
    } want[] = {
        {MFVideoFormat_YUY2.Data1, 256, 192, {50, 25}},
        {MFVideoFormat_YUY2.Data1, 256, 384, {30, 25}},
        {MFVideoFormat_YUY2.Data1, 256, 386, {25}},
        {MFVideoFormat_UYVY.Data1, 256, 192, {25}},
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(want[i].fourcc, modes[i].pixel_format) << i;
        EXPECT_EQ(want[i].width, modes[i].width) << i;
        EXPECT_EQ(want[i].height, modes[i].height) << i;
        EXPECT_EQ(mf_tag_marker | want[i].fourcc, modes[i].stream_tag) << i;
        // Reads one rate more than expected, so the 0 that ends the list is checked too. For
        // 256x192 YUY2 that is 50, 25, 0; an unfolded repeat would show as 50, 25, 25.
        std::vector<int32_t> fps(modes[i].fps, modes[i].fps + want[i].fps.size() + 1);
        std::vector<int32_t> expected = want[i].fps;
        expected.push_back(0);
        EXPECT_EQ(expected, fps) << i;
    }
    EXPECT_EQ(0u, modes[4].width);
    // room for two: the rest are left out, the entries past cap untouched
    camera_stream_info_t two[3] = {};
    // The array has three entries but the call is told two, so a write past the cap would land in
    // two[2] and be seen.
    EXPECT_EQ(2, mf_group_modes(natives, two, 2));
    EXPECT_EQ(0u, two[2].width);
}

// Row in the high byte, column in the low one: row 1, column 2 gives 258. A misplaced row or
// column therefore shows, though the cast wraps at 16 bits and row 256 repeats row 0.
uint16_t ramp(uint32_t r, uint32_t c)
{
    return static_cast<uint16_t>(r * 256 + c);
}

// Values that would show a conversion: swapped bytes turn 0x00FF into 0xFF00, and a limit to 14
// bits would change 0xFFFF. Adding the row shifts the pattern, so neighbouring rows differ.
uint16_t extremes(uint32_t r, uint32_t c)
{
    static const uint16_t values[] = {0x0000, 0x3FFF, 0xFFFF, 0x00FF, 0xFF00};
    return values[(r + c) % 5];
}

// The packed picture a copy must yield: no padding, low byte first, so 0x3FFF becomes FF 3F. A
// frame of 256x384 gives 196608 bytes.
std::vector<uint8_t> expected_bytes(uint32_t w, uint32_t h, uint16_t (*value)(uint32_t, uint32_t))
{
    std::vector<uint8_t> bytes;
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            bytes.push_back(static_cast<uint8_t>(value(r, c) & 0xff));
            bytes.push_back(static_cast<uint8_t>(value(r, c) >> 8));
        }
    }
    return bytes;
}

TEST_F(MfObjects, SamplesAreCopiedRowByRowWithTheirBytesUnchanged)
{
    const uint32_t w = 256;
    const uint32_t h = 384;
    // A 2D buffer reports its own pitch, so those cases pass stride 0. A 1D buffer cannot, and
    // padded rows need the stride: 576 is 512 bytes of picture and 64 of padding. The last case
    // holds 576 * 383 + 512 = 221120 bytes, 64 short of 384 full strides, and must still be
    // accepted.
    const struct {
        const char* what;
        IMFSample* sample;
        int32_t stride; // the media type's default stride
        uint16_t (*value)(uint32_t, uint32_t);
    } cases[] = {
        {"Media Foundation's 2D buffer", fake_sample_2d(w, h, ramp), 0, ramp},
        {"2D buffer, pitch 512", fake_sample_pitch(w, h, 512, extremes), 0, extremes},
        {"2D buffer, pitch 576", fake_sample_pitch(w, h, 576, ramp), 0, ramp},
        {"2D buffer, bottom-up", fake_sample_pitch(w, h, -576, ramp), 0, ramp},
        {"1D buffer, packed", fake_sample_1d(w, h, 512, 0, extremes), 0, extremes},
        {"1D buffer, stride 576", fake_sample_1d(w, h, 576, 0, ramp), 576, ramp},
        {"1D buffer, last row unpadded", fake_sample_1d(w, h, 576, 576 * (h - 1) + 512, ramp), 576,
         ramp},
    };
    for (const auto& c : cases) {
        ASSERT_NE(nullptr, c.sample) << c.what;
        // Filled with 0x55, so bytes the copy skipped do not pass for zeros it wrote.
        std::vector<uint8_t> out(w * h * 2, 0x55);
        char why[160] = "";
        EXPECT_EQ(0, mf_copy_sample(c.sample, w, h, c.stride, out.data(), why, sizeof why))
            << c.what << ": " << why;
        // Compared inside EXPECT_TRUE, so a mismatch names the case without printing the vectors.
        EXPECT_TRUE(out == expected_bytes(w, h, c.value)) << c.what;
        c.sample->Release();
    }
}

TEST_F(MfObjects, ABufferThatEndsAtAGuardPageIsCopiedWhole)
{
    const uint32_t w = 256;
    const uint32_t h = 384;
    // Rows without padding, the same bottom-up, and rows with 128 bytes of padding. Reading even
    // one byte past the buffer ends the process, so reaching the checks is already part of the
    // result.
    for (int32_t pitch : {512, -512, 640}) {
        IMFSample* sample = fake_sample_guarded(w, h, pitch, ramp);
        ASSERT_NE(nullptr, sample);
        std::vector<uint8_t> out(w * h * 2, 0x55);
        char why[160] = "";
        EXPECT_EQ(0, mf_copy_sample(sample, w, h, 0, out.data(), why, sizeof why))
            << pitch << ": " << why;
        // The last value is the one nearest the end of the picture: ramp(383, 255) is 98303, which
        // wraps to 0x7FFF.
        uint16_t last = 0;
        std::memcpy(&last, &out[out.size() - 2], 2);
        EXPECT_EQ(ramp(h - 1, w - 1), last) << pitch;
        sample->Release();
    }
}

TEST_F(MfObjects, ASampleOfTheWrongSizeSaysWhatArrived)
{
    const uint32_t w = 256;
    const uint32_t h = 384;
    // The expected size is 256 * 384 * 2 = 196608 bytes. The first three cases miss it in total
    // length and the fourth in row width. The 512 x 192 ones have exactly that length, 1024 * 192,
    // so a check of the length alone would let them through.
    const struct {
        const char* what;
        IMFSample* sample;
        int32_t stride;
        const char* why;
    } cases[] = {
        {"short 1D buffer", fake_sample_1d(w, h, 512, 512 * 200, ramp), 0,
         "a frame of 102400 bytes, expected 196608 (256x384)"},
        {"1D buffer of 386 rows", fake_sample_1d(w, 386, 512, 0, ramp), 0,
         "a frame of 197632 bytes, expected 196608 (256x384)"},
        {"2D buffer of 192 rows", fake_sample_2d(w, 192, ramp), 0,
         "a frame of 98304 bytes, expected 196608 (256x384)"},
        {"2D buffer, rows too narrow", fake_sample_pitch(w, h, 256, ramp), 0,
         "a frame with rows of 256 bytes, 512 needed"},
        // The length of 256 x 384, but only 192 rows at its pitch: reading 384 rows at that
        // pitch would run past the buffer into the page after it.
        {"2D buffer of 512 x 192 at pitch 1024", fake_sample_guarded(512, 192, 1024, ramp), 0,
         "a frame of 196608 bytes at a pitch of 1024 bytes: 192 rows, not 256x384"},
        {"bottom-up 2D buffer of 512 x 192", fake_sample_guarded(512, 192, -1024, ramp), 0,
         "a frame of 196608 bytes at a pitch of -1024 bytes: 192 rows, not 256x384"},
        {"Media Foundation's 2D buffer of 512 x 192", fake_sample_2d(512, 192, ramp), 0,
         "a frame of "},
    };
    for (const auto& c : cases) {
        ASSERT_NE(nullptr, c.sample) << c.what;
        std::vector<uint8_t> out(w * h * 2, 0x55);
        char why[160] = "";
        EXPECT_EQ(IRUVC_ERR_IO,
                  mf_copy_sample(c.sample, w, h, c.stride, out.data(), why, sizeof why))
            << c.what;
        // Only the start of the text is compared, because Media Foundation picks the pitch of its
        // own 2D buffer and the numbers in the last case depend on it.
        EXPECT_EQ(0, std::strncmp(c.why, why, std::strlen(c.why))) << c.what << ": " << why;
        c.sample->Release();
    }
    // a sample without any buffer
    IMFSample* empty = nullptr;
    // A new sample holds no buffers, so the copy has to fail before there is any size to compare.
    ASSERT_HRESULT_SUCCEEDED(MFCreateSample(&empty));
    std::vector<uint8_t> out(w * h * 2);
    char why[160] = "";
    EXPECT_EQ(IRUVC_ERR_IO, mf_copy_sample(empty, w, h, 0, out.data(), why, sizeof why));
    EXPECT_NE(nullptr, std::strstr(why, "without a readable buffer")) << why;
    empty->Release();
}

// Eight bytes, the size the boxes below are opened with, all v: the first byte is enough to tell
// which frame arrived.
std::vector<uint8_t> frame_of(uint8_t v)
{
    return std::vector<uint8_t>(8, v);
}

TEST(MfFrameBox, AFetchTakesTheNewestFrameOnceAndTimesOutWithoutOne)
{
    mf_frame_box_t box;
    mf_box_open(&box, 8);
    // Five puts with no fetch between them: each replaces the frame still waiting, so 1 to 4 count
    // as dropped and 5 remains.
    for (uint8_t v = 1; v <= 5; ++v) {
        std::vector<uint8_t> f = frame_of(v);
        mf_box_put(&box, &f);
    }
    EXPECT_EQ(4u, box.dropped);
    std::vector<uint8_t> out(8);
    char why[160] = "";
    ASSERT_EQ(0, mf_box_take(&box, out.data(), 8, 1000, why, sizeof why));
    EXPECT_EQ(frame_of(5), out);
    // taken: the next fetch waits its time-out and finds nothing
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(IRUVC_ERR_TIMEOUT, mf_box_take(&box, out.data(), 8, 50, why, sizeof why));
    // Only the lower bound is checked, so a slow machine cannot fail this. The steady clock does
    // not move with changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
    // an arrival that is not a picture fails the fetch that takes it, with its text
    mf_box_put_error(&box, IRUVC_ERR_IO, "a frame of 3 bytes");
    EXPECT_EQ(IRUVC_ERR_IO, mf_box_take(&box, out.data(), 8, 1000, why, sizeof why));
    EXPECT_STREQ("a frame of 3 bytes", why);
    // a fetch of another size is refused, and says so
    std::vector<uint8_t> f = frame_of(7);
    mf_box_put(&box, &f);
    EXPECT_EQ(IRUVC_ERR_IO, mf_box_take(&box, out.data(), 4, 1000, why, sizeof why));
    EXPECT_STREQ("a frame of 8 bytes, expected 4", why);
}

TEST(MfFrameBox, AFailedStreamFailsEveryFetchAfterTheFrameStillWaiting)
{
    mf_frame_box_t box;
    mf_box_open(&box, 8);
    std::vector<uint8_t> f = frame_of(9);
    mf_box_put(&box, &f);
    // Comes while frame 9 is still waiting: the failure must neither discard that frame nor be
    // reported ahead of it.
    mf_box_fail(&box, IRUVC_ERR_NO_DEVICE);
    f = frame_of(10);
    mf_box_put(&box, &f); // nothing comes after the failure
    std::vector<uint8_t> out(8);
    char why[160] = "";
    ASSERT_EQ(0, mf_box_take(&box, out.data(), 8, 1000, why, sizeof why));
    EXPECT_EQ(frame_of(9), out);
    // Asked three times because a failed stream stays failed, unlike an error from
    // mf_box_put_error, which one fetch uses up. The long time-out plays no part, as the answer is
    // a failure and not IRUVC_ERR_TIMEOUT.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(IRUVC_ERR_NO_DEVICE, mf_box_take(&box, out.data(), 8, 1000, why, sizeof why));
    }
    // Closing takes precedence over the earlier failure: fetches now report the state, no longer
    // the lost device.
    mf_box_close(&box);
    EXPECT_EQ(IRUVC_ERR_STATE, mf_box_take(&box, out.data(), 8, 1000, why, sizeof why));
}

// Four threads wait on one box that gets two frames, so two must succeed with different frames and
// two must be woken by the close.
TEST(MfFrameBox, SeveralFetchersEachGetADifferentFrameAndCloseWakesTheRest)
{
    mf_frame_box_t box;
    mf_box_open(&box, 8);
    const int fetchers = 4;
    std::atomic<int> results[fetchers];
    std::vector<uint8_t> got[fetchers];
    std::vector<std::thread> threads;
    for (int i = 0; i < fetchers; ++i) {
        // Marks a fetcher that has not returned. It must not be 0, which the loop below counts as
        // a frame received.
        results[i] = 1;
        got[i].assign(8, 0);
        // i is captured by value since it changes with the loop. The rest is by reference and
        // outlives the threads, which are joined before the function ends.
        threads.emplace_back([&, i] {
            char why[160];
            // Waits up to 60 seconds, so that in a normal run the fetchers left over end through
            // the close and not by timing out.
            results[i] = mf_box_take(&box, got[i].data(), 8, 60000, why, sizeof why);
        });
    }
    // two frames, each put in once the previous one has been taken
    for (uint8_t v = 1; v <= 2; ++v) {
        std::vector<uint8_t> f = frame_of(v);
        mf_box_put(&box, &f);
        // Bounds the wait, so a frame nobody takes leads to failed checks below and not to a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            int done = 0;
            for (auto& r : results) {
                done += r.load() == 0 ? 1 : 0;
            }
            // The box keeps only the newest frame, so putting 2 in before 1 was taken would drop 1
            // and leave a single success. After frame v, exactly v fetchers must be done.
            if (done == v || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Has to come before the joins, which would otherwise sit out the time-out of the two fetchers
    // still waiting.
    mf_box_close(&box);
    for (auto& t : threads) {
        t.join();
    }
    int frames = 0;
    int closed = 0;
    std::vector<uint8_t> seen;
    for (int i = 0; i < fetchers; ++i) {
        if (results[i] == 0) {
            frames++;
            seen.push_back(got[i][0]);
        } else if (results[i] == IRUVC_ERR_STATE) {
            closed++;
        }
    }
    EXPECT_EQ(2, frames);
    EXPECT_EQ(2, closed);
    // Which thread gets which frame is up to the scheduler, so the values are sorted before
    // comparing. 1, 1 would mean one frame was handed out twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), seen);
}

} // namespace
