// The measurement module: the checks of settings and regions with their reasons, the compiled
// tables (against the radiometric reference, and rebuilt only when a setting changes), region
// statistics on tiny fixtures, alarms with hysteresis, and whole frames in degrees Celsius.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "radiometry_reference.h"
#include "temperature/measurement.h"
#include "temperature/region_queries.h"

namespace {

// NaN never compares equal, not even to itself, so expected NaN results are tested with std::isnan
// and not with EXPECT_EQ.
const double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr int width = MEASUREMENT_WIDTH;
constexpr int height = MEASUREMENT_HEIGHT;

// The record is uninitialised until measurement_defaults fills it. Tests change single fields of
// this copy, so a test that hands the reference its own numbers also depends on the default values
// staying as they are.
quillet_measurement_t defaults()
{
    quillet_measurement_t m;
    measurement_defaults(&m);
    return m;
}

// region_defaults runs first, so the thresholds, hysteresis and emissivity that a test does not
// set hold defaults and not leftover memory. snprintf cuts a long name to 31 characters and a
// terminator, so names that break the rules have to be written into the field directly. A spot can
// leave out x1 and y1.
quillet_region_t region(const char* name, int32_t kind, int32_t x0, int32_t y0, int32_t x1 = 0,
                        int32_t y1 = 0)
{
    quillet_region_t r;
    region_defaults(&r);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = kind;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    return r;
}

// raw value of a temperature in degrees Celsius, to the nearest 1/16 K
uint16_t raw_of(double celsius)
{
    // Rounding moves most temperatures a little: 20.0 gives 293.15 * 16 = 4690.4, so raw 4690,
    // which reads back as 19.975. Expected values therefore go through celsius_of(raw_of(t)) and
    // are not compared with t itself.
    return static_cast<uint16_t>(std::lround((celsius + 273.15) * 16.0));
}

// the camera's own temperature of a raw value, as the identity table holds it
double celsius_of(uint16_t raw)
{
    // Calculated in double and rounded once to float, because the compiled tables hold floats.
    // Without the cast the exact comparisons with EXPECT_EQ would fail in the last digits.
    return static_cast<float>(raw / 16.0 - 273.15);
}

// A frame in row order with every pixel at 20 degrees to begin with, so a test sets only the
// pixels that matter to it. Pixel (13, 22) is element 22 * 256 + 13 = 5645. The coordinates are
// not checked, so they must lie inside the frame.
struct frame_t {
    std::vector<uint16_t> raw = std::vector<uint16_t>(width * height, raw_of(20.0));
    uint16_t& at(int x, int y)
    {
        return raw[static_cast<size_t>(y) * width + x];
    }
};

// Compiles into an empty record, so nothing carries over from an earlier compile; tests about
// recompiling call measurement_compile on their own record instead. EXPECT is used because the
// ASSERT macros need a function that returns void, so after a refusal the test goes on with
// whatever c holds.
compiled_measurement_t compile(const quillet_measurement_t& m,
                               const std::vector<quillet_region_t>& regions)
{
    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES] = "";
    EXPECT_EQ(measurement_compile(&c, &m, regions.data(), static_cast<int>(regions.size()), reason,
                                  sizeof reason),
              0)
        << reason;
    return c;
}

// ---- Checks ----------------------------------------------------------------------------------

TEST(MeasurementChecks, SettingsOutOfRangeAreRefusedWithTheirField)
{
    // Each case makes one change to good defaults, so the refusal can only come from that field.
    // Values on a limit (0.01, 2000) are accepted and those past it refused. NaN has cases of its
    // own because it is neither below nor above a limit, so a plain range comparison would let it
    // through.
    const struct {
        void (*change)(quillet_measurement_t*);
        const char* reason; // "" when the settings are good
    } cases[] = {
        {[](quillet_measurement_t*) {}, ""},
        {[](quillet_measurement_t* m) { m->size -= 8; },
         "measurement settings of size 96, expected 104"},
        {[](quillet_measurement_t* m) { m->emissivity = 0.005; },
         "emissivity 0.005 is outside 0.01 - 1"},
        {[](quillet_measurement_t* m) { m->emissivity = 0.01; }, ""},
        {[](quillet_measurement_t* m) { m->emissivity = nan_value; },
         "emissivity: a number is needed, not NaN"},
        {[](quillet_measurement_t* m) { m->reflected_c = -100.5; },
         "reflected_c -100.5 is outside -100 - 2000"},
        {[](quillet_measurement_t* m) { m->air_c = 2000.0; }, ""},
        {[](quillet_measurement_t* m) { m->air_c = HUGE_VAL; }, "air_c inf is outside -100 - 2000"},
        {[](quillet_measurement_t* m) { m->humidity = 1.2; }, "humidity 1.2 is outside 0 - 1"},
        {[](quillet_measurement_t* m) { m->distance_m = -1.0; },
         "distance_m -1 is outside 0 - 10000"},
        {[](quillet_measurement_t* m) { m->window_transmission = 0.0; },
         "window_transmission 0 is outside 0.01 - 1"},
        {[](quillet_measurement_t* m) { m->window_c = 35.0; }, ""},
        {[](quillet_measurement_t* m) { m->window_c = 2500.0; },
         "window_c 2500 is outside -100 - 2000"},
        {[](quillet_measurement_t* m) { m->planck[4] = nan_value; },
         "planck[4]: a finite number is needed, not nan"},
        {[](quillet_measurement_t* m) { m->planck[0] = 15000.0; },
         "planck 15000,0,0,0,0: R1, R2 and B must be above 0 and F not below 0 (all 0: the 8-14 "
         "um band)"},
        {[](quillet_measurement_t* m) {
             // All five values are set together, since the case before shows that one alone is
             // refused. The last one may be negative.
             const double p[5] = {15000.0, 0.0125, 1430.0, 1.0, -200.0};
             std::memcpy(m->planck, p, sizeof p);
         },
         ""},
    };
    for (const auto& c : cases) {
        quillet_measurement_t m = defaults();
        c.change(&m);
        // The text put in beforehand shows whether the check wrote a reason: a refusal that left
        // the buffer alone would fail the comparison below with "unchanged".
        char reason[MEASUREMENT_REASON_BYTES] = "unchanged";
        const int result = measurement_check(&m, reason, sizeof reason);
        if (c.reason[0] == '\0') {
            EXPECT_EQ(result, 0) << reason;
        } else {
            EXPECT_EQ(result, -1) << c.reason;
            EXPECT_STREQ(reason, c.reason);
        }
    }
    char reason[MEASUREMENT_REASON_BYTES];
    EXPECT_EQ(measurement_check(nullptr, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "no measurement settings");
}

TEST(MeasurementChecks, BadRegionsAreRefusedNamingTheRegion)
{
    // A valid box that each case copies and then spoils in one respect. Its numbers come back in
    // the expected messages, such as x1 30 and y1 40 for the inverted box.
    const quillet_region_t good = region("pipe", QUILLET_REGION_BOX, 10, 20, 30, 40);
    const struct {
        const char* name;
        void (*change)(quillet_region_t*);
        const char* reason;
    } cases[] = {
        {"good", [](quillet_region_t*) {}, ""},
        {"spot's second point unused",
         [](quillet_region_t* r) {
             // Only the first point of a spot counts, so 999 is accepted here although a box with
             // that x1 would lie outside the frame.
             r->kind = QUILLET_REGION_SPOT;
             r->x1 = 999;
         },
         ""},
        {"frame's last pixel",
         [](quillet_region_t* r) {
             // Coordinates count from 0, so (255, 191) is the last pixel of the 256 x 192 frame,
             // and 256 or 192 is already outside.
             r->x1 = 255;
             r->y1 = 191;
         },
         ""},
        {"wrong size", [](quillet_region_t* r) { r->size = 8; },
         "region 1: size 8, expected 168 (or 88, the older record)"},
        {"unnamed", [](quillet_region_t* r) { r->name[0] = '\0'; }, "region 1: no name"},
        {"name fills the field", [](quillet_region_t* r) { std::memset(r->name, 'a', 32); },
         "region 1: name longer than 31 characters"},
        {"31 characters",
         [](quillet_region_t* r) {
             // 31 characters and the terminator fill the 32 bytes exactly. The case before fills
             // all 32 and leaves no terminator, so the check must find the length without reading
             // past the field.
             std::memset(r->name, 'a', 31);
             r->name[31] = '\0';
         },
         ""},
        {"slash", [](quillet_region_t* r) { std::strcpy(r->name, "hall/2"); },
         "region 1: name has '/' at 4 (only A-Z a-z 0-9 _ -)"},
        {"space", [](quillet_region_t* r) { std::strcpy(r->name, "a b"); },
         "region 1: name has byte 20 at 1 (only A-Z a-z 0-9 _ -)"},
        {"not ASCII", [](quillet_region_t* r) { std::strcpy(r->name, "caf\xc3\xa9"); },
         "region 1: name has byte C3 at 3 (only A-Z a-z 0-9 _ -)"},
        {"all the characters", [](quillet_region_t* r) { std::strcpy(r->name, "Az09_-"); }, ""},
        {"unknown kind", [](quillet_region_t* r) { r->kind = 4; },
         "region 1 \"pipe\": unknown kind 4 (0 spot, 1 box, 2 line, 3 mask)"},
        {"first point right of the frame", [](quillet_region_t* r) { r->x0 = 256; },
         "region 1 \"pipe\": point (256, 20) is outside the 256 x 192 frame"},
        {"second point below the frame", [](quillet_region_t* r) { r->y1 = 192; },
         "region 1 \"pipe\": point (30, 192) is outside the 256 x 192 frame"},
        {"negative", [](quillet_region_t* r) { r->y0 = -1; },
         "region 1 \"pipe\": point (10, -1) is outside the 256 x 192 frame"},
        {"inverted box", [](quillet_region_t* r) { r->x0 = 31; },
         "region 1 \"pipe\": inverted box (x0 31, y0 20 past x1 30, y1 40)"},
        {"line may run backwards",
         [](quillet_region_t* r) {
             // From (31, 41) back to (30, 40): the same points would be an inverted box, but a
             // line has a direction and may run either way.
             r->kind = QUILLET_REGION_LINE;
             r->x0 = 31;
             r->y0 = 41;
         },
         ""},
        {"emissivity 0", [](quillet_region_t* r) { r->emissivity = 0.0; },
         "region 1 \"pipe\": emissivity 0 is outside 0.01 - 1 (NaN: the camera's)"},
        {"emissivity of its own", [](quillet_region_t* r) { r->emissivity = 0.6; }, ""},
        {"threshold infinite", [](quillet_region_t* r) { r->below_c = -HUGE_VAL; },
         "region 1 \"pipe\": below_c is infinite (NaN: no alarm)"},
        {"hysteresis too large", [](quillet_region_t* r) { r->hysteresis_k = 100.5; },
         "region 1 \"pipe\": hysteresis_k 100.5 is outside 0 - 100"},
        {"hysteresis NaN", [](quillet_region_t* r) { r->hysteresis_k = nan_value; },
         "region 1 \"pipe\": hysteresis_k nan is outside 0 - 100"},
        {"duplicate", [](quillet_region_t* r) { std::strcpy(r->name, "kettle"); },
         "region 1 \"kettle\": the name of region 0 too"},
    };
    for (const auto& c : cases) {
        // The changed region comes second, so the messages must say "region 1", which a check that
        // always reported 0 would fail. The kettle in front of it gives the duplicate case a name
        // to collide with.
        quillet_region_t regions[2] = {region("kettle", QUILLET_REGION_SPOT, 5, 5), good};
        c.change(&regions[1]);
        char reason[MEASUREMENT_REASON_BYTES] = "unchanged";
        const int result = regions_check(regions, 2, reason, sizeof reason);
        if (c.reason[0] == '\0') {
            EXPECT_EQ(result, 0) << c.name << ": " << reason;
        } else {
            EXPECT_EQ(result, -1) << c.name;
            EXPECT_STREQ(reason, c.reason) << c.name;
        }
    }
    char reason[MEASUREMENT_REASON_BYTES];
    // One region more than allowed, each with a name of its own, r0 to r32. With the copied name
    // "pipe" the duplicate check would refuse them before the count could be tested.
    std::vector<quillet_region_t> many(QUILLET_MAX_REGIONS + 1, good);
    for (size_t i = 0; i < many.size(); ++i) {
        std::snprintf(many[i].name, sizeof many[i].name, "r%u", static_cast<unsigned>(i));
    }
    EXPECT_EQ(regions_check(many.data(), QUILLET_MAX_REGIONS, reason, sizeof reason), 0);
    EXPECT_EQ(regions_check(many.data(), QUILLET_MAX_REGIONS + 1, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "33 regions: 0 - 32 may be set");
    EXPECT_EQ(regions_check(nullptr, 0, reason, sizeof reason), 0); // clears them
    // A null pointer is accepted only with a count of 0; with a count of 1 it must be refused and
    // not read.
    EXPECT_EQ(regions_check(nullptr, 1, reason, sizeof reason), -1);
}

// ---- Region statistics -----------------------------------------------------------------------

TEST(MeasurementRegions, SpotAndBoxCornersInclusive)
{
    frame_t f;
    // a box from (10, 20) to (13, 22): its coldest pixel in one corner, its hottest in the
    // opposite one, and hotter and colder pixels just outside each side
    f.at(10, 20) = raw_of(5.0);
    f.at(13, 22) = raw_of(60.0);
    // One column too many on the right or one row too many below would raise max_c to about 90.
    // One too many on the left or above would lower min_c to about -20.
    f.at(14, 22) = raw_of(90.0);
    f.at(13, 23) = raw_of(90.0);
    f.at(9, 20) = raw_of(-20.0);
    f.at(10, 19) = raw_of(-20.0);
    f.at(40, 50) = raw_of(37.5);
    const compiled_measurement_t c =
        compile(defaults(), {region("box", QUILLET_REGION_BOX, 10, 20, 13, 22),
                             region("spot", QUILLET_REGION_SPOT, 40, 50),
                             region("pixel", QUILLET_REGION_BOX, 13, 22, 13, 22)});
    region_alarms_t alarms{};
    // Ties the alarm states to the compiled regions. It comes after each compile and before the
    // first measurement_regions, which reads and updates those states.
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    // Writes one result for each region in the order they were compiled, so results[0] is the box,
    // results[1] the spot and results[2] the single pixel.
    measurement_regions(&c, f.raw.data(), &alarms, results);

    const quillet_region_result_t& box = results[0];
    EXPECT_STREQ(box.name, "box");
    EXPECT_EQ(box.size, sizeof box);
    EXPECT_EQ(box.min_c, celsius_of(raw_of(5.0)));
    EXPECT_EQ(box.max_c, celsius_of(raw_of(60.0)));
    EXPECT_EQ(box.min_x, 10);
    EXPECT_EQ(box.min_y, 20);
    EXPECT_EQ(box.max_x, 13);
    EXPECT_EQ(box.max_y, 22);
    // 4 x 3 pixels: ten at 20 degrees and the two corners
    const double mean =
        (10 * celsius_of(raw_of(20.0)) + celsius_of(raw_of(5.0)) + celsius_of(raw_of(60.0))) / 12;
    // About 22.06 degrees. The minimum and maximum are copied from the table and compared exactly,
    // but a mean depends on the order of adding, so it gets a small tolerance.
    EXPECT_NEAR(box.mean_c, mean, 1e-9);
    EXPECT_EQ(box.alarm, QUILLET_ALARM_NONE);

    const quillet_region_result_t& spot = results[1];
    EXPECT_EQ(spot.min_c, celsius_of(raw_of(37.5)));
    EXPECT_EQ(spot.max_c, spot.min_c);
    EXPECT_EQ(spot.mean_c, spot.min_c);
    EXPECT_EQ(spot.max_x, 40);
    EXPECT_EQ(spot.max_y, 50);
    // A box whose two corners are the same pixel is valid and covers that one pixel, because both
    // corners belong to it.
    EXPECT_EQ(results[2].mean_c, celsius_of(raw_of(60.0)));
}

TEST(MeasurementRegions, LineCoversItsPixelsWithBothEnds)
{
    using point_t = std::pair<int, int>;
    const struct {
        quillet_region_t line;
        // A line has one pixel for each step along its longer axis, with the other coordinate
        // rounded. From (0, 0) to (7, 3) that is 8 pixels; at x = 2 the exact y is 0.86, which
        // gives 1.
        std::vector<point_t> pixels; // the straight line's pixels, first point first
    } cases[] = {
        {region("shallow", QUILLET_REGION_LINE, 0, 0, 7, 3),
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}}},
        {region("steep_back", QUILLET_REGION_LINE, 2, 9, 0, 2),
         {{2, 9}, {2, 8}, {1, 7}, {1, 6}, {1, 5}, {1, 4}, {0, 3}, {0, 2}}},
        {region("up", QUILLET_REGION_LINE, 3, 5, 3, 1), {{3, 5}, {3, 4}, {3, 3}, {3, 2}, {3, 1}}},
        {region("diagonal", QUILLET_REGION_LINE, 250, 186, 255, 191),
         {{250, 186}, {251, 187}, {252, 188}, {253, 189}, {254, 190}, {255, 191}}},
        {region("one_pixel", QUILLET_REGION_LINE, 255, 0, 255, 0), {{255, 0}}},
    };
    for (const auto& c : cases) {
        const compiled_measurement_t compiled = compile(defaults(), {c.line});
        region_alarms_t alarms{};
        region_alarms_follow(&alarms, &compiled);
        // every pixel of the line in turn the hottest: each is on it; every other pixel of the
        // frame much colder than the line: none of them is
        for (const point_t& hot : c.pixels) {
            frame_t f;
            // A pixel wrongly taken from outside the line would pull min_c down to about -30,
            // where 20 is expected.
            std::fill(f.raw.begin(), f.raw.end(), raw_of(-30.0));
            for (const point_t& p : c.pixels) {
                f.at(p.first, p.second) = raw_of(20.0);
            }
            f.at(hot.first, hot.second) = raw_of(80.0);
            quillet_region_result_t result;
            measurement_regions(&compiled, f.raw.data(), &alarms, &result);
            EXPECT_EQ(result.max_x, hot.first) << c.line.name;
            EXPECT_EQ(result.max_y, hot.second) << c.line.name;
            // On a line of one pixel the hot pixel is also the coldest, so the minimum equals the
            // maximum there.
            EXPECT_EQ(result.min_c, c.pixels.size() > 1 ? celsius_of(raw_of(20.0)) : result.max_c)
                << c.line.name;
            const double mean =
                ((c.pixels.size() - 1) * celsius_of(raw_of(20.0)) + celsius_of(raw_of(80.0))) /
                c.pixels.size();
            // The mean finds what minimum and maximum cannot. With 8 pixels it is about 27.5; if
            // the hot pixel were counted twice it would be about 33.3.
            EXPECT_NEAR(result.mean_c, mean, 1e-9) << c.line.name << ": pixels counted twice?";
        }
    }
}

TEST(MeasurementRegions, NaNPixelsAreLeftOutAndAnAllNaNRegionKeepsItsAlarm)
{
    // at emissivity 0.95 raw 0 (0 K) has no object temperature
    quillet_measurement_t m = defaults();
    // Below an emissivity of 1 part of the signal is reflected radiation, which is subtracted. At
    // raw 0 there is nothing to subtract it from, so the table holds NaN.
    m.emissivity = 0.95;
    quillet_region_t box = region("box", QUILLET_REGION_BOX, 0, 0, 2, 0);
    box.above_c = 30.0;
    const compiled_measurement_t c = compile(m, {box, region("dark", QUILLET_REGION_SPOT, 1, 0)});
    // Index -1 gives the camera's own table, 0 and up the table a region uses. ASSERT stops here
    // because the rest of the test means nothing unless raw 0 is NaN.
    ASSERT_TRUE(std::isnan(measurement_table(&c, -1)[0]));
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];

    frame_t f;
    f.at(0, 0) = raw_of(50.0);
    f.at(1, 0) = 0;
    f.at(2, 0) = raw_of(40.0);
    measurement_regions(&c, f.raw.data(), &alarms, results);
    const float* table = measurement_table(&c, 0);
    EXPECT_EQ(results[0].max_c, table[raw_of(50.0)]);
    EXPECT_EQ(results[0].min_c, table[raw_of(40.0)]);
    EXPECT_EQ(results[0].min_x, 2);
    // The sum is divided by the 2 pixels that have a temperature and not by the 3 in the box.
    // Expected values come from the table, since at emissivity 0.95 celsius_of no longer applies.
    EXPECT_NEAR(results[0].mean_c, (double{table[raw_of(50.0)]} + table[raw_of(40.0)]) / 2, 1e-9);
    EXPECT_EQ(results[0].alarm, QUILLET_ALARM_ABOVE);
    EXPECT_TRUE(std::isnan(results[1].min_c) && std::isnan(results[1].max_c) &&
                std::isnan(results[1].mean_c));
    // With no usable pixel there is no position to report, and -1 cannot be mistaken for a pixel
    // of the frame.
    EXPECT_EQ(results[1].min_x, -1);
    EXPECT_EQ(results[1].max_y, -1);

    // the whole box dark: no results, and the alarm stays as it was
    f.at(0, 0) = f.at(2, 0) = 0;
    // Without a temperature there is no evidence that the box has cooled, so dark pixels must not
    // clear an alarm.
    measurement_regions(&c, f.raw.data(), &alarms, results);
    EXPECT_TRUE(std::isnan(results[0].max_c));
    EXPECT_EQ(results[0].max_x, -1);
    EXPECT_EQ(results[0].alarm, QUILLET_ALARM_ABOVE);
    // One readable pixel is enough for results again. It is well below the threshold of 30, so now
    // the alarm clears.
    f.at(0, 0) = raw_of(20.0);
    measurement_regions(&c, f.raw.data(), &alarms, results);
    EXPECT_EQ(results[0].alarm, QUILLET_ALARM_NONE);
}

// ---- Alarms ----------------------------------------------------------------------------------

// The alarms of a box after each frame whose hottest and coldest pixels are given.
std::vector<int32_t> alarm_run(const quillet_region_t& r, const std::vector<double>& hottest,
                               const std::vector<double>& coldest)
{
    // Compiled and followed once, outside the loop, so the alarm state carries over from frame to
    // frame; hysteresis depends on that. Both lists must have the same length.
    const compiled_measurement_t c = compile(defaults(), {r});
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    std::vector<int32_t> seen;
    for (size_t i = 0; i < hottest.size(); ++i) {
        frame_t f;
        // The background lies midway, for example 38 between 70 and 6, so it is never the hottest
        // or coldest pixel. These two go into opposite corners, which must be different pixels or
        // the second would overwrite the first.
        std::fill(f.raw.begin(), f.raw.end(), raw_of((hottest[i] + coldest[i]) / 2));
        f.at(r.x0, r.y0) = raw_of(hottest[i]);
        f.at(r.x1, r.y1) = raw_of(coldest[i]);
        quillet_region_result_t result;
        measurement_regions(&c, f.raw.data(), &alarms, &result);
        seen.push_back(result.alarm);
    }
    return seen;
}

TEST(MeasurementAlarms, RaiseOnceAndClearOnceOnNoisyValues)
{
    quillet_region_t r = region("kettle", QUILLET_REGION_BOX, 4, 4, 8, 8);
    r.above_c = 90.0;
    // The alarm is raised above 90 and cleared only below 90 - 0.5 = 89.5. So 89.55 still holds
    // it, 89.4 clears it, and the 89.7 and 89.9 that follow do not raise it again.
    r.hysteresis_k = 0.5;
    // heating through the threshold with +-0.3 K of noise, then cooling through it
    const std::vector<double> hottest = {89.0, 89.8, 90.3, 89.75, 90.2, 89.7, 90.4, 91.0,
                                         89.8, 89.6, 90.1, 89.55, 89.4, 89.7, 89.9};
    const std::vector<double> coldest(hottest.size(), 20.0);
    const int32_t a = QUILLET_ALARM_ABOVE;
    const int32_t n = QUILLET_ALARM_NONE;
    EXPECT_EQ(alarm_run(r, hottest, coldest),
              (std::vector<int32_t>{n, n, a, a, a, a, a, a, a, a, a, a, n, n, n}));
    // without a hysteresis the same noise flaps the alarm at every crossing
    r.hysteresis_k = 0.0;
    // Raising and clearing now both happen at 90, so the same values raise the alarm four times:
    // at 90.3, 90.2, 90.4 and 90.1.
    EXPECT_EQ(alarm_run(r, hottest, coldest),
              (std::vector<int32_t>{n, n, a, n, a, n, a, a, n, n, a, n, n, n, n}));
}

TEST(MeasurementAlarms, BelowUsesTheMinimumAndAboveComesFirst)
{
    quillet_region_t r = region("pipe", QUILLET_REGION_BOX, 0, 0, 3, 3);
    r.below_c = 5.0;
    // For "below" the hysteresis is added: the alarm raised at 4.5 holds at 5.8, clears at 6.1,
    // past 5 + 1 = 6, and is not raised again by 5.5.
    r.hysteresis_k = 1.0;
    const int32_t a = QUILLET_ALARM_ABOVE;
    const int32_t b = QUILLET_ALARM_BELOW;
    const int32_t n = QUILLET_ALARM_NONE;
    // the hottest pixel far above does not matter to "below"; the coldest clears only from 6 on
    EXPECT_EQ(alarm_run(r, {70, 70, 70, 70, 70}, {6, 4.5, 5.8, 6.1, 5.5}),
              (std::vector<int32_t>{n, b, b, n, n}));
    // both thresholds crossed at once: above; when that clears, below is still there
    r.above_c = 60.0;
    // Frames two and three cross both thresholds and report above. At 58, under 60 - 1 = 59, above
    // clears and the coldest pixel at 4 shows as below in the same frame. At 10 that clears too.
    EXPECT_EQ(alarm_run(r, {50, 70, 70, 58, 58}, {10, 4, 4, 4, 10}),
              (std::vector<int32_t>{n, a, a, b, n}));
}

TEST(MeasurementAlarms, AlarmFollowsItsRegionAcrossNewSettings)
{
    quillet_region_t kettle = region("kettle", QUILLET_REGION_BOX, 0, 0, 1, 1);
    kettle.above_c = 50.0;
    const quillet_region_t other = region("other", QUILLET_REGION_SPOT, 9, 9);
    frame_t f;
    f.at(1, 1) = raw_of(70.0);
    compiled_measurement_t c = compile(defaults(), {kettle});
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    measurement_regions(&c, f.raw.data(), &alarms, results);
    ASSERT_EQ(results[0].alarm, QUILLET_ALARM_ABOVE);

    // set again with another region first and a threshold still below: the alarm holds
    kettle.above_c = 69.8;
    char reason[MEASUREMENT_REASON_BYTES];
    // Compiles into the same record and passes that record's own settings as input, so
    // measurement_compile must cope with source and destination being the same. The kettle reads
    // 69.975, still above the new 69.8.
    ASSERT_EQ(measurement_compile(&c, &c.settings,
                                  std::vector<quillet_region_t>{other, kettle}.data(), 2, reason,
                                  sizeof reason),
              0);
    // The kettle has moved from index 0 to index 1. Its state has to move with it, or the other
    // region, now first, would take over the alarm.
    region_alarms_follow(&alarms, &c);
    measurement_regions(&c, f.raw.data(), &alarms, results);
    EXPECT_EQ(results[0].alarm, QUILLET_ALARM_NONE);
    EXPECT_EQ(results[1].alarm, QUILLET_ALARM_ABOVE);
    // the threshold moved above the kettle: cleared once, on the next frame
    kettle.above_c = 80.0;
    ASSERT_EQ(measurement_compile(&c, &c.settings, &kettle, 1, reason, sizeof reason), 0);
    region_alarms_follow(&alarms, &c);
    // Several frames of the same picture show that the alarm stays cleared and does not come back.
    for (int frame = 0; frame < 3; ++frame) {
        measurement_regions(&c, f.raw.data(), &alarms, results);
        EXPECT_EQ(results[0].alarm, QUILLET_ALARM_NONE) << frame;
    }
}

// ---- Compiled tables -------------------------------------------------------------------------

TEST(MeasurementTables, RegionEmissivityOverridesTheCamerasAgainstTheReference)
{
    quillet_measurement_t m = defaults();
    m.reflected_c = 25.0;
    m.distance_m = 20.0;
    quillet_region_t painted = region("painted", QUILLET_REGION_SPOT, 3, 3);
    painted.emissivity = 0.6;
    quillet_region_t also = region("also", QUILLET_REGION_SPOT, 4, 4);
    also.emissivity = 0.6;
    quillet_region_t same = region("same", QUILLET_REGION_SPOT, 5, 5);
    same.emissivity = 1.0; // the camera's own: its table
    const compiled_measurement_t c =
        compile(m, {painted, region("plain", QUILLET_REGION_SPOT, 3, 3), also, same});
    // Tables are shared by emissivity: the two regions at 0.6 need one between them, and the
    // regions at the camera's value need none. The comparisons below are of pointers, so they
    // prove the same table and not merely equal contents.
    EXPECT_EQ(c.own.size(), 1u);
    EXPECT_EQ(measurement_table(&c, 0), measurement_table(&c, 2));
    EXPECT_EQ(measurement_table(&c, 1), measurement_table(&c, -1));
    EXPECT_EQ(measurement_table(&c, 3), measurement_table(&c, -1));

    frame_t f;
    f.at(3, 3) = raw_of(80.0);
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    measurement_regions(&c, f.raw.data(), &alarms, results);

    // The reference gets its settings written out, not copied from m, so air, humidity and window
    // here must match the defaults of the module.
    irtemp_settings_t s = {};
    s.emissivity = 1.0;
    s.reflected_c = 25.0;
    s.air_c = 20.0;
    s.humidity = 0.5;
    s.distance_m = 20.0;
    s.window_transmission = 1.0;
    s.window_c = nan_value;
    // The reference works in kelvin: raw 5650 is 353.125 K, and 273.15 comes off its answer before
    // the comparison.
    const double apparent = raw_of(80.0) / 16.0;
    EXPECT_NEAR(results[0].max_c, radiometry_reference::reference_object(s, 0.6, apparent) - 273.15,
                0.01);
    EXPECT_NEAR(results[1].max_c, radiometry_reference::reference_object(s, 1.0, apparent) - 273.15,
                0.01);
    EXPECT_GT(results[0].max_c, results[1].max_c + 10.0); // a real correction, not a rounding
}

TEST(MeasurementTables, RebuiltOnlyWhenASettingChanges)
{
    quillet_measurement_t m = defaults();
    // Three different emissivities, 0.9 for the camera and 0.5 and 0.7 for the regions, so the
    // first compile builds three tables.
    m.emissivity = 0.9;
    quillet_region_t a = region("a", QUILLET_REGION_SPOT, 1, 1);
    a.emissivity = 0.5;
    quillet_region_t b = region("b", QUILLET_REGION_SPOT, 2, 2);
    b.emissivity = 0.7;
    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES];
    std::vector<quillet_region_t> regions = {a, b};
    ASSERT_EQ(measurement_compile(&c, &m, regions.data(), 2, reason, sizeof reason), 0);
    EXPECT_EQ(c.rebuilt_tables, 3);
    // A copy of the values, because the next compiles may rewrite the table in place.
    const std::vector<float> camera_before = c.camera.celsius;

    // the same again, regions moved and renamed: nothing rebuilt
    regions[0].x0 = 9;
    std::strcpy(regions[1].name, "c");
    ASSERT_EQ(measurement_compile(&c, &m, regions.data(), 2, reason, sizeof reason), 0);
    EXPECT_EQ(c.rebuilt_tables, 0);
    // one new emissivity: one table
    regions[1].emissivity = 0.3;
    ASSERT_EQ(measurement_compile(&c, &m, regions.data(), 2, reason, sizeof reason), 0);
    // The counter covers only the latest compile. The table for 0.5 is kept, the one for 0.3 is
    // new, and the unused one for 0.7 goes, so two remain.
    EXPECT_EQ(c.rebuilt_tables, 1);
    EXPECT_EQ(c.own.size(), 2u);
    // a setting of the camera: every table
    m.distance_m = 5.0;
    ASSERT_EQ(measurement_compile(&c, &m, regions.data(), 2, reason, sizeof reason), 0);
    // The distance enters every table, so the camera's and both regions' are rebuilt although no
    // emissivity changed.
    EXPECT_EQ(c.rebuilt_tables, 3);
    EXPECT_NE(c.camera.celsius, camera_before);

    // refused settings change nothing
    quillet_measurement_t bad = m;
    bad.humidity = 2.0;
    // Everything has to be checked before anything is written to c, or a refused call would leave
    // a mixture of old and new settings.
    ASSERT_EQ(measurement_compile(&c, &bad, regions.data(), 2, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "humidity 2 is outside 0 - 1");
    EXPECT_EQ(c.settings.humidity, m.humidity);
    regions[0].x0 = 300;
    ASSERT_EQ(measurement_compile(&c, &m, regions.data(), 2, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "region 0 \"a\": point (300, 1) is outside the 256 x 192 frame");
    // The settings were good this time and only a region was bad. The earlier x0 of 9 must still
    // stand, so a bad region stops the whole compile.
    EXPECT_EQ(c.regions[0].x0, 9);
}

TEST(MeasurementTables, FrameInDegreesCelsius)
{
    frame_t f;
    for (size_t i = 0; i < f.raw.size(); ++i) {
        // Scatters repeatable values over raw 3700 to 13199, about -42 to 552 degrees, without a
        // random generator. For i = 1 the shift leaves 2531, so the raw value is 6231.
        f.raw[i] = static_cast<uint16_t>(3700 + (i * 2654435761u >> 20) % 9500);
    }
    std::vector<float> celsius(f.raw.size());
    // the defaults: the camera's own numbers, exactly as it prints them
    compiled_measurement_t c = compile(defaults(), {});
    measurement_frame_celsius(&c, f.raw.data(), celsius.data());
    for (size_t i = 0; i < f.raw.size(); ++i) {
        // ASSERT stops at the first wrong pixel; EXPECT could print a message for each of the
        // 49152.
        ASSERT_EQ(celsius[i], raw_temp_to_celsius(f.raw[i])) << i;
    }
    // corrected: each pixel through the formulas
    quillet_measurement_t m = defaults();
    m.emissivity = 0.85;
    m.window_transmission = 0.9;
    m.distance_m = 3.0;
    c = compile(m, {});
    measurement_frame_celsius(&c, f.raw.data(), celsius.data());
    // Filled by position, in the order of the named fields in the emissivity test above, so it
    // depends on the order of the struct's members. The values are the defaults with the three
    // changes made to m.
    irtemp_settings_t s = {0.85, 20.0, 20.0, 0.5, 3.0, 0.9, nan_value, {0, 0, 0, 0, 0}};
    // Steps of 4099 pick 12 pixels. Since 4099 is 16 rows and 3 columns, each sample falls in a
    // different column as well as a different row.
    for (size_t i = 0; i < f.raw.size(); i += 4099) {
        EXPECT_NEAR(celsius[i],
                    radiometry_reference::reference_object(s, 0.85, f.raw[i] / 16.0) - 273.15, 0.01)
            << "raw " << f.raw[i];
    }
}

} // namespace
