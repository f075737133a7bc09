// quillet publish against a real broker: Debian's Mosquitto, started by each test on a free
// port with its own config, killed and started again where the test needs an outage. The
// publisher runs as a child process; the test watches through subscribers of its own. No test
// times a message: every wait is for a condition, with a bound.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "broker_support.h"
#include "mqtt/mqtt_link.h"
#include "output/json.h"
#include "recording.h"

namespace {

// Generous bounds for a loaded machine under the thread sanitizer; a passing run waits far less.
constexpr int wait_ms = 60000;

json_value_t parse(const std::string& text)
{
    json_value_t v;
    std::string error;
    EXPECT_EQ(json_parse(text, &v, &error), 0) << error << " in " << text;
    return v;
}

double number(const json_value_t& v, const char* name)
{
    const json_value_t* m = v.find(name);
    return m != nullptr && m->kind == JSON_NUMBER ? m->number : std::nan("");
}

std::string text(const json_value_t& v, const char* name)
{
    const json_value_t* m = v.find(name);
    return m != nullptr && m->kind == JSON_STRING ? m->text : std::string();
}

// The named region's entry in a measurement.
json_value_t region_of(const json_value_t& measurement, const std::string& name)
{
    const json_value_t* regions = measurement.find("regions");
    if (regions != nullptr) {
        for (const auto& r : regions->items) {
            if (text(r, "name") == name) {
                return r;
            }
        }
    }
    return json_value_t{};
}

// Counts the messages on topic whose payload has state (status and alarm payloads).
size_t count_state(const std::vector<message_t>& list, const std::string& topic,
                   const std::string& state)
{
    size_t n = 0;
    for (const auto& m : messages_on(list, topic)) {
        json_value_t v;
        std::string error;
        if (json_parse(m.payload, &v, &error) == 0 && text(v, "state") == state) {
            ++n;
        }
    }
    return n;
}

std::function<bool(const std::vector<message_t>&)> has_state(const std::string& topic,
                                                             const std::string& state)
{
    return [=](const std::vector<message_t>& list) { return count_state(list, topic, state) > 0; };
}

std::function<bool(const std::vector<message_t>&)> has_count(const std::string& topic, size_t n)
{
    return [=](const std::vector<message_t>& list) { return messages_on(list, topic).size() >= n; };
}

// Runs quillet publish against the broker with args after the broker option.
bool start_publisher(child_t* child, const std::string& dir, int port,
                     std::vector<std::string> args,
                     const std::map<std::string, std::string>& env = {}, bool tls = false)
{
    std::vector<std::string> argv = {QUILLET_CLI, "publish", "--broker",
                                     std::string(tls ? "mqtts" : "mqtt") +
                                         "://localhost:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return child->start(argv, dir, env);
}

// SIGTERM, then the exit status (-1 when it did not end in time).
int terminate(child_t* child)
{
    child->signal(SIGTERM);
    if (!child->wait(wait_ms)) {
        return -1;
    }
    return child->exit_code;
}

// A box over the simulated room's kettle (near 60 degrees), and a prefix for a test.
const char* kettle_box = "kettle:box:195,115,215,137:above=50";

// Writes a recording of count frames at 25 a second, each its own (the temperature half a slope
// that moves with the frame number), and returns its frames.
std::vector<std::vector<uint16_t>> write_recording(const std::string& file, int count)
{
    std::vector<std::vector<uint16_t>> recorded(
        static_cast<size_t>(count), std::vector<uint16_t>(RECORDING_WIDTH * RECORDING_HEIGHT));
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.modes, sizeof info.modes, "256x192@25,256x192@50,256x384@25,256x384@50");
    info.mode_index = 2;
    std::snprintf(info.library_version, sizeof info.library_version, "quillet test");
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    EXPECT_EQ(recording_create(file.c_str(), &info, &w, why, sizeof why), 0) << why;
    for (int i = 0; i < count && w != nullptr; ++i) {
        for (int y = 0; y < RECORDING_HEIGHT; ++y) {
            for (int x = 0; x < RECORDING_WIDTH; ++x) {
                recorded[static_cast<size_t>(i)][static_cast<size_t>(y) * RECORDING_WIDTH + x] =
                    static_cast<uint16_t>(y < 192 ? (x * 40 + i) % 16384
                                                  : 4500 + ((x + 3 * y + 11 * i) % 977));
            }
        }
        EXPECT_EQ(recording_write(w, recorded[static_cast<size_t>(i)].data(),
                                  1000000 + int64_t{i} * 40000, why, sizeof why),
                  0)
            << why;
    }
    if (w != nullptr) {
        EXPECT_EQ(recording_finish(w, why, sizeof why), 0) << why;
    }
    return recorded;
}

} // namespace

// Status online then offline, retained; measurements on the multiples of the rate's step; the
// kettle's alarm raised once and retained; SIGTERM publishes offline and exits 0.
TEST(PublishTopics, StatusMeasurementsAlarmAndOffline)
{
    std::string dir = publish_test_dir("topics");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    ASSERT_TRUE(start_publisher(
        &publisher, dir, broker.port,
        {"--camera", "sim", "--topic", "plant", "--rate", "5", "--region", kettle_box}));
    const std::string p = "plant/sim-0";
    ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", 8), wait_ms)) << publisher.err();

    std::vector<message_t> got = sub.taken();
    json_value_t status = parse(messages_on(got, p + "/status").at(0).payload);
    EXPECT_EQ(text(status, "state"), "online");
    EXPECT_EQ(text(status, "camera"), "sim");
    EXPECT_EQ(number(*status.find("settings"), "emissivity"), 1.0);
    EXPECT_EQ(text(status.find("regions")->items.at(0), "name"), "kettle");
    EXPECT_EQ(status.find("modes")->items.at(2).find("height")->number, 384);
    EXPECT_EQ(number(status, "alarms_dropped"), 0);
    EXPECT_FALSE(text(status, "version").empty());

    // 25 frames a second over 5 a second: every fifth frame, none missed
    std::vector<message_t> measurements = messages_on(got, p + "/measurement");
    std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    double previous = 0;
    for (size_t i = 0; i < measurements.size(); ++i) {
        json_value_t m = parse(measurements[i].payload);
        double sequence = number(m, "sequence");
        EXPECT_EQ(std::fmod(sequence, 5.0), 0.0) << measurements[i].payload;
        if (i > 0) {
            EXPECT_EQ(sequence - previous, 5.0) << measurements[i].payload;
        }
        previous = sequence;
        EXPECT_EQ(number(m, "missed"), 0);
        EXPECT_TRUE(std::regex_match(text(m, "time"), iso)) << text(m, "time");
        EXPECT_GT(number(m, "max_c"), 55.0);
        EXPECT_LT(number(m, "min_c"), 12.0);
        json_value_t kettle = region_of(m, "kettle");
        EXPECT_EQ(text(kettle, "alarm"), "above");
        EXPECT_GT(number(kettle, "max_c"), 55.0);
    }
    // raised once, in all those frames
    EXPECT_EQ(count_state(got, p + "/alarm/kettle", "above"), 1u);
    EXPECT_EQ(messages_on(got, p + "/alarm/kettle").size(), 1u);
    json_value_t alarm = parse(messages_on(got, p + "/alarm/kettle").at(0).payload);
    EXPECT_EQ(number(alarm, "threshold"), 50.0);
    EXPECT_GT(number(alarm, "value"), 50.0);

    // a later subscriber finds the status and the alarm retained
    subscriber_t later;
    ASSERT_TRUE(later.start(broker.port, p + "/#"));
    ASSERT_TRUE(later.wait_for(has_state(p + "/alarm/kettle", "above"), wait_ms));
    ASSERT_TRUE(later.wait_for(has_state(p + "/status", "online"), wait_ms));
    EXPECT_TRUE(later.on(p + "/status").at(0).retained);
    EXPECT_TRUE(later.on(p + "/alarm/kettle").at(0).retained);

    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
    EXPECT_TRUE(sub.wait_for(has_state(p + "/status", "offline"), wait_ms));
    subscriber_t after;
    ASSERT_TRUE(after.start(broker.port, p + "/status"));
    ASSERT_TRUE(after.wait_for(has_count(p + "/status", 1), wait_ms));
    EXPECT_EQ(parse(after.on(p + "/status").at(0).payload).find("state")->text, "offline");
    EXPECT_TRUE(after.on(p + "/status").at(0).retained);
}

// A frame of a replay camera: the 16-bit PNG decodes to the recording's frame of its sequence,
// which its text chunks and its user properties name.
TEST(PublishTopics, FrameIsTheRecordingsFrameOfItsSequence)
{
    std::string dir = publish_test_dir("frame");
    // 200 frames, each its own: the temperature half a slope that moves with the frame number
    const int frames = 200;
    std::string file = dir + "/bench-42.mkv";
    std::vector<std::vector<uint16_t>> recorded = write_recording(file, frames);
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    // the id of a replay is its file's stem
    ASSERT_TRUE(
        start_publisher(&publisher, dir, broker.port,
                        {"--camera", "replay:" + file, "--topic", "rec", "--frames-every", "0.5"}));
    ASSERT_TRUE(sub.wait_for(has_count("rec/bench-42/frame", 2), wait_ms)) << publisher.err();
    for (const auto& m : sub.on("rec/bench-42/frame")) {
        std::vector<uint8_t> png(m.payload.begin(), m.payload.end());
        cv::Mat image = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.type(), CV_16UC1);
        ASSERT_EQ(image.cols, 256);
        ASSERT_EQ(image.rows, 192);
        // the sequence from the text chunk and from the user property
        std::string chunk_sequence;
        size_t at = m.payload.find(std::string("tEXtsequence\0", 13));
        ASSERT_NE(at, std::string::npos);
        uint32_t length = (static_cast<uint8_t>(m.payload[at - 4]) << 24) |
                          (static_cast<uint8_t>(m.payload[at - 3]) << 16) |
                          (static_cast<uint8_t>(m.payload[at - 2]) << 8) |
                          static_cast<uint8_t>(m.payload[at - 1]);
        chunk_sequence = m.payload.substr(at + 13, length - 9);
        ASSERT_EQ(m.user_properties.size(), 2u);
        EXPECT_EQ(m.user_properties[0].first, "sequence");
        EXPECT_EQ(m.user_properties[0].second, chunk_sequence);
        EXPECT_EQ(m.user_properties[1].first, "time");
        EXPECT_NE(m.payload.find("tEXttime"), std::string::npos);
        int sequence = std::stoi(chunk_sequence);
        ASSERT_GE(sequence, 1);
        ASSERT_LE(sequence, frames);
        const std::vector<uint16_t>& want = recorded[static_cast<size_t>(sequence - 1)];
        int differ = 0;
        for (int y = 0; y < 192; ++y) {
            for (int x = 0; x < 256; ++x) {
                differ += image.at<uint16_t>(y, x) !=
                          want[static_cast<size_t>(192 + y) * RECORDING_WIDTH + x];
            }
        }
        EXPECT_EQ(differ, 0) << "frame " << sequence;
    }
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
}

// A set command changes the emissivity from the next frame (the kettle reads hotter), and bad
// ones are refused with their reason and the same id, changing nothing.
TEST(PublishSet, EmissivityFollowsAndBadCommandsAreRefused)
{
    std::string dir = publish_test_dir("set");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    ASSERT_TRUE(start_publisher(
        &publisher, dir, broker.port,
        {"--camera", "sim", "--topic", "lab", "--rate", "5", "--region", kettle_box}));
    const std::string p = "lab/sim-0";
    ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", 2), wait_ms)) << publisher.err();
    double before =
        number(region_of(parse(sub.on(p + "/measurement").back().payload), "kettle"), "max_c");

    ASSERT_TRUE(sub.publish(p + "/set", R"({"id":"e1","emissivity":0.5})"));
    ASSERT_TRUE(sub.wait_for(has_count(p + "/set/result", 1), wait_ms)) << publisher.err();
    json_value_t result = parse(sub.on(p + "/set/result").at(0).payload);
    EXPECT_EQ(text(result, "id"), "e1");
    EXPECT_TRUE(result.find("accepted")->boolean);
    size_t seen = sub.on(p + "/measurement").size();
    ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", seen + 3), wait_ms));
    // the measurements after the answer (one may still have been on its way)
    std::vector<message_t> after = sub.on(p + "/measurement");
    for (size_t i = seen + 1; i < after.size(); ++i) {
        double max_c = number(region_of(parse(after[i].payload), "kettle"), "max_c");
        // at emissivity 0.5 before 20-degree surroundings, 60 apparent is far above 80
        EXPECT_GT(max_c, before + 20.0) << after[i].payload;
    }
    ASSERT_TRUE(sub.wait_for(
        [&](const std::vector<message_t>& l) {
            for (const auto& m : messages_on(l, p + "/status")) {
                json_value_t s = parse(m.payload);
                if (s.find("settings") != nullptr &&
                    number(*s.find("settings"), "emissivity") == 0.5) {
                    return true;
                }
            }
            return false;
        },
        wait_ms));

    struct refusal_t {
        const char* command;
        const char* id; // as JSON
        const char* reason_has;
    } refusals[] = {
        {R"({"id":7,"emissivity":3})", "7", "emissivity"},
        {R"({"id":"r1","regions":[{"name":"a b","kind":"box"}]})", "\"r1\"", "name"},
        {R"({"id":"r2","regions":[{"name":"hot","kind":"box","x0":9,"y0":0,"x1":3,"y1":5}]})",
         "\"r2\"", "inverted box"},
        {R"({"id":"r3","colour":"red"})", "\"r3\"", "unknown key \"colour\""},
        {R"({"id":"r4","regions":[{"name":"a","kind":"spot"},{"name":"a","kind":"spot"}]})",
         "\"r4\"", "the name of region 0 too"},
        {R"(not json)", "", "not JSON"},
    };
    size_t answers = 1;
    for (const auto& r : refusals) {
        ASSERT_TRUE(sub.publish(p + "/set", r.command));
        ++answers;
        ASSERT_TRUE(sub.wait_for(has_count(p + "/set/result", answers), wait_ms)) << r.command;
        std::string payload = sub.on(p + "/set/result").back().payload;
        json_value_t answer = parse(payload);
        EXPECT_FALSE(answer.find("accepted")->boolean) << payload;
        EXPECT_NE(text(answer, "reason").find(r.reason_has), std::string::npos) << payload;
        if (r.id[0] != '\0') {
            EXPECT_NE(payload.find(std::string("\"id\":") + r.id), std::string::npos) << payload;
        } else {
            EXPECT_EQ(answer.find("id"), nullptr) << payload;
        }
    }
    // nothing changed: the kettle still reads as at emissivity 0.5
    seen = sub.on(p + "/measurement").size();
    ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", seen + 2), wait_ms));
    EXPECT_GT(
        number(region_of(parse(sub.on(p + "/measurement").back().payload), "kettle"), "max_c"),
        before + 20.0);
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
}

// The broker killed mid-run and started again on the same port: the publisher reconnects,
// the alarm change made during the outage arrives after the reconnect, status and alarm states
// are there again for a new subscriber, missed counts the measurements lost, and capture went
// on throughout (the sequence runs on, and the change was seen at its frame).
TEST(PublishOutage, BrokerRestartLosesNoAlarm)
{
    std::string dir = publish_test_dir("outage");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    auto sub = std::make_unique<subscriber_t>();
    ASSERT_TRUE(sub->start(broker.port));
    // The pattern scene: frame n is uniform at raw 4000 + n, so a spot passes -10.65 degrees
    // (raw 4200) at frame 201, eight seconds in, whatever the test's own pace.
    child_t publisher;
    ASSERT_TRUE(start_publisher(&publisher, dir, broker.port,
                                {"--camera", "sim", "--topic", "site", "--rate", "5", "--region",
                                 "probe:spot:10,10:above=-10.65"},
                                {{"QUILLET_SIM_SCENE", "pattern"}}));
    const std::string p = "site/sim-0";
    ASSERT_TRUE(sub->wait_for(has_state(p + "/alarm/probe", "clear"), wait_ms)) << publisher.err();
    ASSERT_TRUE(sub->wait_for(has_count(p + "/measurement", 2), wait_ms));
    double last_before = number(parse(sub->on(p + "/measurement").back().payload), "sequence");
    ASSERT_LT(last_before, 200) << "the machine is too slow for this test's pattern";
    std::vector<message_t> before = sub->taken();
    sub.reset();

    broker.kill_now();
    // the publisher notices, and the spot's alarm rises while the broker is away
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (publisher.err().find("alarm probe above") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(publisher.err().find("alarm probe above"), std::string::npos) << publisher.err();
    EXPECT_NE(publisher.err().find("lost the broker"), std::string::npos) << publisher.err();
    ASSERT_TRUE(publisher.running());

    ASSERT_TRUE(broker.start());
    subscriber_t during;
    ASSERT_TRUE(during.start(broker.port));
    ASSERT_TRUE(during.wait_for(has_state(p + "/alarm/probe", "above"), wait_ms))
        << publisher.err();
    ASSERT_TRUE(during.wait_for(has_count(p + "/measurement", 2), wait_ms));
    std::vector<message_t> got = during.taken();
    // the change of the outage, with the frame it was seen at: the first above the threshold
    // (or, on a machine so loaded that the publisher was handed a later frame, that one)
    json_value_t change = parse(messages_on(got, p + "/alarm/probe").at(0).payload);
    EXPECT_GE(number(change, "sequence"), 201)
        << messages_on(got, p + "/alarm/probe").at(0).payload;
    EXPECT_GE(number(change, "value"), -10.65);
    EXPECT_EQ(count_state(got, p + "/status", "online"), 1u);
    // the first measurement after the reconnect counts the ones lost: at most the gap the
    // subscribers saw (the broker may have died holding one), at least one
    json_value_t first = parse(messages_on(got, p + "/measurement").at(0).payload);
    double sequence = number(first, "sequence");
    double missed = number(first, "missed");
    EXPECT_EQ(std::fmod(sequence, 5.0), 0.0);
    EXPECT_GT(sequence, number(change, "sequence"));
    EXPECT_GE(missed, 1.0) << messages_on(got, p + "/measurement").at(0).payload;
    EXPECT_LE(missed, (sequence - last_before) / 5.0 - 1.0);
    json_value_t next = parse(messages_on(got, p + "/measurement").at(1).payload);
    EXPECT_EQ(number(next, "missed"), 0);
    EXPECT_EQ(number(next, "sequence"), sequence + 5);

    subscriber_t later;
    ASSERT_TRUE(later.start(broker.port, p + "/#"));
    ASSERT_TRUE(later.wait_for(has_state(p + "/status", "online"), wait_ms));
    ASSERT_TRUE(later.wait_for(has_state(p + "/alarm/probe", "above"), wait_ms));
    EXPECT_TRUE(later.on(p + "/alarm/probe").at(0).retained);
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
    (void)before;

    // its lines: the connection, the loss in plain words, and the connection again
    std::string err = publisher.err();
    std::string url = "mqtt://localhost:" + std::to_string(broker.port);
    EXPECT_NE(
        err.find("quillet publish: sim-0: connected to " + url + ", publishing under site/sim-0\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("quillet publish: sim-0: connected again to " + url +
                       ", publishing under site/sim-0\n"),
              std::string::npos)
        << err;
    size_t lost = err.find("lost the broker " + url + ": ");
    ASSERT_NE(lost, std::string::npos) << err;
    std::string line = err.substr(lost, err.find('\n', lost) - lost);
    EXPECT_EQ(line.find(".;"), std::string::npos) << line;
    EXPECT_NE(line.find("; trying again in "), std::string::npos) << line;
}

// Alarm changes made while no broker is reachable: the last 1,000 are kept and delivered in
// order once it is, the ones beyond counted as dropped.
TEST(PublishOutage, KeepsTheLastThousandAlarmsInOrder)
{
    std::string dir = publish_test_dir("kept");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    broker.kill_now();
    mqtt_library_init();
    mqtt_settings_t s;
    s.host = "127.0.0.1";
    s.port = broker.port;
    s.client_id = "kept-test";
    mqtt_link_t* link = mqtt_link_start(s, "kept", "kept/status", "{\"state\":\"offline\"}",
                                        "kept/set", "kept/set/result", mqtt_hooks_t{});
    const int changes = static_cast<int>(mqtt_alarms_kept) + 5;
    for (int i = 0; i < changes; ++i) {
        mqtt_link_alarm(link, "kept/alarm/r", "{\"n\":" + std::to_string(i) + "}");
    }
    EXPECT_EQ(mqtt_link_alarms_dropped(link), 5u);
    ASSERT_TRUE(broker.start());
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    // the link retries on its own schedule; every kept change comes once it connects
    ASSERT_TRUE(sub.wait_for(has_count("kept/alarm/r", mqtt_alarms_kept), wait_ms));
    ASSERT_TRUE(mqtt_link_connected(link));
    std::vector<message_t> got = sub.on("kept/alarm/r");
    for (size_t i = 0; i < mqtt_alarms_kept; ++i) {
        EXPECT_EQ(got[i].payload, "{\"n\":" + std::to_string(i + 5) + "}") << i;
    }
    mqtt_link_close(link, "kept/status", "{\"state\":\"offline\"}", 2000);
    ASSERT_TRUE(sub.wait_for(has_state("kept/status", "offline"), wait_ms));
    mqtt_library_cleanup();
}

// Two cameras in one publisher and a second publisher at once, under distinct prefixes.
TEST(PublishFleet, TwoCamerasInOnePublisherAndTwoPublishers)
{
    std::string dir = publish_test_dir("fleet");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    std::map<std::string, std::string> env = {{"QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901"}};
    child_t a, b;
    ASSERT_TRUE(start_publisher(
        &a, dir, broker.port,
        {"--camera", "sim:0", "--camera", "sim:1", "--topic", "fleet/a", "--rate", "5"}, env));
    ASSERT_TRUE(start_publisher(&b, dir, broker.port,
                                {"--camera", "sim:0=left", "--topic", "fleet/b", "--rate", "5"},
                                env));
    for (const char* p : {"fleet/a/sim-0", "fleet/a/sim-1", "fleet/b/left"}) {
        ASSERT_TRUE(sub.wait_for(has_state(std::string(p) + "/status", "online"), wait_ms))
            << p << a.err() << b.err();
        ASSERT_TRUE(sub.wait_for(has_count(std::string(p) + "/measurement", 3), wait_ms)) << p;
    }
    // each camera its own: the two simulated cameras of a never show the same frame (their
    // noise differs), compared at the same sequence
    std::map<double, std::string> zero;
    for (const auto& m : sub.on("fleet/a/sim-0/measurement")) {
        json_value_t v = parse(m.payload);
        zero[number(v, "sequence")] = m.payload.substr(m.payload.find("\"min_c\""));
    }
    int compared = 0;
    for (const auto& m : sub.on("fleet/a/sim-1/measurement")) {
        json_value_t v = parse(m.payload);
        auto same = zero.find(number(v, "sequence"));
        if (same != zero.end()) {
            ++compared;
            EXPECT_NE(same->second, m.payload.substr(m.payload.find("\"min_c\"")));
        }
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(text(parse(sub.on("fleet/a/sim-1/status").at(0).payload), "camera"), "sim:1");
    EXPECT_EQ(terminate(&a), 0) << a.err();
    EXPECT_EQ(terminate(&b), 0) << b.err();
    for (const char* p : {"fleet/a/sim-0", "fleet/a/sim-1", "fleet/b/left"}) {
        EXPECT_TRUE(sub.wait_for(has_state(std::string(p) + "/status", "offline"), wait_ms)) << p;
    }
}

// A login: the right password (through a config file) connects; a wrong one is exit 2 with
// the broker's reason, under either protocol version.
TEST(PublishLogin, WrongPasswordIsExitTwoWithTheBrokersReason)
{
    std::string dir = publish_test_dir("login");
    std::string passwords = dir + "/passwords";
    ASSERT_TRUE(
        run_shell("mosquitto_passwd -b -c " + passwords + " camera s3cret", dir + "/passwd.log"));
    broker_t broker;
    ASSERT_TRUE(
        broker.start_fresh(dir, "allow_anonymous false\npassword_file " + passwords + "\n"));
    write_text(dir + "/right", "s3cret\n");
    write_text(dir + "/wrong", "guess\n");
    write_text(dir + "/publish.conf", "# the right login\ncamera = sim\ntopic = door\n"
                                      "username = camera\npassword-file = " +
                                          dir + "/right\nrate = 5\n");
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port, "#", "", "camera", "s3cret"));
    child_t right;
    ASSERT_TRUE(start_publisher(&right, dir, broker.port, {"--config", dir + "/publish.conf"}));
    ASSERT_TRUE(sub.wait_for(has_state("door/sim-0/status", "online"), wait_ms)) << right.err();
    EXPECT_EQ(terminate(&right), 0) << right.err();

    struct row_t {
        const char* version;
        const char* reason;
    } rows[] = {{"5", "Not authorized"}, {"3.1.1", "not authorised"}};
    for (const auto& row : rows) {
        child_t wrong;
        ASSERT_TRUE(start_publisher(&wrong, dir, broker.port,
                                    {"--camera", "sim", "--username", "camera", "--password-file",
                                     dir + "/wrong", "--mqtt-version", row.version}));
        ASSERT_TRUE(wrong.wait(wait_ms)) << row.version;
        EXPECT_EQ(wrong.exit_code, 2) << wrong.err();
        EXPECT_NE(wrong.err().find(row.reason), std::string::npos) << wrong.err();
    }
}

// TLS with a CA the test makes: the broker's certificate accepted when it chains to the CA
// given, and refused (exit 2, with why) when another CA is given.
TEST(PublishTls, TestCaAcceptedAndAnotherRefused)
{
    std::string dir = publish_test_dir("tls");
    std::string log = dir + "/openssl.log";
    std::string make =
        "cd " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillet-test-ca"
        " -keyout ca.key -out ca.pem"
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=another-ca"
        " -keyout other.key -out other.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key"
        " -out server.csr"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile san.ext -out server.pem";
    ASSERT_TRUE(run_shell(make, log));
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir, "allow_anonymous true\ncafile " + dir +
                                            "/ca.pem\ncertfile " + dir + "/server.pem\nkeyfile " +
                                            dir + "/server.key\n"));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port, "#", dir + "/ca.pem"));
    child_t good;
    ASSERT_TRUE(start_publisher(&good, dir, broker.port,
                                {"--camera", "sim", "--topic", "tls", "--tls-ca", dir + "/ca.pem"},
                                {}, true));
    ASSERT_TRUE(sub.wait_for(has_state("tls/sim-0/status", "online"), wait_ms)) << good.err();
    EXPECT_EQ(terminate(&good), 0) << good.err();
    ASSERT_TRUE(sub.wait_for(has_state("tls/sim-0/status", "offline"), wait_ms));

    child_t bad;
    ASSERT_TRUE(start_publisher(&bad, dir, broker.port,
                                {"--camera", "sim", "--tls-ca", dir + "/other.pem"}, {}, true));
    ASSERT_TRUE(bad.wait(wait_ms));
    EXPECT_EQ(bad.exit_code, 2) << bad.err();
    EXPECT_NE(bad.err().find("certificate verify failed"), std::string::npos) << bad.err();
}

// Both protocol versions carry the topics; only MQTT 5 carries a frame's user properties.
TEST(PublishVersions, Mqtt5AndMqtt311)
{
    std::string dir = publish_test_dir("versions");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    struct row_t {
        const char* version;
        size_t properties;
    } rows[] = {{"5", 2}, {"3.1.1", 0}};
    for (const auto& row : rows) {
        std::string p = std::string("v") + row.version;
        std::replace(p.begin(), p.end(), '.', '_');
        subscriber_t sub;
        ASSERT_TRUE(sub.start(broker.port, p + "/#"));
        child_t publisher;
        ASSERT_TRUE(start_publisher(&publisher, dir, broker.port,
                                    {"--camera", "sim", "--topic", p, "--frames-every", "0.2",
                                     "--mqtt-version", row.version, "--region", kettle_box}));
        ASSERT_TRUE(sub.wait_for(has_state(p + "/sim-0/status", "online"), wait_ms))
            << publisher.err();
        ASSERT_TRUE(sub.wait_for(has_count(p + "/sim-0/measurement", 1), wait_ms));
        ASSERT_TRUE(sub.wait_for(has_count(p + "/sim-0/frame", 1), wait_ms));
        ASSERT_TRUE(sub.wait_for(has_state(p + "/sim-0/alarm/kettle", "above"), wait_ms));
        EXPECT_EQ(sub.on(p + "/sim-0/frame").at(0).user_properties.size(), row.properties);
        EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
        EXPECT_TRUE(sub.wait_for(has_state(p + "/sim-0/status", "offline"), wait_ms));
    }
}

// A broker not there at the start: each attempt is a line on standard error, and the
// publisher connects once the broker is up.
TEST(PublishStart, UnreachableBrokerIsRetriedUntilItIsThere)
{
    std::string dir = publish_test_dir("unreachable");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    broker.kill_now();
    child_t publisher;
    ASSERT_TRUE(
        start_publisher(&publisher, dir, broker.port, {"--camera", "sim", "--topic", "late"}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    auto attempts = [&] {
        std::string err = publisher.err();
        size_t n = 0;
        for (size_t at = err.find("cannot reach the broker"); at != std::string::npos;
             at = err.find("cannot reach the broker", at + 1)) {
            ++n;
        }
        return n;
    };
    while (attempts() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(attempts(), 2u) << publisher.err();
    ASSERT_TRUE(publisher.running());
    ASSERT_TRUE(broker.start());
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    ASSERT_TRUE(sub.wait_for(has_state("late/sim-0/status", "online"), wait_ms)) << publisher.err();
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
}

// Home Assistant discovery: each region's maximum and mean as temperature sensors and its
// alarm as a binary sensor, retained, on one device of the camera.
TEST(PublishDiscovery, HomeAssistantSensorsOfOneDevice)
{
    std::string dir = publish_test_dir("discovery");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port, "homeassistant/#"));
    child_t publisher;
    ASSERT_TRUE(start_publisher(
        &publisher, dir, broker.port,
        {"--camera", "sim", "--topic", "home", "--home-assistant", "--region", kettle_box}));
    auto configs = [](const std::vector<message_t>& l) {
        size_t n = 0;
        for (const auto& m : l) {
            n += m.topic.find("kettle") != std::string::npos;
        }
        return n;
    };
    ASSERT_TRUE(
        sub.wait_for([&](const std::vector<message_t>& l) { return configs(l) >= 3; }, wait_ms))
        << publisher.err();
    std::string device;
    std::map<std::string, json_value_t> by_kind;
    for (const auto& m : sub.taken()) {
        json_value_t c = parse(m.payload);
        std::string id = c.find("device")->find("identifiers")->items.at(0).text;
        EXPECT_TRUE(device.empty() || device == id);
        device = id;
        EXPECT_EQ(text(c, "availability_topic"), "home/sim-0/status");
        if (m.topic.find("homeassistant/sensor/") == 0 &&
            m.topic.find("_max/config") != std::string::npos) {
            by_kind["max"] = c;
        } else if (m.topic.find("homeassistant/sensor/") == 0) {
            by_kind["mean"] = c;
        } else if (m.topic.find("homeassistant/binary_sensor/") == 0) {
            by_kind["alarm"] = c;
        }
    }
    ASSERT_EQ(by_kind.size(), 3u);
    EXPECT_EQ(text(by_kind["max"], "state_topic"), "home/sim-0/measurement");
    EXPECT_EQ(text(by_kind["max"], "device_class"), "temperature");
    EXPECT_NE(text(by_kind["mean"], "value_template").find("mean_c"), std::string::npos);
    EXPECT_EQ(text(by_kind["alarm"], "state_topic"), "home/sim-0/alarm/kettle");
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
}

// A camera whose source ends (a replay at its last frame) goes offline at once; the other
// camera of the command goes on, and the command still ends cleanly.
TEST(PublishFleet, ACameraThatEndsGoesOfflineWhileTheOtherGoesOn)
{
    std::string dir = publish_test_dir("ends");
    std::string file = dir + "/short.mkv";
    write_recording(file, 40);
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    ASSERT_TRUE(start_publisher(
        &publisher, dir, broker.port,
        {"--camera", "sim", "--camera", "replay:" + file, "--topic", "two", "--rate", "5"}));
    ASSERT_TRUE(sub.wait_for(has_state("two/short/status", "offline"), wait_ms)) << publisher.err();
    size_t seen = sub.on("two/sim-0/measurement").size();
    ASSERT_TRUE(sub.wait_for(has_count("two/sim-0/measurement", seen + 3), wait_ms));
    EXPECT_EQ(count_state(sub.taken(), "two/sim-0/status", "offline"), 0u);
    EXPECT_TRUE(publisher.running());
    // the replay published its measurements until its end
    EXPECT_FALSE(sub.on("two/short/measurement").empty());
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
    EXPECT_TRUE(sub.wait_for(has_state("two/sim-0/status", "offline"), wait_ms));
}

namespace {

// Runs quillet publish against the broker at url (not the broker of start_publisher).
bool start_publisher_at(child_t* child, const std::string& dir, const std::string& url,
                        std::vector<std::string> args)
{
    std::vector<std::string> argv = {QUILLET_CLI, "publish", "--broker", url};
    argv.insert(argv.end(), args.begin(), args.end());
    return child->start(argv, dir);
}

// Waits until done() holds, at most wait_ms; true when it did.
bool poll_until(const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A CA of the test's own (ca.pem), another (other.pem), and the broker's certificate for
// localhost signed by the first (server.pem, server.key), in dir.
bool make_tls_files(const std::string& dir)
{
    return run_shell(
        "cd " + dir +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillet-test-ca"
            " -keyout ca.key -out ca.pem"
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=another-ca"
            " -keyout other.key -out other.pem"
            " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key"
            " -out server.csr"
            " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -extfile san.ext -out server.pem",
        dir + "/openssl.log");
}

// The sequences of the alarm messages on topic, in order.
std::vector<double> alarm_sequences(const std::vector<message_t>& list, const std::string& topic)
{
    std::vector<double> out;
    for (const auto& m : messages_on(list, topic)) {
        json_value_t v;
        std::string error;
        if (json_parse(m.payload, &v, &error) == 0) {
            out.push_back(number(v, "sequence"));
        }
    }
    return out;
}

// Writes a recording of count frames whose every pixel is 20 degrees in the odd frames and
// 60 in the even ones (the first frame is frame 1).
void write_alternating_recording(const std::string& file, int count)
{
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.modes, sizeof info.modes, "256x192@25,256x192@50,256x384@25,256x384@50");
    info.mode_index = 2;
    std::snprintf(info.library_version, sizeof info.library_version, "quillet test");
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    ASSERT_EQ(recording_create(file.c_str(), &info, &w, why, sizeof why), 0) << why;
    std::vector<uint16_t> frame(RECORDING_WIDTH * RECORDING_HEIGHT);
    for (int i = 0; i < count; ++i) {
        // raw temperatures are sixteenths of a kelvin
        const uint16_t raw = static_cast<uint16_t>(((i % 2 == 0 ? 20.0 : 60.0) + 273.15) * 16);
        for (size_t p = 0; p < frame.size(); ++p) {
            frame[p] = p < frame.size() / 2 ? static_cast<uint16_t>(p % 16384) : raw;
        }
        ASSERT_EQ(recording_write(w, frame.data(), 1000000 + int64_t{i} * 40000, why, sizeof why),
                  0)
            << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
}

} // namespace

// mqtts:// without --tls-ca trusts the CAs of the system, where OpenSSL looks for them: the
// test's CA placed there (SSL_CERT_FILE) lets it in, another CA there does not.
TEST(PublishTls, WithoutTlsCaTheSystemsCasDecide)
{
    std::string dir = publish_test_dir("tls-system");
    ASSERT_TRUE(make_tls_files(dir));
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir, "allow_anonymous true\ncafile " + dir +
                                            "/ca.pem\ncertfile " + dir + "/server.pem\nkeyfile " +
                                            dir + "/server.key\n"));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port, "#", dir + "/ca.pem"));
    struct row_t {
        const char* system_ca;
        int exit_code;
        const char* says; // on standard error
    } rows[] = {
        {"ca.pem", 0, "connected to mqtts://localhost:"},
        {"other.pem", 2, "certificate verify failed"},
    };
    for (const auto& row : rows) {
        child_t publisher;
        ASSERT_TRUE(start_publisher(&publisher, dir, broker.port,
                                    {"--camera", "sim", "--topic", "system"},
                                    {{"SSL_CERT_FILE", dir + "/" + row.system_ca}}, true));
        if (row.exit_code == 0) {
            ASSERT_TRUE(sub.wait_for(has_state("system/sim-0/status", "online"), wait_ms))
                << publisher.err();
            EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
        } else {
            ASSERT_TRUE(publisher.wait(wait_ms)) << row.system_ca;
            EXPECT_EQ(publisher.exit_code, row.exit_code) << publisher.err();
        }
        EXPECT_NE(publisher.err().find(row.says), std::string::npos) << publisher.err();
    }
}

// SIGTERM ends the command at once whatever the broker does: nothing listens (refusing), a
// listener that never answers (silent), or one whose backlog is full, so that the attempt is
// dropped unanswered (unreachable).
TEST(PublishStop, SigtermEndsInEveryBrokerState)
{
    std::string dir = publish_test_dir("stop-states");
    struct row_t {
        const char* state;
        int tcp_state; // the publisher's connection, as /proc/net/tcp shows it; 0 none
    } rows[] = {{"refusing", 0}, {"silent", 1}, {"unreachable", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        listener_t listener;
        ASSERT_TRUE(listener.listen_on(0, std::string(row.state) == "unreachable" ? 0 : 16));
        int port = listener.port;
        if (std::string(row.state) == "refusing") {
            listener.stop();
        } else if (std::string(row.state) == "unreachable") {
            ASSERT_TRUE(listener.fill_backlog());
        }
        // the test's own connections in the state (the backlog's second filler is one)
        const int own = row.tcp_state == 0 ? 0 : connections_to(port, row.tcp_state);
        child_t publisher;
        ASSERT_TRUE(start_publisher_at(&publisher, dir, "mqtt://127.0.0.1:" + std::to_string(port),
                                       {"--camera", "sim", "--topic", "stop"}));
        // the publisher is at the broker, or has been turned away
        ASSERT_TRUE(poll_until([&] {
            return row.tcp_state == 0
                       ? publisher.err().find("cannot reach the broker") != std::string::npos
                       : connections_to(port, row.tcp_state) > own;
        })) << publisher.err();
        publisher.signal(SIGTERM);
        // the command must end within 3 s; the bound here only tells a stall (minutes) apart
        ASSERT_TRUE(publisher.wait(10000)) << publisher.err();
        EXPECT_EQ(publisher.exit_code, 0) << publisher.err();
        EXPECT_NE(publisher.err().find("publish stopped by SIGTERM"), std::string::npos)
            << publisher.err();
    }
}

// A recording whose spot changes its alarm in every frame. Paced, each change is published,
// from the first frame measured with the region (frame 1 itself may be cut before a setting
// reaches a camera that has just opened) to the last. Played as fast as it goes the publisher
// sees only some frames (each fetch gives the newest), but every change it saw is delivered,
// also when the recording ends before the broker was even reached.
TEST(PublishAlarms, EveryChangeSeenIsDeliveredFromTheFirstFrame)
{
    std::string dir = publish_test_dir("first-frame");
    const int frames = 60;
    std::string file = dir + "/flicker.mkv";
    write_alternating_recording(file, frames);
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    for (const char* kind : {"replay:", "replay-fast:"}) {
        SCOPED_TRACE(kind);
        const bool paced = std::string(kind) == "replay:";
        std::string topic = std::string("first") + (paced ? "paced" : "fast");
        subscriber_t sub;
        ASSERT_TRUE(sub.start(broker.port, topic + "/#"));
        child_t publisher;
        ASSERT_TRUE(start_publisher(
            &publisher, dir, broker.port,
            {"--camera", kind + file, "--topic", topic, "--region", "spot:spot:10,10:above=40"}));
        // the recording's end ends the command, once its changes are delivered
        ASSERT_TRUE(publisher.wait(wait_ms)) << publisher.err();
        EXPECT_EQ(publisher.exit_code, 0) << publisher.err();
        ASSERT_TRUE(sub.wait_for(has_state(topic + "/flicker/status", "offline"), wait_ms));
        std::vector<message_t> got = sub.taken();
        std::vector<double> sequences = alarm_sequences(got, topic + "/flicker/alarm/spot");
        std::string shown;
        for (double q : sequences) {
            shown += " " + std::to_string(static_cast<long>(q));
        }
        ASSERT_FALSE(sequences.empty()) << publisher.err();
        // what the publisher told of, each change at its frame, the broker has, in order: all
        // but the region's first state when that is clear, which is no change
        std::vector<double> told;
        std::string err = publisher.err();
        for (size_t at = err.find("alarm spot "); at != std::string::npos;
             at = err.find("alarm spot ", at + 1)) {
            size_t frame = err.find("at frame ", at);
            told.push_back(std::atof(err.c_str() + frame + 9));
        }
        std::vector<message_t> alarms = messages_on(got, topic + "/flicker/alarm/spot");
        bool first_clear = text(parse(alarms.front().payload), "state") == "clear";
        EXPECT_EQ(std::vector<double>(sequences.begin() + (first_clear ? 1 : 0), sequences.end()),
                  told)
            << shown;
        if (paced) {
            EXPECT_EQ(sequences.front(), 1) << shown;
            EXPECT_EQ(sequences.back(), frames) << shown;
            EXPECT_EQ(sequences.size(), static_cast<size_t>(frames + 1 - sequences.front()))
                << shown;
            for (size_t i = 1; i < sequences.size(); ++i) {
                EXPECT_EQ(sequences[i], sequences[i - 1] + 1) << shown;
            }
        }
    }
}

// A command's id comes back as it was sent, whatever number it is; a command larger than
// 64 KB is refused unread, the connection and the camera unharmed.
TEST(PublishSet, IdsAsSentAndLargeCommandsRefusedUnread)
{
    std::string dir = publish_test_dir("set-ids");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    ASSERT_TRUE(start_publisher(&publisher, dir, broker.port,
                                {"--camera", "sim", "--topic", "ids", "--rate", "5"}));
    const std::string p = "ids/sim-0";
    ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", 1), wait_ms)) << publisher.err();
    size_t answers = 0;
    auto answer_to = [&](const std::string& command) {
        EXPECT_TRUE(sub.publish(p + "/set", command));
        ++answers;
        EXPECT_TRUE(sub.wait_for(has_count(p + "/set/result", answers), wait_ms)) << command;
        std::vector<message_t> got = sub.on(p + "/set/result");
        return got.size() >= answers ? got[answers - 1].payload : std::string();
    };
    for (const char* id : {"1.0000001", "9007199254740993", "-2.5E-3", "1e400000", "\"e-7\""}) {
        std::string answer = answer_to(std::string("{\"id\":") + id + ",\"emissivity\":0.9}");
        if (std::string(id) == "1e400000") {
            // no number of a double: refused as JSON, unanswered by id
            EXPECT_NE(answer.find("not JSON"), std::string::npos) << answer;
            continue;
        }
        EXPECT_EQ(answer, std::string("{\"id\":") + id + ",\"accepted\":true}");
    }

    std::string padded = "{\"id\":\"big\",\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}";
    std::string many = "{\"id\":\"many\"";
    for (int i = 0; i < 80000; ++i) {
        many += ",\"k" + std::to_string(i) + "\":1";
    }
    many += "}";
    for (const std::string* big : {&padded, &many}) {
        json_value_t answer = parse(answer_to(*big));
        EXPECT_FALSE(answer.find("accepted")->boolean);
        EXPECT_NE(text(answer, "reason").find("more than the 64 KB"), std::string::npos)
            << text(answer, "reason");
        EXPECT_EQ(answer.find("id"), nullptr); // unread: its id is not known
    }
    // the connection went on: measurements still come, its will was never sent, and the
    // next command is answered
    size_t seen = sub.on(p + "/measurement").size();
    ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", seen + 2), wait_ms));
    EXPECT_EQ(answer_to(R"({"id":2,"emissivity":0.8})"), R"({"id":2,"accepted":true})");
    EXPECT_EQ(count_state(sub.taken(), p + "/status", "offline"), 0u);
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
}

// Home Assistant: a set command that leaves the discovery as it was sends none of it again; one
// that changes a region's thresholds sends that region's changed configs alone.
TEST(PublishDiscovery, OnlyChangedConfigsAreSentAgain)
{
    std::string dir = publish_test_dir("discovery-changes");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    ASSERT_TRUE(start_publisher(&publisher, dir, broker.port,
                                {"--camera", "sim", "--topic", "ha", "--home-assistant", "--region",
                                 kettle_box, "--region", "probe:spot:10,10"}));
    auto discovery = [](const std::vector<message_t>& l) {
        std::vector<message_t> out;
        for (const auto& m : l) {
            if (m.topic.rfind("homeassistant/", 0) == 0) {
                out.push_back(m);
            }
        }
        return out;
    };
    // the frame's three sensors, the kettle's two and its alarm above, the probe's two
    ASSERT_TRUE(sub.wait_for(
        [&](const std::vector<message_t>& l) { return discovery(l).size() >= 8; }, wait_ms))
        << publisher.err();
    const std::string regions =
        R"("regions":[{"name":"kettle","kind":"box","x0":195,"y0":115,"x1":215,"y1":137,)"
        R"("above_c":50},{"name":"probe","kind":"spot","x0":10,"y0":10}])";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sub.publish("ha/sim-0/set", "{\"id\":" + std::to_string(i) + "," + regions +
                                                    ",\"emissivity\":0.9}"));
    }
    ASSERT_TRUE(sub.wait_for(has_count("ha/sim-0/set/result", 3), wait_ms)) << publisher.err();
    // the kettle's threshold now below: its binary sensor above cleared, one below made
    std::string below = regions;
    below.replace(below.find("\"above_c\":50"), 12, "\"below_c\":5");
    ASSERT_TRUE(sub.publish("ha/sim-0/set", "{\"id\":9," + below + "}"));
    // an answer comes after the discovery its command changed (one connection, in order)
    ASSERT_TRUE(sub.wait_for(has_count("ha/sim-0/set/result", 4), wait_ms)) << publisher.err();
    for (const auto& answer : sub.on("ha/sim-0/set/result")) {
        EXPECT_TRUE(parse(answer.payload).find("accepted")->boolean) << answer.payload;
    }
    std::vector<message_t> got = discovery(sub.taken());
    ASSERT_EQ(got.size(), 10u);
    std::map<std::string, int> sent;
    for (const auto& m : got) {
        ++sent[m.topic];
    }
    const std::string node =
        parse(got[0].payload).find("device")->find("identifiers")->items.at(0).text;
    const std::string above = "homeassistant/binary_sensor/" + node + "/kettle_above/config";
    EXPECT_EQ(sent[above], 2);
    EXPECT_EQ(got[8].topic, above);
    EXPECT_EQ(got[8].payload, "");
    EXPECT_EQ(got[9].topic, "homeassistant/binary_sensor/" + node + "/kettle_below/config");
    EXPECT_EQ(text(parse(got[9].payload), "device_class"), "cold");
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
}

// An answer owed while the broker is away is delivered once it is back (an answer the broker
// had already taken is not sent again).
TEST(PublishOutage, AnswersOwedAtARestartAreDelivered)
{
    std::string dir = publish_test_dir("owed");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    auto sub = std::make_unique<subscriber_t>();
    ASSERT_TRUE(sub->start(broker.port, "owed/#"));
    mqtt_library_init();
    mqtt_settings_t s;
    s.host = "127.0.0.1";
    s.port = broker.port;
    s.client_id = "owed-test";
    mqtt_link_t* link = mqtt_link_start(s, "owed", "owed/status", "{\"state\":\"offline\"}",
                                        "owed/set", "owed/set/result", mqtt_hooks_t{});
    ASSERT_TRUE(poll_until([&] { return mqtt_link_connected(link); }));
    mqtt_link_answer(link, "{\"id\":1,\"accepted\":true}");
    ASSERT_TRUE(sub->wait_for(has_count("owed/set/result", 1), wait_ms));
    // the broker's acknowledgement may come after its subscribers have the answer: until the
    // link has it, the answer is owed and rightly sent again
    ASSERT_TRUE(poll_until([&] { return mqtt_link_delivered(link); }));
    sub.reset();

    broker.kill_now();
    ASSERT_TRUE(poll_until([&] { return !mqtt_link_connected(link); }));
    mqtt_link_answer(link, "{\"id\":2,\"accepted\":true}");
    // where the broker was, a listener turns three attempts away: the next one waits long
    // enough for the broker and a subscriber to be there first
    {
        listener_t stand_in;
        ASSERT_TRUE(stand_in.listen_on(broker.port, 16));
        ASSERT_TRUE(stand_in.refuse_attempts(3, wait_ms));
    }
    ASSERT_TRUE(broker.start());
    subscriber_t after;
    ASSERT_TRUE(after.start(broker.port, "owed/#"));
    ASSERT_TRUE(after.wait_for(has_count("owed/set/result", 1), wait_ms));
    // a connection sends what it owes in order: an answer sent again would have come first
    std::vector<message_t> results = after.on("owed/set/result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].payload, "{\"id\":2,\"accepted\":true}");
    EXPECT_FALSE(results[0].retained);
    mqtt_link_close(link, "owed/status", "{\"state\":\"offline\"}", 2000);
    mqtt_library_cleanup();
}

// Set commands that change the measurement and the regions together are applied at one cut: no
// frame is measured with one and not the other (which here would read as the kettle's alarm
// clearing), and each alarm message names the threshold its own frame was measured with.
TEST(PublishSet, SettingsAndRegionsChangeAtOneCut)
{
    std::string dir = publish_test_dir("one-cut");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    ASSERT_TRUE(
        start_publisher(&publisher, dir, broker.port,
                        {"--camera", "sim-fast", "--topic", "cut", "--region", kettle_box}));
    const std::string p = "cut/sim-0";
    ASSERT_TRUE(sub.wait_for(has_state(p + "/alarm/kettle", "above"), wait_ms)) << publisher.err();
    auto command = [](int id, double emissivity, double above) {
        return "{\"id\":" + std::to_string(id) + ",\"emissivity\":" + json_number(emissivity) +
               R"(,"regions":[{"name":"kettle","kind":"box","x0":195,"y0":115,"x1":215,)"
               R"("y1":137,"above_c":)" +
               json_number(above) + "}]}";
    };
    size_t answers = 0;
    auto send = [&](const std::string& text) {
        ASSERT_TRUE(sub.publish(p + "/set", text));
        ++answers;
        ASSERT_TRUE(sub.wait_for(has_count(p + "/set/result", answers), wait_ms)) << text;
    };
    // the kettle (near 60 apparent) is above either way: 60 > 50 at emissivity 1, and far
    // above 70 at 0.5; only 70 with emissivity 1 would clear it
    for (int i = 0; i < 30; ++i) {
        send(i % 2 == 0 ? command(i, 0.5, 70) : command(i, 1, 50));
    }
    send(command(30, 1, 50));
    size_t seen = sub.on(p + "/measurement").size();
    ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", seen + 1), wait_ms));
    EXPECT_EQ(count_state(sub.taken(), p + "/alarm/kettle", "clear"), 0u) << publisher.err();

    // real changes now: 50 raises it, 70 clears it; each message tells the threshold of its state
    for (int i = 0; i < 10; ++i) {
        send(command(40 + i, 1, i % 2 == 0 ? 70 : 50));
        size_t at = sub.on(p + "/measurement").size();
        ASSERT_TRUE(sub.wait_for(has_count(p + "/measurement", at + 1), wait_ms));
    }
    size_t checked = 0;
    for (const auto& m : sub.on(p + "/alarm/kettle")) {
        json_value_t alarm = parse(m.payload);
        std::string state = text(alarm, "state");
        EXPECT_EQ(number(alarm, "threshold"), state == "above" ? 50.0 : 70.0) << m.payload;
        checked += state == "clear";
    }
    EXPECT_GE(checked, 1u);
    for (const auto& answer : sub.on(p + "/set/result")) {
        EXPECT_TRUE(parse(answer.payload).find("accepted")->boolean) << answer.payload;
    }
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
}

// A camera that drops off the bus for three seconds (the simulated cable pulled at fetch 50): its
// status goes online, reconnecting, online again with one reconnect, a line at the loss and one
// at the return, and the alarm change that comes after the return is delivered. With
// --no-reconnect the loss is the camera's end, as it always was.
TEST(PublishReconnect, LostCameraIsReconnectingThenOnline)
{
    std::string dir = publish_test_dir("reconnect");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    // the pattern scene: frame n is uniform at raw 4000 + n, so the spot passes -18.47 degrees
    // at frame 75, after the return
    const std::map<std::string, std::string> env = {{"QUILLET_SIM_SCENE", "pattern"},
                                                    {"QUILLET_SIM_FAULTS", "unplug=50:3000"}};
    struct row_t {
        bool reconnect;
        std::vector<std::string> states; // of the status, in order
    } rows[] = {
        {true, {"online", "reconnecting", "online"}},
        {false, {"online", "offline"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reconnect ? "reconnect" : "--no-reconnect");
        std::string topic = row.reconnect ? "back" : "gone";
        subscriber_t sub;
        ASSERT_TRUE(sub.start(broker.port, topic + "/#"));
        std::vector<std::string> args = {
            "--camera", "sim", "--topic",  topic,
            "--rate",   "5",   "--region", "probe:spot:10,10:above=-18.47"};
        if (!row.reconnect) {
            args.push_back("--no-reconnect");
        }
        child_t publisher;
        ASSERT_TRUE(start_publisher(&publisher, dir, broker.port, args, env));
        const std::string p = topic + "/sim-0";
        auto states = [&](const std::vector<message_t>& l) {
            std::vector<std::string> out;
            for (const auto& m : messages_on(l, p + "/status")) {
                out.push_back(text(parse(m.payload), "state"));
            }
            return out;
        };
        if (row.reconnect) {
            // while it is away, a subscriber that comes then finds it reconnecting, retained
            ASSERT_TRUE(sub.wait_for(has_state(p + "/status", "reconnecting"), wait_ms))
                << publisher.err();
            subscriber_t meanwhile;
            ASSERT_TRUE(meanwhile.start(broker.port, p + "/status"));
            ASSERT_TRUE(meanwhile.wait_for(has_count(p + "/status", 1), wait_ms));
            EXPECT_EQ(text(parse(meanwhile.on(p + "/status").at(0).payload), "state"),
                      "reconnecting");
            EXPECT_TRUE(meanwhile.on(p + "/status").at(0).retained);
        }
        ASSERT_TRUE(sub.wait_for(
            [&](const std::vector<message_t>& l) { return states(l).size() >= row.states.size(); },
            wait_ms))
            << publisher.err();
        EXPECT_EQ(states(sub.taken()), row.states) << publisher.err();
        if (!row.reconnect) {
            ASSERT_TRUE(publisher.wait(wait_ms));
            EXPECT_EQ(publisher.exit_code, 1) << publisher.err();
            EXPECT_NE(publisher.err().find("three fetches in a row failed"), std::string::npos)
                << publisher.err();
            continue;
        }
        std::vector<message_t> statuses = sub.on(p + "/status");
        EXPECT_EQ(number(parse(statuses.at(0).payload), "reconnects"), 0);
        EXPECT_EQ(number(parse(statuses.at(1).payload), "reconnects"), 0);
        EXPECT_EQ(number(parse(statuses.at(2).payload), "reconnects"), 1);
        // the change after the return, at its frame; the state before it, from before the loss
        ASSERT_TRUE(sub.wait_for(has_state(p + "/alarm/probe", "above"), wait_ms))
            << publisher.err();
        std::vector<message_t> alarms = sub.on(p + "/alarm/probe");
        ASSERT_EQ(alarms.size(), 2u);
        json_value_t before = parse(alarms[0].payload), after = parse(alarms[1].payload);
        EXPECT_EQ(text(before, "state"), "clear");
        EXPECT_LT(number(before, "sequence"), 50);
        EXPECT_GE(number(after, "sequence"), 75);
        EXPECT_GE(number(after, "value"), -18.47);
        // a later subscriber finds the camera online again
        subscriber_t later;
        ASSERT_TRUE(later.start(broker.port, p + "/status"));
        ASSERT_TRUE(later.wait_for(has_state(p + "/status", "online"), wait_ms));
        EXPECT_TRUE(later.on(p + "/status").at(0).retained);
        EXPECT_EQ(terminate(&publisher), 0) << publisher.err();
        std::string err = publisher.err();
        size_t lost = err.find("sim-0: the camera is lost; waiting for it to come back\n");
        size_t back = err.find("sim-0: the camera is back after ");
        EXPECT_NE(lost, std::string::npos) << err;
        EXPECT_NE(back, std::string::npos) << err;
        EXPECT_LT(lost, back) << err;
    }
}

// A replay is measured with its recording's settings, under the options, as every command
// measures it: each measurement option replaces its field, any --region all of the recording's
// regions.
TEST(PublishReplay, MeasuresWithTheRecordingsSettingsUnderTheOptions)
{
    std::string dir = publish_test_dir("replay-settings");
    const std::string file = dir + "/tagged.mkv";
    {
        recording_info_t info{};
        info.vid = 0x0bda;
        info.pid = 0x3901;
        info.fps = 25;
        info.mode_index = -1;
        std::snprintf(
            info.measurement, sizeof info.measurement, "%s",
            R"({"emissivity":0.5,"humidity":0.7,"regions":[{"name":"door","kind":"spot","x0":10,"y0":10,"x1":10,"y1":10}]})");
        recording_writer_t* w = nullptr;
        char why[RECORDING_WHY_SIZE] = "";
        ASSERT_EQ(recording_create(file.c_str(), &info, &w, why, sizeof why), 0) << why;
        std::vector<uint16_t> frame(RECORDING_WIDTH * RECORDING_HEIGHT, 4700);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(recording_write(w, frame.data(), int64_t{i} * 40000, why, sizeof why), 0)
                << why;
        }
        ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
    }
    struct {
        std::vector<std::string> options;
        double emissivity;
        double humidity;
        std::vector<std::string> regions;
    } cases[] = {
        {{}, 0.5, 0.7, {"door"}},
        {{"--emissivity", "0.9"}, 0.9, 0.7, {"door"}},
        {{"--region", "pipe:spot:5,5", "--region", "vent:spot:6,6"}, 0.5, 0.7, {"pipe", "vent"}},
    };
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    int n = 0;
    for (const auto& c : cases) {
        const std::string topic = "replay" + std::to_string(n++);
        std::vector<std::string> args = {"--camera", "replay:" + file, "--topic", topic};
        args.insert(args.end(), c.options.begin(), c.options.end());
        child_t publisher;
        ASSERT_TRUE(start_publisher(&publisher, dir, broker.port, args));
        const std::string status = topic + "/tagged/status";
        ASSERT_TRUE(sub.wait_for(has_state(status, "online"), wait_ms)) << publisher.err();
        json_value_t online;
        for (const auto& m : sub.on(status)) {
            json_value_t v = parse(m.payload);
            if (text(v, "state") == "online") {
                online = v;
            }
        }
        const json_value_t* settings = online.find("settings");
        ASSERT_NE(settings, nullptr) << publisher.err();
        EXPECT_DOUBLE_EQ(number(*settings, "emissivity"), c.emissivity) << topic;
        EXPECT_DOUBLE_EQ(number(*settings, "humidity"), c.humidity) << topic;
        const json_value_t* regions = online.find("regions");
        ASSERT_NE(regions, nullptr);
        std::vector<std::string> names;
        for (const json_value_t& r : regions->items) {
            names.push_back(text(r, "name"));
        }
        EXPECT_EQ(names, c.regions) << topic;
        terminate(&publisher);
    }
}

// --pictures-every: the colour picture as a JPEG on PREFIX/ID/picture, upright as the sensor sees
// it (256 x 192), with its sequence; with --home-assistant, announced as a camera of that topic.
TEST(PublishTopics, PicturesAreJpegsAnnouncedAsACamera)
{
    std::string dir = publish_test_dir("pictures");
    broker_t broker;
    ASSERT_TRUE(broker.start_fresh(dir));
    subscriber_t sub;
    ASSERT_TRUE(sub.start(broker.port));
    child_t publisher;
    ASSERT_TRUE(start_publisher(
        &publisher, dir, broker.port,
        {"--camera", "sim", "--topic", "pics", "--pictures-every", "0.2", "--home-assistant"}));
    ASSERT_TRUE(sub.wait_for(has_count("pics/sim-0/picture", 2), wait_ms)) << publisher.err();
    for (const auto& m : sub.on("pics/sim-0/picture")) {
        ASSERT_GE(m.payload.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(m.payload[0]), 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(m.payload[1]), 0xD8) << "not a JPEG";
        std::vector<uint8_t> bytes(m.payload.begin(), m.payload.end());
        cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        ASSERT_EQ(image.cols, 256);
        ASSERT_EQ(image.rows, 192);
        double lo = 0, hi = 0;
        cv::minMaxLoc(image.reshape(1), &lo, &hi);
        EXPECT_GT(hi - lo, 60) << "the room's warm and cold parts look alike";
    }
    bool announced = false;
    for (const auto& m : sub.taken()) {
        if (m.topic.rfind("homeassistant/camera/", 0) == 0 && m.topic.size() > 15 &&
            m.topic.substr(m.topic.size() - 15) == "/picture/config") {
            announced = text(parse(m.payload), "topic") == "pics/sim-0/picture";
        }
    }
    EXPECT_TRUE(announced) << "no Home Assistant camera of the picture topic";
    EXPECT_EQ(terminate(&publisher), 0) << publisher.err();

    child_t refused;
    ASSERT_TRUE(
        start_publisher(&refused, dir, broker.port, {"--camera", "sim", "--pictures-every", "-1"}));
    ASSERT_TRUE(refused.wait(wait_ms));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err().find("--pictures-every must be a number of seconds"), std::string::npos)
        << refused.err();
}
