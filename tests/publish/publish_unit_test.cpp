// The parts of quillet publish that need no broker: its options and config files, the JSON it
// reads and writes, the set command's checks, camera ids, times and the frame's PNG.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cli/measure_options.h"
#include "cli/options.h"
#include "host/camera_setup.h"
#include "host/cameras.h"
#include "output/json.h"
#include "output/publish_payload.h"
#include "publish/publish_options.h"
#include "support/child_process.h"

namespace {

// Opening for output empties a file that is already there, so a test can write the same path
// twice: hash.conf gets a second text this way. The stream closes as the function returns, so the
// text is on disk before the option parser opens the file. A failed write is not reported here; it
// shows up later in the reading test.
void write_file(const std::string& path, const std::string& text)
{
    // Binary mode keeps each byte as given on every platform. The password test depends on it: its
    // "\r\n" must reach the reader as those two bytes.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The command line as main reads it, then publish's record: 0, 1 for help, or -1.
int parse_args(std::vector<std::string> args, publish_options_t* o, std::string* error)
{
    // parse_options expects the command word ahead of the options. The list is taken by value, so
    // the insertion leaves the caller's table row as it was.
    args.insert(args.begin(), "publish");
    cli_options_t cli;
    // Two stages can refuse a command line, and both put their reason in the same string. Tests
    // match the reason's text and need not know which stage spoke.
    if (parse_options(args, &cli, error) != 0) {
        return -1;
    }
    if (cli.command == CLI_HELP) {
        return 1;
    }
    return publish_options_from(cli, o, error);
}

// A box region of the defaults but for its name, corners and upper threshold.
quillet_region_t box_region(const char* name, int x0, int y0, int x1, int y1, double above_c)
{
    // Starting from the defaults leaves the lower threshold and the region's own emissivity as
    // NaN, meaning not set, and the hysteresis at 0.5 K. The round trip in PublishSettings checks
    // exactly these values.
    quillet_region_t r = measure_region_defaults();
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = QUILLET_REGION_BOX;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    r.above_c = above_c;
    return r;
}

} // namespace

// The good text is read first, then a table of bad ones, each with a piece of the reason it must
// give. The reasons are compared as text, so a change of the parser's wording has to be made here
// too.
TEST(PublishJson, ReadsValuesAndRefusesWhatIsNotJson)
{
    json_value_t v;
    std::string error;
    ASSERT_EQ(
        json_parse(R"( {"a": [1, -2.5e1, true, null], "b": "x\"\u00e9\ud83d\ude00"} )", &v, &error),
        0)
        << error;
    ASSERT_EQ(v.kind, JSON_OBJECT);
    const json_value_t* a = v.find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 4u);
    EXPECT_EQ(a->items[1].number, -25.0);
    EXPECT_TRUE(a->items[2].boolean);
    EXPECT_EQ(a->items[3].kind, JSON_NULL);
    EXPECT_EQ(v.find("b")->text, "x\"\xC3\xA9\xF0\x9F\x98\x80");
    // A name that is not there gives a null pointer, so code that calls find must test the result
    // unless the member is known to exist.
    EXPECT_EQ(v.find("c"), nullptr);

    // Forty open arrays are past the nesting limit; the last check of this test shows that 32 are
    // still read. The string is a named variable because the table below keeps a pointer into it.
    const std::string deep(40, '[');
    // Bytes count from 0. In {"a":1,} the stray brace is byte 7. A misplaced string is reported at
    // its last byte: "b" in {"a":1 "b":2} covers bytes 7 to 9, and the reason says 9. Text that
    // ends too soon is reported at its length, so [1,2 gives 4.
    struct bad_t {
        const char* text;
        const char* reason;
    } bad[] = {
        // the parser's own reasons, at the byte where the text went wrong
        {"", "unexpected end of input; expected '[', '{', or a literal at byte 0"},
        {"{\"a\":1,}", "parsing object key - unexpected '}'; expected string literal at byte 7"},
        {"{\"a\":1 \"b\":2}", "unexpected string literal; expected '}' at byte 9"},
        {"{\"a\":1,\"a\":2}", "the member \"a\" given twice"},
        {"{\"a\":{\"b\":1,\"b\":1}}", "the member \"b\" given twice"},
        {"[1,2", "unexpected end of input; expected ']' at byte 4"},
        {"\"open", "missing closing quote"},
        {"\"\\q\"", "forbidden character after backslash"},
        {"\"\\ud800\"", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"\"\xC3\"", "ill-formed UTF-8 byte; last read: '\"\\xC3\"'"},
        {"1e999", "number overflow parsing '1e999'"},
        {"tru", "invalid literal; last read: 'tru' at byte 3"},
        {"{} x", "expected end of input at byte 3"},
        {"\"a\tb\"", "control character U+0009 (HT) must be escaped"},
        {deep.c_str(), "nesting too deep"},
    };
    for (const auto& b : bad) {
        json_value_t out;
        // A kind set beforehand shows whether a failed parse wrote to its output. In "{} x" a
        // whole object has been read before the fault appears, so the parser must hold its result
        // back until the text has ended.
        out.kind = JSON_BOOL;
        EXPECT_EQ(json_parse(b.text, &out, &error), -1) << b.text;
        EXPECT_NE(error.find(b.reason), std::string::npos) << b.text << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(out.kind, JSON_BOOL) << b.text; // untouched
    }
    // at the limit it still reads
    EXPECT_EQ(json_parse(std::string(32, '[') + std::string(32, ']'), &v, &error), 0) << error;
}

// First the writer alone, then the writer and the reader together: what json_string and json_write
// produce must be accepted by json_parse, which is strict about control characters and UTF-8.
TEST(PublishJson, WritesNumbersAndStrings)
{
    EXPECT_EQ(json_number(1.0), "1");
    EXPECT_EQ(json_number(0.95), "0.95");
    // Rounded to three places this is minus zero, and the sign must go with the digits: "0", not
    // "-0". Trailing zeros are dropped as well, so the second argument is the most decimals
    // written, not a fixed width.
    EXPECT_EQ(json_number(-0.0001, 3), "0");
    EXPECT_EQ(json_number(60.126, 2), "60.13");
    // JSON has no way to write NaN or infinity, so a value that is not finite becomes null and the
    // message around it stays readable.
    EXPECT_EQ(json_number(std::nan("")), "null");
    EXPECT_EQ(json_number(INFINITY), "null");
    EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    // what is written reads back
    json_value_t v;
    std::string error;
    // The tab has to be escaped on the way out, since the reader refuses a raw control character
    // inside a string.
    ASSERT_EQ(json_parse(json_string("tab\there \xC3\xA9"), &v, &error), 0) << error;
    EXPECT_EQ(v.text, "tab\there \xC3\xA9");
    // bytes that are not UTF-8 still give JSON that reads
    ASSERT_EQ(json_parse(json_string("a\xFF"), &v, &error), 0) << error;
    // The lone byte FF comes back as U+FFFD, the replacement character, which is EF BF BD. Written
    // through unchanged it would make the whole message unreadable, because the reader refuses
    // ill-formed UTF-8.
    EXPECT_EQ(v.text, "a\xEF\xBF\xBD");

    // a tree written again: members in their order, numbers exact, NaN as null
    ASSERT_EQ(
        json_parse(R"({"z":[0.30000000000000004,1e-300,-0.0,20,-7.5e-05],"a":null})", &v, &error),
        0)
        << error;
    // An object keeps its values in items, in the same order as names, so items[0] is the array
    // "z". No JSON text can hold a NaN, so it is added to the tree by hand.
    v.items[0].items.push_back(json_value_t{JSON_NUMBER, false, std::nan(""), {}, {}, {}});
    EXPECT_EQ(json_write(v),
              R"({"z":[0.30000000000000004,1e-300,-0.0,20,-7.5e-05,null],"a":null})");
    json_value_t back;
    ASSERT_EQ(json_parse(json_write(v), &back, &error), 0) << error;
    // 0.1 + 0.2 is the double that needs all 17 digits, 0.30000000000000004. Equality without a
    // tolerance shows that the last bit survived both writing and reading.
    EXPECT_EQ(back.items[0].items[0].number, 0.1 + 0.2);
    // Minus zero compares equal to zero, so the sign bit is looked at directly.
    EXPECT_TRUE(std::signbit(back.items[0].items[2].number));
}

// A number keeps the text it came as (what a command's id is echoed with), and an object of
// many members reads whole, each name checked against all the others.
TEST(PublishJson, NumbersKeepTheirTextAndLargeObjectsRead)
{
    // Text and value are checked apart because they can differ. 9007199254740993 is 2^53 + 1,
    // which rounds to 2^53 as a double while the text keeps its last digit. "1E-300" keeps its
    // capital E and "0.10" its final zero, though neither changes the value.
    struct row_t {
        const char* text;
        double value;
    } rows[] = {
        {"1.0000001", 1.0000001},
        {"9007199254740993", 9007199254740992.0}, // no double holds it: the text does
        {"-7", -7.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"-2.5e1", -25.0},
        {"1E-300", 1e-300},
        {"0.10", 0.1},
    };
    for (const auto& row : rows) {
        json_value_t v;
        std::string error;
        ASSERT_EQ(json_parse(std::string("{\"id\":") + row.text + "}", &v, &error), 0) << error;
        ASSERT_NE(v.find("id"), nullptr);
        EXPECT_EQ(v.find("id")->kind, JSON_NUMBER);
        EXPECT_EQ(v.find("id")->text, row.text);
        EXPECT_EQ(v.find("id")->number, row.value) << row.text;
    }

    // 80,000 members, in their order; the same object with its first name again at the end
    const int members = 80000;
    // The closing brace is left off so that the same text can be ended in two ways below: as a
    // good object, and with "k0" given a second time.
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    json_value_t v;
    std::string error;
    ASSERT_EQ(json_parse(text + "}", &v, &error), 0) << error;
    ASSERT_EQ(v.names.size(), static_cast<size_t>(members));
    EXPECT_EQ(v.names[members - 1], "k79999");
    EXPECT_EQ(v.items[12345].number, 12345.0);
    // The writer adds no spaces and these whole numbers come out as they went in, so the result is
    // longer than the unfinished text by the closing brace alone.
    EXPECT_EQ(json_write(v).size(), text.size() + 1);
    EXPECT_EQ(json_parse(text + ",\"k0\":1}", &v, &error), -1);
    EXPECT_NE(error.find("the member \"k0\" given twice"), std::string::npos) << error;
}

// Home Assistant discovery: the frame's three sensors always; a region's maximum and mean, and
// a binary sensor for each threshold it has (above as heat, below as cold), none without one;
// the device named with its maker; unavailable but while the status is online.
TEST(PublishDiscovery, OneBinarySensorPerThresholdAndTheFramesSensors)
{
    auto region = [](const char* name, double above, double below) {
        quillet_region_t r = measure_region_defaults();
        std::snprintf(r.name, sizeof r.name, "%s", name);
        r.above_c = above;
        r.below_c = below;
        return r;
    };
    // NaN stands for a threshold that is not set. It must be tested with isnan, since a NaN equals
    // nothing, itself included.
    const double none = std::nan("");
    // a rate rule and a warning level, each a state of its own; a mask, which has no values
    quillet_region_t rules = region("motor", 90, none);
    rules.rise_k_per_min = 5;
    rules.rise_window_s = 60;
    rules.warn = QUILLET_WARN_ABOVE;
    rules.warn_above_c = 70;
    quillet_region_t mask = region("lamp", none, none);
    mask.kind = QUILLET_REGION_MASK;
    mask.x1 = mask.y1 = 4;
    // The frame's keys are joined by a hyphen and a region's by an underscore. A region that
    // happens to be called "frame" would get frame_max, which does not collide with the frame's
    // own frame-max.
    struct row_t {
        std::vector<quillet_region_t> regions;
        std::vector<std::string> keys; // sensor/KEY and binary_sensor/KEY, in order
    } rows[] = {
        {{}, {"sensor/frame-min", "sensor/frame-max", "sensor/frame-mean"}},
        {{region("pipe", none, none)},
         {"sensor/frame-min", "sensor/frame-max", "sensor/frame-mean", "sensor/pipe_max",
          "sensor/pipe_mean"}},
        {{region("kettle", 50, none), region("fridge", none, 2), region("tank", 80, 5)},
         {"sensor/frame-min", "sensor/frame-max", "sensor/frame-mean", "sensor/kettle_max",
          "sensor/kettle_mean", "binary_sensor/kettle_above", "sensor/fridge_max",
          "sensor/fridge_mean", "binary_sensor/fridge_below", "sensor/tank_max", "sensor/tank_mean",
          "binary_sensor/tank_above", "binary_sensor/tank_below"}},
        {{rules, mask},
         {"sensor/frame-min", "sensor/frame-max", "sensor/frame-mean", "sensor/motor_max",
          "sensor/motor_mean", "binary_sensor/motor_above", "binary_sensor/motor_rising",
          "binary_sensor/motor_warning"}},
    };
    for (const auto& row : rows) {
        std::vector<discovery_message_t> got =
            home_assistant_discovery("plant/cam", "node1", "cam", "1.2.3", row.regions);
        // The loop indexes the expected keys by the message's position, so a different count has
        // to end the test here and not read past the end of the list.
        ASSERT_EQ(got.size(), row.keys.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The expected key is split at its slash: "binary_sensor/kettle_above" gives the kind
            // binary_sensor and the key kettle_above, hence the topic
            // homeassistant/binary_sensor/node1/kettle_above/config.
            std::string kind = row.keys[i].substr(0, row.keys[i].find('/'));
            std::string key = row.keys[i].substr(kind.size() + 1);
            EXPECT_EQ(got[i].topic, "homeassistant/" + kind + "/node1/" + key + "/config");
            json_value_t c;
            std::string error;
            ASSERT_EQ(json_parse(got[i].payload, &c, &error), 0) << error;
            EXPECT_EQ(c.find("unique_id")->text, "node1_" + key);
            EXPECT_EQ(c.find("device")->find("manufacturer")->text, "quillet");
            EXPECT_EQ(c.find("availability_topic")->text, "plant/cam/status");
            // The status message has other states, "reconnecting" among them. The template turns
            // each of those into offline, so entities go unavailable while a camera is being
            // reopened.
            EXPECT_NE(c.find("availability_template")->text.find("== 'online' else 'offline'"),
                      std::string::npos);
            if (kind == "sensor") {
                EXPECT_EQ(c.find("device_class")->text, "temperature");
                EXPECT_EQ(c.find("state_topic")->text, "plant/cam/measurement");
                // The last '-' or '_' comes before the quantity: frame-min gives "min" and
                // pipe_max gives "max". The frame's value sits at the top of the measurement
                // message as value_json.min_c, while a region's is read inside the template's loop
                // over the regions, as r.max_c.
                std::string what = key.substr(key.find_last_of("-_") + 1);
                bool frame = key.rfind("frame-", 0) == 0;
                EXPECT_NE(c.find("value_template")
                              ->text.find(frame ? "value_json." + what + "_c" : "r." + what + "_c"),
                          std::string::npos)
                    << got[i].payload;
                continue;
            }
            // Splitting at the last underscore lets a region's name contain underscores itself.
            // kettle_above gives the state "above" and, further down, the topic
            // plant/cam/alarm/kettle.
            std::string state = key.substr(key.rfind('_') + 1);
            EXPECT_EQ(c.find("device_class")->text, state == "below"     ? "cold"
                                                    : state == "warning" ? "problem"
                                                                         : "heat");
            EXPECT_EQ(c.find("state_topic")->text,
                      "plant/cam/alarm/" + key.substr(0, key.rfind('_')));
            // All binary sensors of a region listen to one alarm topic and differ in the state
            // they compare with. A message carries a single state, so at most one of them is ON:
            // while motor reports "warning", motor_above is OFF.
            EXPECT_EQ(c.find("value_template")->text,
                      "{{ 'ON' if value_json.state == '" + state + "' else 'OFF' }}");
        }
    }
}

// The settings and regions in their keys: written, read back the same, and a command that
// is refused changes nothing.
TEST(PublishSettings, CommandsApplyWholeOrNotAtAll)
{
    quillet_measurement_t m = measure_defaults();
    quillet_region_t r = box_region("kettle", 1, 2, 30, 40, 50);
    std::vector<quillet_region_t> regions = {r};
    EXPECT_EQ(regions_json({}), "[]");

    // a round trip through the keys gives the same settings
    std::string text = "{\"id\":\"x\"," + settings_json(m).substr(1);
    text.pop_back();
    text += ",\"regions\":" + regions_json(regions) + "}";
    json_value_t command;
    std::string error;
    ASSERT_EQ(json_parse(text, &command, &error), 0) << error << text;
    quillet_measurement_t m2 = measure_defaults();
    // A value unlike the default, so that finding 1.0 afterwards proves the command wrote it.
    m2.emissivity = 0.3;
    std::vector<quillet_region_t> r2;
    ASSERT_EQ(apply_settings_json(command, &m2, &r2, &error), 0) << error;
    EXPECT_EQ(m2.emissivity, 1.0);
    // NaN was written as null and must come back as NaN: for the settings and thresholds that may
    // be unset, null is a value of its own, not an error.
    EXPECT_TRUE(std::isnan(m2.window_c));
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_STREQ(r2[0].name, "kettle");
    EXPECT_EQ(r2[0].kind, QUILLET_REGION_BOX);
    EXPECT_EQ(r2[0].x1, 30);
    EXPECT_EQ(r2[0].above_c, 50);
    EXPECT_TRUE(std::isnan(r2[0].below_c));
    EXPECT_TRUE(std::isnan(r2[0].emissivity));
    EXPECT_EQ(r2[0].hysteresis_k, 0.5);

    // The limits are tried on both sides. Column 255 and row 191 are the last pixel and are
    // accepted, while column 256 is outside. The long name has 37 characters against a limit of
    // 31. Null is refused for emissivity, but accepted for window_c, which may be unset.
    struct row_t {
        const char* command;
        const char* reason; // "" accepted
    } rows[] = {
        {R"({"emissivity":0.95,"distance_m":10})", ""},
        {R"({"window_c":null})", ""},
        {R"({"regions":[{"name":"s","kind":"spot","x0":255,"y0":191}]})", ""},
        {R"({"regions":[]})", ""},
        {R"({"emissivity":0})", "emissivity 0 is outside 0.01 - 1"},
        {R"({"emissivity":null})", "emissivity: a number is needed"},
        {R"({"humidity":"wet"})", "humidity: a number or null expected"},
        {R"({"planck":[1,2,3]})", "planck: an array of five numbers"},
        {R"({"zoom":2})", "unknown key \"zoom\""},
        {R"({"regions":{}})", "regions: an array expected"},
        {R"({"regions":[{"kind":"box"}]})", "region 0: no name"},
        {R"({"regions":[{"name":"way-too-long-a-name-for-a-topic-level","kind":"spot"}]})",
         "longer than 31 characters"},
        {R"({"regions":[{"name":"a","kind":"circle"}]})", "\"spot\", \"box\" or \"line\" expected"},
        {R"({"regions":[{"name":"a","x0":1}]})", ""}, // a spot unless said otherwise
        {R"({"regions":[{"name":"a","kind":"spot","x0":256}]})", "outside the 256 x 192 frame"},
        {R"({"regions":[{"name":"a","kind":"spot","y0":1.5}]})", "y0: a whole number expected"},
        {R"({"regions":[{"name":"a","kind":"box","x0":5,"x1":4}]})", "inverted box"},
        {R"({"regions":[{"name":"a","kind":"spot","colour":1}]})", "unknown key \"colour\""},
        {R"({"regions":[{"name":"a","kind":"spot"},{"name":"a","kind":"line"}]})",
         "the name of region 0 too"},
        {"[1]", "must be a JSON object"},
    };
    for (const auto& row : rows) {
        json_value_t c;
        ASSERT_EQ(json_parse(row.command, &c, &error), 0) << row.command;
        // Both variables are fresh copies for each row, and the command is applied to them. An
        // accepted row therefore cannot change what the next one starts from.
        quillet_measurement_t before = m;
        std::vector<quillet_region_t> after = regions;
        int rc = apply_settings_json(c, &before, &after, &error);
        if (row.reason[0] == '\0') {
            EXPECT_EQ(rc, 0) << row.command << ": " << error;
            continue;
        }
        EXPECT_EQ(rc, -1) << row.command;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.command << ": " << error;
        // nothing changed
        EXPECT_EQ(before.emissivity, m.emissivity) << row.command;
        // The row with two regions named "a" fails at region 1, after region 0 has been read
        // without fault. The caller's list must still hold the one kettle, so new regions may not
        // be put into it before all are checked.
        ASSERT_EQ(after.size(), 1u) << row.command;
        EXPECT_STREQ(after[0].name, "kettle");
    }
}

// A camera's id: stable for its device, cleaned to a topic level.
TEST(PublishIds, DefaultIdOfEachKindOfCamera)
{
    // a sysfs tree as the kernel lays it out: the node's device is the USB interface 1-2.3:1.0
    std::string root = make_temp_dir("quillet-publish-sysfs");
    // The tree is built in a temporary directory that is passed to publish_default_id as its root,
    // so the test needs neither a camera nor the machine's own sysfs.
    std::filesystem::path iface =
        std::filesystem::path(root) / "devices/pci0000:00/usb1/1-2.3/1-2.3:1.0";
    std::filesystem::create_directories(iface);
    std::filesystem::path node = std::filesystem::path(root) / "class/video4linux/video2";
    std::filesystem::create_directories(node);
    // The link leads from the video node to its USB interface. For video2 the target ends in
    // 1-2.3:1.0; without the interface number that is the port 1-2.3, and with the dot cleaned the
    // id is usb-1-2_3. No node was made for video9, so its id is empty.
    std::filesystem::create_directory_symlink(iface, node / "device");

    // The first and third entries share vendor and product, with another make between them. The
    // number at the end of an id counts among equal devices, so the third entry becomes
    // usb-0bda-3901-1 and not 2.
    std::vector<std::string> listed = {
        "mf:\\\\?\\usb#vid_0bda&pid_3901&mi_00#7&aaa&0&0000#{e5323777}",
        "mf:\\\\?\\usb#vid_046d&pid_0825&mi_00#7&bbb&0&0000#{e5323777}",
        "mf:\\\\?\\usb#vid_0bda&pid_3901&mi_00#7&ccc&0&0000#{e5323777}",
    };
    // An empty id means that none can be derived. The -fast forms are the same camera as the plain
    // ones and share their ids. A recording gives its file name without the folder and the last
    // extension: rec.v2.mkv becomes rec.v2, then rec_v2.
    struct row_t {
        std::string camera;
        std::string id;
    } rows[] = {
        {"sim", "sim-0"},
        {"sim-fast", "sim-0"},
        {"sim:3", "sim-3"},
        {"replay:/data/line 4/oven.mkv", "oven"},
        {"replay-fast:rec.v2.mkv", "rec_v2"},
        {"v4l2:/dev/video2", "usb-1-2_3"},
        {"v4l2:/dev/video9", ""},
        {"usb:1-2.3", "usb-1-2_3"}, // the same camera by its port: the same id
        {listed[0], "usb-0bda-3901-0"},
        {listed[2], "usb-0bda-3901-1"},
        {"mf:nothing", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(publish_default_id(row.camera, root, listed), row.id) << row.camera;
    }
    // Cleaning works byte by byte: '+', '#' and the two UTF-8 bytes of 'é' each become an
    // underscore, which makes the four at the end.
    EXPECT_EQ(publish_clean_id("a b/c+#é"), "a_b_c____");
}

// Times are given in milliseconds since 1970. The fraction keeps three digits even when it is
// zero, and the last value falls on 29 February 2000, a leap day in a century year.
TEST(PublishTimes, IsoUtcToTheMillisecond)
{
    EXPECT_EQ(publish_time_text(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(publish_time_text(1798110960123), "2026-12-24T11:16:00.123Z");
    EXPECT_EQ(publish_time_text(951782400999), "2000-02-29T00:00:00.999Z");
}

// The command line and config files: what each option becomes, and the refusals.
TEST(PublishOptions, CommandLineAndConfigFile)
{
    // One record serves every parse in this test, so values left over from an earlier command line
    // would show up as wrong results in a later one.
    publish_options_t o;
    std::string error;
    // This covers both ways to give a value, as the next argument and after '='. An '=' in a
    // camera's name is not always the start of an id: sim:1=left is split, whereas replay:a=b.mkv
    // is a file name and stays whole.
    ASSERT_EQ(parse_args({"--broker", "mqtts://[::1]:8884", "--camera", "sim:1=left", "--camera",
                          "replay:a=b.mkv", "--rate", "2.5", "--mqtt-version=3.1.1", "--emissivity",
                          "0.9", "--region", "k:box:1,2,3,4:above=50:e=0.8"},
                         &o, &error),
              0)
        << error;
    // The brackets around an IPv6 address keep its colons apart from the one before the port. They
    // belong to the URL and are not part of the host.
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.port, 8884);
    EXPECT_TRUE(o.tls);
    ASSERT_EQ(o.cameras.size(), 2u);
    EXPECT_EQ(o.cameras[0].camera, "sim:1");
    EXPECT_EQ(o.cameras[0].id, "left");
    EXPECT_EQ(o.cameras[1].camera, "replay:a=b.mkv");
    EXPECT_EQ(o.cameras[1].id, "");
    EXPECT_EQ(o.rate, 2.5);
    // Version 3.1.1 of MQTT is known by the number 4 in the protocol itself, and that is what is
    // stored. The user has to write 3.1.1: "--mqtt-version 4" is among the refusals below.
    EXPECT_EQ(o.mqtt_version, 4);
    EXPECT_EQ(o.measurement.emissivity, 0.9);
    ASSERT_EQ(o.regions.size(), 1u);
    EXPECT_EQ(o.regions[0].kind, QUILLET_REGION_BOX);
    EXPECT_EQ(o.regions[0].y1, 4);
    EXPECT_EQ(o.regions[0].above_c, 50);
    EXPECT_EQ(o.regions[0].emissivity, 0.8);

    // a config file in place of --config; later options override it
    std::string dir = make_temp_dir("quillet-publish-conf");
    write_file(dir + "/p.conf", "# the plant's camera\n"
                                "broker = mqtt://broker.lan\n"
                                "   # the simulated one, below\n"
                                "camera = sim\n"
                                "\n"
                                "home-assistant\n"
                                "frames-every = 10\n"
                                "username = cam\n"
                                "password-file = /etc/quillet/pw\n");
    ASSERT_EQ(parse_args({"--config", dir + "/p.conf", "--frames-every", "0"}, &o, &error), 0)
        << error;
    EXPECT_EQ(o.host, "broker.lan");
    EXPECT_EQ(o.port, 1883);
    EXPECT_FALSE(o.tls);
    EXPECT_TRUE(o.home_assistant);
    EXPECT_EQ(o.frames_every, 0);
    EXPECT_EQ(o.password_file, "/etc/quillet/pw");
    ASSERT_EQ(o.cameras.size(), 1u);
    EXPECT_EQ(o.cameras[0].camera, "sim");

    // '#' inside a value is the value's: only a line that begins with it is a comment
    write_file(dir + "/hash.conf", "broker = mqtt://b\n"
                                   "camera = replay:rec#2.mkv=r2\n"
                                   "\t#camera = sim\n"
                                   "topic = plant#1\n");
    // The refusal itself is the proof that '#' was kept. Had the rest of the line been cut off as
    // a comment, the topic would have been "plant" and the file accepted.
    ASSERT_EQ(parse_args({"--config", dir + "/hash.conf"}, &o, &error), -1);
    EXPECT_NE(error.find("--topic must be"), std::string::npos) << error; // '#' is MQTT's own
    write_file(dir + "/hash.conf", "broker = mqtt://b\n"
                                   "camera = replay:rec#2.mkv=r2\n"
                                   "\t#camera = sim\n"
                                   "username = cam#era\n");
    ASSERT_EQ(parse_args({"--config", dir + "/hash.conf"}, &o, &error), 0) << error;
    ASSERT_EQ(o.cameras.size(), 1u);
    EXPECT_EQ(o.cameras[0].camera, "replay:rec#2.mkv");
    EXPECT_EQ(o.cameras[0].id, "r2");
    EXPECT_EQ(o.username, "cam#era");

    write_file(dir + "/pw", "s3cret\r\nsecond line\n");
    std::string password;
    // The password is the first line without its line ending, be it "\n" or "\r\n"; later lines
    // are ignored. An empty file is an error like a missing one, so a blank password cannot slip
    // through unnoticed.
    ASSERT_EQ(publish_read_password(dir + "/pw", &password, &error), 0);
    EXPECT_EQ(password, "s3cret");
    write_file(dir + "/empty", "");
    EXPECT_EQ(publish_read_password(dir + "/empty", &password, &error), -1);
    EXPECT_EQ(publish_read_password(dir + "/none", &password, &error), -1);

    // Each of these files also lacks a broker, a camera or both. The reason expected is still the
    // faulty line's, so a bad line must be reported before the options are checked as a whole.
    write_file(dir + "/bad-name.conf", "broker = mqtt://b\ncolour = red\n");
    write_file(dir + "/password.conf", "password = hunter2\n");
    write_file(dir + "/flag.conf", "home-assistant = maybe\n");
    write_file(dir + "/empty-value.conf", "camera =\n");
    // Apart from the fault under test, the command line rows carry what publish needs, so the
    // reason found is the one meant. Two refusals are close: the same camera twice is "given
    // twice", while sim:0=x and sim:1=x are different cameras that would share one id. An id typed
    // by the user is refused when it has a space, not cleaned.
    struct bad_t {
        std::vector<std::string> args;
        std::string reason;
    } bad[] = {
        {{"--camera", "sim"}, "needs --broker"},
        {{"--broker", "mqtt://b"}, "at least one --camera"},
        {{"--broker", "http://b", "--camera", "sim"}, "--broker must be mqtt://"},
        {{"--broker", "mqtt://b:0", "--camera", "sim"}, "port must be a whole number"},
        {{"--broker", "mqtt://b:x", "--camera", "sim"}, "port must be a whole number"},
        {{"--broker", "mqtt://[::1", "--camera", "sim"}, "closing ]"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--password", "x"},
         "no password on the command line"},
        {{"--broker", "mqtt://b", "--camera", "webcam"}, "--camera must be"},
        {{"--broker", "mqtt://b", "--camera", "sim=a b"}, "the id after '='"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--camera", "sim"}, "given twice"},
        {{"--broker", "mqtt://b", "--camera", "sim:0=x", "--camera", "sim:1=x"}, "two cameras"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--rate", "0"}, "--rate must be"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--mqtt-version", "4"}, "5 or 3.1.1"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--tls-ca", "ca.pem"}, "needs an mqtts://"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--password-file", "f"}, "needs --username"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--topic", "a/#"}, "--topic must be"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--region", "k:circle:1,2"},
         "the kind is spot, box or line"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--region", "k:box:5,2,3,4"}, "X0 <= X1"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--region", "k:spot:256,1"},
         "columns are 0 to 255"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--region", "k:spot:1,1", "--region",
          "k:spot:2,2"},
         "given twice"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--window", "2"}, "--window must be"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--seconds"}, "needs a value"},
        {{"--broker", "mqtt://b", "--camera", "sim", "--colour", "red"},
         "unknown option '--colour'"},
        {{"--config", dir + "/bad-name.conf"}, "bad-name.conf:2: unknown option 'colour'"},
        {{"--config", dir + "/password.conf"}, "password.conf:1: no password in a config file"},
        {{"--config", dir + "/flag.conf"}, "takes true or false"},
        {{"--config", dir + "/empty-value.conf"}, "camera needs a value"},
        {{"--config", dir + "/none.conf"}, "cannot read the config file"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(parse_args(b.args, &o, &error), -1) << b.reason;
        EXPECT_NE(error.find(b.reason), std::string::npos) << b.reason << ": " << error;
    }
    EXPECT_EQ(parse_args({"--broker", "mqtt://b", "--help"}, &o, &error), 1);
}

// The frame: a 16-bit grey PNG of the raw values that any decoder reads, its sequence and time
// in text chunks that are whole (their CRCs right: a decoder refuses a damaged chunk).
TEST(PublishFrame, PngOfTheRawValuesWithTextChunks)
{
    std::vector<uint16_t> raw(256 * 192);
    for (size_t i = 0; i < raw.size(); ++i) {
        // 37 is odd and there are fewer than 65536 pixels, so no two pixels get the same value. A
        // swapped row, column or byte order cannot go unnoticed. The product wraps for the first
        // time at pixel 1772: 65564 becomes 28.
        raw[i] = static_cast<uint16_t>(i * 37 % 65536);
    }
    std::vector<uint8_t> png;
    ASSERT_EQ(frame_png_with_text(raw.data(), 4711, "2026-12-24T11:16:00.123Z", &png), 0);
    // Without this flag OpenCV would convert the picture to 8-bit colour and the raw values would
    // be lost. A failed decode gives an empty image, which the assertions below stop before any
    // pixel is read.
    cv::Mat image = cv::imdecode(png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(image.type(), CV_16UC1);
    ASSERT_EQ(image.cols, 256);
    ASSERT_EQ(image.rows, 192);
    // The differing pixels are counted, so a broken image gives one failure with a number and not
    // up to 49152 separate ones.
    int differ = 0;
    for (int y = 0; y < 192; ++y) {
        for (int x = 0; x < 256; ++x) {
            differ += image.at<uint16_t>(y, x) != raw[static_cast<size_t>(y) * 256 + x];
        }
    }
    EXPECT_EQ(differ, 0);
    std::string bytes(png.begin(), png.end());
    // The length is passed because the text contains a zero byte, at which a plain C string would
    // end: 4 + 8 + 1 + 4 = 17. The literal is split after \0 since the digits that follow would
    // otherwise be read as part of an octal escape. The time chunk is built the same way, 4 + 4 +
    // 1 + 24 = 33.
    EXPECT_NE(bytes.find(std::string("tEXtsequence\0"
                                     "4711",
                                     17)),
              std::string::npos);
    EXPECT_NE(bytes.find(std::string("tEXttime\0"
                                     "2026-12-24T11:16:00.123Z",
                                     33)),
              std::string::npos);
    // right after the header, before the image data
    EXPECT_LT(bytes.find("tEXt"), bytes.find("IDAT"));
    // The PNG signature takes 8 bytes and the header chunk 25: length 4, type 4, data 13 and CRC
    // 4. Then come the 4 length bytes of the first text chunk, so its type starts at byte 37.
    EXPECT_EQ(bytes.find("tEXt"), 8u + 25u + 4u);
}

// Every payload the publisher writes, whole: its keys in their order, a name that needs
// escaping, a number that is not finite as null, the settings and regions nested as objects.
TEST(PublishPayloads, KeysInTheirOrderAndValuesAsWritten)
{
    quillet_measurement_t m = measure_defaults();
    m.emissivity = 0.9;
    // The quote in the name must be escaped wherever the name is written, in values and in topics
    // inside a payload. 50.125 has three decimals on purpose: a threshold is written in full,
    // while measured values are rounded to two.
    const quillet_region_t r = box_region("k\"1", 0, 0, 30, 40, 50.125);
    // Fields not set below stay zero and appear so in the expected text, such as min_y and max_x.
    // The values exercise the rounding: 20.004 is written as 20, 51.256 as 51.26, and the NaN mean
    // as null.
    quillet_region_result_t res{};
    res.size = sizeof res;
    std::snprintf(res.name, sizeof res.name, "k\"1");
    res.min_c = 20.004;
    res.max_c = 51.256;
    res.mean_c = std::nan("");
    res.min_x = 1;
    res.max_y = 40;
    res.alarm = QUILLET_ALARM_ABOVE;
    res.value_c = 51.256;
    res.threshold_c = 50.125;
    // The order is minimum, maximum, mean, then the column and row of the minimum and of the
    // maximum. -0.001 must come out as 0 without a sign, and 99.995 as 100.
    const publish_stats_t stats{-0.001, 99.995, 30.5, 0, 1, 255, 191};
    const std::vector<publish_mode_t> modes = {{256, 192, 25}, {256, 384, 25}};
    // With one region that has an upper threshold the list is fixed: 0 to 2 are the frame's
    // sensors, 3 and 4 the region's maximum and mean, 5 the threshold. The cases below pick 0, 3
    // and 5 by these positions.
    std::vector<discovery_message_t> discovery =
        home_assistant_discovery("p/c", "n", "sim", "1.0", {r});
    // The comparison is by exact text, so a key that is added, renamed or moved needs its expected
    // string changed here. set_result_json takes the id as JSON text and repeats it unchanged,
    // which keeps -2.5E-3 as it was typed; an empty id leaves the key out.
    struct case_t {
        const char* what;
        std::string got;
        const char* want;
    } cases[] =
        {
            {"status", status_camera_json(false, "sim", "sim-0", modes, m, {r}, "1.0", 3, 2),
             R"({"state":"online","camera":"sim","id":"sim-0","modes":[{"width":256,"height":192,"fps":25},{"width":256,"height":384,"fps":25}],"settings":{"emissivity":0.9,"reflected_c":20,"air_c":20,"humidity":0.5,"distance_m":0,"window_transmission":1,"window_c":null,"planck":[0,0,0,0,0]},"regions":[{"name":"k\"1","kind":"box","x0":0,"y0":0,"x1":30,"y1":40,"emissivity":null,"above_c":50.125,"below_c":null,"hysteresis_k":0.5}],"version":"1.0","alarms_dropped":3,"reconnects":2})"},
            {"reconnecting", status_camera_json(true, "a\\b", "x", {}, m, {}, "v", 0, 0),
             R"({"state":"reconnecting","camera":"a\\b","id":"x","modes":[],"settings":{"emissivity":0.9,"reflected_c":20,"air_c":20,"humidity":0.5,"distance_m":0,"window_transmission":1,"window_c":null,"planck":[0,0,0,0,0]},"regions":[],"version":"v","alarms_dropped":0,"reconnects":0})"},
            {"offline", status_offline_json(), R"({"state":"offline"})"},
            {"measurement", measurement_message_json(7, "T", stats, &res, 1, 4),
             R"({"sequence":7,"time":"T","min_c":0,"max_c":100,"mean_c":30.5,"min_x":0,"min_y":1,"max_x":255,"max_y":191,"regions":[{"name":"k\"1","min_c":20,"max_c":51.26,"mean_c":null,"min_x":1,"min_y":0,"max_x":0,"max_y":40,"alarm":"above"}],"missed":4})"},
            {"measurement without regions", measurement_message_json(0, "T", stats, nullptr, 0, 0),
             R"({"sequence":0,"time":"T","min_c":0,"max_c":100,"mean_c":30.5,"min_x":0,"min_y":1,"max_x":255,"max_y":191,"regions":[],"missed":0})"},
            {"alarm", alarm_message_json(res, r, QUILLET_ALARM_NONE, "T", 9),
             R"({"region":"k\"1","state":"above","value":51.26,"threshold":50.125,"time":"T","sequence":9})"},
            {"accepted with a string id", set_result_json("\"a\"", true, ""),
             R"({"id":"a","accepted":true})"},
            {"refused with a number id", set_result_json("-2.5E-3", false, "emissivity \"2\""),
             R"({"id":-2.5E-3,"accepted":false,"reason":"emissivity \"2\""})"},
            {"refused without an id", set_result_json("", false, "not JSON"),
             R"({"accepted":false,"reason":"not JSON"})"},
            {"discovery: a frame sensor", discovery.at(0).payload,
             R"({"name":"frame min","unique_id":"n_frame-min","object_id":"n_frame-min","state_topic":"p/c/measurement","value_template":"{{ value_json.min_c }}","device_class":"temperature","state_class":"measurement","unit_of_measurement":"°C","availability_topic":"p/c/status","availability_template":"{{ 'online' if value_json.state == 'online' else 'offline' }}","payload_available":"online","payload_not_available":"offline","device":{"identifiers":["n"],"name":"quillet sim","manufacturer":"quillet","model":"256x192 thermal camera","sw_version":"1.0"}})"},
            {"discovery: a region's sensor", discovery.at(3).payload, R"({"name":"k\"1 max","unique_id":"n_k\"1_max","object_id":"n_k\"1_max","state_topic":"p/c/measurement","value_template":"{% for r in value_json.regions %}{% if r.name == 'k\"1' %}{{ r.max_c }}{% endif %}{% endfor %}","device_class":"temperature","state_class":"measurement","unit_of_measurement":"°C","availability_topic":"p/c/status","availability_template":"{{ 'online' if value_json.state == 'online' else 'offline' }}","payload_available":"online","payload_not_available":"offline","device":{"identifiers":["n"],"name":"quillet sim","manufacturer":"quillet","model":"256x192 thermal camera","sw_version":"1.0"}})"},
            {"discovery: a threshold", discovery.at(5).payload,
             R"({"name":"k\"1 above","unique_id":"n_k\"1_above","object_id":"n_k\"1_above","state_topic":"p/c/alarm/k\"1","value_template":"{{ 'ON' if value_json.state == 'above' else 'OFF' }}","payload_on":"ON","payload_off":"OFF","device_class":"heat","availability_topic":"p/c/status","availability_template":"{{ 'online' if value_json.state == 'online' else 'offline' }}","payload_available":"online","payload_not_available":"offline","device":{"identifiers":["n"],"name":"quillet sim","manufacturer":"quillet","model":"256x192 thermal camera","sw_version":"1.0"}})"},
        };
    for (const case_t& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

// What publish and serve learn of a camera from the listing before they open it: the device
// auto stands for, and the modes and rate of the device a camera name opens.
TEST(PublishCameraSetup, AutoAndTheStreamFromTheListing)
{
    // Each device gets the camera's product number, so the vendor alone tells a foreign one apart.
    // Modes are made from the rates, with heights 192, 384 and 576 for the first, second and
    // third.
    auto device = [](const char* path, uint16_t vid, bool opens, bool in_use,
                     std::vector<int> rates) {
        quillet_device_t d{};
        d.size = sizeof d;
        d.vendor_id = vid;
        d.product_id = capture_pid;
        d.capture_opens = opens ? 1 : 0;
        d.open_in_process = in_use ? 1 : 0;
        std::snprintf(d.path, sizeof d.path, "%s", path);
        d.mode_count = static_cast<int32_t>(rates.size());
        for (size_t m = 0; m < rates.size(); ++m) {
            d.modes[m] = quillet_mode_t{256, static_cast<uint32_t>(192 * (m + 1)), rates[m]};
        }
        return d;
    };
    // The three differ in what the lookups must weigh: video0 is another make, video2 is the
    // camera but already open in this process, and video4 is the camera and free. Only video2 is
    // marked as the one capture opens, which is why "sim" below gets its modes.
    const std::vector<quillet_device_t> listed = {
        device("v4l2:/dev/video0", 0x1234, false, false, {30}),
        device("v4l2:/dev/video2", capture_vid, true, true, {25, 25, 50}),
        device("v4l2:/dev/video4", capture_vid, false, false, {9, 12}),
    };
    struct auto_case_t {
        const char* given;
        const char* named;
    } autos[] = {
        {"auto", "v4l2:/dev/video4"},   // the first of the camera's ids this process has not open
        {"auto:0", "v4l2:/dev/video2"}, // counted among the camera's ids only
        {"auto:1", "v4l2:/dev/video4"},
        {"auto:2", "auto:2"}, // none such: as given, for the open to refuse
        {"sim:1", "sim:1"},
    };
    for (const auto& c : autos) {
        EXPECT_EQ(host_resolve_auto(c.given, listed), c.named) << c.given;
    }
    // Where the third mode is missing the highest rate is used and not the first: video4 offers 9
    // and 12, and 12 is expected.
    struct stream_case_t {
        const char* camera;
        size_t modes;
        int fps;
    } streams[] = {
        {"v4l2:/dev/video2", 3, 50}, // the third mode's rate
        {"v4l2:/dev/video4", 2, 12}, // no third mode: the fastest
        {"v4l2:/dev/video0", 1, 30},
        {"sim", 3, 50}, // not listed by name: the device capture opens
    };
    for (const auto& c : streams) {
        host_stream_t s = host_camera_stream(c.camera, listed);
        EXPECT_EQ(s.modes.size(), c.modes) << c.camera;
        EXPECT_EQ(s.fps, c.fps) << c.camera;
    }
    // With nothing listed the rate is 0 and there are no modes. Callers have to treat 0 as unknown
    // and must not divide by it.
    EXPECT_EQ(host_camera_stream("sim", {}).fps, 0);
    EXPECT_TRUE(host_camera_stream("sim", {}).modes.empty());
}
