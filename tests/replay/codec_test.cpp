// Recordings in each codec: every sample back through the reader and through FFmpeg's own
// command, a damaged frame of each refused when the file is opened, and the unpaced replay
// camera's frames in order whether it decodes ahead or hands out a recording kept in memory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "recording.h"
#include "sdk/iruvc.h"
#include "sim_scene.h"
#include "support/child_process.h"

namespace {

const size_t frame_samples = static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT;
typedef std::vector<uint16_t> frame_t;

const recording_codec_t all_codecs[] = {RECORDING_CODEC_FFV1, RECORDING_CODEC_FFVHUFF,
                                        RECORDING_CODEC_PNG};

std::vector<frame_t> room_frames(int count)
{
    sim_scene_t scene{};
    EXPECT_EQ(sim_scene_prepare(&scene, SIM_SCENE_ROOM, RECORDING_WIDTH, RECORDING_HEIGHT), 0);
    std::vector<frame_t> frames(count, frame_t(frame_samples));
    for (int i = 0; i < count; i++) {
        sim_scene_render(&scene, static_cast<uint64_t>(i), frames[i].data());
    }
    sim_scene_free(&scene);
    return frames;
}

// Every bit of every sample random: a codec that drops the top or bottom bit shows here.
std::vector<frame_t> noise_frames(int count)
{
    std::vector<frame_t> frames(count, frame_t(frame_samples));
    uint64_t x = 88172645463325252u;
    for (auto& f : frames) {
        for (auto& s : f) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s = static_cast<uint16_t>(x >> 32);
        }
    }
    return frames;
}

// Frame i says i in every sample's neighbourhood, so a frame out of order cannot pass; cheap to
// encode, for long recordings.
std::vector<frame_t> numbered_frames(int count)
{
    std::vector<frame_t> frames(count, frame_t(frame_samples));
    for (int i = 0; i < count; i++) {
        for (size_t k = 0; k < frame_samples; k++) {
            frames[i][k] = static_cast<uint16_t>(i * 97 + (k % 256) * (k / 256 % 3));
        }
    }
    return frames;
}

void write_recording(const std::string& path, recording_codec_t codec,
                     const std::vector<frame_t>& frames)
{
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.modes, sizeof info.modes, "256x192@25,256x192@50,256x384@25,256x384@50");
    info.mode_index = 2;
    info.codec = codec;
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_EQ(
            recording_write(w, frames[i].data(), static_cast<int64_t>(i) * 40000, why, sizeof why),
            0)
            << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
}

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void put_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Where in the file frame `index`'s coded bytes lie: the demuxer's block position, then the
// packet's first bytes found from there.
bool frame_span(const std::string& path, int index, size_t* offset, size_t* size)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    const std::vector<uint8_t> bytes = file_bytes(path);
    AVPacket* p = av_packet_alloc();
    bool found = false;
    for (int i = 0; !found && av_read_frame(fmt, p) >= 0; i++) {
        if (i == index && p->pos >= 0 && p->size > 32) {
            const auto at = std::search(bytes.begin() + p->pos, bytes.end(), p->data, p->data + 32);
            if (at != bytes.end()) {
                *offset = static_cast<size_t>(at - bytes.begin());
                *size = static_cast<size_t>(p->size);
                found = true;
            }
        }
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return found;
}

class CodecTest : public ::testing::TestWithParam<recording_codec_t> {
  protected:
    void SetUp() override
    {
        dir = make_temp_dir("quillet-codec");
        unsetenv("QUILLET_REPLAY_LOOP");
    }
    void TearDown() override
    {
        unsetenv("QUILLET_REPLAY_LOOP");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const char* name) const
    {
        return dir + "/" + recording_codec_name(GetParam()) + "-" + name + ".mkv";
    }
    std::string dir;
};

std::string codec_test_name(const ::testing::TestParamInfo<recording_codec_t>& info)
{
    return recording_codec_name(info.param);
}

// The room and 16-bit noise come back bit for bit with their times, through the reader and
// through the ffmpeg program, and the reader names the codec.
TEST_P(CodecTest, EverySampleComesBack)
{
    const std::vector<frame_t> scenes[] = {room_frames(8), noise_frames(4)};
    for (const auto& frames : scenes) {
        const std::string file = path(&frames == &scenes[0] ? "room" : "noise");
        write_recording(file, GetParam(), frames);
        recording_reader_t* r = nullptr;
        recording_info_t info{};
        char why[RECORDING_WHY_SIZE] = "";
        ASSERT_EQ(recording_open(file.c_str(), &info, &r, why, sizeof why), 0) << why;
        EXPECT_EQ(info.codec, GetParam());
        EXPECT_EQ(info.key_frames_only, 1); // so that several workers decode it ahead
        EXPECT_EQ(info.frames, static_cast<int64_t>(frames.size()));
        frame_t got(frame_samples);
        for (size_t i = 0; i < frames.size(); i++) {
            int64_t t = -1;
            ASSERT_EQ(recording_read(r, got.data(), &t, why, sizeof why), 1) << i << ": " << why;
            EXPECT_EQ(got, frames[i]) << file << " frame " << i;
            EXPECT_EQ(t, static_cast<int64_t>(i) * 40000) << file << " frame " << i;
        }
        EXPECT_EQ(recording_read(r, got.data(), nullptr, why, sizeof why), 0);
        recording_close(r);

        child_result_t out = run_child({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file,
                                        "-f", "rawvideo", "-pix_fmt", "gray16le", "-"},
                                       child_options_t{});
        ASSERT_EQ(out.exit_code, 0) << out.err;
        ASSERT_EQ(out.out.size(), frames.size() * frame_samples * 2) << file;
        for (size_t i = 0; i < frames.size(); i++) {
            // The test machines are little-endian, as gray16le's bytes.
            EXPECT_EQ(std::memcmp(out.out.data() + i * frame_samples * 2, frames[i].data(),
                                  frame_samples * 2),
                      0)
                << file << " frame " << i << " as ffmpeg reads it";
        }
    }
}

// One byte changed at the start, the middle or the end of a frame's coded bytes: the file is
// refused when it is opened, naming the frame, rather than played with a wrong frame.
TEST_P(CodecTest, ADamagedFrameIsFound)
{
    const auto frames = room_frames(10);
    const std::string good = path("good");
    write_recording(good, GetParam(), frames);
    const std::vector<uint8_t> bytes = file_bytes(good);
    const int damaged_frame = 6;
    size_t offset = 0;
    size_t size = 0;
    ASSERT_TRUE(frame_span(good, damaged_frame, &offset, &size));
    for (const size_t at : {offset + 1, offset + size / 2, offset + size - 2}) {
        std::vector<uint8_t> damaged = bytes;
        damaged[at] ^= 0x10;
        const std::string bad = path("damaged");
        put_file(bad, damaged);
        recording_reader_t* r = nullptr;
        recording_info_t info{};
        char why[RECORDING_WHY_SIZE] = "";
        EXPECT_EQ(recording_open(bad.c_str(), &info, &r, why, sizeof why), RECORDING_ERR_DAMAGED)
            << "byte " << at - offset << " of " << size;
        EXPECT_NE(std::strstr(why, "frame 7 is damaged"), nullptr) << why;
        recording_close(r);
    }
}

// Opens replay-fast on the file, streams its mode and fetches `count` frames, each of which
// must be frames[i % frames.size()]; then, without a loop, the end.
void expect_frames_in_order(const std::string& file, const std::vector<frame_t>& frames,
                            size_t count, bool loop)
{
    setenv("QUILLET_REPLAY_LOOP", loop ? "1" : "0", 1);
    const std::string camera = "replay-fast:" + file;
    ASSERT_EQ(uvc_camera_init_camera(camera.c_str()), 0);
    dev_cfg_t devs[IRUVC_MAX_DEVICES]{};
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES]{};
    ASSERT_EQ(uvc_camera_list(devs), 1);
    ASSERT_EQ(uvc_camera_info_get(devs[0], modes), 4);
    ASSERT_EQ(uvc_camera_open(devs[0]), 0);
    camera_param_t param{};
    param.dev_cfg = devs[0];
    param.stream_tag = modes[2].stream_tag; // the recorded mode
    param.width = modes[2].width;
    param.height = modes[2].height;
    param.fps = modes[2].fps[0];
    param.frame_size = param.width * param.height * 2;
    param.timeout_ms = 1000;
    frame_t got(frame_samples);
    // Twice: the second stream of a short recording comes from memory.
    for (int stream = 0; stream < 2; stream++) {
        ASSERT_EQ(uvc_camera_stream_start(param, nullptr), 0);
        for (size_t i = 0; i < count; i++) {
            ASSERT_EQ(uvc_frame_get(got.data()), 0) << "stream " << stream << " frame " << i;
            ASSERT_TRUE(got == frames[i % frames.size()]) << "stream " << stream << " frame " << i;
        }
        if (!loop) {
            EXPECT_EQ(uvc_frame_get(got.data()), IRUVC_ERR_ENDED);
        }
        EXPECT_EQ(uvc_camera_stream_close(), 0);
    }
    uvc_camera_close();
    uvc_camera_release();
}

// Unpaced, frames come in order and whole: a short recording looped three times (the later
// rounds from memory), once to its end, and a recording too long to keep (300 frames), looped,
// through the workers that decode ahead.
TEST_P(CodecTest, ReplayFastKeepsTheOrder)
{
    const auto short_frames = numbered_frames(13);
    const std::string short_file = path("short");
    write_recording(short_file, GetParam(), short_frames);
    expect_frames_in_order(short_file, short_frames, 3 * short_frames.size(), true);
    expect_frames_in_order(short_file, short_frames, short_frames.size(), false);

    const auto long_frames = numbered_frames(300);
    const std::string long_file = path("long");
    write_recording(long_file, GetParam(), long_frames);
    expect_frames_in_order(long_file, long_frames, long_frames.size() + 17, true);
}

// quillet record --codec NAME writes that codec (FFV1 without the option), every frame one of
// the simulated room's in order; another name is refused before anything is made.
TEST_P(CodecTest, RecordWritesTheCodecAsked)
{
    const std::string file = path("cli");
    std::vector<std::string> argv = {QUILLET_CLI, "record", "--camera", "sim",
                                     "--seconds", "1",      "--out",    file};
    if (GetParam() != RECORDING_CODEC_FFV1) {
        argv.insert(argv.end(), {"--codec", recording_codec_name(GetParam())});
    }
    child_options_t options;
    options.no_stdin = true;
    options.timeout_ms = 120000;
    options.unset_env = {"QUILLET_CAMERA", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"};
    child_result_t run = run_child(argv, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    recording_reader_t* r = nullptr;
    recording_info_t info{};
    char why[RECORDING_WHY_SIZE] = "";
    ASSERT_EQ(recording_open(file.c_str(), &info, &r, why, sizeof why), 0) << why;
    EXPECT_EQ(info.codec, GetParam());
    ASSERT_GE(info.frames, 5);
    sim_scene_t scene{};
    ASSERT_EQ(sim_scene_prepare(&scene, SIM_SCENE_ROOM, RECORDING_WIDTH, RECORDING_HEIGHT), 0);
    frame_t got(frame_samples);
    frame_t expected(frame_samples);
    uint64_t index = 0;
    for (int64_t i = 0; i < info.frames; i++) {
        ASSERT_EQ(recording_read(r, got.data(), nullptr, why, sizeof why), 1) << why;
        // A slow moment may skip a camera frame (the host gets the newest), never go back.
        bool found = false;
        while (!found && index <= static_cast<uint64_t>(info.frames) * 3 + 50) {
            sim_scene_render(&scene, index++, expected.data());
            found = got == expected;
        }
        ASSERT_TRUE(found) << "recorded frame " << i << " is no frame of the simulated camera";
    }
    sim_scene_free(&scene);
    recording_close(r);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::ValuesIn(all_codecs), codec_test_name);

TEST(CodecNames, RecordRefusesAnotherName)
{
    const std::string dir = make_temp_dir("quillet-codec-name");
    const std::string file = dir + "/never.mkv";
    child_options_t options;
    options.no_stdin = true;
    options.unset_env = {"QUILLET_CAMERA"};
    child_result_t run = run_child({QUILLET_CLI, "record", "--camera", "sim", "--seconds", "1",
                                    "--codec", "h264", "--out", file},
                                   options);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("--codec takes ffv1, ffvhuff or png, not \"h264\""), std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove_all(dir);
}

// The names record takes, and the rest refused.
TEST(CodecNames, EachNameIsOneCodec)
{
    for (const recording_codec_t codec : all_codecs) {
        recording_codec_t back = RECORDING_CODEC_COUNT;
        ASSERT_NE(recording_codec_name(codec), nullptr);
        EXPECT_EQ(recording_codec_from_name(recording_codec_name(codec), &back), 0);
        EXPECT_EQ(back, codec);
    }
    for (const char* wrong : {"", "FFV1", "h264", "ffv1 ", "rawvideo"}) {
        recording_codec_t back = RECORDING_CODEC_PNG;
        EXPECT_EQ(recording_codec_from_name(wrong, &back), RECORDING_ERR_PARAM) << wrong;
        EXPECT_EQ(back, RECORDING_CODEC_PNG) << wrong;
    }
    EXPECT_EQ(recording_codec_name(RECORDING_CODEC_COUNT), nullptr);
    recording_info_t info{};
    info.fps = 25;
    info.codec = RECORDING_CODEC_COUNT;
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    EXPECT_EQ(recording_create("/tmp/never-made.mkv", &info, &w, why, sizeof why),
              RECORDING_ERR_PARAM);
    EXPECT_EQ(w, nullptr);
}

} // namespace
