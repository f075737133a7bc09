// libirtemp's calibration model: the response curve and its factory model, the
// recalibrations and the environment temperature, and the radiometric environment correction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "radiometry_reference.h"
#include "sdk/irtemp.h"

namespace {

// Calls the calibration library directly, on records that the tests hold themselves, so that one
// input at a time can be made wrong. The first half goes from a curve to its usable part, to a
// linear factory model, to a k and b laid over that model, whose fixed point is the environment
// temperature. The second half turns a temperature into a value on a 16-bit scale, undoes one
// parameter set, applies another and maps the value back to sixteenths of a kelvin. Refusal tests
// preset their outputs to show that a failing call leaves them alone.
const kn_bn_param_t factory_param = {-4250, 5300, 2700, 1};
const kn_bn_aux_t factory_aux = {60, {0, 0, 0}};
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// The factory model over the default usable part, as the system derives it.
kn_bn_t factory_model()
{
    // The search fills this zeroed table with the factory curve. The model step never sees the
    // table: it works from factory_param and the found indices, which fit together because both
    // describe the same curve.
    std::vector<uint16_t> table(IRTEMP_CALI_POINTS, 0);
    const addr_range_t range = {10, 1200};
    start_end_addr_t found = {};
    kn_bn_t model = {};
    EXPECT_EQ(find_start_and_end_addr(table.data(), &range, IRTEMP_CALI_POINTS, &found), IR_OK);
    EXPECT_EQ(calculate_Kn_and_Bn(&factory_param, &found, &factory_aux, &model), IR_OK);
    return model;
}

double factory_celsius(const kn_bn_t& model, int32_t reading)
{
    // An all-zero record stands for k = 1 and b = 0, so this is the factory model's own
    // temperature. The NaN start makes later comparisons fail if the call writes nothing.
    const recal_kb_t identity = {};
    double celsius = nan_value;
    EXPECT_EQ(recalibrated_temp(&model, &identity, reading, &celsius), IR_OK) << reading;
    return celsius;
}

double recal_celsius(const kn_bn_t& model, const recal_kb_t& recal, int32_t reading)
{
    double celsius = nan_value;
    EXPECT_EQ(recalibrated_temp(&model, &recal, reading, &celsius), IR_OK) << reading;
    return celsius;
}

TEST(IrtempCurve, AllZeroTableIsFilledWithTheFactoryCurve)
{
    std::vector<uint16_t> table(IRTEMP_CALI_POINTS, 0);
    const addr_range_t range = {10, 1200};
    start_end_addr_t found = {};
    ASSERT_EQ(find_start_and_end_addr(table.data(), &range, IRTEMP_CALI_POINTS, &found), IR_OK);
    EXPECT_EQ(found.start, 10);
    EXPECT_EQ(found.end, 1200);
    // With factory_param read in hundredths the curve is 5300 - 42.5 * (T - 27) + 0.01 * (T -
    // 27)^2. At -40 degrees that is 5300 + 2847.5 + 44.89 = 8192.39, stored as 8192; at 80 degrees
    // it is 5300 - 2252.5 + 28.09 = 3075.59, rounded to 3076. Points are 0.1 degree apart from
    // -40, so 27 degrees is point 670.
    EXPECT_EQ(table[0], 8192);    // -40 degrees
    EXPECT_EQ(table[670], 5300);  // 27 degrees, the reference
    EXPECT_EQ(table[1200], 3076); // 80 degrees
    for (int i = 1; i < IRTEMP_CALI_POINTS; ++i) {
        ASSERT_LT(table[i], table[i - 1]) << "curve point " << i;
    }
}

TEST(IrtempCurve, FindsTheLongestMonotonicNonzeroRun)
{
    std::vector<uint16_t> table(IRTEMP_CALI_POINTS, 0);
    // points 100..199 fall, 199..499 rise (the turn belongs to both), 500 is zero, 501..700 fall
    for (int i = 100; i < 200; ++i) {
        table[i] = static_cast<uint16_t>(3000 - i);
    }
    for (int i = 200; i < 500; ++i) {
        // Point 199 holds 2801 and point 200 holds 3001, so the rise already begins at the point
        // that ends the fall.
        table[i] = static_cast<uint16_t>(2801 + i);
    }
    for (int i = 501; i <= 700; ++i) {
        table[i] = static_cast<uint16_t>(9000 - i);
    }
    // Runs are cut to the range first and then measured in steps. Over the whole range the rise
    // has 300 steps, against 199 for 501..700 and 99 for the first fall. Ending at 350 leaves the
    // rise 151, still the longest; starting at 450 leaves it 49, so the last fall wins.
    const struct {
        addr_range_t range;
        uint16_t start, end;
    } cases[] = {
        {{0, 1200}, 199, 499},
        {{0, 350}, 199, 350},
        {{0, 250}, 100, 199}, // 99 steps down beat 51 up
        {{450, 1200}, 501, 700},
    };
    for (const auto& c : cases) {
        start_end_addr_t found = {};
        ASSERT_EQ(find_start_and_end_addr(table.data(), &c.range, IRTEMP_CALI_POINTS, &found),
                  IR_OK)
            << c.range.start << ".." << c.range.end;
        EXPECT_EQ(found.start, c.start) << c.range.start << ".." << c.range.end;
        EXPECT_EQ(found.end, c.end) << c.range.start << ".." << c.range.end;
    }
}

TEST(IrtempCurve, FindRefusesAndKeepsTheResult)
{
    std::vector<uint16_t> flat(IRTEMP_CALI_POINTS, 5000);
    std::vector<uint16_t> zeros(IRTEMP_CALI_POINTS, 0);
    const addr_range_t good = {10, 1200};
    // The end index is inclusive, so 1200 is the last one that 1201 points allow, and {10, 10}
    // holds no step. In the last row the range suits its 100 points; the refusal comes from the
    // zero table, which gets the factory curve only at full size.
    const struct {
        const char* name;
        uint16_t* table;
        addr_range_t range;
        uint16_t count;
    } cases[] = {
        {"reversed range", zeros.data(), {1200, 10}, IRTEMP_CALI_POINTS},
        {"empty range", zeros.data(), {10, 10}, IRTEMP_CALI_POINTS},
        {"range past the table", zeros.data(), {10, 1201}, IRTEMP_CALI_POINTS},
        {"flat curve", flat.data(), good, IRTEMP_CALI_POINTS},
        {"zero table of another size", zeros.data(), {0, 99}, 100},
    };
    for (const auto& c : cases) {
        start_end_addr_t found = {7, 8};
        EXPECT_NE(find_start_and_end_addr(c.table, &c.range, c.count, &found), IR_OK) << c.name;
        EXPECT_EQ(found.start, 7) << c.name;
        EXPECT_EQ(found.end, 8) << c.name;
    }
    start_end_addr_t found = {};
    EXPECT_NE(find_start_and_end_addr(nullptr, &good, IRTEMP_CALI_POINTS, &found), IR_OK);
    EXPECT_NE(find_start_and_end_addr(zeros.data(), nullptr, IRTEMP_CALI_POINTS, &found), IR_OK);
    EXPECT_NE(find_start_and_end_addr(zeros.data(), &good, IRTEMP_CALI_POINTS, nullptr), IR_OK);
}

TEST(IrtempFactoryModel, FollowsTheCurveOverTheUsablePart)
{
    const kn_bn_t model = factory_model();
    EXPECT_NEAR(model.kn, -1.0 / 42.5, 0.001);
    std::vector<uint16_t> table(IRTEMP_CALI_POINTS, 0);
    const addr_range_t range = {10, 1200};
    start_end_addr_t found = {};
    ASSERT_EQ(find_start_and_end_addr(table.data(), &range, IRTEMP_CALI_POINTS, &found), IR_OK);
    // the linear model's error against the curved response: largest at the ends, 0.57 degrees
    for (int i = 10; i <= 1200; i += 10) {
        const double curve_temp = IRTEMP_CALI_T0_C + i * IRTEMP_CALI_STEP_C;
        EXPECT_NEAR(factory_celsius(model, table[i]), curve_temp, 0.6) << "curve point " << i;
    }
    // a fit over a narrow part is closer there than the fit over the whole
    const start_end_addr_t narrow = {600, 700};
    kn_bn_t narrow_model = {};
    ASSERT_EQ(calculate_Kn_and_Bn(&factory_param, &narrow, &factory_aux, &narrow_model), IR_OK);
    EXPECT_NEAR(factory_celsius(narrow_model, table[650]), 25.0, 0.05);
}

TEST(IrtempFactoryModel, RefusesAndKeepsTheResult)
{
    const kn_bn_param_t flat = {0, 5300, 2700, 0};
    // The slope is -42.5 + 2 * (T - 27), zero at 48.25 degrees. Past the turn one reading would
    // belong to two temperatures, so a part containing it can have no model.
    const kn_bn_param_t turning = {-4250, 5300, 2700, 100}; // slope 0 at 48 degrees
    const struct {
        const char* name;
        kn_bn_param_t param;
        start_end_addr_t found;
        uint16_t min_span;
    } cases[] = {
        {"reversed part", factory_param, {700, 600}, 60},
        {"part past the curve", factory_param, {10, 1201}, 60},
        {"shorter than the minimum span", factory_param, {100, 159}, 60},
        {"flat response", flat, {10, 1200}, 60},
        {"response turns back", turning, {10, 1200}, 60},
    };
    for (const auto& c : cases) {
        // The span is the difference of the indices, not the number of points: {100, 159} is 59
        // steps, one short of 60, and {100, 160} below just passes.
        const kn_bn_aux_t aux = {c.min_span, {0, 0, 0}};
        kn_bn_t model = {1.5f, 2.5f};
        EXPECT_NE(calculate_Kn_and_Bn(&c.param, &c.found, &aux, &model), IR_OK) << c.name;
        EXPECT_EQ(model.kn, 1.5f) << c.name;
        EXPECT_EQ(model.bn, 2.5f) << c.name;
    }
    // exactly the minimum span is enough; an all-zero aux asks for one step
    const start_end_addr_t sixty = {100, 160};
    const start_end_addr_t one = {100, 101};
    const kn_bn_aux_t zero_aux = {};
    kn_bn_t model = {};
    EXPECT_EQ(calculate_Kn_and_Bn(&factory_param, &sixty, &factory_aux, &model), IR_OK);
    EXPECT_EQ(calculate_Kn_and_Bn(&factory_param, &one, &zero_aux, &model), IR_OK);
    EXPECT_NE(calculate_Kn_and_Bn(nullptr, &sixty, &factory_aux, &model), IR_OK);
}

TEST(IrtempRecalibration, TwoPointReproducesBothReferences)
{
    const kn_bn_t model = factory_model();
    // Only the pairing of a reading with its temperature matters, not which of them is called
    // high. The third row has just 200 counts between its readings, while the last nearly spans
    // the curve.
    const struct {
        vtemp_set_cali_t vtemp;
        temp_set_cali_t temp;
    } cases[] = {
        {{4000, 7000}, {60.0, -10.0}},
        {{7000, 4000}, {-12.5, 57.25}}, // the high reading may be the lower one
        {{5200, 5400}, {30.1, 24.9}},
        {{3100, 8100}, {79.0, -39.5}},
    };
    for (const auto& c : cases) {
        recal_kb_t recal = {};
        ASSERT_EQ(double_point_recalibrate_KB(&model, &c.vtemp, &c.temp, &recal), IR_OK);
        EXPECT_NEAR(recal_celsius(model, recal, c.vtemp.VTemp_High), c.temp.Temp_High, 1e-4);
        EXPECT_NEAR(recal_celsius(model, recal, c.vtemp.VTemp_Low), c.temp.Temp_Low, 1e-4);
    }
}

TEST(IrtempRecalibration, OnePointKeepsTheSlopeAndMovesTheOffset)
{
    const kn_bn_t model = factory_model();
    const vtemp_set_cali_t vtemp = {4000, 7000};
    const temp_set_cali_t temp = {60.0, -10.0};
    recal_kb_t recal = {};
    ASSERT_EQ(double_point_recalibrate_KB(&model, &vtemp, &temp, &recal), IR_OK);
    const float k = recal.k;
    // The difference between two readings depends on k but not on b, so an unchanged span shows
    // that only the offset moved. It has to be taken now, because the one-point call rewrites
    // recal in place.
    const double span_before =
        recal_celsius(model, recal, 6000) - recal_celsius(model, recal, 5000);
    ASSERT_EQ(single_point_recalibrate_KB(&model, 5000, 31.5, &recal), IR_OK);
    EXPECT_EQ(recal.k, k);
    EXPECT_NEAR(recal_celsius(model, recal, 5000), 31.5, 1e-4);
    EXPECT_NEAR(recal_celsius(model, recal, 6000) - recal_celsius(model, recal, 5000), span_before,
                1e-4);

    // on a fresh (all-zero, identity) record the slope kept is the factory one
    recal_kb_t fresh = {};
    ASSERT_EQ(single_point_recalibrate_KB(&model, 5000, 31.5, &fresh), IR_OK);
    EXPECT_EQ(fresh.k, 1.0f);
    EXPECT_NEAR(recal_celsius(model, fresh, 5000), 31.5, 1e-4);
    EXPECT_NEAR(recal_celsius(model, fresh, 6000) - recal_celsius(model, fresh, 5000),
                factory_celsius(model, 6000) - factory_celsius(model, 5000), 1e-4);
}

TEST(IrtempRecalibration, DegenerateInputsAreRefusedAndChangeNothing)
{
    const kn_bn_t model = factory_model();
    const kn_bn_t no_model = {};
    // The curve covers 3076 to 8192 counts, so readings of 0, 1000 and 9000 are not on it. Equal
    // readings define no slope, and equal temperatures give a slope of 0, which would turn every
    // reading into one temperature. -273.2 is just past absolute zero at -273.15. An all-zero
    // model counts as never calculated.
    const struct {
        const char* name;
        kn_bn_t model;
        vtemp_set_cali_t vtemp;
        temp_set_cali_t temp;
    } cases[] = {
        {"zero readings (outside the curve)", model, {0, 0}, {60.0, -10.0}},
        {"equal readings", model, {5000, 5000}, {60.0, -10.0}},
        {"equal temperatures", model, {4000, 7000}, {20.0, 20.0}},
        {"high reading outside the curve", model, {1000, 7000}, {60.0, -10.0}},
        {"low reading outside the curve", model, {4000, 9000}, {60.0, -10.0}},
        {"below absolute zero", model, {4000, 7000}, {60.0, -273.2}},
        {"not a number", model, {4000, 7000}, {nan_value, -10.0}},
        {"no factory model", no_model, {4000, 7000}, {60.0, -10.0}},
    };
    for (const auto& c : cases) {
        recal_kb_t recal = {1.25f, -3.0f};
        EXPECT_NE(double_point_recalibrate_KB(&c.model, &c.vtemp, &c.temp, &recal), IR_OK)
            << c.name;
        EXPECT_EQ(recal.k, 1.25f) << c.name;
        EXPECT_EQ(recal.b, -3.0f) << c.name;
    }
    const struct {
        const char* name;
        kn_bn_t model;
        int32_t vtemp;
        double temp;
    } single_cases[] = {
        {"zero reading (outside the curve)", model, 0, 25.0},
        {"reading above the curve", model, 9000, 25.0},
        {"reading below the curve", model, 1000, 25.0},
        {"below absolute zero", model, 5000, -274.0},
        {"not a number", model, 5000, nan_value},
        {"no factory model", no_model, 5000, 25.0},
    };
    for (const auto& c : single_cases) {
        recal_kb_t recal = {1.25f, -3.0f};
        EXPECT_NE(single_point_recalibrate_KB(&c.model, c.vtemp, c.temp, &recal), IR_OK) << c.name;
        EXPECT_EQ(recal.k, 1.25f) << c.name;
        EXPECT_EQ(recal.b, -3.0f) << c.name;
    }
    recal_kb_t recal = {};
    EXPECT_NE(single_point_recalibrate_KB(&model, 5000, 25.0, nullptr), IR_OK);
    EXPECT_NE(double_point_recalibrate_KB(&model, nullptr, nullptr, &recal), IR_OK);
}

TEST(IrtempEnvTemp, IsTheFixedPointOfAResponsivityDrift)
{
    const kn_bn_t model = factory_model();
    // the factory model reads every distance from the sensor's own temperature g times too far
    const struct {
        double sensor_c;
        double gain;
    } cases[] = {{25.0, 1.04}, {-5.0, 0.97}, {41.5, 1.10}};
    for (const auto& c : cases) {
        const vtemp_set_cali_t vtemp = {4000, 7000};
        // The true temperature is written as the sensor's plus the factory model's distance from
        // it, divided by the gain. For 25 degrees and 1.04 that gives k = 1 / 1.04 = 0.9615 and b
        // = 25 * (1 - k) = 0.9615, so b / (1 - k) is 25 again.
        const temp_set_cali_t temp = {
            c.sensor_c + (factory_celsius(model, 4000) - c.sensor_c) / c.gain,
            c.sensor_c + (factory_celsius(model, 7000) - c.sensor_c) / c.gain,
        };
        recal_kb_t recal = {};
        ASSERT_EQ(double_point_recalibrate_KB(&model, &vtemp, &temp, &recal), IR_OK);
        double celsius = nan_value;
        double kelvin = nan_value;
        ASSERT_EQ(env_temp_calculate(&model, &recal, IRTEMP_UNIT_CELSIUS, &celsius), IR_OK);
        ASSERT_EQ(env_temp_calculate(&model, &recal, IRTEMP_UNIT_KELVIN, &kelvin), IR_OK);
        EXPECT_NEAR(celsius, c.sensor_c, 0.01);
        EXPECT_NEAR(kelvin, c.sensor_c + 273.15, 0.01);
    }
}

TEST(IrtempEnvTemp, RefusedWithoutAFixedPointOrModel)
{
    const kn_bn_t model = factory_model();
    const kn_bn_t no_model = {};
    // The fixed point is b / (1 - k): {0.5, 50} gives 100 degrees and {2, 50} gives 50 / -1 = -50,
    // both outside the curve's -40 to 80. At k = 1 an offset leaves no fixed point, and no offset
    // makes every temperature one. {0.5, 10} gives a valid 20, so in the last two rows only the
    // unit or the model is left to refuse.
    const struct {
        const char* name;
        kn_bn_t model;
        recal_kb_t recal;
        uint16_t unit;
    } cases[] = {
        {"fresh: identity", model, {0.0f, 0.0f}, IRTEMP_UNIT_CELSIUS},
        {"offset only", model, {1.0f, 2.0f}, IRTEMP_UNIT_CELSIUS},
        {"fixed point above the curve", model, {0.5f, 50.0f}, IRTEMP_UNIT_CELSIUS}, // 100 C
        {"fixed point below the curve", model, {2.0f, 50.0f}, IRTEMP_UNIT_CELSIUS}, // -50 C
        {"unknown unit", model, {0.5f, 10.0f}, 2},
        {"no factory model", no_model, {0.5f, 10.0f}, IRTEMP_UNIT_CELSIUS},
    };
    for (const auto& c : cases) {
        double result = 12.5;
        EXPECT_NE(env_temp_calculate(&c.model, &c.recal, c.unit, &result), IR_OK) << c.name;
        EXPECT_EQ(result, 12.5) << c.name;
    }
    const recal_kb_t recal = {0.5f, 10.0f};
    double result = 0.0;
    ASSERT_EQ(env_temp_calculate(&model, &recal, IRTEMP_UNIT_CELSIUS, &result), IR_OK);
    EXPECT_NEAR(result, 20.0, 1e-5);
    EXPECT_NE(env_temp_calculate(&model, &recal, IRTEMP_UNIT_CELSIUS, nullptr), IR_OK);
}

// ---- Environment correction -------------------------------------------------------------

env_param_t env(double emissivity, double transmittance, double reflected_c, double atmospheric_c)
{
    // Cuts towards zero as set_env_correction does, so 0.95 becomes 15564, but without its range
    // check: callers must pass values that fit int32.
    return {static_cast<int32_t>(emissivity * 16384), static_cast<int32_t>(transmittance * 16384),
            static_cast<int32_t>(reflected_c * 16), static_cast<int32_t>(atmospheric_c * 16)};
}

// The band signal, the unit the scale counts in (its factor cancels below)
double radiance(double kelvin)
{
    return radiometry_reference::reference_signal(kelvin);
}

// What the band signal says an object at kelvin under the original parameters reads under the
// new ones: the object equation without a window, solved by the reference's bisection.
double expected_kelvin(double kelvin, const env_param_t& org, const env_param_t& new_param)
{
    // Splits the measured signal, e * t * S(object) + (1 - e) * t * S(reflected) + (1 - t) *
    // S(air), into the object's weight and a rest that does not depend on the object. It starts
    // from the stored integers, so truncation affects both sides of a comparison alike.
    const auto part = [](const env_param_t& p, double* weight) {
        const double e = p.emissivity / 16384.0;
        const double t = p.transmittance / 16384.0;
        *weight = e * t;
        return (1 - e) * t * radiance(p.reflected_temp / 16.0 + 273.15) +
               (1 - t) * radiance(p.atmospheric_temp / 16.0 + 273.15);
    };
    double org_weight = 0;
    double new_weight = 0;
    const double org_rest = part(org, &org_weight);
    const double w_meas = org_weight * radiance(kelvin) + org_rest;
    const double new_rest = part(new_param, &new_weight);
    const double band[5] = {0, 0, 0, 0, 0};
    // The measured signal stays the same and only its split changes: take off the new rest, then
    // divide by the new weight. That weight is above 0 for every set the library accepts.
    return radiometry_reference::reference_kelvin(band, (w_meas - new_rest) / new_weight);
}

// The library's chain: object temperature to corrected value, back to what was measured under
// org, corrected under new_param, remapped; kelvin, or NaN when a step refuses.
double library_kelvin(double kelvin, env_param_t org, const env_param_t& new_param)
{
    ke_be_base_t base = {};
    ke_be_t org_ke_be = {};
    ke_be_t new_ke_be = {};
    // Static, so the table is filled on the first call and reused by the long sweeps. It depends
    // on no parameter set.
    static uint16_t remap_table[IRTEMP_REMAP_ENTRIES];
    uint16_t nuc_cal = 0;
    uint16_t nuc_org = 0;
    uint16_t temp_data = 0;
    // The first call fills in the zeroed base before the others read it, and it may fill in org
    // too, which is therefore a copy. nuc_cal first holds the value under org and is later
    // overwritten with the one under new_param. The || chain stops at the first refusal, before an
    // unwritten output could be used.
    if (calculate_KE_and_BE(&org, &base, IRTEMP_ENV_ATMOSPHERE, &org_ke_be) != IR_OK ||
        calculate_new_KE_and_BE(&new_param, &base, IRTEMP_ENV_ATMOSPHERE, &new_ke_be) != IR_OK ||
        reverse_calc_NUC_with_env_correct(&base, kelvin, &nuc_cal) != IR_OK ||
        reverse_calc_NUC_without_env_correct(&org_ke_be, nuc_cal, &nuc_org) != IR_OK ||
        recalc_NUC_with_env_correct(&new_ke_be, nuc_org, &nuc_cal) != IR_OK ||
        remap_temp(remap_table, nuc_cal, &temp_data) != IR_OK) {
        return nan_value;
    }
    return temp_data / 16.0;
}

TEST(IrtempEnvCorrection, SameParametersBeforeAndAfterGiveTheTemperatureBack)
{
    const env_param_t sets[] = {
        env(1.0, 1.0, 25.0, 25.0),   env(0.95, 0.9, 20.0, 10.0),  env(0.8, 1.0, 30.0, 25.0),
        env(0.6, 0.85, -10.0, 35.0), env(0.98, 0.7, 60.0, -20.0),
    };
    for (const env_param_t& p : sets) {
        // 0.37 is no multiple of 1/16, so the sweep meets many different rounding remainders. A
        // refused step returns NaN, which fails the comparison as well.
        for (double kelvin = 273.15; kelvin <= 450.0; kelvin += 0.37) {
            const double back = library_kelvin(kelvin, p, p);
            ASSERT_LE(std::fabs(back - kelvin), 1.0 / 16)
                << kelvin << " K, emissivity " << p.emissivity << ", transmittance "
                << p.transmittance;
        }
    }
}

TEST(IrtempEnvCorrection, LowerEmissivityPushesAwayFromTheSurroundings)
{
    const env_param_t org = env(1.0, 1.0, 25.0, 25.0);
    const env_param_t lower = env(0.9, 1.0, 25.0, 25.0);
    // At 298.15 K the object and its surroundings give the same signal, and (S - 0.1 * S) / 0.9 =
    // S, so emissivity has no effect there. The other temperatures must move by more than half a
    // kelvin, well beyond the rounding.
    const struct {
        double kelvin;
        int side; // +1 hotter than the surroundings, -1 colder, 0 at their temperature
    } cases[] = {{350.0, 1}, {400.0, 1}, {310.0, 1}, {298.15, 0}, {280.0, -1}, {260.0, -1}};
    for (const auto& c : cases) {
        const double corrected = library_kelvin(c.kelvin, org, lower);
        EXPECT_NEAR(corrected, expected_kelvin(c.kelvin, org, lower), 1.0 / 16 + 0.01) << c.kelvin;
        if (c.side > 0) {
            EXPECT_GT(corrected, c.kelvin + 0.5) << c.kelvin;
        } else if (c.side < 0) {
            EXPECT_LT(corrected, c.kelvin - 0.5) << c.kelvin;
        } else {
            EXPECT_NEAR(corrected, c.kelvin, 1.0 / 16) << c.kelvin;
        }
    }
    // the numbers themselves: 350 K at emissivity 0.9 before 25 degree surroundings (the band
    // signal rises faster than T^4 here, so the correction is larger than total radiation's)
    EXPECT_NEAR(expected_kelvin(350.0, org, lower), 354.75, 0.01);
    EXPECT_NEAR(expected_kelvin(260.0, org, lower), 254.49, 0.01);
}

TEST(IrtempEnvCorrection, LowerTransmittancePushesAwayFromTheAtmosphere)
{
    const env_param_t org = env(1.0, 1.0, 25.0, 25.0);
    // At emissivity 1 nothing is reflected, so only the air counts: S' = (S - 0.2 * S(283.15 K)) /
    // 0.8. An object at the air's own 10 degrees gets S back, hence the reading that must not
    // move.
    const env_param_t hazy = env(1.0, 0.8, 25.0, 10.0);
    const double hot = library_kelvin(350.0, org, hazy);
    const double at_air = library_kelvin(283.15, org, hazy);
    EXPECT_NEAR(hot, expected_kelvin(350.0, org, hazy), 1.0 / 16 + 0.01);
    EXPECT_GT(hot, 355.0);
    EXPECT_NEAR(at_air, 283.15, 1.0 / 16);
}

TEST(IrtempEnvCorrection, FollowsTheBandSignal)
{
    // The second row corrects on both sides, so undoing the old set is tested along with applying
    // the new one. The third goes back to a set that corrects nothing.
    const struct {
        env_param_t org, new_param;
    } cases[] = {
        {env(1.0, 1.0, 25.0, 25.0), env(0.8, 0.7, 40.0, -5.0)},
        {env(0.95, 0.9, 20.0, 10.0), env(0.7, 0.95, 0.0, 30.0)},
        {env(0.9, 0.8, 30.0, 15.0), env(1.0, 1.0, 25.0, 25.0)},
    };
    for (const auto& c : cases) {
        for (double kelvin : {290.0, 330.0, 380.0}) {
            EXPECT_NEAR(library_kelvin(kelvin, c.org, c.new_param),
                        expected_kelvin(kelvin, c.org, c.new_param), 1.0 / 16 + 0.01)
                << kelvin << " K to emissivity " << c.new_param.emissivity << ", transmittance "
                << c.new_param.transmittance;
        }
    }
}

TEST(IrtempEnvCorrection, ParameterSetsOutsideTheirRangesAreRefused)
{
    // Fractions run from 1 to 16384, which is 1.0. Temperatures count sixteenths: -4370 / 16 =
    // -273.125 is just above absolute zero and -4371 / 16 = -273.1875 just below. An all-zero set
    // has its own test, because the two functions treat it differently.
    const struct {
        const char* name;
        env_param_t param;
        bool valid;
    } cases[] = {
        {"emissivity 0", {0, 16384, 400, 400}, false},
        {"emissivity above 1", {16385, 16384, 400, 400}, false},
        {"emissivity negative", {-16384, 16384, 400, 400}, false},
        {"transmittance 0", {16384, 0, 400, 400}, false},
        {"transmittance above 1", {16384, 16385, 400, 400}, false},
        {"reflected below absolute zero", {16384, 16384, -4371, 400}, false},
        {"atmosphere below absolute zero", {16384, 16384, 400, -4371}, false},
        {"smallest fractions, coldest sixteenths", {1, 1, -4370, -4370}, true},
        {"both 1", {16384, 16384, 0, 0}, true},
    };
    for (const auto& c : cases) {
        ke_be_base_t base = {};
        // A copy, since calculate_KE_and_BE can write to its parameters. The memcmp below shows
        // that it fills in nothing when the set is not all zero, whether accepted or refused.
        env_param_t param = c.param;
        ke_be_t ke_be = {0.5f, 7.0f};
        const int org_code = calculate_KE_and_BE(&param, &base, IRTEMP_ENV_ATMOSPHERE, &ke_be);
        const int new_code =
            calculate_new_KE_and_BE(&c.param, &base, IRTEMP_ENV_ATMOSPHERE, &ke_be);
        EXPECT_EQ(org_code == IR_OK, c.valid) << c.name;
        EXPECT_EQ(new_code == IR_OK, c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(ke_be.ke, 0.5f) << c.name;
            EXPECT_EQ(ke_be.be, 7.0f) << c.name;
        }
        EXPECT_EQ(std::memcmp(&param, &c.param, sizeof param), 0) << c.name;
    }
    const env_param_t good = env(0.9, 0.9, 25.0, 25.0);
    ke_be_base_t base = {};
    ke_be_t ke_be = {0.5f, 7.0f};
    EXPECT_NE(calculate_new_KE_and_BE(&good, &base, 2, &ke_be), IR_OK);
    // A negative gain would make values fall as the signal rises, so such a base is refused even
    // with good parameters.
    ke_be_base_t negative = {-160.0, -4000.0};
    EXPECT_NE(calculate_new_KE_and_BE(&good, &negative, IRTEMP_ENV_ATMOSPHERE, &ke_be), IR_OK);
    EXPECT_EQ(ke_be.ke, 0.5f);
    EXPECT_NE(calculate_new_KE_and_BE(nullptr, &base, IRTEMP_ENV_ATMOSPHERE, &ke_be), IR_OK);
}

TEST(IrtempEnvCorrection, AllZeroRecordsMeanTheFactoryState)
{
    // the original parameters and the base are filled in; the coefficients are the identity
    env_param_t org = {};
    ke_be_base_t base = {};
    ke_be_t ke_be = {};
    ASSERT_EQ(calculate_KE_and_BE(&org, &base, IRTEMP_ENV_ATMOSPHERE, &ke_be), IR_OK);
    EXPECT_EQ(org.emissivity, 16384);
    EXPECT_EQ(org.transmittance, 16384);
    EXPECT_EQ(org.reflected_temp, 400);
    EXPECT_EQ(org.atmospheric_temp, 400);
    EXPECT_EQ(base.gain, IRTEMP_FACTORY_GAIN);
    EXPECT_EQ(base.offset, IRTEMP_FACTORY_OFFSET);
    EXPECT_EQ(ke_be.ke, 1.0f);
    EXPECT_EQ(ke_be.be, 0.0f);
    // new parameters are taken as given: all zero is emissivity 0
    const env_param_t zero = {};
    ke_be_t new_ke_be = {0.25f, 1.0f};
    EXPECT_NE(calculate_new_KE_and_BE(&zero, &base, IRTEMP_ENV_ATMOSPHERE, &new_ke_be), IR_OK);
    EXPECT_EQ(new_ke_be.ke, 0.25f);
    // without the atmosphere only emissivity and the reflected part count
    const env_param_t hazy = env(1.0, 0.5, 25.0, 100.0);
    ASSERT_EQ(calculate_new_KE_and_BE(&hazy, &base, IRTEMP_ENV_NO_ATMOSPHERE, &new_ke_be), IR_OK);
    EXPECT_EQ(new_ke_be.ke, 1.0f);
    EXPECT_EQ(new_ke_be.be, 0.0f);
}

TEST(IrtempEnvCorrection, ValuesOnTheScale)
{
    ke_be_base_t base = {};
    uint16_t nuc = 1;
    ASSERT_EQ(reverse_calc_NUC_with_env_correct(&base, 300.0, &nuc), IR_OK);
    EXPECT_EQ(nuc, 8960); // 12960 * S(300 K) / S(300 K) - 4000
    static uint16_t table[IRTEMP_REMAP_ENTRIES];
    uint16_t temp = 0;
    ASSERT_EQ(remap_temp(table, 8960, &temp), IR_OK);
    EXPECT_EQ(temp, 4800);
    EXPECT_EQ(table[0], 15217); // 237.7606 K in 1/64 K, the bottom of the scale
    // 8192 entries, one for every eighth value, end at 8191 * 8 = 65528. The values from 65529 to
    // 65535 fit the type but have no entry, so they are refused.
    ASSERT_EQ(remap_temp(table, 65528, &temp), IR_OK);
    EXPECT_NEAR(temp / 16.0, 464.98, 0.1);

    // off the scale or past the table
    nuc = 77;
    temp = 77;
    EXPECT_EQ(reverse_calc_NUC_with_env_correct(&base, 200.0, &nuc), IR_ERROR_RANGE);
    EXPECT_EQ(reverse_calc_NUC_with_env_correct(&base, 500.0, &nuc), IR_ERROR_RANGE);
    EXPECT_EQ(reverse_calc_NUC_with_env_correct(&base, -1.0, &nuc), IR_ERROR_RANGE);
    // -1 K is a number off the scale and gives the range error; NaN is no number at all and gives
    // the parameter error.
    EXPECT_EQ(reverse_calc_NUC_with_env_correct(&base, nan_value, &nuc), IR_ERROR_PARAM);
    EXPECT_EQ(remap_temp(table, 65529, &temp), IR_ERROR_RANGE);
    EXPECT_EQ(nuc, 77);
    EXPECT_EQ(temp, 77);

    // coefficients that were never calculated, and corrections that leave the scale
    const ke_be_t none = {};
    const ke_be_t faint = {0.1f, 7779.0f};
    // A ke of 0 marks coefficients that were never calculated. It would also be the divisor in the
    // correction, so both directions report a parameter error before any range is looked at.
    EXPECT_EQ(reverse_calc_NUC_without_env_correct(&none, 8960, &nuc), IR_ERROR_PARAM);
    EXPECT_EQ(recalc_NUC_with_env_correct(&none, 8960, &nuc), IR_ERROR_PARAM);
    // The correction is (value - be) / ke: (36960 - 7779) / 0.1 = 291810 is far over 65535, and
    // (7000 - 7779) / 0.1 = -7790 is negative. Neither fits a uint16_t, so nothing is stored.
    EXPECT_EQ(recalc_NUC_with_env_correct(&faint, 36960, &nuc), IR_ERROR_RANGE);
    EXPECT_EQ(recalc_NUC_with_env_correct(&faint, 7000, &nuc), IR_ERROR_RANGE); // below 0
    EXPECT_EQ(nuc, 77);

    // a table that is not all zero is the caller's and is used as it stands
    static uint16_t custom[IRTEMP_REMAP_ENTRIES];
    for (uint16_t& entry : custom) {
        entry = 6400; // 100 K
    }
    ASSERT_EQ(remap_temp(custom, 8960, &temp), IR_OK);
    // Entries count 1/64 K and results 1/16 K, so 6400 / 64 = 100 K comes out as 1600. With all
    // entries equal, the answer does not depend on which of them is looked up.
    EXPECT_EQ(temp, 1600);
    EXPECT_EQ(custom[0], 6400);
}

} // namespace
