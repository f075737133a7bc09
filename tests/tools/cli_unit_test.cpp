// The command line's parts: the PNG writer against OpenCV's decoder, the frame helpers, and
// the option parser.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/measure_options.h"
#include "cli/options.h"
#include "devices/devices.h"
#include "host/host_library.h"
#include "host/live_camera.h"
#include "output/frame.h"
#include "output/png_write.h"
#include "support/child_process.h"

namespace {

// Wraps the bytes in a one-row matrix header without copying them, so png has to stay alive
// through the call; the const_cast is there because cv::Mat takes a non-const pointer, and
// imdecode only reads. IMREAD_UNCHANGED keeps the depth and channel count of the file, where the
// default flag would turn a 16-bit grey image into 8-bit colour. Bytes that OpenCV cannot decode
// come back as an empty matrix, which the tests check with empty().
cv::Mat decode(const std::vector<uint8_t>& png)
{
    return cv::imdecode(
        cv::Mat(1, static_cast<int>(png.size()), CV_8UC1, const_cast<uint8_t*>(png.data())),
        cv::IMREAD_UNCHANGED);
}

// Values that expose a swapped byte order, a lost high or low byte, and the extremes.
std::vector<uint16_t> gray16_fixture(int width, int height)
{
    // Swapped bytes turn 0x0102 into 0x0201 and 0x00FF into 0xFF00, so the order mistake shows.
    // 0x0000 and 0xFFFF look the same either way and only cover the ends of the range.
    const uint16_t corners[] = {0x0000, 0xFFFF, 0x00FF, 0xFF00, 0x0102, 0x8001};
    std::vector<uint16_t> v(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < v.size(); ++i) {
        // The product is shifted first and then cut to its low 16 bits, which scatters
        // neighbouring values over the range. With a 64-bit size_t, i = 6 gives 15926614566,
        // shifted to 124426676, and the cast leaves 39348. An image of up to six pixels, such as
        // 3x2, holds corner values alone.
        v[i] = i < 6 ? corners[i] : static_cast<uint16_t>(i * 2654435761u >> 7);
    }
    return v;
}

TEST(PngWrite, Gray16DecodesToTheSameValues)
{
    // Odd sizes as well as the frame's own: rows of odd length must not shift.
    const int sizes[][2] = {{256, 192}, {1, 1}, {3, 2}, {7, 5}};
    for (const auto& size : sizes) {
        int w = size[0], h = size[1];
        std::vector<uint16_t> values = gray16_fixture(w, h);
        std::vector<uint8_t> png;
        ASSERT_EQ(0, png_encode_gray16(values.data(), w, h, &png));
        cv::Mat m = decode(png);
        // These checks are fatal because the loop below depends on them: at<uint16_t> on an empty
        // matrix, or on one of another type or size, would read memory that is not a pixel.
        ASSERT_FALSE(m.empty()) << w << "x" << h;
        ASSERT_EQ(CV_16UC1, m.type());
        ASSERT_EQ(w, m.cols);
        ASSERT_EQ(h, m.rows);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The source is row-major without padding, so pixel (y, x) is at y * w + x; in the
                // 7x5 case the last one, (4, 6), is value 34. The matrix is read through at(),
                // which follows its own row stride.
                ASSERT_EQ(values[static_cast<size_t>(y) * w + x], m.at<uint16_t>(y, x))
                    << w << "x" << h << " at " << y << "," << x;
            }
        }
    }
}

TEST(PngWrite, ColourDecodesToTheSameBgrBytes)
{
    const int sizes[][2] = {{192, 256}, {1, 1}, {3, 2}};
    for (const auto& size : sizes) {
        int w = size[0], h = size[1];
        std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
        for (size_t i = 0; i < bgr.size(); ++i) {
            // Each channel gets its own offset of 0, 85 or 170, and the cast keeps the low byte.
            // Bytes 1 and 2 come out as 37 + 85 = 122 and 74 + 170 = 244, byte 3 as 111, so a
            // pixel's three channels differ and a shift by one byte is noticed. The first pixel is
            // then overwritten, which makes the 1x1 image pure blue.
            bgr[i] = static_cast<uint8_t>(i * 37 + (i % 3) * 85);
        }
        bgr[0] = 0xFF; // pure blue first: a red/blue swap shows at once
        bgr[1] = 0x00;
        bgr[2] = 0x00;
        std::vector<uint8_t> png;
        ASSERT_EQ(0, png_encode_bgr8(bgr.data(), w, h, &png));
        cv::Mat m = decode(png); // OpenCV hands colour back in BGR order
        ASSERT_FALSE(m.empty());
        ASSERT_EQ(CV_8UC3, m.type());
        ASSERT_EQ(w, m.cols);
        ASSERT_EQ(h, m.rows);
        // A single memcmp over the image is valid only when the matrix has no gap between rows, so
        // this has to hold before the comparison.
        ASSERT_TRUE(m.isContinuous());
        EXPECT_EQ(0, std::memcmp(bgr.data(), m.data, bgr.size())) << w << "x" << h;
    }
}

TEST(PngWrite, CorruptedChunkIsRejectedByTheDecoder)
{
    // Shows the CRCs are real: a decoder that checks them refuses a changed header byte.
    std::vector<uint16_t> values = gray16_fixture(4, 4);
    std::vector<uint8_t> png;
    ASSERT_EQ(0, png_encode_gray16(values.data(), 4, 4, &png));
    // The undamaged bytes have to decode first; otherwise the empty result after the change would
    // prove nothing about the CRC.
    ASSERT_FALSE(decode(png).empty());
    // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type,
    // then the big-endian width. Offset 8 + 8 + 3 = 19 is thus the width's last byte, and the flip
    // turns 4 into 5. The new width is legal in itself, but the chunk's stored CRC was computed
    // over the old one.
    png[8 + 8 + 3] ^= 0x01; // the width's low byte inside IHDR
    EXPECT_TRUE(decode(png).empty());
}

TEST(PngWrite, RefusesBadDimensionsAndNulls)
{
    // Four values are just enough for a 2x2 grey image. The null cases below use that valid size,
    // so the missing pointer is the one thing left to refuse.
    std::vector<uint16_t> values(4);
    std::vector<uint8_t> png;
    EXPECT_EQ(-1, png_encode_gray16(values.data(), 0, 4, &png));
    EXPECT_EQ(-1, png_encode_gray16(values.data(), 2, -1, &png));
    EXPECT_EQ(-1, png_encode_gray16(nullptr, 2, 2, &png));
    EXPECT_EQ(-1, png_encode_bgr8(nullptr, 2, 2, &png));
    // A row of 100000 BGR pixels would take 300000 bytes, while the buffer holds 8. The size has
    // to be refused before a pixel is read, or this call would run past the end of the buffer.
    EXPECT_EQ(-1,
              png_encode_bgr8(reinterpret_cast<const uint8_t*>(values.data()), 100000, 1, &png));
}

TEST(PngWrite, WriteFileReplacingReportsAnUnwritablePath)
{
    // A missing parent folder makes the write fail even for root, which a file without write
    // permission would not. The message has to carry the path, since the caller gets nothing but
    // -1 besides it.
    std::string error;
    EXPECT_EQ(-1, write_file_replacing("/nonexistent-folder/x.png", {1, 2, 3}, &error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent-folder/x.png"));
}

TEST(Frame, CameraToPictureFollowsTheExportRotation)
{
    // picture (r, c) shows camera (191 - c, r)
    struct {
        // Going from camera to picture, the picture's row is the camera's column and its column is
        // 191 minus the camera's row. Camera (96, 128) therefore lands on row 128, column 191 - 96
        // = 95. Three corners of the frame go through both ends of each axis, where an off-by-one
        // would show.
        pixel_t camera, picture;
    } cases[] = {
        {{0, 0}, {0, 191}},     {{191, 0}, {0, 0}},     {{191, 255}, {255, 0}},
        {{0, 255}, {255, 191}}, {{96, 128}, {128, 95}},
    };
    for (const auto& c : cases) {
        pixel_t p = camera_to_picture(c.camera);
        EXPECT_EQ(c.picture.row, p.row) << c.camera.row << "," << c.camera.column;
        EXPECT_EQ(c.picture.column, p.column) << c.camera.row << "," << c.camera.column;
    }
}

TEST(Frame, StatsFindTheFirstExtremesAndTheCentre)
{
    // The background of 4800 lies between the planted extremes, so each expected value can come
    // from one place only. Positions are row * camera_columns + column, and the minimum sits in
    // the very last element, which a scan that stops early would miss.
    std::vector<uint16_t> t(temperature_values, 4800);
    t[5 * camera_columns + 7] = 5200;   // hottest
    t[100 * camera_columns + 3] = 5200; // as hot, later: not chosen
    t[191 * camera_columns + 255] = 4000;
    t[96 * camera_columns + 128] = 4900;
    frame_stats_t s = frame_stats(t.data());
    EXPECT_EQ(5200, s.max_raw);
    EXPECT_EQ(5, s.max_at.row);
    EXPECT_EQ(7, s.max_at.column);
    EXPECT_EQ(4000, s.min_raw);
    EXPECT_EQ(191, s.min_at.row);
    EXPECT_EQ(255, s.min_at.column);
    // The centre is element (96, 128), half of 192 rows and half of 256 columns. Its 4900 differs
    // from the background and from both extremes, so reading a neighbour instead would fail.
    EXPECT_EQ(4900, s.centre_raw);
}

TEST(Frame, SentinelTellsAnUntouchedBuffer)
{
    std::vector<uint16_t> t(temperature_values);
    fill_sentinel(t.data());
    EXPECT_TRUE(is_sentinel(t.data()));
    t.back() = 4800; // a frame touches every value; even the last one differing counts
    EXPECT_FALSE(is_sentinel(t.data()));
}

TEST(Frame, CsvHasOneLinePerRowAndTwoDecimals)
{
    // The expected texts follow raw / 16 - 273.15: 4800 / 16 = 300 gives 26.85, and 65535 / 16 =
    // 4095.9375 gives 3822.7875, written as 3822.79. For 4370 the quotient is 273.125; 273.15 has
    // no exact double and is stored slightly low, so the difference is a little nearer zero than
    // -0.025 and rounds to -0.02.
    std::vector<uint16_t> t(temperature_values, 4800); // 26.85
    t[0] = 0;                                          // -273.15
    t[1] = 4370;                                       // -0.025 in double: -0.02
    t[camera_columns - 1] = 65535;                     // 3822.79
    std::string csv = frame_csv(t.data());
    size_t lines = 0;
    for (char ch : csv) {
        // The comparison adds 0 or 1. The last row ends in a newline as well, which is why the
        // count equals the number of rows and not one less.
        lines += ch == '\n';
    }
    EXPECT_EQ(static_cast<size_t>(camera_rows), lines);
    EXPECT_EQ('\n', csv.back());
    std::string first = csv.substr(0, csv.find('\n'));
    EXPECT_EQ(0u, first.find("-273.15,-0.02,26.85,26.85,"));
    // ",3822.79" has 8 characters, so finding it at size - 8 means that the row ends with it, with
    // no comma or space after the last value. If it were absent, rfind would give npos and the
    // check would fail too.
    EXPECT_EQ(first.size() - 8, first.rfind(",3822.79"));
    size_t commas = 0;
    for (char ch : first) {
        commas += ch == ',';
    }
    // Commas stand between values only, so a row has one fewer than it has columns.
    EXPECT_EQ(static_cast<size_t>(camera_columns - 1), commas);
}

TEST(Options, DefaultsAndEveryOption)
{
    // One options object is parsed into again and again here on purpose: each call has to start
    // from the defaults and not from what an earlier command line left behind.
    cli_options_t o;
    std::string error;
    ASSERT_EQ(0, parse_options({"capture"}, &o, &error));
    EXPECT_EQ(CLI_CAPTURE, o.command);
    EXPECT_EQ("", o.camera);
    EXPECT_DOUBLE_EQ(10.0, o.seconds);
    EXPECT_EQ(1000, o.every_ms);
    EXPECT_EQ("captures", o.out);
    EXPECT_FALSE(o.csv);

    ASSERT_EQ(0, parse_options({"capture", "--camera", "sim-fast", "--seconds", "2.5", "--every",
                                "200", "--out", "x/y", "--csv", "--library", "/l.so"},
                               &o, &error))
        << error;
    EXPECT_EQ("sim-fast", o.camera);
    EXPECT_DOUBLE_EQ(2.5, o.seconds);
    EXPECT_EQ(200, o.every_ms);
    EXPECT_EQ("x/y", o.out);
    EXPECT_TRUE(o.csv);
    EXPECT_EQ("/l.so", o.library);

    // 0: until Ctrl-C or SIGTERM.
    ASSERT_EQ(0, parse_options({"capture", "--seconds", "0"}, &o, &error)) << error;
    EXPECT_DOUBLE_EQ(0.0, o.seconds);

    ASSERT_EQ(0, parse_options({"devices", "--camera", "sim"}, &o, &error));
    EXPECT_EQ(CLI_DEVICES, o.command);
    EXPECT_EQ("sim", o.camera);
    // Help wins over the command it was asked for, even when it comes after other valid options.
    // The command's name is kept in help_for so that the right help can be shown.
    ASSERT_EQ(0, parse_options({"capture", "--seconds", "3", "--help"}, &o, &error));
    EXPECT_EQ(CLI_HELP, o.command);
    EXPECT_EQ("capture", o.help_for);
    ASSERT_EQ(0, parse_options({"--version"}, &o, &error));
    EXPECT_EQ(CLI_VERSION, o.command);
    ASSERT_EQ(0, parse_options({"capture", "--quiet", "--console", "--version-file", "--append"},
                               &o, &error))
        << error;
    EXPECT_TRUE(o.quiet && o.console && o.version_file && o.append);
    // The same object had these four flags set by the call before, so a parse that only turned
    // flags on and never reset them would fail here.
    ASSERT_EQ(0, parse_options({"capture"}, &o, &error));
    EXPECT_FALSE(o.quiet || o.console || o.version_file || o.append);
    ASSERT_EQ(0, parse_options({"record", "--out", "a.mkv", "--force"}, &o, &error)) << error;
    EXPECT_TRUE(o.force);
    // An earlier call on this object was given --seconds, so the flag has to describe the latest
    // command line alone. It tells a value that was typed from the default, which the number by
    // itself cannot do.
    EXPECT_FALSE(o.seconds_given);
}

// --opt=value and --opt value read the same; a value may itself hold '=' or begin with '-'.
TEST(Options, JoinedAndSeparateValuesReadTheSame)
{
    // A joined option is split at its first '=', so --out=a=b gives the value a=b. In the separate
    // form the word after an option that takes a value is that value even when it begins with '-',
    // which is how -x.mkv and -12.5 get through.
    struct {
        std::vector<std::string> joined, separate;
    } cases[] = {
        {{"capture", "--camera=sim"}, {"capture", "--camera", "sim"}},
        {{"capture", "--seconds=2.5", "--every=250"},
         {"capture", "--seconds", "2.5", "--every", "250"}},
        {{"capture", "--out=a=b"}, {"capture", "--out", "a=b"}},
        {{"record", "--out=-x.mkv"}, {"record", "--out", "-x.mkv"}},
        {{"view", "--palette=iron", "--scale=2"}, {"view", "--palette", "iron", "--scale", "2"}},
        {{"capture", "--air=-12.5"}, {"capture", "--air", "-12.5"}},
    };
    for (const auto& c : cases) {
        cli_options_t a, b;
        std::string error;
        ASSERT_EQ(0, parse_options(c.joined, &a, &error)) << c.joined[1] << ": " << error;
        ASSERT_EQ(0, parse_options(c.separate, &b, &error)) << c.separate[1] << ": " << error;
        // Fields that a case does not set are compared as well; both objects must then hold the
        // same default. The doubles can be compared exactly because both forms parse the same
        // digits.
        EXPECT_EQ(a.camera, b.camera);
        EXPECT_EQ(a.seconds, b.seconds);
        EXPECT_EQ(a.every_ms, b.every_ms);
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.palette, b.palette);
        EXPECT_EQ(a.scale, b.scale);
        EXPECT_EQ(a.measure.measurement.air_c, b.measure.measurement.air_c);
    }
    // The loop shows only that the two forms agree, and they could agree on a wrong value. These
    // two cases pin down the actual result, with the leading '-' kept.
    cli_options_t o;
    std::string error;
    ASSERT_EQ(0, parse_options({"record", "--out=-x.mkv"}, &o, &error));
    EXPECT_EQ("-x.mkv", o.out);
    ASSERT_EQ(0, parse_options({"capture", "--air=-12.5"}, &o, &error));
    EXPECT_DOUBLE_EQ(-12.5, o.measure.measurement.air_c);
}

// The help of one command holds its own options and none of another's; the overview names every
// command of the table.
TEST(Options, HelpIsPerCommand)
{
    std::string capture = cli_usage("capture");
    std::string view = cli_usage("view");
    std::string overview = cli_usage("");
    for (const char* mine : {"--every", "--csv", "--append", "--console", "--version-file",
                             "--quiet", "--emissivity", "--region", "--palette"}) {
        EXPECT_NE(std::string::npos, capture.find(mine)) << mine;
    }
    // These belong to other commands. The last entry is a whole synopsis, so the help of capture
    // must not carry the usage line of view either.
    for (const char* other : {"--unit", "--scale", "--force", "quillet view"}) {
        EXPECT_EQ(std::string::npos, capture.find(other)) << other;
    }
    EXPECT_NE(std::string::npos, view.find("--palette"));
    EXPECT_EQ(std::string::npos, view.find("--every"));
    // The names come from the command table itself, so a command added there is checked without a
    // change to this test.
    for (const cli_command_spec_t& c : cli_commands()) {
        EXPECT_NE(std::string::npos, overview.find(std::string("quillet ") + c.name)) << c.name;
    }
    EXPECT_NE(std::string::npos, overview.find("--version"));
    // every line fits a terminal of 80 columns
    for (const std::string& text : {capture, view, overview, cli_usage("record")}) {
        size_t from = 0;
        while (from < text.size()) {
            size_t nl = text.find('\n', from);
            // The length is taken without the newline: a line of 80 passes and one of 81 fails. It
            // counts bytes, so a character outside ASCII would count more than once.
            EXPECT_LE(nl - from, 80u) << text.substr(from, nl - from);
            from = nl + 1;
        }
    }
}

// Every command takes every name the camera library takes; the library alone says whether a
// name is good.
TEST(Options, EveryCommandTakesEveryCameraNameOfTheLibrary)
{
    for (const char* command : {"capture", "record", "view", "devices"}) {
        for (const char* camera :
             {"auto", "auto:1", "sim", "sim:1", "sim-fast", "sim-fast:2", "v4l2:/dev/video2",
              "mf:\\\\?\\usb#vid_0bda", "replay:a.mkv", "replay-fast:b.mkv"}) {
            cli_options_t o;
            std::string error;
            std::vector<std::string> args = {command, "--camera", camera};
            if (std::string(command) == "record") {
                // record is refused without --out, so the option is added to leave the camera name
                // as the one thing under test.
                args.insert(args.end(), {"--out", "x.mkv"});
            }
            EXPECT_EQ(0, parse_options(args, &o, &error))
                << command << " " << camera << ": " << error;
            // The name has to arrive exactly as it was typed. Prefix, index, slashes and
            // backslashes are for the library to interpret, so the parser must neither shorten nor
            // rewrite them.
            EXPECT_EQ(camera, o.camera) << command;
        }
    }
}

// An error line is one line of bounded length whatever the value: control bytes are written as
// \xNN, and a long value is cut with its length said.
TEST(Options, ErrorLinesShowValuesEscapedAndCut)
{
    cli_options_t o;
    std::string error;
    // The value is 3001 bytes, below the 4096-byte limit on a value, so it gets past the length
    // check and is refused as a number because of its final x. That is the path on which the
    // message quotes the value and has to cut it.
    ASSERT_NE(0, parse_options({"capture", "--seconds", std::string(3000, '9') + "x"}, &o, &error));
    EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
    EXPECT_NE(std::string::npos, error.find("(3001 bytes)")) << error;
    // The newline has to come out as \x0a, with two digits, and the escape character as \x1b,
    // while the printable [31m stays as it is. Written raw, the first would break the message in
    // two and the second could change the terminal's colours.
    ASSERT_NE(0, parse_options({"capture", "--every", "1\n2\x1b[31m"}, &o, &error));
    EXPECT_EQ(std::string::npos, error.find('\n')) << error;
    EXPECT_EQ(std::string::npos, error.find('\x1b')) << error;
    EXPECT_NE(std::string::npos, error.find("1\\x0a2\\x1b[31m")) << error;
    // a cut never splits a character
    ASSERT_NE(0, parse_options({"capture", "--every",
                                std::string(63, 'a') + "\xc3\xa9" + std::string(70, 'b')},
                               &o, &error));
    // The two-byte character takes bytes 63 and 64, counted from 0. A cut after 64 bytes would
    // keep its first byte alone, which is not valid UTF-8, so the shown part has to stop after the
    // 63 letters.
    EXPECT_NE(std::string::npos, error.find(std::string(63, 'a') + "...'")) << error;
}

// A file read as text is a regular file of bounded size with bounded lines: a device, a FIFO or
// a folder is refused unread (never eating memory, never blocking), and so is one too long, each
// refusal naming the file and why; a good one reads line by line, \r\n as \n.
TEST(Options, TextFilesAreRegularAndBounded)
{
    const std::string dir = make_temp_dir("quillet-text");
    const std::string fifo = dir + "/fifo";
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would
    // wait for ever. The test finishing at all shows that the kind of file is settled without such
    // a wait.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::filesystem::create_directories(dir + "/folder");
    // One byte over the limit is the smallest file that must be refused. Each of these streams is
    // a temporary, destroyed at the end of its statement, so the contents are flushed and the file
    // closed before anything reads it. The expected messages spell the limits out as 65536 and
    // 4096, so changing cli_file_limit or cli_line_limit means changing them as well.
    std::ofstream(dir + "/long") << std::string(cli_file_limit + 1, 'x');
    std::ofstream(dir + "/wide") << "a = b\n" << std::string(cli_line_limit + 1, 'y') << "\n";
    // Four lines are expected from this: the carriage return is dropped, the comment and the empty
    // line are kept for the caller to deal with, and the last line counts although no newline ends
    // it.
    std::ofstream(dir + "/good") << "rate = 2\r\n# a comment\n\ntopic = t";
    struct {
        std::string path;
        const char* why; // null: read
    } cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {dir + "/folder", "it is a folder"},
        {dir + "/none", "no such file"},
        {dir + "/long", "longer than 65536 bytes"},
        {dir + "/wide", ":2: a line longer than 4096 bytes"},
        {dir + "/good", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        std::string error;
        // The second argument is the caller's own wording for the file. It has to turn up in the
        // error next to the reason, so that a user knows which of several files was refused.
        const int rc = cli_read_text_file(c.path, "the config file", &lines, &error);
        if (c.why == nullptr) {
            EXPECT_EQ(0, rc) << c.path << ": " << error;
            EXPECT_EQ((std::vector<std::string>{"rate = 2", "# a comment", "", "topic = t"}),
                      lines);
        } else {
            EXPECT_EQ(-1, rc) << c.path;
            EXPECT_NE(std::string::npos, error.find(c.why)) << c.path << ": " << error;
            EXPECT_NE(std::string::npos, error.find("the config file")) << error;
        }
    }
#if defined(QUILLET_HAVE_MQTT)
    // publish's --config and its password file take the same reader, before any camera starts
    for (const std::string& config : {std::string("/dev/zero"), dir + "/folder", fifo}) {
        cli_options_t o;
        std::string error;
        // Broker and camera are valid here, so the config path is the one thing that can be
        // refused. The check of the message below makes sure it was refused for that reason.
        EXPECT_NE(0, parse_options(
                         {"publish", "--broker", "mqtt://b", "--camera", "sim", "--config", config},
                         &o, &error))
            << config;
        EXPECT_NE(std::string::npos, error.find("the config file")) << error;
    }
#endif
    std::filesystem::remove_all(dir);
}

// No option's value is longer than the bound, whichever the option: it is refused as the
// command line is read, before any camera starts.
TEST(Options, EveryValueIsBounded)
{
    // Ten mebibytes is far above the 4096-byte bound, so a message that quoted the value would be
    // caught by the size check below. For the same reason the failure output prints args[0] and
    // not the whole command line.
    const std::string huge(10 * 1024 * 1024, 't');
    std::vector<std::vector<std::string>> cases = {
        {"capture", "--out", huge},
        {"view", "--library", huge},
#if defined(QUILLET_HAVE_MQTT)
        {"publish", "--broker", "mqtt://b", "--camera", "sim", "--topic", huge},
#endif
    };
    for (const auto& args : cases) {
        cli_options_t o;
        std::string error;
        EXPECT_NE(0, parse_options(args, &o, &error)) << args[0];
        EXPECT_NE(std::string::npos, error.find("longer than 4096 bytes")) << args[0];
        EXPECT_LT(error.size(), 200u) << args[0];
    }
}

// A synopsis shows the option a command cannot do without unbracketed, and each command's help
// says what its measurement options correct in its own words: no CSV where it writes none.
TEST(Options, SynopsesAndMeasurementHelpInEachCommandsWords)
{
    struct {
        const char* command;
        const char* synopsis; // in the first line of its help
        bool csv;             // the command writes a CSV
    } cases[] = {
        {"capture", "usage: quillet capture [--camera CAMERA]", true},
        {"record", "usage: quillet record --out FILE.mkv [", false},
        {"view", "usage: quillet view [--camera CAMERA]", false},
        {"export", "usage: quillet export RECORDING --out DIR [", true},
#if defined(QUILLET_HAVE_MQTT)
        {"publish", "usage: quillet publish --broker URL [", false},
#endif
    };
    for (const auto& c : cases) {
        const std::string help = cli_usage(c.command);
        EXPECT_EQ(0u, help.find(c.synopsis)) << help.substr(0, 200);
        const size_t measurement = help.find("\nmeasurement: ");
        ASSERT_NE(std::string::npos, measurement) << c.command;
        // Only the text between the measurement heading and the first option is examined.
        // Searching the whole help for \"CSV\" would also find it where a command's other options
        // are described.
        const std::string intro =
            help.substr(measurement, help.find("  --emissivity", measurement) - measurement);
        // The two sides are compared as booleans, so the check works both ways: a command that
        // writes a CSV has to mention it, and one that does not must stay silent about it.
        EXPECT_EQ(c.csv, intro.find("CSV") != std::string::npos) << c.command << intro;
        EXPECT_NE(std::string::npos, intro.find("any --region all of its regions"))
            << c.command << intro;
    }
    // publish needs a broker; serve's MQTT is optional
    const std::string usage = cli_usage("");
    const size_t publish = usage.find("quillet publish");
    ASSERT_NE(std::string::npos, publish);
    // The overview holds the synopses of several commands, so this one is cut out up to the next
    // \"quillet \" before it is searched. If publish were the last, find would return npos and
    // substr would simply run to the end of the text.
    const std::string publish_synopsis =
        usage.substr(publish, usage.find("quillet ", publish + 1) - publish);
    EXPECT_EQ(std::string::npos, publish_synopsis.find("[--broker URL]")) << publish_synopsis;
    // This alone would also match the bracketed form, so it takes both checks together to show
    // that the option is there and is not marked as optional.
    EXPECT_NE(std::string::npos, publish_synopsis.find("--broker URL")) << publish_synopsis;
}

TEST(Options, BadWordsAreRefusedWithTheirName)
{
    // Each case has one thing wrong, and named is the part of the message that proves it was
    // refused for that reason. The 20-digit --every is above the largest 64-bit integer, about
    // 1.8e19, so it must be refused and not wrap round to some legal interval. With --every 100
    // --every the first, good value must not hide the missing second one. The quotes in ' 5' show
    // that a leading space is neither skipped nor lost in the message.
    struct {
        std::vector<std::string> args;
        const char* named; // what the message must mention
    } cases[] = {
        {{}, "no command"},
        {{"snap"}, "snap"},
        {{"capture", "--fast"}, "--fast"},
        {{"capture", "--camera"}, "--camera needs a value"},
        {{"capture", "--camera", ""}, "--camera needs a camera"},
        {{"capture", "--camera", std::string(5000, 'c')}, "longer than 4096 bytes"},
        {{"capture", "--seconds"}, "--seconds needs a value"},
        {{"capture", "--seconds", "-1"}, "--seconds"},
        {{"capture", "--seconds", "ten"}, "ten"},
        {{"capture", "--seconds", "5s"}, "5s"},
        {{"capture", "--seconds", "nan"}, "nan"},
        {{"capture", "--seconds", "inf"}, "inf"},
        {{"capture", "--seconds", "1e9"}, "1e9"},
        {{"capture", "--every", "0"}, "--every"},
        {{"capture", "--every", "-200"}, "-200"},
        {{"capture", "--every", "2.5"}, "2.5"},
        {{"capture", "--every", "99999999999999999999"}, "--every"},
        {{"capture", "--every", ""}, "--every"},
        {{"capture", "--out", ""}, "--out"},
        {{"capture", "--every", "100", "--every"}, "--every needs a value"},
        {{"devices", "--csv"}, "--csv"},
        {{"devices", "--seconds", "2"}, "--seconds"},
        // plain decimal numbers only
        {{"capture", "--seconds", "0x10"}, "0x10"},
        {{"capture", "--seconds=0x10"}, "0x10"},
        {{"capture", "--every", "0x10"}, "0x10"},
        {{"capture", "--every", "+200"}, "+200"},
        {{"capture", "--seconds", "1e3"}, "1e3"},
        {{"capture", "--seconds", " 5"}, "' 5'"},
        {{"capture", "--seconds", "1.2.3"}, "1.2.3"},
        {{"view", "--scale", "010x"}, "010x"},
        {{"capture", "--seconds="}, "--seconds"},
        {{"capture", "--csv=yes"}, "--csv takes no value"},
        {{"capture", "stray"}, "stray"},
        {{"capture", "--console=1"}, "--console takes no value"},
        {{"record", "--append", "--out", "x.mkv"}, "--append"},
        {{"capture", "--force"}, "--force"},
        {{"record"}, "record needs --out"},
        {{"help", "snap"}, "snap"},
    };
    for (const auto& c : cases) {
        cli_options_t o;
        std::string error;
        std::string joined;
        for (const auto& a : c.args) {
            // Used in failure output only; the quotes make empty words and leading spaces visible.
            joined += "'" + a + "' ";
        }
        EXPECT_EQ(-1, parse_options(c.args, &o, &error)) << joined;
        EXPECT_NE(std::string::npos, error.find(c.named)) << joined << "-> " << error;
    }
}

// The measurement options land in the header's records, field by field, with the given mask.
TEST(MeasureOptions, ValuesReachTheirFields)
{
    cli_options_t o;
    std::string error;
    // --window takes a transmission and, after '@', a temperature, so 0.8@35 fills two fields.
    // --planck takes five numbers in one word, stored in the order given. Exact comparison of the
    // doubles works because a literal and the same digits parsed both give the nearest double.
    ASSERT_EQ(0, parse_options({"capture", "--emissivity", "0.95", "--reflected=-10.5", "--air",
                                "30", "--humidity", "0.2", "--distance", "12", "--window", "0.8@35",
                                "--planck", "14000,0.5,1400,1,-20"},
                               &o, &error))
        << error;
    const quillet_measurement_t& m = o.measure.measurement;
    EXPECT_EQ(0.95, m.emissivity);
    EXPECT_EQ(-10.5, m.reflected_c);
    EXPECT_EQ(30.0, m.air_c);
    EXPECT_EQ(0.2, m.humidity);
    EXPECT_EQ(12.0, m.distance_m);
    EXPECT_EQ(0.8, m.window_transmission);
    EXPECT_EQ(35.0, m.window_c);
    const double planck[5] = {14000, 0.5, 1400, 1, -20};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(planck[i], m.planck[i]) << i;
    }
    // 255 is the low eight bits set. The mask is compared as a whole, so a bit that is missing
    // fails, and so does an extra one.
    EXPECT_EQ(255u, o.measure.given);

    // untouched fields keep the header's defaults; a window without @C is at the air's
    ASSERT_EQ(0, parse_options({"record", "--out", "x.mkv", "--window", "0.5"}, &o, &error));
    // The previous call had given every measurement option in this test, so the mask and the
    // values have to be reset: only the window's bit is left and emissivity is back from 0.95 to
    // 1.
    EXPECT_EQ(unsigned(MEASURE_WINDOW), o.measure.given);
    EXPECT_EQ(1.0, o.measure.measurement.emissivity);
    EXPECT_EQ(20.0, o.measure.measurement.reflected_c);
    // NaN stands for \"no temperature of its own\" here. It has to be tested with isnan, because
    // NaN never compares equal, not even to itself.
    EXPECT_TRUE(std::isnan(o.measure.measurement.window_c));

    // A region is written NAME:KIND:COORDINATES, followed by any number of key=value parts, each
    // after a further colon. Coordinates go column first, so 190,110,220,140 means x0 = 190, y0 =
    // 110, x1 = 220, y1 = 140. --region may be repeated, and the regions keep the order of the
    // command line.
    ASSERT_EQ(0, parse_options({"view", "--region", "kettle:box:190,110,220,140:above=55:e=0.9",
                                "--region", "door:line:0,0,255,191:below=-5.5", "--region",
                                "p_1:spot:255,191:hysteresis=2"},
                               &o, &error))
        << error;
    ASSERT_EQ(3u, o.measure.regions.size());
    // box and spot refer to elements of o's vector, so they hold only until o is parsed into
    // again.
    const quillet_region_t& box = o.measure.regions[0];
    EXPECT_STREQ("kettle", box.name);
    EXPECT_EQ(QUILLET_REGION_BOX, box.kind);
    EXPECT_EQ(190, box.x0);
    EXPECT_EQ(110, box.y0);
    EXPECT_EQ(220, box.x1);
    EXPECT_EQ(140, box.y1);
    EXPECT_EQ(55.0, box.above_c);
    // A limit or an emissivity that was not given is NaN and not 0, since 0 is a temperature one
    // may well ask for. Hysteresis differs: without a value it is 0.5.
    EXPECT_TRUE(std::isnan(box.below_c));
    EXPECT_EQ(0.9, box.emissivity);
    EXPECT_EQ(0.5, box.hysteresis_k);
    EXPECT_EQ(QUILLET_REGION_LINE, o.measure.regions[1].kind);
    EXPECT_EQ(-5.5, o.measure.regions[1].below_c);
    EXPECT_TRUE(std::isnan(o.measure.regions[1].emissivity));
    const quillet_region_t& spot = o.measure.regions[2];
    EXPECT_EQ(QUILLET_REGION_SPOT, spot.kind);
    // A spot is given by one point, but its x1 and y1 are filled as well. 255,191 is the last
    // column and row, so the ends of the range are shown to be accepted.
    EXPECT_EQ(255, spot.x1);
    EXPECT_EQ(191, spot.y1);
    EXPECT_EQ(2.0, spot.hysteresis_k);
}

TEST(MeasureOptions, BadValuesAndRegionsAreRefusedWithAReason)
{
    // The cases hold only the words after the command; the loop puts \"capture\" in front. Several
    // sit just past a limit: column 256 where 255 is the last, row 192 where 191 is, a name of 32
    // characters where 31 are allowed. The box 40,10,10,20 has X0 = 40 above X1 = 10. 0.8@ and @20
    // each lack one side of the '@', and neither side may be left empty once it is written.
    struct {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"--emissivity", "0"}, "--emissivity must be an emissivity from 0.01 to 1, not '0'"},
        {{"--emissivity", "1.5"}, "'1.5'"},
        {{"--emissivity", "0x1"}, "'0x1'"},
        {{"--emissivity", "nan"}, "'nan'"},
        {{"--humidity", "50"}, "0.5 for 50 %"},
        {{"--reflected", "-300"}, "--reflected"},
        {{"--distance", "-1"}, "--distance"},
        {{"--window", "1.2"}, "--window"},
        {{"--window", "0.8@"}, "--window"},
        {{"--window", "@20"}, "--window"},
        {{"--planck", "1,2,3,4"}, "five numbers"},
        {{"--planck", "-1,1,1400,1,0"}, "--planck"},
        {{"--planck", "1,1,1400,-1,0"}, "--planck"},
        {{"--region", "a:spot:256,0"}, "columns are 0 to 255"},
        {{"--region", "a:spot:0,192"}, "rows 0 to 191"},
        {{"--region", "a:box:40,10,10,20"}, "X0 <= X1"},
        {{"--region", ":spot:1,2"}, "a name is 1 to 31 characters"},
        {{"--region", "a b:spot:1,2"}, "a name is"},
        {{"--region", std::string(32, 'n') + ":spot:1,2"}, "a name is"},
        {{"--region", "a:spot:1,2", "--region", "a:spot:3,4"}, "given twice"},
        {{"--region", "a:circle:1,2"}, "spot, box or line"},
        {{"--region", "a:line:1,2"}, "X0,Y0,X1,Y1"},
        {{"--region", "a:spot:1,2:e=0"}, "e= is an emissivity"},
        {{"--region", "a:spot:1,2:over=3"}, "unknown part 'over=3'"},
        {{"--region", "a:spot"}, "give NAME:spot:X,Y"},
        {{"--region", "a:spot:1.5,2"}, "whole numbers"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"capture"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        cli_options_t o;
        std::string error;
        EXPECT_EQ(-1, parse_options(args, &o, &error)) << c.args[1];
        EXPECT_NE(std::string::npos, error.find(c.named)) << c.args[1] << " -> " << error;
    }
    // at most 32
    std::vector<std::string> args = {"capture"};
    // Names and columns all differ, from r0 at 0,0 to r32 at 32,0, so the number of regions is the
    // only thing to refuse.
    for (int i = 0; i < 33; ++i) {
        args.push_back("--region");
        args.push_back("r" + std::to_string(i) + ":spot:" + std::to_string(i) + ",0");
    }
    cli_options_t o;
    std::string error;
    EXPECT_EQ(-1, parse_options(args, &o, &error));
    EXPECT_NE(std::string::npos, error.find("at most 32")) << error;
    // Drops the last --region together with its value, two words, which leaves exactly 32 regions.
    // The same list now has to pass, so the limit itself is allowed.
    args.resize(args.size() - 2);
    EXPECT_EQ(0, parse_options(args, &o, &error)) << error;
}

// The rules of a region and the mask reach the region record's fields; a key the region does not
// take (any rule of a mask) and the library's ranges are refused with the library's own line, and
// references are checked once every region is read.
TEST(MeasureOptions, RegionRulesAndMasks)
{
    cli_options_t o;
    std::string error;
    // phase refers to next before next has been read, so this parses only if references are looked
    // up after the last region. The neighbouring string literals are joined by the compiler into
    // one word for each region.
    ASSERT_EQ(0, parse_options({"capture", "--region",
                                "phase:box:10,10,40,40:value=mean:warn_above=4:above=15:ref=next:"
                                "dwell=2.5",
                                "--region",
                                "next:box:50,10,80,40:warn_below=-3:rise=2:"
                                "rise_window=30:ref=air",
                                "--region", "kettle:mask:190,110,220,140"},
                               &o, &error))
        << error;
    ASSERT_EQ(3u, o.measure.regions.size());
    const quillet_region_t& phase = o.measure.regions[0];
    EXPECT_EQ(QUILLET_VALUE_MEAN, phase.value);
    EXPECT_EQ(4.0, phase.warn_above_c);
    // The temperature and the flag are separate fields, and warn_above= has to set both; the same
    // goes for warn_below= in the next region.
    EXPECT_EQ(QUILLET_WARN_ABOVE, phase.warn);
    EXPECT_EQ(15.0, phase.above_c);
    EXPECT_STREQ("next", phase.reference);
    EXPECT_EQ(2.5, phase.dwell_s);
    const quillet_region_t& next = o.measure.regions[1];
    // No value= was given for this region, so the field says that the default applies and does not
    // name max, min or mean.
    EXPECT_EQ(QUILLET_VALUE_DEFAULT, next.value);
    EXPECT_EQ(-3.0, next.warn_below_c);
    EXPECT_EQ(QUILLET_WARN_BELOW, next.warn);
    EXPECT_EQ(2.0, next.rise_k_per_min);
    EXPECT_EQ(30.0, next.rise_window_s);
    // \"air\" as a reference means the air temperature and not a region, which is why the refused
    // cases below include a region of that name.
    EXPECT_STREQ(QUILLET_REFERENCE_AIR, next.reference);
    const quillet_region_t& kettle = o.measure.regions[2];
    EXPECT_EQ(QUILLET_REGION_MASK, kettle.kind);
    EXPECT_EQ(190, kettle.x0);
    EXPECT_EQ(140, kettle.y1);

    // A case may need more than one region: a and b refer to each other, so each reference names
    // an existing region and only following them round shows the circle. In the mask case the
    // region referred to exists too, but its kind rules it out. The dwell and rise_window cases
    // carry the library's wording, with the field, the value and its range.
    struct {
        std::vector<std::string> regions;
        const char* named;
    } refused[] = {
        {{"m:mask:1,2"}, "a mask is a box, X0,Y0,X1,Y1 (not a spot)"},
        {{"m:mask:40,10,10,20"}, "X0 <= X1"},
        {{"m:mask:0,0,5,5:above=3"}, "a mask has no alarm"},
        {{"a:box:0,0,5,5:dwell=-1"}, "dwell_s -1 is outside 0 - 3600"},
        {{"a:box:0,0,5,5:rise=2:rise_window=0"}, "rise_window_s 0 is outside 1 - 600"},
        {{"a:box:0,0,5,5:value=median"}, "value= is max, min or mean"},
        {{"a:box:0,0,5,5:dwell=soon"}, "dwell= is seconds"},
        {{"a:box:0,0,5,5:warn_above=hot"}, "warn_above= is a temperature"},
        {{"a:box:0,0,5,5:ref=a"}, "its own reference"},
        {{"a:box:0,0,5,5:ref=b"}, "reference \"b\" is no region"},
        {{"a:box:0,0,5,5:ref=b", "b:box:6,6,9,9:ref=a"}, "circle"},
        {{"a:box:0,0,5,5:ref=m", "m:mask:6,6,9,9"}, "mask"},
        {{"air:spot:1,1"}, "reserved"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"capture"};
        for (const std::string& r : c.regions) {
            args.push_back("--region");
            args.push_back(r);
        }
        cli_options_t bad;
        EXPECT_EQ(-1, parse_options(args, &bad, &error)) << c.regions[0];
        EXPECT_NE(std::string::npos, error.find(c.named)) << c.regions[0] << " -> " << error;
    }
}

// A replay's settings come from its recording; the options replace them field by field, and
// regions as a whole.
TEST(MeasureOptions, OptionsReplaceARecordingsSettingsFieldByField)
{
    // Stands for the settings stored with a recording. It leaves out reflected_c on purpose, so
    // the loop can check that a missing field falls back to the default of 20.
    const std::string recorded =
        R"({"emissivity":0.7,"air_c":25,"window_transmission":0.9,"window_c":30,)"
        R"("regions":[{"name":"pipe","kind":"box","x0":1,"y0":2,"x1":30,"y1":40,"above_c":80}]})";
    // The third case gives one region, and the recorded pipe is gone: regions are not merged by
    // name or added to. In the last case --window 0.5 also clears the recorded window_c of 30,
    // because the window's two values belong together; keeping 30 would pair the new transmission
    // with the old window's temperature.
    struct {
        std::vector<std::string> args;
        double emissivity, air_c, window_c; // NaN: NaN expected
        const char* region;
    } cases[] = {
        {{}, 0.7, 25, 30, "pipe"},
        {{"--air", "31"}, 0.7, 31, 30, "pipe"},
        {{"--emissivity", "0.95", "--region", "cup:spot:5,5"}, 0.95, 25, 30, "cup"},
        // a window given without @C sits at the air's temperature
        {{"--window", "0.5"}, 0.7, 25, NAN, "pipe"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"capture"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        cli_options_t o;
        std::string error;
        ASSERT_EQ(0, parse_options(args, &o, &error)) << error;
        measure_settings_t settings;
        ASSERT_EQ(0, measure_settings_resolve(o.measure, recorded, &settings, &error)) << error;
        EXPECT_EQ(c.emissivity, settings.measurement.emissivity);
        EXPECT_EQ(c.air_c, settings.measurement.air_c);
        EXPECT_EQ(20.0, settings.measurement.reflected_c); // not in the tag: the default
        if (std::isnan(c.window_c)) {
            EXPECT_TRUE(std::isnan(settings.measurement.window_c));
        } else {
            EXPECT_EQ(c.window_c, settings.measurement.window_c);
        }
        ASSERT_EQ(1u, settings.regions.size());
        EXPECT_STREQ(c.region, settings.regions[0].name);
        // what a recording of these settings stores reads back to the same
        measure_settings_t again;
        // With empty options nothing can replace a value, so what comes out was carried by the
        // JSON alone. A field that the writer left out would return as its default and differ, for
        // example 1 in place of an emissivity of 0.7.
        ASSERT_EQ(0, measure_settings_resolve(measure_options_t{}, measure_settings_json(settings),
                                              &again, &error))
            << error;
        EXPECT_EQ(settings.measurement.emissivity, again.measurement.emissivity);
        EXPECT_EQ(settings.measurement.air_c, again.measurement.air_c);
        ASSERT_EQ(1u, again.regions.size());
        EXPECT_STREQ(c.region, again.regions[0].name);
    }
    measure_settings_t settings;
    std::string error;
    // No option is involved, and 7 is above the largest emissivity of 1. The error has to blame
    // the recording, since the user typed nothing that could be wrong.
    EXPECT_EQ(
        -1, measure_settings_resolve(measure_options_t{}, "{\"emissivity\":7}", &settings, &error));
    EXPECT_NE(std::string::npos, error.find("the recording's measurement settings")) << error;
}

// The Debian description, the man page and the Windows README name every command and every
// exported function; the man page also every option of every command.
TEST(Documents, EveryCommandOptionAndExportedNameIsInThem)
{
    // Paths are relative to the source tree, so the result does not depend on the folder the test
    // runs in. A file that cannot be opened reads as an empty string, and the checks on the number
    // of exports and on empty text turn that into a failure.
    auto read = [](const std::string& path) {
        std::ifstream f(std::string(QUILLET_SOURCE_DIR) + "/" + path, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    };
    std::vector<std::string> exported;
    std::stringstream def(read("src/platform/quillet.def"));
    for (std::string line; std::getline(def, line);) {
        std::stringstream words(line);
        std::string name, ordinal;
        // An export line has a name followed by an ordinal with '@'. Lines without '@', such as
        // section headings and blank ones, are passed over.
        if (line.find('@') != std::string::npos && words >> name >> ordinal) {
            exported.push_back(name);
        }
    }
    // Guards the loops below, which would pass without checking anything if the list were empty.
    // It is a lower bound, so adding an export does not break it.
    ASSERT_GE(exported.size(), 19u);
    const std::string man = read("packaging/man/quillet.1");
    for (const char* path : {"packaging/debian/control.in", "packaging/man/quillet.1",
                             "packaging/windows/README.txt"}) {
        std::string text = read(path);
        ASSERT_FALSE(text.empty()) << path;
        // a Debian field's continuation lines are one text: "quillet\n capture" reads as one
        if (std::string(path).find("control") != std::string::npos) {
            // Replaces each newline and the space after it by one space. The search goes on from
            // the same position, and it ends because every pass removes one newline.
            for (size_t at = 0; (at = text.find("\n ", at)) != std::string::npos;) {
                text.replace(at, 2, " ");
            }
        }
        for (const std::string& name : exported) {
            EXPECT_NE(std::string::npos, text.find(name)) << name << " not in " << path;
        }
        for (const cli_command_spec_t& c : cli_commands()) {
            EXPECT_NE(std::string::npos, text.find(std::string("quillet ") + c.name))
                << c.name << " not in " << path;
        }
    }
    // roff writes a hyphen as \-
    auto in_man = [&](std::string option) {
        // The insertion moves the hyphen to at + 1, so going on from at + 2 passes it; a smaller
        // step would find the same hyphen again without end. --every becomes \\-\\-every after two
        // rounds.
        for (size_t at = 0; (at = option.find('-', at)) != std::string::npos; at += 2) {
            option.insert(at, "\\");
        }
        // The name has to be followed by a line end or a space. Without that, --version-file would
        // count as an entry for --version.
        return man.find(".B " + option + "\n") != std::string::npos ||
               man.find(".B " + option + " ") != std::string::npos;
    };
    for (const cli_command_spec_t& c : cli_commands()) {
        for (const cli_option_spec_t* o : c.options) {
            EXPECT_TRUE(in_man(o->name)) << o->name << " of " << c.name << " not in the man page";
        }
    }
    // --version is given without a command, so the loop over the command table does not cover it.
    EXPECT_NE(std::string::npos, man.find(".B quillet \\-\\-version"));
}

} // namespace

// A device on a USB port is listed with the usb: name that stays when its node's number changes;
// one without a port (a simulated camera, a recording) with its path alone.
TEST(Devices, ACameraOnAPortIsListedByItsPortToo)
{
    // The last field is the USB port, and an empty one means that the device has none. Vendor
    // 0x0bda is expected as 0bda below, so the numbers are printed in hex, padded to four digits.
    std::vector<camera_device_t> devices = {
        {0x0bda, 0x3901, "USB Camera", 0, {}, "v4l2:/dev/video2", "1-2.3"},
        {0x0bda, 0x3901, "sim", 0, {}, "sim:1", ""},
    };
    // standard output into a file for the call
    std::fflush(stdout);
    const std::string path = make_temp_dir("quillet-devices") + "/out.txt";
    // Keeps a second descriptor on the real standard output, because freopen closes the one that
    // stdout was using. Without it there would be no way back after the call.
    const int saved = dup(fileno(stdout));
    ASSERT_NE(std::freopen(path.c_str(), "w", stdout), nullptr);
    print_devices(devices);
    // The printed text may still sit in stdout's buffer. It has to be flushed while the descriptor
    // still leads to the file; after dup2 it would go to the real output, and the file read below
    // would lack it.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string listed = text.str();
    EXPECT_NE(listed.find("device 0: 0bda:3901 USB Camera\n  --camera v4l2:/dev/video2\n"
                          "  --camera usb:1-2.3\n"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("device 1: 0bda:3901 sim\n  --camera sim:1\n"), std::string::npos)
        << listed;
    EXPECT_EQ(listed.find("usb:\n"), std::string::npos) << listed;
    // The search starts at the second device, since the first one rightly has a usb: line. That
    // \"device 1\" is present at all was checked just above.
    EXPECT_EQ(listed.find("--camera usb:", listed.find("device 1")), std::string::npos) << listed;
}

// A command's own handle (the camera it waits for when lost) is measured with the command's
// regions from its very first frame: they go with the open, so none is cut before they hold.
// Set after the open, a frame cut meanwhile could slip through without them; that showed on a
// slow (emulated) machine only, so here the rounds hold what every frame taken must carry.
TEST(LiveCamera, AnOwnHandlesFirstFrameIsMeasuredWithItsRegions)
{
    host_library_t library;
    std::string error;
    ASSERT_EQ(host_library_load(QUILLET_LIBRARY_FILE, &library, &error), 0) << error;
    // Parses a single option directly, without a command line around it; what is needed from it is
    // the one region handed to each start below.
    measure_options_t options;
    ASSERT_EQ(measure_option_parse("--region", "kettle:box:190,110,220,140", &options, &error), 0)
        << error;
    ASSERT_EQ(setenv("QUILLET_CAMERA", "sim-fast", 1), 0);
    live_camera_start_t start;
    start.reconnect = true;
    // The test is about a handle that the command opens for itself, so it first makes sure that
    // these settings lead to that case.
    ASSERT_TRUE(live_camera_reconnects(library, start, "sim-fast"));
    // The buffers belong to the test and are declared outside the loop, so they outlive each
    // camera that writes into them. They hold 256 x 192 pixels, with three bytes each for the
    // picture.
    std::vector<uint8_t> picture(256 * 192 * 3);
    std::vector<uint16_t> temperature(256 * 192);
    std::vector<float> celsius(256 * 192);
    quillet_region_result_t result{};
    // Each round starts a new camera and takes one frame, because only the first frame after a
    // start can show regions arriving too late.
    for (int round = 0; round < 20; ++round) {
        live_camera_t camera;
        const quillet_measurement_t m = measure_defaults();
        ASSERT_EQ(live_camera_start(library, start, "sim-fast", &m, options.regions, &camera),
                  QUILLET_OK);
        quillet_frame_t frame{};
        frame.size = sizeof frame;
        frame.bgr_image = picture.data();
        frame.temperature = temperature.data();
        frame.celsius = celsius.data();
        result.size = sizeof result;
        frame.regions = &result;
        // Room for one result, matching the single region that was parsed, so the count checked
        // below can reach 1.
        frame.region_capacity = 1;
        const int got = live_camera_wait_frame(&camera, &frame, 0, 5000);
        // Stopped before the result is checked: a failing ASSERT returns from the test at once and
        // would leave the camera running.
        live_camera_stop(&camera);
        ASSERT_EQ(got, QUILLET_OK) << "round " << round;
        EXPECT_EQ(frame.region_count, 1) << "round " << round << ", frame " << frame.sequence;
    }
    // The environment belongs to the whole process, so the variable is removed to keep it from
    // reaching tests that run later.
    unsetenv("QUILLET_CAMERA");
}
