// The output room's texts and statistics, in process.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/frame.h"
#include "output/sidecar.h"

namespace {

// One reckoning serves every command: the extremes are the first in row order, NaN pixels are
// left out of all of it, and a frame without a temperature says so.
TEST(FrameStats, OneReckoningOfExtremesMeanAndCentre)
{
    std::vector<float> c(temperature_values, 20.0f);
    c[3 * camera_columns + 4] = 40.0f; // hottest
    c[9 * camera_columns + 1] = 40.0f; // as hot, later: not chosen
    c[7 * camera_columns + 2] = -5.0f; // coldest
    c[0] = NAN;                        // no temperature: not the minimum, not in the mean
    c[96 * camera_columns + 128] = 25.0f;
    const celsius_stats_t s = celsius_stats(c.data());
    ASSERT_TRUE(s.any);
    EXPECT_EQ(40.0, s.max);
    EXPECT_EQ(3, s.max_at.row);
    EXPECT_EQ(4, s.max_at.column);
    EXPECT_EQ(-5.0, s.min);
    EXPECT_EQ(7, s.min_at.row);
    EXPECT_EQ(2, s.min_at.column);
    EXPECT_EQ(25.0, s.centre);
    const double n = static_cast<double>(temperature_values - 1);
    EXPECT_NEAR((20.0 * (n - 4) + 40 + 40 - 5 + 25) / n, s.mean, 1e-9);

    std::vector<float> none(temperature_values, NAN);
    const celsius_stats_t empty = celsius_stats(none.data());
    EXPECT_FALSE(empty.any);
    EXPECT_TRUE(std::isnan(empty.mean));
    EXPECT_TRUE(std::isnan(empty.centre));
}

// The view's readout and publish's measurement are the same reckoning: a frame whose only
// temperature is one pixel gives that pixel as both extremes and the mean.
TEST(FrameStats, TheViewsSummaryIsTheSameReckoning)
{
    std::vector<float> c(temperature_values, NAN);
    c[10 * camera_columns + 200] = 31.5f;
    const view_summary_t v = view_summarise(c.data());
    EXPECT_EQ(31.5, v.min_c);
    EXPECT_EQ(31.5, v.max_c);
    EXPECT_EQ(31.5, v.mean_c);
    EXPECT_EQ(200, v.max_x);
    EXPECT_EQ(10, v.max_y);
    std::fill(c.begin(), c.end(), NAN);
    const view_summary_t none = view_summarise(c.data());
    EXPECT_TRUE(std::isnan(none.min_c));
    EXPECT_EQ(-1, none.min_x);
}

// The sidecar is JSON whatever its texts hold (quotes, control bytes, a file name that is no
// UTF-8), a number that is none is null, and the numbers read back as they were.
TEST(Sidecar, IsJsonWhateverItsTextsAndNumbersHold)
{
    view_sidecar_t s;
    s.camera = "replay:we\"ird\\\x01name-\xff.mkv";
    s.time = "2026-12-24T11:16:26.123+01:00";
    s.scale = 2.0 / 3.0;
    s.palette = "iron";
    s.unit = "C";
    s.low_c = 21.123456789;
    s.high_c = NAN;
    s.isotherm = true;
    s.isotherm_low_c = 30;
    s.isotherm_high_c = 35.25;
    s.measurement.size = sizeof s.measurement;
    s.measurement.emissivity = 0.95;
    quillet_region_t r{};
    r.size = sizeof r;
    std::snprintf(r.name, sizeof r.name, "%s", "box1");
    r.kind = QUILLET_REGION_BOX;
    r.x1 = r.y1 = 5;
    r.emissivity = r.above_c = r.below_c = NAN;
    s.regions = {r};
    quillet_region_result_t res{};
    std::snprintf(res.name, sizeof res.name, "%s", "box1");
    res.min_c = NAN;
    res.max_c = 33.5;
    s.results = {res};
    s.summary = view_summary_t{NAN, NAN, NAN, -1, -1, -1, -1};

    const std::string text = view_sidecar_json(s);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    const nlohmann::json j = nlohmann::json::parse(text); // throws on text that is no JSON
    EXPECT_EQ("replay:we\"ird\\\x01name-\xef\xbf\xbd.mkv", j["camera"].get<std::string>());
    EXPECT_EQ(2.0 / 3.0, j["scale"].get<double>());
    EXPECT_EQ(21.123456789, j["view"]["range_low_c"].get<double>());
    EXPECT_TRUE(j["view"]["range_high_c"].is_null());
    EXPECT_EQ(35.25, j["view"]["isotherm"]["high_c"].get<double>());
    EXPECT_EQ(0.95, j["measurement"]["emissivity"].get<double>());
    EXPECT_EQ("box1", j["measurement"]["regions"][0]["name"].get<std::string>());
    EXPECT_TRUE(j["results"][0]["min_c"].is_null());
    EXPECT_EQ(33.5, j["results"][0]["max_c"].get<double>());
    EXPECT_TRUE(j["frame"]["min_c"].is_null());
    EXPECT_EQ(-1, j["frame"]["min_x"].get<int>());
}

} // namespace
