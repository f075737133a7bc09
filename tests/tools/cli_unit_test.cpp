// The command line's parts: the PNG writer against OpenCV's decoder, the frame helpers, and
// the option parser.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "frame.h"
#include "options.h"
#include "png_write.h"

namespace {

cv::Mat decode(const std::vector<uint8_t>& png)
{
    return cv::imdecode(
        cv::Mat(1, static_cast<int>(png.size()), CV_8UC1, const_cast<uint8_t*>(png.data())),
        cv::IMREAD_UNCHANGED);
}

// Values that expose a swapped byte order, a lost high or low byte, and the extremes.
std::vector<uint16_t> gray16_fixture(int width, int height)
{
    const uint16_t corners[] = {0x0000, 0xFFFF, 0x00FF, 0xFF00, 0x0102, 0x8001};
    std::vector<uint16_t> v(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < v.size(); ++i) {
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
        ASSERT_FALSE(m.empty()) << w << "x" << h;
        ASSERT_EQ(CV_16UC1, m.type());
        ASSERT_EQ(w, m.cols);
        ASSERT_EQ(h, m.rows);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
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
    ASSERT_FALSE(decode(png).empty());
    png[8 + 8 + 3] ^= 0x01; // the width's low byte inside IHDR
    EXPECT_TRUE(decode(png).empty());
}

TEST(PngWrite, RefusesBadDimensionsAndNulls)
{
    std::vector<uint16_t> values(4);
    std::vector<uint8_t> png;
    EXPECT_EQ(-1, png_encode_gray16(values.data(), 0, 4, &png));
    EXPECT_EQ(-1, png_encode_gray16(values.data(), 2, -1, &png));
    EXPECT_EQ(-1, png_encode_gray16(nullptr, 2, 2, &png));
    EXPECT_EQ(-1, png_encode_bgr8(nullptr, 2, 2, &png));
    EXPECT_EQ(-1,
              png_encode_bgr8(reinterpret_cast<const uint8_t*>(values.data()), 100000, 1, &png));
}

TEST(PngWrite, WriteFileReplacingReportsAnUnwritablePath)
{
    std::string error;
    EXPECT_EQ(-1, write_file_replacing("/nonexistent-folder/x.png", {1, 2, 3}, &error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent-folder/x.png"));
}

TEST(Frame, CameraToPictureFollowsTheExportRotation)
{
    // picture (r, c) shows camera (191 - c, r)
    struct {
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
    std::vector<uint16_t> t(temperature_values, 4800); // 26.85
    t[0] = 0;                                          // -273.15
    t[1] = 4370;                                       // -0.025 in double: -0.02
    t[camera_columns - 1] = 65535;                     // 3822.79
    std::string csv = frame_csv(t.data());
    size_t lines = 0;
    for (char ch : csv) {
        lines += ch == '\n';
    }
    EXPECT_EQ(static_cast<size_t>(camera_rows), lines);
    EXPECT_EQ('\n', csv.back());
    std::string first = csv.substr(0, csv.find('\n'));
    EXPECT_EQ(0u, first.find("-273.15,-0.02,26.85,26.85,"));
    EXPECT_EQ(first.size() - 8, first.rfind(",3822.79"));
    size_t commas = 0;
    for (char ch : first) {
        commas += ch == ',';
    }
    EXPECT_EQ(static_cast<size_t>(camera_columns - 1), commas);
}

TEST(Options, DefaultsAndEveryOption)
{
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
    ASSERT_EQ(0, parse_options({"capture", "--seconds", "3", "--help"}, &o, &error));
    EXPECT_EQ(CLI_HELP, o.command);
    EXPECT_EQ("capture", o.help_for);
    ASSERT_EQ(0, parse_options({"--version"}, &o, &error));
    EXPECT_EQ(CLI_VERSION, o.command);
    ASSERT_EQ(0, parse_options({"capture", "--quiet", "--console", "--version-file", "--append"},
                               &o, &error))
        << error;
    EXPECT_TRUE(o.quiet && o.console && o.version_file && o.append);
    ASSERT_EQ(0, parse_options({"capture"}, &o, &error));
    EXPECT_FALSE(o.quiet || o.console || o.version_file || o.append);
    ASSERT_EQ(0, parse_options({"record", "--out", "a.mkv", "--force"}, &o, &error)) << error;
    EXPECT_TRUE(o.force);
    EXPECT_FALSE(o.seconds_given);
}

// --opt=value and --opt value read the same; a value may itself hold '=' or begin with '-'.
TEST(Options, JoinedAndSeparateValuesReadTheSame)
{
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
        EXPECT_EQ(a.camera, b.camera);
        EXPECT_EQ(a.seconds, b.seconds);
        EXPECT_EQ(a.every_ms, b.every_ms);
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.palette, b.palette);
        EXPECT_EQ(a.scale, b.scale);
        EXPECT_EQ(a.measure.measurement.air_c, b.measure.measurement.air_c);
    }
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
                             "--quiet", "--emissivity", "--region"}) {
        EXPECT_NE(std::string::npos, capture.find(mine)) << mine;
    }
    for (const char* other : {"--palette", "--scale", "--force", "quillet view"}) {
        EXPECT_EQ(std::string::npos, capture.find(other)) << other;
    }
    EXPECT_NE(std::string::npos, view.find("--palette"));
    EXPECT_EQ(std::string::npos, view.find("--every"));
    for (const cli_command_spec_t& c : cli_commands()) {
        EXPECT_NE(std::string::npos, overview.find(std::string("quillet ") + c.name)) << c.name;
    }
    EXPECT_NE(std::string::npos, overview.find("--version"));
    // every line fits a terminal of 80 columns
    for (const std::string& text : {capture, view, overview, cli_usage("record")}) {
        size_t from = 0;
        while (from < text.size()) {
            size_t nl = text.find('\n', from);
            EXPECT_LE(nl - from, 80u) << text.substr(from, nl - from);
            from = nl + 1;
        }
    }
}

TEST(Options, BadWordsAreRefusedWithTheirName)
{
    struct {
        std::vector<std::string> args;
        const char* named; // what the message must mention
    } cases[] = {
        {{}, "no command"},
        {{"snap"}, "snap"},
        {{"capture", "--fast"}, "--fast"},
        {{"capture", "--camera"}, "--camera needs a value"},
        {{"capture", "--camera", "usb"}, "usb"},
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
            joined += "'" + a + "' ";
        }
        EXPECT_EQ(-1, parse_options(c.args, &o, &error)) << joined;
        EXPECT_NE(std::string::npos, error.find(c.named)) << joined << "-> " << error;
    }
}

// The Debian description, the man page and the Windows README name every command and every
// exported function; the man page also every option of every command.
TEST(Documents, EveryCommandOptionAndExportedNameIsInThem)
{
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
        if (line.find('@') != std::string::npos && words >> name >> ordinal) {
            exported.push_back(name);
        }
    }
    ASSERT_GE(exported.size(), 19u);
    const std::string man = read("packaging/man/quillet.1");
    for (const char* path : {"packaging/debian/control.in", "packaging/man/quillet.1",
                             "packaging/windows/README.txt"}) {
        const std::string text = read(path);
        ASSERT_FALSE(text.empty()) << path;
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
        for (size_t at = 0; (at = option.find('-', at)) != std::string::npos; at += 2) {
            option.insert(at, "\\");
        }
        return man.find(".B " + option + "\n") != std::string::npos ||
               man.find(".B " + option + " ") != std::string::npos;
    };
    for (const cli_command_spec_t& c : cli_commands()) {
        for (const cli_option_spec_t* o : c.options) {
            EXPECT_TRUE(in_man(o->name)) << o->name << " of " << c.name << " not in the man page";
        }
    }
    EXPECT_NE(std::string::npos, man.find(".B quillet \\-\\-version"));
}

} // namespace
