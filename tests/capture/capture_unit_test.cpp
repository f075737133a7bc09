// The capture's own routines, in this process: record layouts, device matching, the stream
// description, the console's reader, and the export's geometry over a published frame.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/camera_open.h"
#include "stream/stream.h"
#include "console/console.h"
#include "export/export.h"
#include "pipeline/palettes.h"
#include "pipeline/stream_thread.h"
#include "quillet.h"
#include "sdk/irprocess.h"
#include "sdk/irtemp.h"
#include "support/test_capture.h"

namespace {

// The records exchanged with the camera library are fixed byte for byte.
static_assert(sizeof(dev_cfg_t) == 16, "dev_cfg_t");
// These offsets hold where a pointer takes 8 bytes: two 4-byte ids, then name at offset 8, which
// makes 16. A field added or reordered stops the build here, before a wrongly laid out record can
// reach the library.
static_assert(offsetof(dev_cfg_t, vid) == 4 && offsetof(dev_cfg_t, name) == 8, "dev_cfg_t");
static_assert(sizeof(camera_stream_info_t) == 152, "camera_stream_info_t");
static_assert(offsetof(camera_stream_info_t, width) == 8 && offsetof(camera_stream_info_t, height) == 12 &&
                  offsetof(camera_stream_info_t, fps) == 20,
              "camera_stream_info_t");
static_assert(sizeof(camera_param_t) == 48, "camera_param_t");
// The offsets pin the fields after the embedded dev_cfg_t, which takes the first 16 bytes, so
// stream_tag starts at 16. A change in dev_cfg_t's size would therefore show here as well.
static_assert(offsetof(camera_param_t, stream_tag) == 16 && offsetof(camera_param_t, frame_size) == 32 &&
                  offsetof(camera_param_t, fps) == 36 && offsetof(camera_param_t, timeout_ms) == 40,
              "camera_param_t");
static_assert(sizeof(user_callback_t) == 16 && offsetof(user_callback_t, usr_param) == 8, "user_callback_t");
static_assert(sizeof(frame_desc_t) == 32, "frame_desc_t");
static_assert(sizeof(temp_info_t) == 24, "temp_info_t");
static_assert(sizeof(dev_point_t) == 4 && sizeof(dev_rect_t) == 8, "device command records");

TEST(FindDeviceIndex, FirstMatchWinsAndEmptyEntriesDoNotEndTheScan)
{
    struct case_t {
        std::vector<std::pair<int, int>> devices;  // vid, pid from entry 0
        int expected;
    };
    // The fourth row holds the right two numbers with vid and pid exchanged, so a match that
    // ignores which field a number is in would fail it. With no match the result is -1.
    const std::vector<case_t> cases = {
        {{{0x0BDA, 0x3901}}, 0},
        {{{0x0BDA, 0x5840}, {0x0BDA, 0x3901}, {0x0BDA, 0x3901}}, 1},
        {{{0, 0}, {0, 0}, {0x0BDA, 0x3901}}, 2},
        {{{0x3901, 0x0BDA}}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        dev_cfg_t devs[IRUVC_MAX_DEVICES];
        // Entries past the listed devices must read as zero. Left as stack garbage, they could
        // match by chance or hand the scan a wild name pointer.
        std::memset(devs, 0, sizeof devs);
        for (size_t i = 0; i < c.devices.size(); i++) {
            devs[i].vid = c.devices[i].first;
            devs[i].pid = c.devices[i].second;
            devs[i].name = "cam";
        }
        testing::internal::CaptureStdout();
        int index = find_device_index(0x0BDA, 0x3901, devs);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.expected, index);
        // The name line is part of the result: it is printed on a match, and a failed search
        // prints nothing. All entries share the name "cam", so it is the index that tells which
        // duplicate was chosen.
        EXPECT_EQ(c.expected >= 0 ? "name=cam\n" : "", out);
    }
    dev_cfg_t last[IRUVC_MAX_DEVICES];
    std::memset(last, 0, sizeof last);
    // The initializer follows the record's own order, pid before vid, the reverse of the pairs in
    // the table above. The 63 zeroed entries in front must all be passed over to reach this one.
    last[63] = {0x3901, 0x0BDA, "last"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(63, find_device_index(0x0BDA, 0x3901, last));
    EXPECT_EQ("name=last\n", testing::internal::GetCapturedStdout());
}

TEST(BuildCameraParam, TakesTheModeAndSizesTheFrame)
{
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES];
    std::memset(modes, 0, sizeof modes);
    modes[2].stream_tag = 77;
    modes[2].width = 256;
    modes[2].height = 384;
    modes[2].fps[0] = 25;
    // A second rate is filled in to show that the first one is taken: the result must be 25, not
    // 9.
    modes[2].fps[1] = 9;
    dev_cfg_t dev = {0x3901, 0x0BDA, "cam"};
    camera_param_t p = build_camera_param(dev, 2, modes);
    EXPECT_EQ(0x3901, p.dev_cfg.pid);
    EXPECT_EQ(77u, p.stream_tag);
    EXPECT_EQ(256u, p.width);
    EXPECT_EQ(384u, p.height);
    // Two bytes per pixel over the full height of the mode: 256 * 384 * 2 = 196608.
    EXPECT_EQ(196608u, p.frame_size);
    EXPECT_EQ(25, p.fps);
    EXPECT_EQ(1000u, p.timeout_ms);
    EXPECT_EQ(0u, p.reserved);
    // Mode 3 was left zeroed. It is accepted without an error: the sizes and the rate come out as
    // 0, while the timeout stays at 1000 because it does not depend on the mode.
    camera_param_t empty = build_camera_param(dev, 3, modes);
    EXPECT_EQ(0u, empty.width);
    EXPECT_EQ(0u, empty.frame_size);
    EXPECT_EQ(0, empty.fps);
    EXPECT_EQ(1000u, empty.timeout_ms);
}

TEST(SetupStreamFrameInfo, DescribesTheHalvesOfEachProductType)
{
    struct case_t {
        int type;
        uint32_t w, h;
        uint32_t image_h, temp_h, image_bytes, temp_bytes, input_format, pseudo;
    };
    // Type 2 carries picture and temperatures stacked in one frame, so each gets half the rows:
    // 384 / 2 = 192, and 256 * 192 * 2 = 98304 bytes. With 385 rows the division rounds down and
    // the odd row belongs to neither half. The other types give all 192 rows to the picture and
    // have 0 temperature bytes, though temp_desc still reports a height of 192.
    const std::vector<case_t> cases = {
        {2, 256, 384, 192, 192, 98304, 98304, 0, 0},
        {2, 256, 385, 192, 192, 98304, 98304, 0, 0},
        {0, 256, 192, 192, 192, 98304, 0, 1, 1},
        {1, 256, 192, 192, 192, 98304, 0, 1, 1},
        {3, 256, 192, 192, 192, 98304, 0, 1, 1},
    };
    for (const auto& c : cases) {
        stream_frame_info_t info;
        // The buffer pointers have to start as null, since a second create keeps the buffers that
        // are already there.
        std::memset(&info, 0, sizeof info);
        info.camera_param.width = c.w;
        info.camera_param.height = c.h;
        info.camera_param.frame_size = c.w * c.h * 2;
        EXPECT_EQ(0, setup_stream_frame_info(&info, c.type));
        EXPECT_EQ(c.w, info.image_desc.width);
        EXPECT_EQ(c.image_h, info.image_desc.height);
        EXPECT_EQ(c.temp_h, info.temp_desc.height);
        EXPECT_EQ(c.image_bytes, info.image_byte_size);
        EXPECT_EQ(c.temp_bytes, info.temp_byte_size);
        EXPECT_EQ(3u, info.image_desc.mirror_flip_status);
        EXPECT_EQ(4u, info.image_desc.output_format);
        EXPECT_EQ(c.input_format, info.image_desc.input_format);
        EXPECT_EQ(c.pseudo, info.image_desc.pseudo_color_status);
        EXPECT_EQ(0u, info.image_desc.byte_size);
        ASSERT_NE(nullptr, info.frame_buf);
        ASSERT_NE(nullptr, info.image_frame);
        // This holds for the rows with 0 temperature bytes too: temp_frame is non-null for every
        // product type.
        ASSERT_NE(nullptr, info.temp_frame);

        // Buffers are made once; after a release they can be made again.
        void* frame_buf = info.frame_buf;
        uint8_t* image = info.image_frame;
        EXPECT_EQ(0, create_frame_buffers(&info));
        EXPECT_EQ(frame_buf, info.frame_buf);
        EXPECT_EQ(image, info.image_frame);
        EXPECT_EQ(0, release_frame_buffers(&info));
        EXPECT_EQ(nullptr, info.frame_buf);
        EXPECT_EQ(nullptr, info.image_frame);
        EXPECT_EQ(nullptr, info.temp_frame);
        // Releasing twice is allowed. The first release set the pointers to null, so the second
        // finds nothing to free and still returns 0.
        EXPECT_EQ(0, release_frame_buffers(&info));
        EXPECT_EQ(0, create_frame_buffers(&info));
        EXPECT_NE(nullptr, info.frame_buf);
        release_frame_buffers(&info);
    }
}

struct parsed_t {
    std::vector<int> numbers;
};

// The parser hands back the context pointer given to feed and finish, which is how each run
// gathers into its own parsed_t.
void collect(int cmd, void* context)
{
    static_cast<parsed_t*>(context)->numbers.push_back(cmd);
}

TEST(ConsoleParser, ReadsNumbersAsTheDecimalConversionDoesAndSkipsTheRest)
{
    struct case_t {
        std::string input;
        std::vector<int> numbers;
    };
    // Values outside the int range are dropped whole, not clamped: 2147483648 gives nothing,
    // 2147483647 is kept. A word that starts with a letter hides its digits, so x5 yields no 5,
    // but in 3x the 3 has been read before the x and counts. Leading zeros do not mean octal, and
    // a sign without digits yields nothing.
    const std::vector<case_t> cases = {
        {"3\n", {3}},
        {"1 2  3\n4\n\n\t5", {1, 2, 3, 4, 5}},
        {"10 -1 2147483647 -2147483648", {10, -1, 2147483647, -2147483647 - 1}},
        {"2147483648 99999999999999999999 -2147483649 7", {7}},
        {"abc 4 x5 +6 - + 8", {4, 6, 8}},
        {"3x 4", {3, 4}},
        {"0009\r\n", {9}},
        {"", {}},
        {"   \n\n ", {}},
    };
    for (const auto& c : cases) {
        // Whole, and one byte at a time: the reader keeps its state across pieces.
        for (int piece : {0, 1}) {
            parsed_t parsed;
            console_parser_t parser;
            // All zero bytes are the parser's starting state, so each run needs a freshly cleared
            // one.
            std::memset(&parser, 0, sizeof parser);
            if (piece == 0) {
                console_parser_feed(&parser, c.input.data(), static_cast<int>(c.input.size()), collect, &parsed);
            } else {
                for (char ch : c.input) {
                    console_parser_feed(&parser, &ch, 1, collect, &parsed);
                }
            }
            // A number at the very end of the input, like the 5 in the second case, has no
            // separator after it. Feed cannot know that no more digits follow, so it is finish
            // that reports it.
            console_parser_finish(&parser, collect, &parsed);
            EXPECT_EQ(c.numbers, parsed.numbers) << "input: " << c.input << " piece " << piece;
        }
    }
}

TEST(ConsoleThread, EndsAtOnceWhenTheStreamIsNotRunning)
{
    // cmd_thread is called directly on the test's thread, so the flag must be down first; a
    // console that waited for input would hold up the test here.
    test_capture()->is_streaming.store(false);
    testing::internal::CaptureStdout();
    cmd_thread(nullptr);
    EXPECT_EQ("cmd thread exit!!\n", testing::internal::GetCapturedStdout());
}

// A published 256 x 192 frame, as the acquisition thread leaves it after a cut.
struct published_frame_t {
    std::vector<uint16_t> image = std::vector<uint16_t>(256 * 192);
    std::vector<uint16_t> temp = std::vector<uint16_t>(256 * 192);

    // Stores bare pointers into this object's vectors, so the object must outlive every ExpData
    // call that is to see the frame.
    void publish()
    {
        test_capture()->latest_image_frame.store(reinterpret_cast<uint8_t*>(image.data()));
        test_capture()->latest_temp_frame.store(temp.data());
        test_capture()->latest_frame_exportable.store(true);
        test_capture()->cut_generation.fetch_add(1); // a new cut, as the acquisition thread counts it
    }
    // The body runs before the vectors are destroyed, so the shared capture lets go of the
    // pointers while they are still valid. Later tests then start with no frame published.
    ~published_frame_t()
    {
        test_capture()->latest_image_frame.store(nullptr);
        test_capture()->latest_temp_frame.store(nullptr);
        test_capture()->latest_frame_exportable.store(false);
    }
};

const uint8_t* pixel(const std::vector<uint8_t>& picture, int row, int col)
{
    // The exported picture is 192 wide and 256 high, three bytes a pixel. Row 255, column 0 starts
    // at (255 * 192 + 0) * 3 = 146880.
    return &picture[(static_cast<size_t>(row) * 192 + col) * 3];
}

TEST(ExpData, WritesNothingWithoutAFrameOrWithNullArguments)
{
    std::vector<uint8_t> picture(147456, 0x5A);
    std::vector<uint16_t> temp(49152, 0x1234);
    void* p = picture.data();
    void* t = temp.data();
    ExpData(&p, &t);  // no frame published
    ExpData(nullptr, &t);
    ExpData(&p, nullptr);
    void* null_ptr = nullptr;
    ExpData(&null_ptr, &t);
    ExpData(&p, &null_ptr);
    EXPECT_EQ(std::vector<uint8_t>(147456, 0x5A), picture);
    EXPECT_EQ(std::vector<uint16_t>(49152, 0x1234), temp);

    // A published frame of another shape is not exported either.
    export_buffers_allocate(test_capture());
    published_frame_t frame;
    frame.publish();
    // Both frame pointers stay set, so the lowered flag alone marks the frame as one that must not
    // be exported. It has to come after publish, which raises it.
    test_capture()->latest_frame_exportable.store(false);
    ExpData(&p, &t);
    EXPECT_EQ(std::vector<uint8_t>(147456, 0x5A), picture);
}

TEST(ExpData, ExportsThePaletteMappedPictureTurnedRightAndTheTemperaturesUnchanged)
{
    export_buffers_allocate(test_capture());
    published_frame_t frame;
    // Camera pixel (row, col) gets a grey level of its own; (0, 0) is the hottest, so it
    // takes palette entry 255, and (191, 0) the coldest, entry 0.
    for (int r = 0; r < 192; r++) {
        for (int c = 0; c < 256; c++) {
            frame.image[r * 256 + c] = static_cast<uint16_t>(1000 + (r * 256 + c) % 5000);
            frame.temp[r * 256 + c] = static_cast<uint16_t>(4000 + r * 3 + c);
        }
    }
    // The loop's values run from 1000 to 5999, so 10 and 16383 become the extremes of the picture.
    // They must be written after the loop, which would overwrite them.
    frame.image[0] = 16383;
    frame.image[191 * 256 + 0] = 10;
    frame.image[191 * 256 + 255] = 16383;
    frame.publish();

    // The extra 16 bytes and 8 samples are a guard zone: ExpData is not told the buffer sizes, and
    // a write past the frame would change the fill pattern checked below.
    std::vector<uint8_t> picture(147456 + 16, 0x5A);
    std::vector<uint16_t> temp(49152 + 8, 0x1234);
    void* p = picture.data();
    void* t = temp.data();
    ExpData(&p, &t);
    // ExpData receives the address of each pointer but must fill the caller's buffers, not swap in
    // its own.
    EXPECT_EQ(picture.data(), p);
    EXPECT_EQ(temp.data(), t);
    EXPECT_TRUE(std::equal(frame.temp.begin(), frame.temp.end(), temp.begin()));
    for (size_t i = 49152; i < temp.size(); i++) {
        EXPECT_EQ(0x1234, temp[i]);
    }
    for (size_t i = 147456; i < picture.size(); i++) {
        EXPECT_EQ(0x5A, picture[i]);
    }
    const uint8_t white[3] = {0xCA, 0xFF, 0xFF};  // entry 255 (FF FF CA) in blue, green, red
    const uint8_t black[3] = {0, 0, 0};
    // A clockwise turn moves camera (r, c) to picture (c, 191 - r). The black corner tells the
    // direction: turned the other way it would land at (255, 191), while the two white corners
    // would merely trade places.
    EXPECT_EQ(0, std::memcmp(pixel(picture, 0, 191), white, 3));    // camera (0, 0)
    EXPECT_EQ(0, std::memcmp(pixel(picture, 0, 0), black, 3));      // camera (191, 0)
    EXPECT_EQ(0, std::memcmp(pixel(picture, 255, 0), white, 3));    // camera (191, 255)
    // The whole picture: the library's palette mapping of the camera picture, in blue, green,
    // red order, turned clockwise (OpenCV as the oracle for the last two steps).
    std::vector<uint8_t> rgb(147456);
    y14_pseudocolor_mapping_rgb(frame.image.data(), 49152, pseudocolor_rgb_palette, rgb.data());
    cv::Mat camera(192, 256, CV_8UC3, rgb.data());
    cv::Mat bgr, turned;
    cv::cvtColor(camera, bgr, cv::COLOR_RGB2BGR);
    cv::rotate(bgr, turned, cv::ROTATE_90_CLOCKWISE);
    // The comparison below reads the picture as one block, which is valid only without padding
    // between rows.
    ASSERT_TRUE(turned.isContinuous());
    EXPECT_EQ(0, std::memcmp(turned.data, picture.data(), 147456));
}

TEST(ApplyExportRotation, TurnsInPlaceOrRefuses)
{
    export_buffers_allocate(test_capture());
    frame_desc_t desc;
    std::memset(&desc, 0, sizeof desc);
    desc.width = 256;
    desc.height = 192;
    desc.output_format = 4;
    desc.byte_size = 147456;
    std::vector<uint8_t> picture(147456);
    for (size_t i = 0; i < picture.size(); i++) {
        // A row is 768 bytes and i * 7 repeats every 256, so on its own it would make all rows
        // alike and hide a row mix-up. The second term shifts them apart: byte 1 is 7, byte 769 is
        // 8.
        picture[i] = static_cast<uint8_t>(i * 7 + i / 769);
    }
    // The rotation overwrites its input, so the reference needs a copy of the picture taken
    // beforehand.
    const std::vector<uint8_t> original = picture;
    // Values outside the known turns leave the picture as it is, just as 0 does.
    for (int side : {0, 4, -1}) {
        apply_export_rotation(&desc, picture.data(), side);
        EXPECT_EQ(original, picture) << side;
    }
    apply_export_rotation(&desc, picture.data(), 2);
    cv::Mat src(192, 256, CV_8UC3, const_cast<uint8_t*>(original.data()));
    cv::Mat expected;
    cv::rotate(src, expected, cv::ROTATE_90_CLOCKWISE);
    ASSERT_EQ(256, expected.rows);
    EXPECT_EQ(0, std::memcmp(expected.data, picture.data(), picture.size()));

    // Larger than the work buffer: refused, nothing touched.
    frame_desc_t big = desc;
    big.height = 193;
    // One row more than the camera's 192: 148224 bytes against 147456. The buffer really has that
    // size, so the refusal concerns the work buffer and not the caller's memory.
    std::vector<uint8_t> large(256 * 193 * 3, 0x11);
    testing::internal::CaptureStdout();
    apply_export_rotation(&big, large.data(), 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("does not fit")) << out;
    EXPECT_EQ(std::vector<uint8_t>(256 * 193 * 3, 0x11), large);
}

}  // namespace
