// The Media Foundation camera through its backend functions, against the fake enumeration and
// the scripted source reader (mf_fakes.h); and once against the real Media Foundation of the
// system (under wine: no camera).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mferror.h>

#include "backend.h"
#include "mf/mf_api.h"
#include "mf/mf_parts.h"
#include "mf_fakes.h"
#include "sdk/iruvc.h"

namespace {

// The ids are in upper case here and in lower case in the webcam's link, so listing both checks
// that letter case does not matter.
const wchar_t* thermal_link =
    L"\\\\?\\USB#VID_0BDA&PID_3901&MI_00#6&2c3f2a8&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}"
    L"\\global";
const wchar_t* webcam_link =
    L"\\\\?\\usb#vid_046d&pid_085b&mi_00#7&1a2b&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}";
// Holds no vid or pid part, so the listing has to report both ids as 0.
const wchar_t* virtual_link = L"\\\\?\\swd#vcamdevapi#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

const uint32_t w = 256;
const uint32_t h = 384;
// In bytes: 256 * 384 samples of two bytes each make 196608.
const uint32_t frame_size = w * h * 2;

// Rows differ in content, but a value is not unique when a row is wider than 256: (0, 256) and (1,
// 0) both give 256. The largest value in a 512x192 frame is 191 * 256 + 511 = 49407, so nothing is
// cut off by the cast.
uint16_t ramp(uint32_t r, uint32_t c)
{
    return static_cast<uint16_t>(r * 256 + c);
}

// Polls cond until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& cond)
{
    // Uses the steady clock, so a change of the system time can neither cut the wait short nor
    // stretch it. A false result means that about 30 seconds went by without cond holding.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the backend's function table against the fake Media Foundation. The fakes keep one shared
// state, reached through fake_mf(), in which a test places cameras and a script of events before
// the stream starts, and from which it reads counters afterwards. Some tests call TearDown and
// SetUp themselves to get a clean state for each of their cases, so both have to work more than
// once in one test.
class MfBackend : public ::testing::Test {
  protected:
    const uvc_backend_t* b = mf_backend();
    const backend_target_t target{0, -1, nullptr};
    void* self = nullptr; // the backend's instance, from init
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    int listed = 0;

    void SetUp() override
    {
        fake_mf_reset();
        mf_set_api(fake_mf_api());
    }
    void TearDown() override
    {
        // A test that releases the instance itself must set self to null, or it would be released
        // twice here.
        if (self != nullptr) {
            b->release(self);
            self = nullptr;
        }
        // Done after the release, so that the backend lets go of its objects through the same
        // functions that gave them out.
        mf_set_api(nullptr);
        // everything the backend was given has been let go
        EXPECT_EQ(0, fake_mf().activates_alive.load());
        // The counters are read only after the release, since an open camera rightly holds a
        // source and a reader until then.
        EXPECT_EQ(0, fake_mf().sources_alive.load());
        EXPECT_EQ(0, fake_mf().readers_alive.load());
        EXPECT_EQ(fake_mf().startups.load(), fake_mf().shutdowns.load());
    }
    // Two cameras listed, the thermal one second; init and list.
    void start_world()
    {
        // The other camera comes first, so a backend that just took the first entry would be
        // caught. Both fakes offer the same modes and differ in their link.
        fake_mf().cameras.push_back(fake_thermal_camera(webcam_link));
        fake_mf().cameras.push_back(fake_thermal_camera(thermal_link));
        ASSERT_EQ(0, b->init(&target, &self));
        listed = b->list(self, devs, nullptr, IRUVC_MAX_DEVICES);
        ASSERT_EQ(2, listed);
    }
    // The thermal camera open and streaming 256x384@25, with the script given.
    int start_stream(std::vector<fake_event_t> script)
    {
        fake_mf().script = script;
        start_world();
        // Expected rather than asserted, because an ASSERT can only be used in a function
        // returning void. The code of the start goes back to the caller to judge.
        EXPECT_EQ(0, b->open(self, &devs[1]));
        return b->stream_start(self, &param());
    }
    // Hands out one static object, filled anew on each call. A test that wants other values copies
    // it first, as in camera_param_t p = param(). Call it after the listing, because the device is
    // copied from devs[1].
    camera_param_t& param()
    {
        static camera_param_t p;
        p = camera_param_t{};
        p.dev_cfg = devs[1];
        // The tag joins the backend's marker with the pixel format's code; a tag with other high
        // bits is refused even if the format is right.
        p.stream_tag = mf_tag_marker | MFVideoFormat_YUY2.Data1;
        p.width = w;
        p.height = h;
        p.frame_size = frame_size;
        p.fps = 25;
        p.timeout_ms = 1000;
        return p;
    }
    int fetch(std::vector<uint8_t>* out, uint32_t timeout_ms = 10000)
    {
        // Zeroed for each fetch, so a frame left over from an earlier one cannot pass for a new
        // one.
        out->assign(frame_size, 0);
        return b->frame_get(self, out->data(), frame_size, timeout_ms);
    }
};

// A scripted frame of the negotiated size whose samples all have the value v, so that a fetched
// frame can be told by its number.
fake_event_t sample(uint16_t v)
{
    return fake_event_t{FAKE_SAMPLE, fake_sample_uniform(w, h, v), S_OK};
}

// An event that carries no sample, though the read itself succeeds.
fake_event_t tick()
{
    return fake_event_t{FAKE_TICK, nullptr, S_OK};
}

fake_event_t failure(HRESULT hr)
{
    return fake_event_t{FAKE_FAILURE, nullptr, hr};
}

// A frame whose every sample is v, as bytes.
std::vector<uint8_t> uniform_bytes(uint16_t v)
{
    std::vector<uint8_t> bytes(frame_size);
    // Low byte first: v = 0x3FFF gives the bytes FF 3F.
    for (size_t k = 0; k < bytes.size(); k += 2) {
        bytes[k] = static_cast<uint8_t>(v & 0xff);
        bytes[k + 1] = static_cast<uint8_t>(v >> 8);
    }
    return bytes;
}

// Reads the first sample only, which is enough for uniform frames; whether the rest agrees is
// checked by comparing with uniform_bytes.
uint16_t value_of(const std::vector<uint8_t>& frame)
{
    return static_cast<uint16_t>(frame[0] | (frame[1] << 8));
}

// Lists three cameras whose order must be kept. The entry behind the last one stays zero, and a
// listing with room for one device writes one and leaves the next entry alone.
TEST_F(MfBackend, ListsEveryCameraWithTheIdsOfItsLinkAndReleasesWhatItWasGiven)
{
    fake_mf().cameras.push_back(fake_thermal_camera(webcam_link));
    fake_mf().cameras.push_back(fake_thermal_camera(virtual_link));
    fake_mf().cameras.push_back(fake_thermal_camera(thermal_link));
    fake_mf().cameras[0].name = L"HD Webcam";
    fake_mf().cameras[2].name = L"USB Camera \u00e9";
    ASSERT_EQ(0, b->init(&target, &self));
    ASSERT_EQ(3, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    EXPECT_EQ(0x046d, devs[0].vid);
    EXPECT_EQ(0x085b, devs[0].pid);
    EXPECT_STREQ("HD Webcam", devs[0].name);
    EXPECT_EQ(0, devs[1].vid); // a virtual camera: listed, never matched
    EXPECT_EQ(0, devs[1].pid);
    EXPECT_EQ(0x0bda, devs[2].vid);
    EXPECT_EQ(0x3901, devs[2].pid);
    EXPECT_STREQ("USB Camera \xc3\xa9", devs[2].name); // UTF-8
    EXPECT_EQ(0, devs[3].vid);
    EXPECT_EQ(nullptr, devs[3].name);
    // The enumeration hands out one activation object per camera, and each has to be released once
    // its name and link are read.
    EXPECT_EQ(0, fake_mf().activates_alive.load());
    // with no camera open, Media Foundation (and the thread that started it) is not kept
    EXPECT_EQ(fake_mf().startups.load(), fake_mf().shutdowns.load());
    // room for one
    dev_cfg_t one[2] = {};
    EXPECT_EQ(1, b->list(self, one, nullptr, 1));
    EXPECT_EQ(nullptr, one[1].name);
}

// Tells an empty system from a broken one: no camera gives the count 0, while a failing
// enumeration gives IRUVC_ERR_IO even though a camera is there.
TEST_F(MfBackend, NoCamerasListNothingAndAFailedEnumerationIsAnError)
{
    ASSERT_EQ(0, b->init(&target, &self));
    EXPECT_EQ(0, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    fake_mf().cameras.push_back(fake_thermal_camera(thermal_link));
    fake_mf().enum_hr = E_OUTOFMEMORY;
    EXPECT_EQ(IRUVC_ERR_IO, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    EXPECT_EQ(0, fake_mf().activates_alive.load());
    // a device of an earlier listing can no longer be opened
    dev_cfg_t gone = {0x3901, 0x0bda, "USB Camera"};
    EXPECT_EQ(IRUVC_ERR_NO_DEVICE, b->open(self, &gone));
}

HRESULT WINAPI failing_startup(ULONG, DWORD)
{
    return E_FAIL;
}

// Media Foundation that does not start (as on an edition without it): nothing is listed, and
// nothing fails harder than that.
TEST_F(MfBackend, WithoutMediaFoundationNothingIsListed)
{
    // Static because TearDown releases the backend after this body has returned, while this table
    // is still the installed one. It is filled on a line of its own so that each run copies the
    // fake table anew.
    static mf_api_t broken;
    broken = *fake_mf_api();
    broken.startup = failing_startup;
    mf_set_api(&broken);
    fake_mf().cameras.push_back(fake_thermal_camera(thermal_link));
    ASSERT_EQ(0, b->init(&target, &self));
    EXPECT_EQ(0, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    // The camera was there to be found, so 0 enumerations shows that the listing gave up at the
    // failed startup.
    EXPECT_EQ(0, fake_mf().enumerations.load());
    dev_cfg_t thermal = {0x3901, 0x0bda, "USB Camera"};
    EXPECT_EQ(IRUVC_ERR_NO_DEVICE, b->open(self, &thermal));
}

// The two types of 256x384 at 25 and 50 are reported as one mode with two rates, the higher first.
// Reading them needs the source to be activated for a moment, so it must be shut down and released
// again before info_get returns.
TEST_F(MfBackend, ModesOfAClosedCameraAreReadAndTheCameraLetGo)
{
    start_world();
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    ASSERT_EQ(4, b->info_get(self, &devs[1], modes, IRUVC_MAX_STREAM_MODES));
    const uint32_t heights[] = {192, 196, 384, 392};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(256u, modes[i].width);
        EXPECT_EQ(heights[i], modes[i].height);
        EXPECT_EQ(MFVideoFormat_YUY2.Data1, modes[i].pixel_format);
    }
    EXPECT_EQ(50, modes[2].fps[0]);
    EXPECT_EQ(25, modes[2].fps[1]);
    EXPECT_EQ(0, fake_mf().sources_alive.load());
    EXPECT_EQ(1, fake_mf().sources_shut_down.load());
    EXPECT_EQ(0, fake_mf().readers_alive.load());
    dev_cfg_t unknown = {1, 2, "other"};
    EXPECT_EQ(IRUVC_ERR_NO_DEVICE, b->info_get(self, &unknown, modes, IRUVC_MAX_STREAM_MODES));
}

TEST_F(MfBackend, OpeningMakesAnAsynchronousReaderWithConvertersOff)
{
    start_world();
    ASSERT_EQ(0, b->open(self, &devs[1]));
    EXPECT_EQ(1, fake_mf().converters_disabled.load());
    EXPECT_TRUE(fake_mf().had_callback.load());
    EXPECT_EQ(1, fake_mf().readers_alive.load());
    // One startup more than shutdowns: an open camera keeps Media Foundation running until it is
    // closed.
    EXPECT_EQ(fake_mf().startups.load(), fake_mf().shutdowns.load() + 1);
    // A second open is refused instead of replacing the camera already open.
    EXPECT_EQ(IRUVC_ERR_STATE, b->open(self, &devs[1]));
    // the open camera's modes come from its own reader
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    EXPECT_EQ(4, b->info_get(self, &devs[1], modes, IRUVC_MAX_STREAM_MODES));
    // Still 1, so looking up the modes made no second reader for the source in use.
    EXPECT_EQ(1, fake_mf().readers_alive.load());
    b->close(self);
    EXPECT_EQ(0, fake_mf().readers_alive.load());
    EXPECT_EQ(0, fake_mf().sources_alive.load());
}

// Opening first activates the source and then makes a reader on it, and each step is made to fail
// in turn. The third case is the one where a source already exists and has to be given up.
TEST_F(MfBackend, FailedOpensGiveTheirCodesAndLeaveNothingOpen)
{
    const struct {
        HRESULT activate_hr;
        HRESULT reader_hr;
        int code;
    } cases[] = {
        {E_ACCESSDENIED, S_OK, IRUVC_ERR_ACCESS},
        {MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, S_OK, IRUVC_ERR_NO_DEVICE},
        {S_OK, E_FAIL, IRUVC_ERR_IO},
    };
    fake_mf().cameras.push_back(fake_thermal_camera(thermal_link));
    ASSERT_EQ(0, b->init(&target, &self));
    ASSERT_EQ(1, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    // All cases use the same instance, so a failed open must also leave it closed; otherwise the
    // next one would return IRUVC_ERR_STATE instead of its own code.
    for (const auto& c : cases) {
        fake_mf().cameras[0].activate_hr = c.activate_hr;
        fake_mf().create_reader_hr = c.reader_hr;
        EXPECT_EQ(c.code, b->open(self, &devs[0]))
            << std::hex << c.activate_hr << " " << c.reader_hr;
        EXPECT_EQ(0, fake_mf().sources_alive.load());
        EXPECT_EQ(0, fake_mf().activates_alive.load());
    }
}

TEST_F(MfBackend, TheStreamSetsTheNativeTypeObjectOfTheChosenMode)
{
    ASSERT_EQ(0, start_stream({sample(1)}));
    // Compares pointers: the backend has to set the very object the camera offered, not a type
    // built to look like it. types[4] is 256x384 at 25 and types[5] the same size at 50.
    EXPECT_EQ(fake_mf().cameras[1].types[4], fake_mf().current_type.load());
    EXPECT_EQ(0, b->stream_close(self));
    // at 50 frames a second: the other 256x384 type
    camera_param_t p = param();
    p.fps = 50;
    // A start waits for the outcome of its first read, so the script needs another event before
    // the stream is started again.
    fake_mf().script.push_back(sample(2));
    ASSERT_EQ(0, b->stream_start(self, &p));
    EXPECT_EQ(fake_mf().cameras[1].types[5], fake_mf().current_type.load());
    EXPECT_EQ(0, b->stream_close(self));
    // modes the camera does not have
    p.fps = 30;
    EXPECT_EQ(IRUVC_ERR_PARAM, b->stream_start(self, &p));
    p = param();
    // The pixel format is right and only the high byte differs from the marker, so the tag as a
    // whole must match.
    p.stream_tag = 0x56ull << 56 | MFVideoFormat_YUY2.Data1;
    EXPECT_EQ(IRUVC_ERR_PARAM, b->stream_start(self, &p));
    p = param();
    // The frame size is adapted to the 386 rows, so it agrees with the height and the refusal is
    // due to the missing mode.
    p.height = 386;
    p.frame_size = w * 386 * 2;
    EXPECT_EQ(IRUVC_ERR_PARAM, b->stream_start(self, &p));
}

// The start reports what the first read returned, so a camera that is denied or busy is known
// before any fetch. The camera stays open after each failure, which lets the loop try the next
// code without opening it again.
TEST_F(MfBackend, AFirstReadThatFailsFailsTheStart)
{
    const struct {
        HRESULT hr;
        int code;
    } cases[] = {
        {E_ACCESSDENIED, IRUVC_ERR_ACCESS},                    // the privacy setting
        {MF_E_VIDEO_RECORDING_DEVICE_PREEMPTED, IRUVC_ERR_IO}, // busy in another program
        {MF_E_HW_MFT_FAILED_START_STREAMING, IRUVC_ERR_IO},    // busy, as some drivers say it
        {MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, IRUVC_ERR_NO_DEVICE},
    };
    start_world();
    ASSERT_EQ(0, b->open(self, &devs[1]));
    for (const auto& c : cases) {
        fake_mf().script.push_back(failure(c.hr));
        EXPECT_EQ(c.code, b->stream_start(self, &param())) << std::hex << c.hr;
        std::vector<uint8_t> out;
        // The failed start left no stream behind, so the fetch reports the wrong state rather than
        // a timeout.
        EXPECT_EQ(IRUVC_ERR_STATE, fetch(&out, 10));
    }
}

TEST_F(MfBackend, AFetchTakesTheNewestFrameOfABurstWithOneReadOutstanding)
{
    ASSERT_EQ(0,
              start_stream({sample(0x0000), sample(0x3FFF), sample(0xFFFF), sample(7), sample(8)}));
    // Both waits come before the fetch. The five samples must have arrived for the newest to be 8,
    // and five answered reads plus the one now waiting make 6.
    ASSERT_TRUE(eventually([] { return fake_mf().delivered.load() == 5; }));
    ASSERT_TRUE(eventually([] { return fake_mf().reads.load() == 6; })); // the next one asked for
    std::vector<uint8_t> out;
    ASSERT_EQ(0, fetch(&out));
    EXPECT_TRUE(uniform_bytes(8) == out) << value_of(out);
    EXPECT_EQ(IRUVC_ERR_TIMEOUT, fetch(&out, 50)); // the camera has stalled
    // A read is asked for only after the one before it was answered, even in a burst.
    EXPECT_EQ(1, fake_mf().max_outstanding.load());
}

// Mixes the ends of the range with values whose two bytes differ, so swapped bytes or clamping
// would show. Going down one row moves the index by 7 % 5 = 2: (0, 0) gives 0x0000, (0, 1) gives
// 0x3FFF and (1, 0) gives 0xFFFF, so a shifted row shows too.
uint16_t extremes(uint32_t r, uint32_t c)
{
    static const uint16_t values[] = {0x0000, 0x3FFF, 0xFFFF, 0x8000, 0x00FF};
    return values[(r * 7 + c) % 5];
}

TEST_F(MfBackend, SampleValuesComeThroughUnchanged)
{
    ASSERT_EQ(0, start_stream({fake_event_t{FAKE_SAMPLE, fake_sample_2d(w, h, extremes), S_OK}}));
    std::vector<uint8_t> out;
    ASSERT_EQ(0, fetch(&out));
    // The expected bytes are worked out here from the same function, low byte first and row after
    // row without padding.
    std::vector<uint8_t> want;
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            want.push_back(static_cast<uint8_t>(extremes(r, c) & 0xff));
            want.push_back(static_cast<uint8_t>(extremes(r, c) >> 8));
        }
    }
    EXPECT_TRUE(want == out);
}

TEST_F(MfBackend, TicksWithoutASampleAreReadPast)
{
    ASSERT_EQ(0, start_stream({sample(1), tick(), tick(), sample(2), tick()}));
    // Five events answered and one read waiting. A tick has to lead to a new read just as a sample
    // does, or the stream would stop at the first one.
    ASSERT_TRUE(eventually([] { return fake_mf().reads.load() == 6; }));
    std::vector<uint8_t> out;
    ASSERT_EQ(0, fetch(&out));
    // The last event was a tick, and it must not push out frame 2, which had not been fetched yet.
    EXPECT_EQ(2, value_of(out));
    EXPECT_EQ(1, fake_mf().max_outstanding.load());
}

// Frames that arrived before the failure are still worth having, so the newest is handed out
// first. After that the failure stays: three fetches in a row return the same code, and not a
// timeout.
TEST_F(MfBackend, AFailingStreamFailsEveryFetchAfterItsLastFrame)
{
    const struct {
        const char* what;
        fake_event_t end;
        // The number of the read from which on the fake refuses, or 0 for no refusal. With 3, the
        // reads for frames 1 and 2 succeed and the sample(9) in the script is not reached.
        int refuse_read_from;
        int code;
    } cases[] = {
        {"unplugged", failure(MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED), 0, IRUVC_ERR_NO_DEVICE},
        {"error flag", fake_event_t{FAKE_ERROR_FLAG, nullptr, S_OK}, 0, IRUVC_ERR_IO},
        {"end of stream", fake_event_t{FAKE_END, nullptr, S_OK}, 0, IRUVC_ERR_NO_DEVICE},
        {"re-read refused", sample(9), 3, IRUVC_ERR_IO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs fresh counters and an unopened backend. TearDown also checks that the
        // case before let go of everything.
        TearDown();
        SetUp();
        fake_mf().refuse_read_from = c.refuse_read_from;
        ASSERT_EQ(0, start_stream({sample(1), sample(2), c.end}));
        // a refused re-read ends the stream after the second frame
        const int events = c.refuse_read_from != 0 ? 2 : 3;
        ASSERT_TRUE(eventually([events] { return fake_mf().delivered.load() == events; }));
        std::vector<uint8_t> out;
        ASSERT_EQ(0, fetch(&out));
        EXPECT_EQ(2, value_of(out));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(c.code, fetch(&out, 60000));
        }
        EXPECT_EQ(0, b->stream_close(self));
        b->close(self);
    }
}

TEST_F(MfBackend, CloseWithAReadOutstandingFlushesAndLetsEverythingGo)
{
    ASSERT_EQ(0, start_stream({sample(1)}));
    // The first read was answered and the second one is waiting with an empty script, which is the
    // state the close has to deal with.
    ASSERT_TRUE(eventually([] { return fake_mf().reads.load() == 2; }));
    EXPECT_EQ(0, b->stream_close(self));
    EXPECT_EQ(1, fake_mf().flushes.load());
    std::vector<uint8_t> out;
    EXPECT_EQ(IRUVC_ERR_STATE, fetch(&out, 10));
    // The stream is already closed, so closing it again is a wrong state. Closing the camera
    // twice, as below, is allowed and does nothing the second time.
    EXPECT_EQ(IRUVC_ERR_STATE, b->stream_close(self));
    b->close(self);
    b->close(self);
    EXPECT_EQ(0, fake_mf().readers_alive.load());
    // Exactly one shutdown in spite of the two closes.
    EXPECT_EQ(1, fake_mf().sources_shut_down.load());
    EXPECT_EQ(0, fake_mf().sources_alive.load());
    EXPECT_EQ(IRUVC_ERR_STATE, fetch(&out, 10));
}

// Closing asks the reader to flush and waits for its answer. A late answer, or none, must neither
// make the close fail nor leave the reader alive.
TEST_F(MfBackend, ASlowOrMissingOnFlushOnlyDelaysTheClose)
{
    for (bool never : {false, true}) {
        SCOPED_TRACE(never ? "never" : "slow");
        TearDown();
        SetUp();
        fake_mf().flush_delay_ms = 300;
        fake_mf().flush_never = never;
        ASSERT_EQ(0, start_stream({sample(1)}));
        EXPECT_EQ(0, b->stream_close(self));
        b->close(self);
        EXPECT_EQ(0, fake_mf().readers_alive.load());
    }
}

TEST_F(MfBackend, CloseDuringAFetchWakesIt)
{
    ASSERT_EQ(0, start_stream({sample(1)}));
    std::vector<uint8_t> out;
    // Takes the only frame, so that the fetch in the thread below finds nothing and has to wait.
    ASSERT_EQ(0, fetch(&out));
    std::atomic<int> result{1};
    std::thread fetcher([&] {
        std::vector<uint8_t> mine(frame_size);
        // The two minutes are far longer than the test should take; a fetch that ended by itself
        // would return a timeout and fail the check. The buffer belongs to the thread, as the main
        // one must not touch it meanwhile.
        result = b->frame_get(self, mine.data(), frame_size, 120000);
    });
    // Shows that the reader is waiting, not that the thread is inside its fetch already. If the
    // close comes first, the fetch returns IRUVC_ERR_STATE just the same.
    ASSERT_TRUE(eventually([] { return fake_mf().reads.load() == 2; }));
    b->close(self);
    // Joined before result is read and before the variables the thread uses go out of scope.
    fetcher.join();
    EXPECT_EQ(IRUVC_ERR_STATE, result.load());
}

// The reader switches to another type mid-stream (a format change): its frames are failed
// fetches that say what arrives, until it switches back to the negotiated type.
TEST_F(MfBackend, AFormatChangedMidStreamIsAFailedFetchThatNamesIt)
{
    fake_mf().cameras.push_back(fake_thermal_camera(webcam_link));
    fake_mf().cameras.push_back(fake_thermal_camera(thermal_link));
    IMFMediaType* wide = fake_media_type(MFVideoFormat_YUY2, 512, 192, 25, 1);
    IMFMediaType* negotiated = fake_mf().cameras[1].types[4];
    // The type is borrowed from the camera's list, so it gets a further reference for its second
    // use in the event below. wide likewise gets one for its event, and the test drops its own at
    // the end.
    negotiated->AddRef();
    const fake_event_t to_wide{FAKE_TYPE_CHANGE, fake_sample_2d(512, 192, ramp), S_OK, wide};
    const fake_event_t back{FAKE_TYPE_CHANGE, fake_sample_uniform(w, h, 5), S_OK, negotiated};
    wide->AddRef();
    const fake_event_t after_wide{FAKE_SAMPLE, fake_sample_2d(512, 192, ramp), S_OK};
    fake_mf().script = {sample(1), to_wide};
    // Without the limit the wide frame could arrive before the first fetch and, being newer, hide
    // frame 1.
    fake_mf().deliver_limit = 1; // the first frame alone, until it is fetched
    ASSERT_EQ(0, b->init(&target, &self));
    ASSERT_EQ(2, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    ASSERT_EQ(0, b->open(self, &devs[1]));
    ASSERT_EQ(0, b->stream_start(self, &param()));
    std::vector<uint8_t> out;
    ASSERT_EQ(0, fetch(&out, 1000));
    EXPECT_EQ(1, value_of(out));
    fake_mf().deliver_limit = -1;
    // Waits for the wide frame, so the fetch below meets it at once rather than depending on
    // timing.
    ASSERT_TRUE(eventually([] { return fake_mf().delivered.load() == 2; }));
    // Standard error is captured around the fetch alone, which is where the message is expected.
    testing::internal::CaptureStderr();
    EXPECT_EQ(IRUVC_ERR_IO, fetch(&out, 1000));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("the camera sent frames of 512x192 YUY2 after a change of format "
                       "mid-stream (the stream is 256x384 YUY2)"))
        << err;
    EXPECT_EQ(0, b->stream_close(self));
    b->close(self);
    b->release(self);
    // Tells TearDown that the instance is gone already.
    self = nullptr;

    // Switched back, the frames come through again.
    fake_mf().script.push_back(after_wide);
    // The script now holds four events, which the new reader plays from the start: frame 1, the
    // change to 512x192, another wide frame, and the change back with a frame of value 5.
    fake_mf().script.push_back(back);
    // The limit is measured against this count, so it has to start from 0 again for the second
    // run.
    fake_mf().delivered = 0;
    fake_mf().deliver_limit = 1;
    ASSERT_EQ(0, b->init(&target, &self));
    ASSERT_EQ(2, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    ASSERT_EQ(0, b->open(self, &devs[1]));
    ASSERT_EQ(0, b->stream_start(self, &param()));
    ASSERT_EQ(0, fetch(&out, 1000));
    fake_mf().deliver_limit = 3; // the change and a frame of the changed type
    ASSERT_TRUE(eventually([] { return fake_mf().delivered.load() == 3; }));
    testing::internal::CaptureStderr();
    // Two wide frames have arrived by now, but a fetch looks at the newest only, so there is a
    // single failure and the next fetch can succeed.
    EXPECT_EQ(IRUVC_ERR_IO, fetch(&out, 1000)) << "a frame after the change";
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("frames of 512x192 YUY2 after a change")) << err;
    fake_mf().deliver_limit = -1;
    ASSERT_TRUE(eventually([] { return fake_mf().delivered.load() == 4; }));
    ASSERT_EQ(0, fetch(&out, 1000));
    EXPECT_EQ(5, value_of(out));
    wide->Release();
}

// Two sources of one kind, each through an instance of its own, streaming at once: every frame
// is whole and its own source's, and closing one leaves the other streaming.
TEST_F(MfBackend, TwoSourcesStreamAtOnceThroughTwoInstances)
{
    fake_camera_t first = fake_thermal_camera(thermal_link);
    fake_camera_t second = fake_thermal_camera(webcam_link);
    // The first camera counts up from 0 and the second from 30000, so the value of a frame tells
    // whose it is.
    second.endless_base = 30000;
    fake_mf().cameras = {first, second};
    fake_mf().endless_width = w;
    fake_mf().endless_height = h;
    // TearDown knows only self, so the test has to release this second instance itself before the
    // counters are checked.
    void* other = nullptr;
    ASSERT_EQ(0, b->init(&target, &self));
    ASSERT_EQ(0, b->init(&target, &other));
    dev_cfg_t theirs[IRUVC_MAX_DEVICES] = {};
    std::vector<std::string> paths;
    ASSERT_EQ(2, b->list(self, devs, &paths, IRUVC_MAX_DEVICES));
    ASSERT_EQ(2, b->list(other, theirs, nullptr, IRUVC_MAX_DEVICES));
    ASSERT_EQ(2u, paths.size());
    EXPECT_EQ(0u, paths[0].find("mf:\\\\?\\USB#VID_0BDA&PID_3901")) << paths[0];
    std::string path;
    ASSERT_EQ(0, b->device_path(other, &theirs[1], &path));
    // The path depends on the camera and not on the instance that listed it: both give the same
    // one for the second entry.
    EXPECT_EQ(paths[1], path);
    ASSERT_EQ(0, b->open(self, &devs[0]));
    ASSERT_EQ(0, b->open(other, &theirs[1]));
    // A copy, whose device is then set for each stream, since param() fills in devs[1].
    camera_param_t p = param();
    p.dev_cfg = devs[0];
    ASSERT_EQ(0, b->stream_start(self, &p));
    p.dev_cfg = theirs[1];
    ASSERT_EQ(0, b->stream_start(other, &p));

    uint16_t last[2] = {0, 30000};
    std::vector<uint8_t> frame(frame_size);
    for (int k = 0; k < 20; ++k) {
        for (int cam = 0; cam < 2; ++cam) {
            ASSERT_EQ(0, b->frame_get(cam == 0 ? self : other, frame.data(), frame_size, 10000));
            const uint16_t v = value_of(frame);
            // A frame put together from two would hold two values, so comparing all its bytes with
            // its first sample shows that it is whole.
            ASSERT_EQ(uniform_bytes(v), frame) << "source " << cam << " frame " << k;
            // Equal values are let through; only a step back to an older frame is an error.
            ASSERT_GE(v, last[cam]) << "source " << cam << " went back";
            // Together with the next check this keeps the first camera within 0 to 29999 and the
            // second within 30000 to 65534.
            ASSERT_LT(v, cam == 0 ? 30000 : 65535) << "source " << cam << " got the other's";
            ASSERT_GE(v, cam == 0 ? 0 : 30000) << "source " << cam << " got the other's";
            last[cam] = v;
        }
    }
    EXPECT_EQ(0, b->stream_close(self));
    b->close(self);
    ASSERT_EQ(0, b->frame_get(other, frame.data(), frame_size, 10000)) << "the other streams on";
    EXPECT_GE(value_of(frame), 30000);
    b->release(other);
}

// Through libiruvc's front, as a reconnecting capture drives it: an invalidated source (or one
// shut down under its reader) is a device gone, not a failed fetch; while its link is not listed
// nothing is taken, not even the other camera of the same ids; listed again, the same link
// streams the same mode again from a new reader.
TEST_F(MfBackend, AnInvalidatedSourceComesBackThroughTheFront)
{
    // The whole sequence runs for both codes, which must lead to the same behaviour. It works on a
    // handle of the front and leaves self null, so TearDown has only the counters to check.
    for (HRESULT gone : {MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED, MF_E_SHUTDOWN}) {
        SCOPED_TRACE(gone == MF_E_SHUTDOWN ? "shut down" : "invalidated");
        TearDown();
        SetUp();
        // Same vid and pid as the thermal camera but another instance part, 77aa instead of
        // 2c3f2a8, so only the full link tells the two apart.
        const wchar_t* other_link = L"\\\\?\\USB#VID_0BDA&PID_3901&MI_00#6&77aa&0&0000#{e5323777-"
                                    L"f976-4f5b-9b55-b94699c46e44}";
        fake_mf().cameras.push_back(fake_thermal_camera(other_link));
        fake_mf().cameras.push_back(fake_thermal_camera(thermal_link));
        fake_mf().script = {sample(1), sample(2), failure(gone)};

        uvc_handle_t* handle = nullptr;
        // The number picks the second matching camera, and the handle then lists that one alone,
        // hence the count of 1 below.
        ASSERT_EQ(0, uvc_handle_init("auto:1", &handle));
        dev_cfg_t listed_devs[IRUVC_MAX_DEVICES] = {};
        ASSERT_EQ(1, uvc_handle_list(handle, listed_devs));
        camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
        ASSERT_GT(uvc_handle_info_get(handle, listed_devs[0], modes), 0);
        ASSERT_EQ(0, uvc_handle_open(handle, listed_devs[0]));
        char path[IRUVC_PATH_BYTES] = "";
        ASSERT_EQ(0, uvc_handle_device_path(handle, path, sizeof path));
        // Copied, because the buffer is overwritten by the later calls and the path is needed for
        // comparison after the reconnect.
        const std::string opened = path;
        EXPECT_EQ(0u, opened.find("mf:\\\\?\\USB#VID_0BDA&PID_3901&MI_00#6&2c3f2a8")) << opened;
        camera_param_t p = param();
        p.dev_cfg = listed_devs[0];
        ASSERT_EQ(0, uvc_handle_stream_start(handle, p, nullptr));

        std::vector<uint8_t> out(frame_size);
        // Two frames and the failure. Waiting for all three makes sure that the first fetch
        // returns frame 2 and the second the failure.
        ASSERT_TRUE(eventually([] { return fake_mf().delivered.load() == 3; }));
        ASSERT_EQ(0, uvc_handle_frame_get(handle, out.data()));
        EXPECT_EQ(2, value_of(out));
        EXPECT_EQ(IRUVC_ERR_NO_DEVICE, uvc_handle_frame_get(handle, out.data()));

        // Away: its link is not listed; the other camera of its ids is, and stays untouched.
        std::vector<fake_camera_t> all = fake_mf().cameras;
        // Removes the thermal camera, which was added last. The remaining one has the right ids,
        // yet the reconnect must fail rather than take it.
        fake_mf().cameras.pop_back();
        EXPECT_EQ(IRUVC_ERR_NO_DEVICE, uvc_handle_reconnect(handle));
        ASSERT_EQ(0, uvc_handle_device_path(handle, path, sizeof path));
        // With no device open the call still succeeds and gives an empty path.
        EXPECT_STREQ("", path);

        fake_mf().cameras = all;
        fake_mf().script = {sample(7)};
        // Holds the number of reads so far; a higher number afterwards shows that reading was
        // taken up again.
        const int readers_before = fake_mf().reads.load();
        ASSERT_EQ(0, uvc_handle_reconnect(handle));
        ASSERT_EQ(0, uvc_handle_device_path(handle, path, sizeof path));
        EXPECT_EQ(opened, path);
        // No stream_start is needed here: a successful reconnect has opened the camera and started
        // its stream with the earlier parameters.
        ASSERT_EQ(0, uvc_handle_frame_get(handle, out.data()));
        EXPECT_EQ(uniform_bytes(7), out);
        EXPECT_GT(fake_mf().reads.load(), readers_before);
        EXPECT_EQ(fake_mf().current_type.load(), fake_mf().cameras[1].types[4])
            << "the same mode, 256x384@25, as before";
        // Released within the loop, since the next round begins with TearDown, which expects no
        // reader or source to be alive.
        uvc_handle_release(handle);
    }
}

TEST_F(MfBackend, DeviceCommandsAreNotSupported)
{
    start_world();
    ASSERT_EQ(0, b->open(self, &devs[1]));
    uvc_command_t cmd{};
    cmd.id = UVC_CMD_ZOOM_CENTER_UP;
    EXPECT_EQ(IRUVC_ERR_NOT_SUPPORTED, b->command(self, &cmd));
    // Asked a second time to show that the answer stays the same.
    EXPECT_EQ(IRUVC_ERR_NOT_SUPPORTED, b->command(self, &cmd));
}

// The backend over Media Foundation's own source reader (wine's), driving a media source of
// ours: the modes it reports and the bytes it hands on are the source's, untouched.
TEST_F(MfBackend, MediaFoundationsOwnReaderHandsTheBytesOnUntouched)
{
    fake_mf().real_reader = true;
    // A single frame, so the first fetch gets it and the second runs into its timeout.
    fake_mf().source_samples = {fake_sample_2d(w, h, extremes)};
    start_world();
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    ASSERT_EQ(4, b->info_get(self, &devs[1], modes, IRUVC_MAX_STREAM_MODES));
    EXPECT_EQ(384u, modes[2].height);
    ASSERT_EQ(0, b->open(self, &devs[1]));
    ASSERT_EQ(0, b->stream_start(self, &param()));
    std::vector<uint8_t> out;
    ASSERT_EQ(0, fetch(&out));
    std::vector<uint8_t> want;
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
            want.push_back(static_cast<uint8_t>(extremes(r, c) & 0xff));
            want.push_back(static_cast<uint8_t>(extremes(r, c) >> 8));
        }
    }
    // The same pattern as with the scripted reader, so the bytes have to come out the same through
    // both.
    EXPECT_TRUE(want == out);
    EXPECT_EQ(IRUVC_ERR_TIMEOUT, fetch(&out, 50));
    EXPECT_EQ(0, b->stream_close(self));
    b->close(self);
    // both sources (the modes look and the stream) shut down, by us and by the reader
    EXPECT_GE(fake_mf().sources_shut_down.load(), 2);
}

// Windows' own Media Foundation, here wine's: it lists no camera (and is never asked to
// activate one: wine's device source ends the process).
TEST(MfRealBinding, ListsNoCameraUnderWine)
{
    // A plain test without the fixture, so it has to choose the system's own functions itself
    // instead of relying on what ran before.
    mf_set_api(nullptr);
    const uvc_backend_t* b = mf_backend();
    const backend_target_t target{0, -1, nullptr};
    void* self = nullptr;
    ASSERT_EQ(0, b->init(&target, &self));
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    EXPECT_EQ(0, b->list(self, devs, nullptr, IRUVC_MAX_DEVICES));
    b->release(self);
    char why[160] = "";
    // An empty listing is also what a failed startup gives, so this check is needed to show that
    // the real functions were found; why tells the reason if not.
    EXPECT_NE(nullptr, mf_real_api(why, sizeof why)) << why;
}

} // namespace
