// The settings' text, good and bad, straight through the parsers.
#include <gtest/gtest.h>

#include <string>

#include "settings.h"

namespace {

// One row of the table: a text and the first and last modes expected from it. Rows with count -1
// leave both modes zero, as they are not compared.
struct mode_case_t {
    const char* value;
    int count; // -1: refused
    sim_mode_t first;
    sim_mode_t last;
};

// The accepted rows mark the ends of the ranges: 1x1@1 and 16384x16384@1000 pass, while 16385x1@1,
// 1x1@1001 and a zero in any of the three places are refused. Numbers are decimal and may have
// leading zeros, so 0640x0480@09 means 640x480 at 9. One bad or empty entry refuses the whole
// list.
TEST(SimModesSetting, TakesGoodListsAndRefusesBadOnes)
{
    const mode_case_t cases[] = {
        {nullptr, 4, {256, 192, 25}, {256, 384, 50}}, // the default
        {"256x384@25", 1, {256, 384, 25}, {256, 384, 25}},
        {"1x1@1,16384x16384@1000", 2, {1, 1, 1}, {16384, 16384, 1000}},
        {"0640x0480@09", 1, {640, 480, 9}, {640, 480, 9}},
        {"", -1, {}, {}},
        {"0x384@25", -1, {}, {}},
        {"256x0@25", -1, {}, {}},
        {"256x384@0", -1, {}, {}},
        {"-256x384@25", -1, {}, {}},
        {"256x-384@25", -1, {}, {}},
        {"256x384@-25", -1, {}, {}},
        {"16385x1@1", -1, {}, {}},
        {"1x1@1001", -1, {}, {}},
        {"99999999999999999999x1@1", -1, {}, {}},
        {"256x384", -1, {}, {}},
        {"256*384@25", -1, {}, {}},
        {"256x384@25 ", -1, {}, {}},
        {"256x384@25fps", -1, {}, {}},
        {"x@", -1, {}, {}},
        {"256x384@25,", -1, {}, {}},
        {",256x384@25", -1, {}, {}},
        {"256x384@25,,256x384@25", -1, {}, {}},
        {"256x38x4@25", -1, {}, {}},
    };
    for (const mode_case_t& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // A fresh list for each row, so that no result can carry over from the row before.
        sim_mode_list_t list{};
        char why[SIM_SETTING_WHY_SIZE] = "";
        int rc = parse_sim_modes(c.value, &list, why, sizeof why);
        if (c.count < 0) {
            EXPECT_EQ(rc, -1);
            // A refusal has to give its reason as well as the code -1.
            EXPECT_NE(std::string(why), "");
            continue;
        }
        ASSERT_EQ(rc, 0) << why;
        // Asserted rather than expected, because the indexing below relies on this count being
        // right and at least 1.
        ASSERT_EQ(list.count, c.count);
        EXPECT_EQ(list.modes[0].width, c.first.width);
        EXPECT_EQ(list.modes[0].height, c.first.height);
        EXPECT_EQ(list.modes[0].fps, c.first.fps);
        // With a single mode this is entry 0 again, which is why such rows repeat the same mode as
        // first and last.
        EXPECT_EQ(list.modes[c.count - 1].width, c.last.width);
        EXPECT_EQ(list.modes[c.count - 1].height, c.last.height);
        EXPECT_EQ(list.modes[c.count - 1].fps, c.last.fps);
    }
}

TEST(SimModesSetting, DefaultStreamsTheFullFrameAsItsThirdMode)
{
    sim_mode_list_t list{};
    // The reason is optional: a null buffer of size 0 is accepted by the parsers.
    ASSERT_EQ(parse_sim_modes(nullptr, &list, nullptr, 0), 0);
    ASSERT_GE(list.count, 3);
    // start_sim_stream takes mode index 2 unless told otherwise, so tests that leave the index out
    // depend on this entry staying the full 256x384 frame at 25.
    EXPECT_EQ(list.modes[2].width, 256u);
    EXPECT_EQ(list.modes[2].height, 384u);
    EXPECT_EQ(list.modes[2].fps, 25);
}

TEST(SimModesSetting, HoldsAtMostThirtyTwoModes)
{
    std::string value = "2x2@1";
    // Starts at 1 because value already holds one mode, which makes exactly IRUVC_MAX_STREAM_MODES
    // entries. Equal modes are not merged; each one counts.
    for (int i = 1; i < IRUVC_MAX_STREAM_MODES; i++) {
        value += ",2x2@1";
    }
    sim_mode_list_t list{};
    char why[SIM_SETTING_WHY_SIZE] = "";
    ASSERT_EQ(parse_sim_modes(value.c_str(), &list, why, sizeof why), 0) << why;
    EXPECT_EQ(list.count, IRUVC_MAX_STREAM_MODES);
    // One entry too many refuses the whole value, and the reason must spell out the limit as 32.
    value += ",2x2@1";
    EXPECT_EQ(parse_sim_modes(value.c_str(), &list, why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("more than 32"), std::string::npos) << why;
}

// An empty text is accepted here and means no devices, while an unset value gives one default
// device. The numbers are hexadecimal in either letter case, without 0x, and must fit 16 bits:
// ffff passes and 10000 does not.
TEST(SimDevicesSetting, TakesHexPairsAndRefusesTheRest)
{
    struct device_case_t {
        const char* value;
        int count; // -1: refused
        sim_device_id_t last;
    };
    const device_case_t cases[] = {
        {nullptr, 1, {0x0bda, 0x3901}},
        {"", 0, {}},
        {"0bda:3901,0BDA:5840", 2, {0x0bda, 0x5840}},
        {"1:2", 1, {1, 2}},
        {"ffff:0", 1, {0xffff, 0}},
        {"0bda", -1, {}},
        {"0bda:", -1, {}},
        {":3901", -1, {}},
        {"10000:1", -1, {}},
        {"0bda:3901:1", -1, {}},
        {"0x0bda:3901", -1, {}},
        {"0bdg:3901", -1, {}},
        {"0bda:3901,", -1, {}},
        {" 0bda:3901", -1, {}},
    };
    for (const device_case_t& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        sim_device_list_t list{};
        char why[SIM_SETTING_WHY_SIZE] = "";
        int rc = parse_sim_devices(c.value, &list, why, sizeof why);
        if (c.count < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(std::string(why), "");
            continue;
        }
        ASSERT_EQ(rc, 0) << why;
        ASSERT_EQ(list.count, c.count);
        // An empty list has no last entry; count - 1 would be -1.
        if (c.count > 0) {
            EXPECT_EQ(list.ids[c.count - 1].vid, c.last.vid);
            EXPECT_EQ(list.ids[c.count - 1].pid, c.last.pid);
        }
    }
}

TEST(SimDevicesSetting, HoldsAtMostSixtyFourDevices)
{
    std::string value = "1:1";
    // The number is written in decimal but parsed as hexadecimal, so i = 9 appends 1:10, which is
    // pid 0x10. The ids still differ from one another.
    for (int i = 1; i < IRUVC_MAX_DEVICES; i++) {
        value += ",1:" + std::to_string(i + 1);
    }
    sim_device_list_t list{};
    char why[SIM_SETTING_WHY_SIZE] = "";
    ASSERT_EQ(parse_sim_devices(value.c_str(), &list, why, sizeof why), 0) << why;
    EXPECT_EQ(list.count, IRUVC_MAX_DEVICES);
    value += ",2:2";
    EXPECT_EQ(parse_sim_devices(value.c_str(), &list, why, sizeof why), -1);
}

// Parses several lists into the same sim_faults_t, so the later checks also show that a new list
// replaces what an earlier one left behind.
TEST(SimFaultsSetting, TakesCodesAndPatterns)
{
    sim_faults_t f{};
    char why[SIM_SETTING_WHY_SIZE] = "";
    // The code for stream_close is the lowest int32_t; one lower, -2147483649, is among the
    // refused texts of the next test.
    ASSERT_EQ(parse_sim_faults("init=-1,list=-2,info_get=-3,open=-4,stream_start=-5,"
                               "stream_close=-2147483648,frame_get=ffsff",
                               &f, why, sizeof why),
              0)
        << why;
    EXPECT_EQ(f.init, -1);
    EXPECT_EQ(f.list, -2);
    EXPECT_EQ(f.info_get, -3);
    EXPECT_EQ(f.open, -4);
    EXPECT_EQ(f.stream_start, -5);
    EXPECT_EQ(f.stream_close, INT32_MIN);
    EXPECT_EQ(std::string(f.frame_get), "ffsff");
    EXPECT_EQ(f.frame_get_len, 5);
    // 0 is what the frame number holds when no unplug is asked for, and unplug=0:2000 is refused
    // as a setting.
    EXPECT_EQ(f.unplug_frame, 0u);

    ASSERT_EQ(parse_sim_faults("unplug=50:2000,frame_get=sf", &f, why, sizeof why), 0) << why;
    EXPECT_EQ(f.unplug_frame, 50u);
    EXPECT_EQ(f.unplug_ms, 2000u);
    // The earlier pattern ffsff had length 5, so 2 shows that the new one took its place.
    EXPECT_EQ(f.frame_get_len, 2);
    // Both numbers are at their upper end: the highest uint32_t for the frame and 3600000 ms, one
    // hour, for the time away. One more of either is refused.
    ASSERT_EQ(parse_sim_faults("unplug=4294967295:3600000", &f, why, sizeof why), 0) << why;
    EXPECT_EQ(f.unplug_frame, 4294967295u);
    EXPECT_EQ(f.unplug_ms, 3600000u);

    // Unset and empty both mean no faults, unlike the mode list, where an empty text is an error.
    // The cast gives both elements one type, without which the braced list's type could not be
    // deduced.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_EQ(parse_sim_faults(none, &f, why, sizeof why), 0);
        EXPECT_EQ(f.init, 0);
        EXPECT_EQ(f.frame_get_len, 0);
    }
}

TEST(SimFaultsSetting, RefusesMalformedLists)
{
    // The rules behind these rows: a code must be negative and fit int32_t, names and pattern
    // letters are case sensitive, a fault may appear once, unplug needs both of its numbers, and
    // neither blanks nor empty entries are skipped.
    const char* const bad[] = {
        "init",
        "init=",
        "init=0",
        "init=5",
        "init=+5",
        "init=-",
        "init=--1",
        "init=-1x",
        "init=-2147483649",
        "init=-1,init=-2",
        "boot=-1",
        "INIT=-1",
        "frame_get=",
        "frame_get=sfx",
        "frame_get=S",
        "frame_get=s,frame_get=f",
        "unplug=",
        "unplug=50",
        "unplug=50:",
        "unplug=:2000",
        "unplug=0:2000",
        "unplug=50:0",
        "unplug=50:3600001",
        "unplug=4294967296:1",
        "unplug=-1:2000",
        "unplug=50:2000,unplug=60:1",
        "init=-1,",
        ",init=-1",
        "=-1",
        "init=-1 ",
    };
    for (const char* value : bad) {
        SCOPED_TRACE(value);
        sim_faults_t f{};
        char why[SIM_SETTING_WHY_SIZE] = "";
        EXPECT_EQ(parse_sim_faults(value, &f, why, sizeof why), -1);
        EXPECT_NE(std::string(why), "");
    }
    // One letter above the limit is refused; after pop_back the pattern has exactly
    // SIM_MAX_FRAME_PATTERN letters and passes.
    std::string long_pattern(SIM_MAX_FRAME_PATTERN + 1, 's');
    sim_faults_t f{};
    EXPECT_EQ(parse_sim_faults(("frame_get=" + long_pattern).c_str(), &f, nullptr, 0), -1);
    long_pattern.pop_back();
    EXPECT_EQ(parse_sim_faults(("frame_get=" + long_pattern).c_str(), &f, nullptr, 0), 0);
}

TEST(SceneAndCameraSettings, KnowTheirWordsOnly)
{
    // Starts at a value other than the expected default, so the check fails if the parser leaves
    // scene alone. camera below starts at CAMERA_SIM for the same reason.
    sim_scene_kind_t scene = SIM_SCENE_PATTERN;
    EXPECT_EQ(parse_sim_scene(nullptr, &scene, nullptr, 0), 0);
    EXPECT_EQ(scene, SIM_SCENE_ROOM);
    EXPECT_EQ(parse_sim_scene("pattern", &scene, nullptr, 0), 0);
    EXPECT_EQ(scene, SIM_SCENE_PATTERN);
    for (const char* bad : {"", "Room", "rooms", "pattern "}) {
        EXPECT_EQ(parse_sim_scene(bad, &scene, nullptr, 0), -1) << bad;
    }

    camera_kind_t camera = CAMERA_SIM;
    EXPECT_EQ(parse_camera_setting(nullptr, &camera, nullptr, 0), 0);
    EXPECT_EQ(camera, CAMERA_AUTO);
    EXPECT_EQ(parse_camera_setting("auto", &camera, nullptr, 0), 0);
    EXPECT_EQ(camera, CAMERA_AUTO);
    EXPECT_EQ(parse_camera_setting("sim", &camera, nullptr, 0), 0);
    EXPECT_EQ(camera, CAMERA_SIM);
    EXPECT_EQ(parse_camera_setting("sim-fast", &camera, nullptr, 0), 0);
    EXPECT_EQ(camera, CAMERA_SIM_FAST);
    for (const char* bad : {"", "v4l", "SIM", "sim_fast", "simfast"}) {
        EXPECT_EQ(parse_camera_setting(bad, &camera, nullptr, 0), -1) << bad;
    }
}

TEST(CameraNames, NameABackendAndAtMostOneDevice)
{
    struct good_t {
        const char* name;
        camera_kind_t kind;
        int index;
        const char* path;
    };
    // index is -1 where the name gives no number, and path is null for the kinds that take none.
    // Only the first colon separates, so replay:a:b.mkv keeps a:b.mkv as its path. A USB path may
    // have seven port numbers, as in 12-1.2.3.4.5.6.7; eight are refused below.
    const good_t good[] = {
        {"auto", CAMERA_AUTO, -1, nullptr},
        {"auto:0", CAMERA_AUTO, 0, nullptr},
        {"auto:63", CAMERA_AUTO, 63, nullptr},
        {"sim", CAMERA_SIM, -1, nullptr},
        {"sim:2", CAMERA_SIM, 2, nullptr},
        {"sim-fast", CAMERA_SIM_FAST, -1, nullptr},
        {"sim-fast:10", CAMERA_SIM_FAST, 10, nullptr},
        {"v4l2:/dev/video2", CAMERA_V4L2, -1, "/dev/video2"},
        {"mf:\\\\?\\usb#vid_0bda&pid_3901#x", CAMERA_MF, -1, "\\\\?\\usb#vid_0bda&pid_3901#x"},
        {"replay:a:b.mkv", CAMERA_REPLAY, -1, "a:b.mkv"},
        {"replay-fast:/tmp/x.mkv", CAMERA_REPLAY_FAST, -1, "/tmp/x.mkv"},
        {"usb:1-2", CAMERA_USB, -1, "1-2"},
        {"usb:3-1.4.2", CAMERA_USB, -1, "3-1.4.2"},
        {"usb:12-1.2.3.4.5.6.7", CAMERA_USB, -1, "12-1.2.3.4.5.6.7"},
    };
    for (const good_t& g : good) {
        SCOPED_TRACE(g.name);
        camera_name_t name{};
        char why[SIM_SETTING_WHY_SIZE] = "";
        ASSERT_EQ(parse_camera_name(g.name, &name, why, sizeof why), 0) << why;
        EXPECT_EQ(name.kind, g.kind);
        EXPECT_EQ(name.index, g.index);
        // EXPECT_STREQ takes two null pointers as equal, which covers the rows without a path.
        EXPECT_STREQ(name.path, g.path);
    }
    camera_name_t unset{};
    ASSERT_EQ(parse_camera_name(nullptr, &unset, nullptr, 0), 0);
    EXPECT_EQ(unset.kind, CAMERA_AUTO);

    struct bad_t {
        const char* name;
        // A part of the expected reason, looked for with find, so a row need not hold the full
        // message.
        const char* why;
    };
    const bad_t bad[] = {
        {"sim:", "sim:N needs N from 0 to 63"},
        {"sim:64", "sim:N needs N from 0 to 63"},
        {"sim:-1", "sim:N needs N from 0 to 63"},
        {"sim:1x", "sim:N needs N from 0 to 63"},
        {"sim-fast: 1", "sim-fast:N needs N"},
        {"auto:0x1", "auto:N needs N"},
        {"v4l2:", "v4l2: needs a device node's path"},
        {"v4l2:video0", "v4l2: needs a device node's path"},
        {"mf:", "mf: needs a camera's symbolic link"},
        {"usb:", "usb: needs a USB port as BUS-PORT"},
        {"usb:1", "usb: needs a USB port"},
        {"usb:-2", "usb: needs a USB port"},
        {"usb:1-", "usb: needs a USB port"},
        {"usb:1-2.", "usb: needs a USB port"},
        {"usb:1-2..3", "usb: needs a USB port"},
        {"usb:1.2-3", "usb: needs a USB port"},
        {"usb:1-2-3", "usb: needs a USB port"},
        {"usb:1-2.3.4.5.6.7.8.9", "usb: needs a USB port"},
        {"usb:1234-1", "usb: needs a USB port"},
        {"usb:/dev/video0", "usb: needs a USB port"},
        {"replay:", "no recording named after \"replay:\""},
        {"replay-fast:", "no recording named after \"replay-fast:\""},
        {"sim0", "unknown camera"},
        {"SIM", "unknown camera"},
        {"", "unknown camera"},
    };
    for (const bad_t& b : bad) {
        SCOPED_TRACE(b.name);
        camera_name_t name{};
        char why[SIM_SETTING_WHY_SIZE] = "";
        EXPECT_EQ(parse_camera_name(b.name, &name, why, sizeof why), -1);
        EXPECT_NE(std::string(why).find(b.why), std::string::npos) << why;
    }
}

// Numbers -1 and 0 both lead to the plain setting name, so a lone camera and the first of several
// share it; from the others shown, 12 appends _12.
TEST(CameraNames, SimSettingsOfCameraNHaveItsNumber)
{
    char name[48];
    sim_setting_name("QUILLET_SIM_FAULTS", -1, name, sizeof name);
    EXPECT_STREQ(name, "QUILLET_SIM_FAULTS");
    sim_setting_name("QUILLET_SIM_FAULTS", 0, name, sizeof name);
    EXPECT_STREQ(name, "QUILLET_SIM_FAULTS");
    sim_setting_name("QUILLET_SIM_TRACE", 12, name, sizeof name);
    EXPECT_STREQ(name, "QUILLET_SIM_TRACE_12");
}

} // namespace
