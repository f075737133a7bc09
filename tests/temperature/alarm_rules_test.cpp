// The region rules against a recording this test makes: one box whose values follow a known
// curve (noise, a passing spike, a ramp, a plateau, a step down, a step back), written as a real
// recording and read back with its recorded timestamps, then measured frame by frame. For each
// rule of a table the state changes the library reports are compared with those a plain
// reference computes from the curve itself (the values the test put in, the slope by least
// squares over the window's frames, the dwell from the recorded times), and with changes worked
// out by hand from the curve's shape. Then the rules' bad input, masks, and the one region walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "recording.h"
#include "sdk/irtemp.h"
#include "support/child_process.h"
#include "temperature/measurement.h"
#include "temperature/measurement_json.h"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr int width = MEASUREMENT_WIDTH;
constexpr int height = MEASUREMENT_HEIGHT;
constexpr int frames = 560;
constexpr int32_t clear = QUILLET_ALARM_NONE;
constexpr int32_t above = QUILLET_ALARM_ABOVE;
constexpr int32_t below = QUILLET_ALARM_BELOW;
constexpr int32_t warning = QUILLET_ALARM_WARNING;
constexpr int32_t rising = QUILLET_ALARM_RISING;

// ---- The curve -------------------------------------------------------------------------------

// Noise of -0.25 .. +0.25 K in steps of 1/16 K, the same every run.
double noise(int i)
{
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 12345u;
    x ^= x >> 13;
    return (static_cast<int>(x % 9) - 4) / 16.0;
}

// The box's coldest pixel at frame i (every value a whole number of 1/16 K, so the recording
// holds it exactly):
//   0 - 99 about 20 with noise; 100 - 104 a passing spike to 80; 105 - 149 about 20 again;
//   150 - 249 a ramp of 0.25 K a frame to 44.75; 250 - 349 about 45; 350 - 449 a step down to
//   about 5; 450 on a clean 20.
double curve(int i)
{
    if (i < 100 || (i >= 105 && i < 150)) {
        return 20.0 + noise(i);
    }
    if (i < 105) {
        return 80.0;
    }
    if (i < 250) {
        return 20.0 + 0.25 * (i - 150);
    }
    if (i < 350) {
        return 45.0 + noise(i);
    }
    if (i < 450) {
        return 5.0 + noise(i);
    }
    return 20.0;
}

// The box's hottest pixel is 2 K above the rest: its maximum, minimum and mean differ.
constexpr double hot_k = 2.0;
constexpr int box_x0 = 10, box_y0 = 10, box_x1 = 13, box_y1 = 13; // 16 pixels, hottest at x1, y1
constexpr double base_set_c = 25.0;                               // the region "base", constant

uint16_t raw_of(double celsius)
{
    return static_cast<uint16_t>(std::lround((celsius + 273.15) * 16.0));
}

// What a pixel recorded at that temperature reads: the nearest raw value, in single precision
// (the curve's values lie 0.025 K below their raw values' temperatures, 273.15 K being no whole
// number of 1/16 K).
double reads(double celsius)
{
    return static_cast<float>(raw_of(celsius) / 16.0 - 273.15);
}

double curve_min(int i)
{
    return reads(curve(i));
}
double curve_max(int i)
{
    return reads(curve(i) + hot_k);
}
double curve_mean(int i)
{
    return (15.0 * curve_min(i) + curve_max(i)) / 16.0;
}
const double base_c = reads(base_set_c);

// Frame times: 40 ms apart, except frames 300 - 319, which came 100 ms apart.
int64_t gap_us(int i)
{
    return i >= 300 && i < 320 ? 100000 : 40000;
}

struct recorded_t {
    std::vector<std::vector<uint16_t>> temps; // the temperature half of each frame
    std::vector<int64_t> time_ns;
};

// Writes the curve as a recording, reads it back: the frames and times the measurement gets.
const recorded_t& recorded()
{
    static recorded_t r;
    if (!r.temps.empty()) {
        return r;
    }
    const std::string path = make_temp_dir("quillet-alarm-rules") + "/curve.mkv";
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.library_version, sizeof info.library_version, "quillet test");
    info.mode_index = -1;
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    EXPECT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
    std::vector<uint16_t> frame(size_t{RECORDING_WIDTH} * RECORDING_HEIGHT, raw_of(20.0));
    uint16_t* temps = frame.data() + size_t{width} * height;
    int64_t t = 5000000;
    for (int i = 0; i < frames; ++i) {
        for (int y = box_y0; y <= box_y1; ++y) {
            for (int x = box_x0; x <= box_x1; ++x) {
                temps[y * width + x] = raw_of(curve(i));
            }
        }
        temps[box_y1 * width + box_x1] = raw_of(curve(i) + hot_k);
        for (int y = 30; y <= 33; ++y) {
            for (int x = 30; x <= 33; ++x) {
                temps[y * width + x] = raw_of(base_set_c);
            }
        }
        EXPECT_EQ(recording_write(w, frame.data(), t, why, sizeof why), 0) << why;
        t += gap_us(i + 1);
    }
    EXPECT_EQ(recording_finish(w, why, sizeof why), 0) << why;

    recording_reader_t* reader = nullptr;
    EXPECT_EQ(recording_open(path.c_str(), &info, &reader, why, sizeof why), 0) << why;
    for (int64_t time_us = 0;
         recording_read(reader, frame.data(), &time_us, why, sizeof why) == 1;) {
        r.temps.emplace_back(temps, temps + size_t{width} * height);
        r.time_ns.push_back(time_us * 1000);
    }
    recording_close(reader);
    EXPECT_EQ(r.temps.size(), size_t{frames});
    return r;
}

// ---- The reference: the rules as the issue words them, computed from the curve ---------------

struct change_t {
    int frame;
    int32_t state;
    bool operator==(const change_t& o) const
    {
        return frame == o.frame && state == o.state;
    }
};

std::string describe(const std::vector<change_t>& changes)
{
    std::string out;
    for (const change_t& c : changes) {
        out += " " + std::to_string(c.frame) + ":" + region_alarm_name(c.state);
    }
    return out.empty() ? " none" : out;
}

// The least-squares slope, K a minute, of the value over the frames of the last window_s, or
// NaN before a whole window has passed since the first frame.
double reference_slope(const std::vector<double>& value, const std::vector<int64_t>& time_ns, int i,
                       double window_s)
{
    const double now = time_ns[static_cast<size_t>(i)] / 1e9;
    if (now - time_ns[0] / 1e9 < window_s - 1e-9) {
        return nan_value;
    }
    double n = 0, st = 0, sv = 0;
    for (int j = i; j >= 0 && time_ns[static_cast<size_t>(j)] / 1e9 >= now - window_s - 1e-9; --j) {
        n += 1;
        st += time_ns[static_cast<size_t>(j)] / 1e9 - now;
        sv += value[static_cast<size_t>(j)];
    }
    double stt = 0, stv = 0;
    const double mt = st / n, mv = sv / n;
    for (int j = i; j >= 0 && time_ns[static_cast<size_t>(j)] / 1e9 >= now - window_s - 1e-9; --j) {
        const double dt = time_ns[static_cast<size_t>(j)] / 1e9 - now - mt;
        stt += dt * dt;
        stv += dt * (value[static_cast<size_t>(j)] - mv);
    }
    return stt > 0 ? stv / stt * 60.0 : nan_value;
}

std::vector<change_t> reference_changes(const quillet_region_t& r, double air_c)
{
    const recorded_t& rec = recorded();
    const auto stat = [&](int i, int32_t which) {
        return which == QUILLET_VALUE_MEAN  ? curve_mean(i)
               : which == QUILLET_VALUE_MIN ? curve_min(i)
                                            : curve_max(i);
    };
    const int32_t for_above = r.value == QUILLET_VALUE_DEFAULT ? QUILLET_VALUE_MAX : r.value;
    const int32_t for_below = r.value == QUILLET_VALUE_DEFAULT ? QUILLET_VALUE_MIN : r.value;
    const double ref = std::strcmp(r.reference, "air") == 0    ? air_c
                       : std::strcmp(r.reference, "base") == 0 ? base_c
                                                               : 0.0;
    std::vector<double> va(frames), vb(frames);
    for (int i = 0; i < frames; ++i) {
        va[static_cast<size_t>(i)] = stat(i, for_above) - ref;
        vb[static_cast<size_t>(i)] = stat(i, for_below) - ref;
    }
    const bool has_rise = !std::isnan(r.rise_k_per_min);
    const bool warns_above = (r.warn & QUILLET_WARN_ABOVE) != 0;
    const bool warns_below = (r.warn & QUILLET_WARN_BELOW) != 0;
    const double h = r.hysteresis_k;
    std::vector<change_t> changes;
    int32_t state = clear;
    int32_t held = clear; // the condition holding since began_s
    double began_s = 0;
    for (int i = 0; i < frames; ++i) {
        const double a = va[static_cast<size_t>(i)], b = vb[static_cast<size_t>(i)];
        const double slope =
            has_rise ? reference_slope(va, rec.time_ns, i, r.rise_window_s) : nan_value;
        // each condition with its own state's hysteresis: raise past the threshold, clear
        // only back past it by h
        const bool is_above = !std::isnan(r.above_c) && a > r.above_c - (state == above ? h : 0.0);
        const bool is_below = !std::isnan(r.below_c) && b < r.below_c + (state == below ? h : 0.0);
        const bool is_rising =
            has_rise && !std::isnan(slope) &&
            (state == rising ? slope >= r.rise_k_per_min / 2 : slope > r.rise_k_per_min);
        const bool is_warning =
            (warns_above && a > r.warn_above_c - (state == warning ? h : 0.0)) ||
            (warns_below && b < r.warn_below_c + (state == warning ? h : 0.0));
        const int32_t now = is_above     ? above
                            : is_below   ? below
                            : is_rising  ? rising
                            : is_warning ? warning
                                         : clear;
        const double t = rec.time_ns[static_cast<size_t>(i)] / 1e9;
        if (now == state) {
            held = state;
            continue;
        }
        if (now != held) {
            held = now;
            began_s = t;
        }
        if (t - began_s >= r.dwell_s - 1e-9) {
            state = now;
            changes.push_back({i, state});
        }
    }
    return changes;
}

// ---- The library -----------------------------------------------------------------------------

quillet_region_t box(const char* name, int x0, int y0, int x1, int y1)
{
    quillet_region_t r;
    region_defaults(&r);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = QUILLET_REGION_BOX;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    return r;
}

struct run_t {
    std::vector<change_t> changes;
    std::vector<quillet_region_result_t> at_change;
};

run_t library_changes(const quillet_region_t& rule, const quillet_measurement_t& m)
{
    const recorded_t& rec = recorded();
    const quillet_region_t regions[2] = {rule, box("base", 30, 30, 33, 33)};
    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES] = "";
    EXPECT_EQ(measurement_compile(&c, &m, regions, 2, reason, sizeof reason), 0) << reason;
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    run_t run;
    int32_t state = clear;
    for (int i = 0; i < frames; ++i) {
        quillet_region_result_t results[QUILLET_MAX_REGIONS];
        measurement_regions(&c, rec.temps[static_cast<size_t>(i)].data(),
                            rec.time_ns[static_cast<size_t>(i)], static_cast<uint64_t>(i) + 1,
                            &alarms, results);
        if (results[0].alarm != state) {
            state = results[0].alarm;
            run.changes.push_back({i, state});
            run.at_change.push_back(results[0]);
        }
    }
    return run;
}

quillet_measurement_t defaults()
{
    quillet_measurement_t m;
    measurement_defaults(&m);
    return m;
}

struct rule_case_t {
    const char* name;
    void (*rule)(quillet_region_t*);
    std::vector<change_t> by_hand; // worked out from the curve's shape ({} where only the
                                   // reference can say, as for a slope over a changing window)
};

TEST(AlarmRules, EachStateChangeAtTheFramePredictedFromTheCurve)
{
    const rule_case_t cases[] = {
        // the maximum (the curve + 2) above 40: the spike, then the ramp from frame 150 + 73
        // (20 + 2 + 0.25 k > 40 from k = 73), clear only at 40 - 0.5 or below (the step down)
        {"above, at once",
         [](quillet_region_t* r) { r->above_c = 40.0; },
         {{100, above}, {105, clear}, {223, above}, {350, clear}}},
        // the spike lasts 0.2 s: a dwell of 0.5 s lets it pass; the ramp is 13 frames (0.52 s)
        // late, the way back too
        {"above with a dwell",
         [](quillet_region_t* r) {
             r->above_c = 40.0;
             r->dwell_s = 0.5;
         },
         {{236, above}, {363, clear}}},
        // the same with the mean (curve + 1/8): from k = 80 on the ramp
        {"above of the mean",
         [](quillet_region_t* r) {
             r->above_c = 40.0;
             r->value = QUILLET_VALUE_MEAN;
         },
         {{100, above}, {105, clear}, {230, above}, {350, clear}}},
        // the minimum below 10, a hysteresis of 1 K, 0.2 s dwell: 5 frames after each step
        {"below with hysteresis and dwell",
         [](quillet_region_t* r) {
             r->below_c = 10.0;
             r->hysteresis_k = 1.0;
             r->dwell_s = 0.2;
         },
         {{355, below}, {455, clear}}},
        // a warning at 30 below the alarm at 40: the ramp warns from k = 33 (max 30.25), the
        // spike goes straight to above; the noise about 45 never flaps (hysteresis 0.5 K)
        {"warning below the alarm",
         [](quillet_region_t* r) {
             r->above_c = 40.0;
             r->warn = QUILLET_WARN_ABOVE;
             r->warn_above_c = 30.0;
         },
         {{100, above}, {105, clear}, {183, warning}, {223, above}, {350, clear}}},
        {"warning on both sides",
         [](quillet_region_t* r) {
             r->warn = QUILLET_WARN_ABOVE | QUILLET_WARN_BELOW;
             r->warn_above_c = 50.0;
             r->warn_below_c = 15.0;
         },
         {{100, warning}, {105, clear}, {350, warning}, {450, clear}}},
        // relative to the air (20): the maximum 20 K over it
        {"above the air",
         [](quillet_region_t* r) {
             r->above_c = 20.0;
             std::strcpy(r->reference, "air");
         },
         {{100, above}, {105, clear}, {223, above}, {350, clear}}},
        // the maximum minus the region base's mean (25): 15.1 K over it is the same frame too
        {"above the base region",
         [](quillet_region_t* r) {
             r->above_c = 15.1;
             std::strcpy(r->reference, "base");
         },
         {{100, above}, {105, clear}, {223, above}, {350, clear}}},
        // the ramp rises 6.25 K a second, 375 K a minute; the spike's edges rise too
        {"rising over one second",
         [](quillet_region_t* r) {
             r->rise_k_per_min = 200.0;
             r->rise_window_s = 1.0;
         },
         {}},
        {"rising with a dwell, over two seconds",
         [](quillet_region_t* r) {
             r->rise_k_per_min = 300.0;
             r->rise_window_s = 2.0;
             r->dwell_s = 0.4;
         },
         {}},
        // above wins over rising, rising over warning
        {"every rule at once",
         [](quillet_region_t* r) {
             r->above_c = 40.0;
             r->below_c = 10.0;
             r->warn = QUILLET_WARN_ABOVE;
             r->warn_above_c = 30.0;
             r->rise_k_per_min = 200.0;
             r->rise_window_s = 1.0;
         },
         {}},
    };
    const quillet_measurement_t m = defaults();
    for (const rule_case_t& c : cases) {
        quillet_region_t r = box("curve", box_x0, box_y0, box_x1, box_y1);
        c.rule(&r);
        const std::vector<change_t> predicted = reference_changes(r, m.air_c);
        const run_t run = library_changes(r, m);
        EXPECT_EQ(run.changes, predicted) << c.name << ":\n  library  " << describe(run.changes)
                                          << "\n  predicted" << describe(predicted);
        if (!c.by_hand.empty()) {
            EXPECT_EQ(predicted, c.by_hand)
                << c.name << ": the reference itself is off:" << describe(predicted);
        }
        // every change names its frame, the state it left and what decided it
        for (size_t k = 0; k < run.at_change.size(); ++k) {
            const quillet_region_result_t& got = run.at_change[k];
            const int frame = run.changes[k].frame;
            EXPECT_EQ(got.changed_sequence, static_cast<uint64_t>(frame) + 1) << c.name;
            EXPECT_EQ(got.previous_alarm, k == 0 ? clear : run.changes[k - 1].state) << c.name;
            const int32_t spoken = got.alarm == clear ? got.previous_alarm : got.alarm;
            // a warning speaks of the level that raised it, on the frame it was raised
            const int raised = got.alarm == clear && k > 0 ? run.changes[k - 1].frame : frame;
            const bool warned_above =
                (r.warn & QUILLET_WARN_ABOVE) != 0 && curve_max(raised) > r.warn_above_c;
            const double threshold = spoken == above    ? r.above_c
                                     : spoken == below  ? r.below_c
                                     : spoken == rising ? r.rise_k_per_min
                                     : warned_above     ? r.warn_above_c
                                                        : r.warn_below_c;
            EXPECT_EQ(got.threshold_c, threshold) << c.name << " at " << frame;
            if (spoken == above || spoken == below) {
                const double ref = std::strcmp(r.reference, "air") == 0    ? m.air_c
                                   : std::strcmp(r.reference, "base") == 0 ? base_c
                                                                           : 0.0;
                const double value = (r.value == QUILLET_VALUE_MEAN ? curve_mean(frame)
                                      : spoken == above             ? curve_max(frame)
                                                                    : curve_min(frame)) -
                                     ref;
                EXPECT_NEAR(got.value_c, value, 1e-4) << c.name << " at " << frame;
            }
        }
    }
}

TEST(AlarmRules, AStateKeptByNameAcrossNewSettingsAndItsRiseSeriesWithIt)
{
    const recorded_t& rec = recorded();
    quillet_region_t r = box("curve", box_x0, box_y0, box_x1, box_y1);
    r.rise_k_per_min = 200.0;
    r.rise_window_s = 1.0;
    const quillet_measurement_t m = defaults();
    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES] = "";
    ASSERT_EQ(measurement_compile(&c, &m, &r, 1, reason, sizeof reason), 0) << reason;
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    const auto run = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            measurement_regions(&c, rec.temps[static_cast<size_t>(i)].data(),
                                rec.time_ns[static_cast<size_t>(i)], static_cast<uint64_t>(i) + 1,
                                &alarms, results);
        }
    };
    run(0, 200); // half way up the ramp, a full window of it behind
    ASSERT_EQ(results[0].alarm, rising) << results[0].value_c << " " << results[0].changed_sequence;
    // a new threshold on the same value: the series and the state stay
    r.rise_k_per_min = 250.0;
    const quillet_region_t other = box("other", 50, 50, 52, 52);
    const quillet_region_t two[2] = {other, r};
    ASSERT_EQ(measurement_compile(&c, &m, two, 2, reason, sizeof reason), 0) << reason;
    region_alarms_follow(&alarms, &c);
    run(200, 201);
    EXPECT_EQ(results[1].alarm, rising);
    EXPECT_NEAR(results[1].value_c, 375.0, 0.5);
    // another window: a new series, no slope until it is full, and the state holds meanwhile
    r.rise_window_s = 2.0;
    ASSERT_EQ(measurement_compile(&c, &m, &r, 1, reason, sizeof reason), 0) << reason;
    region_alarms_follow(&alarms, &c);
    run(201, 202);
    EXPECT_EQ(results[0].alarm, rising);
    EXPECT_TRUE(std::isnan(results[0].value_c));
}

TEST(AlarmRules, AFrameWithoutAValueKeepsTheStateAndBreaksTheDwell)
{
    // at emissivity 0.1 before a reflected 50 degrees, a pixel that reads 20 has no object
    // temperature; one that reads 90 has one, well above 100
    quillet_measurement_t m = defaults();
    m.emissivity = 0.1;
    m.reflected_c = 50.0;
    quillet_region_t r = box("lid", 0, 0, 3, 3);
    r.above_c = 100.0;
    r.dwell_s = 0.2;
    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES] = "";
    ASSERT_EQ(measurement_compile(&c, &m, &r, 1, reason, sizeof reason), 0) << reason;
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    std::vector<uint16_t> hot(size_t{width} * height, raw_of(90.0));
    std::vector<uint16_t> none(size_t{width} * height, raw_of(20.0));
    // hot, hot, none, hot x 6, none, none, hot: 40 ms apart
    const std::string pattern = "hhnhhhhhhnnh";
    std::string states;
    for (size_t i = 0; i < pattern.size(); ++i) {
        quillet_region_result_t results[QUILLET_MAX_REGIONS];
        measurement_regions(&c, (pattern[i] == 'h' ? hot : none).data(),
                            static_cast<int64_t>(i) * 40000000, i + 1, &alarms, results);
        if (pattern[i] == 'n') {
            EXPECT_TRUE(std::isnan(results[0].max_c)) << i;
        } else {
            EXPECT_GT(results[0].max_c, 100.0) << i;
        }
        states += results[0].alarm == above ? 'A' : '.';
    }
    // the first two hot frames are broken off by the frame without a value: the dwell counts
    // again from frame 3 and ends at frame 8 (0.2 s later); the frames without a value keep it
    EXPECT_EQ(states, "........AAAA");
}

// ---- Bad input -------------------------------------------------------------------------------

TEST(AlarmRules, BadRulesAreRefusedWithTheirLine)
{
    const struct {
        const char* name;
        void (*change)(quillet_region_t* regions); // three regions: a, b, c
        const char* reason;
    } cases[] = {
        {"unknown reference", [](quillet_region_t* r) { std::strcpy(r[0].reference, "pipe"); },
         "region 0 \"a\": reference \"pipe\" is no region of this set (nor air)"},
        {"its own reference", [](quillet_region_t* r) { std::strcpy(r[1].reference, "b"); },
         "region 1 \"b\": a region cannot be its own reference"},
        {"a circle of references",
         [](quillet_region_t* r) {
             std::strcpy(r[0].reference, "b");
             std::strcpy(r[1].reference, "c");
             std::strcpy(r[2].reference, "a");
         },
         "region 0 \"a\": references go in a circle (a -> b -> c -> a)"},
        {"a chain is no circle",
         [](quillet_region_t* r) {
             std::strcpy(r[0].reference, "b");
             std::strcpy(r[1].reference, "c");
             std::strcpy(r[2].reference, "air");
         },
         ""},
        {"a mask as the reference",
         [](quillet_region_t* r) {
             r[2].kind = QUILLET_REGION_MASK;
             std::strcpy(r[0].reference, "c");
         },
         "region 0 \"a\": reference \"c\" is a mask, which has no mean"},
        {"a mask with a threshold",
         [](quillet_region_t* r) {
             r[2].kind = QUILLET_REGION_MASK;
             r[2].above_c = 50.0;
         },
         "region 2 \"c\": a mask has no alarm (no threshold, warning, rise or reference)"},
        {"an inverted mask",
         [](quillet_region_t* r) {
             r[2].kind = QUILLET_REGION_MASK;
             r[2].x1 = 1;
         },
         "region 2 \"c\": inverted mask (x0 20, y0 20 past x1 1, y1 25)"},
        {"named air", [](quillet_region_t* r) { std::strcpy(r[1].name, "air"); },
         "region 1 \"air\": the name air is reserved (a reference to the air temperature)"},
        {"dwell -1", [](quillet_region_t* r) { r[1].dwell_s = -1.0; },
         "region 1 \"b\": dwell_s -1 is outside 0 - 3600"},
        {"dwell an hour", [](quillet_region_t* r) { r[1].dwell_s = 3600.0; }, ""},
        {"rise window 0",
         [](quillet_region_t* r) {
             r[1].rise_k_per_min = 5.0;
             r[1].rise_window_s = 0.0;
         },
         "region 1 \"b\": rise_window_s 0 is outside 1 - 600"},
        {"rise window of a rule not there", [](quillet_region_t* r) { r[1].rise_window_s = 0.0; },
         ""},
        {"a falling rise", [](quillet_region_t* r) { r[1].rise_k_per_min = -2.0; },
         "region 1 \"b\": rise_k_per_min -2 is not above 0 (0 or NaN: no rise alarm)"},
        {"a warning level not a number",
         [](quillet_region_t* r) {
             r[1].warn = QUILLET_WARN_BELOW;
             r[1].warn_below_c = nan_value;
         },
         "region 1 \"b\": warn_below_c nan: a warning level needs a finite number"},
        {"an unknown warn", [](quillet_region_t* r) { r[1].warn = 4; },
         "region 1 \"b\": unknown warn 4 (1 above, 2 below, 3 both)"},
        {"an unknown value", [](quillet_region_t* r) { r[1].value = 4; },
         "region 1 \"b\": unknown value 4 (0 default, 1 max, 2 min, 3 mean)"},
    };
    for (const auto& c : cases) {
        quillet_region_t regions[3] = {box("a", 0, 0, 5, 5), box("b", 10, 10, 15, 15),
                                       box("c", 20, 20, 25, 25)};
        c.change(regions);
        char reason[MEASUREMENT_REASON_BYTES] = "unchanged";
        const int rc = regions_check(regions, 3, reason, sizeof reason);
        if (c.reason[0] == '\0') {
            EXPECT_EQ(rc, 0) << c.name << ": " << reason;
            continue;
        }
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
        // and a compiled set stays as it was
        compiled_measurement_t compiled{};
        const quillet_measurement_t m = defaults();
        const quillet_region_t one = box("kept", 1, 1, 2, 2);
        ASSERT_EQ(measurement_compile(&compiled, &m, &one, 1, reason, sizeof reason), 0);
        EXPECT_EQ(measurement_compile(&compiled, &m, regions, 3, reason, sizeof reason), -1);
        EXPECT_EQ(compiled.region_count, 1) << c.name;
        EXPECT_STREQ(compiled.regions[0].name, "kept") << c.name;
    }
}

TEST(AlarmRules, TheRulesTravelAsJsonAndItsBadInputIsRefused)
{
    quillet_region_t r = box("kettle", 10, 20, 30, 40);
    r.warn = QUILLET_WARN_ABOVE;
    r.warn_above_c = 45.5;
    r.dwell_s = 2.5;
    r.rise_k_per_min = 3.0;
    r.rise_window_s = 30.0;
    r.value = QUILLET_VALUE_MEAN;
    std::strcpy(r.reference, "air");
    quillet_region_t mask = box("lid", 12, 22, 14, 24);
    mask.kind = QUILLET_REGION_MASK;
    const quillet_region_t both[2] = {r, mask};
    const std::string text = measurement_to_json(nullptr, both, 2);
    EXPECT_NE(text.find("\"warn_above_c\":45.5"), std::string::npos) << text;
    EXPECT_NE(text.find("\"value\":\"mean\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"kind\":\"mask\""), std::string::npos) << text;
    EXPECT_EQ(text.find("warn_below_c"), std::string::npos) << text; // not in use, not written
    quillet_region_t back[QUILLET_MAX_REGIONS];
    int count = 0;
    char reason[MEASUREMENT_REASON_BYTES + 64] = "";
    ASSERT_EQ(
        measurement_from_json(text.c_str(), nullptr, back, &count, nullptr, reason, sizeof reason),
        0)
        << reason;
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::memcmp(&back[0], &r, sizeof r), 0) << measurement_to_json(nullptr, back, 1);
    EXPECT_EQ(std::memcmp(&back[1], &mask, sizeof mask), 0);

    const struct {
        const char* text;
        const char* reason;
    } refused[] = {
        {R"({"regions":[{"name":"a","kind":"mask","x0":3,"y0":4}]})",
         "regions[0]: a mask is a box, not a spot: give x1 and y1"},
        {R"({"regions":[{"name":"a","x0":3,"y0":4,"rise_window_s":0}]})",
         "regions[0].rise_window_s: 0 is not a number of seconds from 1 to 600"},
        {R"({"regions":[{"name":"a","x0":3,"y0":4,"dwell_s":-1}]})",
         "region 0 \"a\": dwell_s -1 is outside 0 - 3600"},
        {R"({"regions":[{"name":"a","x0":3,"y0":4,"reference":"a"}]})",
         "region 0 \"a\": a region cannot be its own reference"},
        {R"({"regions":[{"name":"a","x0":3,"y0":4,"value":"median"}]})",
         "regions[0].value: \"max\", \"min\", \"mean\" or \"default\" expected"},
    };
    for (const auto& c : refused) {
        quillet_region_t kept[QUILLET_MAX_REGIONS] = {r};
        int kept_count = 1;
        EXPECT_EQ(measurement_from_json(c.text, nullptr, kept, &kept_count, nullptr, reason,
                                        sizeof reason),
                  -1)
            << c.text;
        EXPECT_STREQ(reason, c.reason) << c.text;
        EXPECT_EQ(kept_count, 1) << c.text;
        EXPECT_STREQ(kept[0].name, "kettle") << c.text;
    }
    // a warning level of null takes the warning away
    ASSERT_EQ(measurement_from_json(R"({"regions":[{"name":"a","warn_above_c":null}]})", nullptr,
                                    back, &count, nullptr, reason, sizeof reason),
              0)
        << reason;
    EXPECT_EQ(back[0].warn, 0);
}

// ---- Older records ---------------------------------------------------------------------------

TEST(AlarmRules, AnArrayOfOlderRecordsIsReadWithItsOwnStride)
{
    // two records of the older size, back to back, as a host built before the rules passes them
    std::vector<unsigned char> bytes(2 * QUILLET_REGION_SIZE_V1, 0xAB);
    quillet_region_t a = box("a", 1, 2, 3, 4);
    a.above_c = 30.0;
    a.size = QUILLET_REGION_SIZE_V1;
    quillet_region_t b = box("b", 5, 6, 7, 8);
    b.size = QUILLET_REGION_SIZE_V1;
    std::memcpy(bytes.data(), &a, QUILLET_REGION_SIZE_V1);
    std::memcpy(bytes.data() + QUILLET_REGION_SIZE_V1, &b, QUILLET_REGION_SIZE_V1);
    quillet_region_t out[QUILLET_MAX_REGIONS];
    char reason[MEASUREMENT_REASON_BYTES] = "";
    ASSERT_EQ(regions_read(reinterpret_cast<const quillet_region_t*>(bytes.data()), 2, out, reason,
                           sizeof reason),
              0)
        << reason;
    EXPECT_STREQ(out[1].name, "b");
    EXPECT_EQ(out[1].x1, 7);
    EXPECT_EQ(out[0].above_c, 30.0);
    EXPECT_EQ(out[0].size, sizeof(quillet_region_t));
    // the rules the older record lacks are the defaults, not the bytes that follow it
    EXPECT_EQ(out[0].warn, 0);
    EXPECT_EQ(out[0].dwell_s, 0.0);
    EXPECT_EQ(out[0].reference[0], '\0');
    EXPECT_EQ(regions_check(out, 2, reason, sizeof reason), 0) << reason;

    // one size for the array
    b.size = sizeof(quillet_region_t);
    std::memcpy(bytes.data() + QUILLET_REGION_SIZE_V1, &b, sizeof b.size);
    EXPECT_EQ(regions_read(reinterpret_cast<const quillet_region_t*>(bytes.data()), 2, out, reason,
                           sizeof reason),
              -1);
    EXPECT_STREQ(reason, "region 1: size 168, but region 0's is 88 (one size for the array)");
    a.size = 100;
    EXPECT_EQ(regions_read(&a, 1, out, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "region 0: size 100, expected 168 (or 88, the older record)");
}

// ---- Masks and the one walk ------------------------------------------------------------------

TEST(AlarmRules, AMaskTakesItsPixelsOutOfEveryRegionAndTheFrame)
{
    std::vector<uint16_t> frame(size_t{width} * height, raw_of(20.0));
    frame[50 * width + 60] = raw_of(95.0); // the kettle, inside the box
    frame[52 * width + 64] = raw_of(30.0); // something warm beside it
    quillet_region_t room = box("room", 40, 40, 80, 60);
    room.above_c = 50.0;
    quillet_region_t mask = box("kettle", 58, 48, 62, 52);
    mask.kind = QUILLET_REGION_MASK;
    quillet_region_t spot = box("under", 60, 50, 60, 50);
    spot.kind = QUILLET_REGION_SPOT;
    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES] = "";
    const quillet_measurement_t m = defaults();
    const quillet_region_t regions[3] = {room, mask, spot};
    ASSERT_EQ(measurement_compile(&c, &m, regions, 3, reason, sizeof reason), 0) << reason;
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    measurement_regions(&c, frame.data(), 0, 1, &alarms, results);
    EXPECT_NEAR(results[0].max_c, 30.0, 0.04);
    EXPECT_EQ(results[0].max_x, 64);
    EXPECT_EQ(results[0].alarm, clear);
    // the room's mean over its pixels outside the mask
    const int counted = 41 * 21 - 25;
    EXPECT_NEAR(results[0].mean_c, reads(20.0) + (reads(30.0) - reads(20.0)) / counted, 1e-4);
    for (int i : {1, 2}) {
        EXPECT_TRUE(std::isnan(results[i].max_c)) << i;
        EXPECT_TRUE(std::isnan(results[i].mean_c)) << i;
        EXPECT_EQ(results[i].max_x, -1) << i;
        EXPECT_EQ(results[i].alarm, clear) << i;
    }
    std::vector<float> celsius(frame.size());
    measurement_frame_celsius(&c, frame.data(), celsius.data());
    float hottest = -1000.0f;
    int nan_pixels = 0;
    for (float v : celsius) {
        nan_pixels += std::isnan(v) ? 1 : 0;
        hottest = std::isnan(v) ? hottest : std::max(hottest, v);
    }
    EXPECT_EQ(nan_pixels, 25);
    EXPECT_NEAR(hottest, 30.0, 0.04);
    EXPECT_TRUE(std::isnan(celsius[48 * width + 58]));
    EXPECT_FALSE(std::isnan(celsius[47 * width + 58]));
    EXPECT_FALSE(std::isnan(celsius[52 * width + 63]));
}

TEST(AlarmRules, EveryRegionQueryKeepsTheFirstExtremeInReadingOrder)
{
    // a line from bottom right to top left over pixels that are all equal but one colder pair:
    // walked backwards, the first extreme in reading order is the one nearest the top left
    std::vector<uint16_t> frame(size_t{width} * height, raw_of(30.0));
    frame[40 * width + 40] = raw_of(10.0);
    frame[41 * width + 41] = raw_of(10.0);
    const image_res_t res = {width, height};
    const temp_line_t backwards = {45, 45, 35, 35};
    temp_info_t raw{};
    ASSERT_EQ(get_line_temp(frame.data(), res, backwards, &raw), 0);
    EXPECT_EQ(raw.min_x, 40);
    EXPECT_EQ(raw.min_y, 40);
    EXPECT_EQ(raw.max_x, 35);
    EXPECT_EQ(raw.max_y, 35);

    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES] = "";
    const quillet_measurement_t m = defaults();
    quillet_region_t line = box("line", 45, 45, 35, 35);
    line.kind = QUILLET_REGION_LINE;
    quillet_region_t forwards = box("forwards", 35, 35, 45, 45);
    forwards.kind = QUILLET_REGION_LINE;
    const quillet_region_t square = box("square", 35, 35, 45, 45);
    const quillet_region_t regions[3] = {line, forwards, square};
    ASSERT_EQ(measurement_compile(&c, &m, regions, 3, reason, sizeof reason), 0) << reason;
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    measurement_regions(&c, frame.data(), &alarms, results);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].min_x, 40) << regions[i].name;
        EXPECT_EQ(results[i].min_y, 40) << regions[i].name;
        EXPECT_EQ(results[i].max_x, 35) << regions[i].name;
        EXPECT_EQ(results[i].max_y, 35) << regions[i].name;
    }
}

} // namespace
