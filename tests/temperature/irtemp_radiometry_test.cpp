// libirtemp's radiometric model against a reference written here from the published formulas:
// Planck's law integrated over 8-14 um by adaptive Simpson, the two-band atmosphere, the object
// equation term by term, and an inverse found by bisection. Never against the library's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "radiometry_reference.h"
#include "sdk/irtemp.h"

namespace {

using namespace radiometry_reference;

const double nan_value = std::numeric_limits<double>::quiet_NaN();

irtemp_settings_t settings(double e, double distance, double humidity, double window,
                           double window_c = nan_value)
{
    irtemp_settings_t s = {};
    s.emissivity = e;
    s.reflected_c = 25.0;
    s.air_c = 15.0;
    s.humidity = humidity;
    s.distance_m = distance;
    s.window_transmission = window;
    s.window_c = window_c;
    return s;
}

// ---- The band signal -------------------------------------------------------------------------

TEST(IrtempRadiometry, BandSignalMatchesTheIntegralAndInvertsBack)
{
    // from bodies so cold that the signal nearly underflows to well past the raw scale's top
    for (double kelvin : {12.0, 20.0, 26.0, 60.0, 150.0, 233.15, 300.0, 373.15, 823.15, 1500.0,
                          4095.9375, 20000.0}) {
        const double reference = reference_signal(kelvin);
        const double signal = irtemp_band_signal(kelvin);
        EXPECT_NEAR(signal / reference, 1.0, 1e-9) << kelvin << " K";
        EXPECT_NEAR(irtemp_band_kelvin(reference), kelvin, kelvin * 1e-9) << kelvin << " K";
    }
    EXPECT_EQ(irtemp_band_signal(0.0), 0.0);
    for (double bad : {-1.0, nan_value}) {
        EXPECT_TRUE(std::isnan(irtemp_band_signal(bad))) << bad;
    }
    for (double bad : {0.0, -3.0, nan_value, std::numeric_limits<double>::infinity()}) {
        EXPECT_TRUE(std::isnan(irtemp_band_kelvin(bad))) << bad;
    }
}

TEST(IrtempRadiometry, FiveConstantFormAndItsDomain)
{
    const double p[5] = {15000.0, 0.0125, 1430.0, 1.0, 500.0};
    for (double kelvin : {233.15, 300.0, 573.15, 1200.0}) {
        const double signal = irtemp_planck_signal(p, kelvin);
        EXPECT_NEAR(signal, reference_planck_signal(p, kelvin), 1e-9 * std::fabs(signal)) << kelvin;
        EXPECT_NEAR(irtemp_planck_kelvin(p, signal), kelvin, 1e-9 * kelvin) << kelvin;
        EXPECT_EQ(irtemp_signal(p, kelvin), signal);
    }
    // S + O must be positive; with F < 1 the logarithm's argument must stay above 1; with F > 1
    // exp(B / T) - F turns negative for hot bodies
    const double small_f[5] = {15000.0, 0.0125, 1430.0, 0.5, 500.0};
    const double large_f[5] = {15000.0, 0.0125, 1430.0, 2.0, 0.0};
    const double no_r1[5] = {0.0, 0.0125, 1430.0, 1.0, 0.0};
    const double negative_f[5] = {1.0, 1.0, 1430.0, -1.0, 0.0};
    const double nan_b[5] = {1.0, 1.0, nan_value, 1.0, 0.0};
    const struct {
        const char* name;
        double value;
    } undefined[] = {
        {"S + O zero", irtemp_planck_kelvin(p, -500.0)},
        {"S + O negative", irtemp_planck_kelvin(p, -800.0)},
        {"argument of ln below 1", irtemp_planck_kelvin(small_f, 2.5e6)},
        {"exp(B / T) below F", irtemp_planck_signal(large_f, 2100.0)},
        {"temperature 0", irtemp_planck_signal(p, 0.0)},
        {"R1 0", irtemp_planck_signal(no_r1, 300.0)},
        {"F negative", irtemp_planck_signal(negative_f, 300.0)},
        {"B NaN", irtemp_planck_kelvin(nan_b, 3.0)},
    };
    for (const auto& c : undefined) {
        EXPECT_TRUE(std::isnan(c.value)) << c.name << ": " << c.value;
    }
    EXPECT_FALSE(std::isnan(irtemp_planck_kelvin(small_f, 1000.0)));
}

// ---- The object equation ---------------------------------------------------------------------

TEST(IrtempRadiometry, ObjectTemperatureAgainstTheFormulas)
{
    int compared = 0;
    int undefined = 0;
    for (double e : {1.0, 0.95, 0.7, 0.3, 0.1}) {
        for (double distance : {0.0, 10.0, 100.0}) {
            for (double humidity : {0.2, 0.9}) {
                for (double window : {1.0, 0.8}) {
                    // the window at its own temperature, warmer than the air
                    const irtemp_settings_t s =
                        settings(e, distance, humidity, window, window < 1 ? 40.0 : nan_value);
                    for (double apparent_c : {-20.0, 25.0, 80.0, 300.0}) {
                        const double apparent = apparent_c + 273.15;
                        const double expected = reference_object(s, e, apparent);
                        const double got = irtemp_object_kelvin(&s, nan_value, apparent);
                        if (std::isnan(expected)) {
                            ++undefined;
                            EXPECT_TRUE(std::isnan(got))
                                << "e " << e << ", " << distance << " m, RH " << humidity << ", W "
                                << window << ", " << apparent_c << " C: " << got;
                            continue;
                        }
                        ++compared;
                        EXPECT_NEAR(got, expected, 1e-5)
                            << "e " << e << ", " << distance << " m, RH " << humidity << ", W "
                            << window << ", " << apparent_c << " C";
                    }
                }
            }
        }
    }
    // the table reaches both: objects with a temperature and the cold ones at low emissivity
    // whose signal the reflection outweighs
    EXPECT_GT(compared, 200);
    EXPECT_GT(undefined, 4);
}

TEST(IrtempRadiometry, FiveConstantObjectTemperature)
{
    irtemp_settings_t s = settings(0.7, 100.0, 0.9, 0.8, 40.0);
    const double p[5] = {15000.0, 0.0125, 1430.0, 1.0, 500.0};
    for (int i = 0; i < 5; ++i) {
        s.planck[i] = p[i];
    }
    for (double apparent_c : {0.0, 25.0, 80.0, 300.0}) {
        const double apparent = apparent_c + 273.15;
        EXPECT_NEAR(irtemp_object_kelvin(&s, nan_value, apparent),
                    reference_object(s, 0.7, apparent), 1e-6)
            << apparent_c;
    }
    // below the signal offset O there is no temperature
    EXPECT_TRUE(std::isnan(reference_object(s, 0.7, 253.15)));
    EXPECT_TRUE(std::isnan(irtemp_object_kelvin(&s, nan_value, 253.15)));
    // a cold object behind a warm reflection at emissivity 0.1 has no temperature
    s.emissivity = 0.1;
    s.reflected_c = 200.0;
    EXPECT_TRUE(std::isnan(reference_object(s, 0.1, 253.15)));
    EXPECT_TRUE(std::isnan(irtemp_object_kelvin(&s, nan_value, 253.15)));
}

TEST(IrtempRadiometry, DefaultsChangeNothingAndTheOverrideWins)
{
    // e 1, no distance, no window: the apparent temperature exactly, whatever the rest says
    irtemp_settings_t s = settings(1.0, 0.0, 0.5, 1.0);
    s.reflected_c = 500.0;
    for (double kelvin : {0.0, 233.15, 300.03125, 4095.9375}) {
        EXPECT_EQ(irtemp_object_kelvin(&s, nan_value, kelvin), kelvin);
    }
    std::vector<float> table(IRTEMP_TABLE_ENTRIES);
    ASSERT_EQ(irtemp_object_table(&s, nan_value, nullptr, table.data()), IR_OK);
    for (uint32_t raw = 0; raw < IRTEMP_TABLE_ENTRIES; ++raw) {
        ASSERT_EQ(table[raw], static_cast<float>(raw / 16.0 - 273.15)) << raw;
    }
    // an emissivity override corrects settings that alone correct nothing, and the other way
    s.reflected_c = 25.0;
    EXPECT_NEAR(irtemp_object_kelvin(&s, 0.5, 353.15), reference_object(s, 0.5, 353.15), 1e-6);
    const irtemp_settings_t painted = settings(0.5, 0.0, 0.5, 1.0);
    EXPECT_EQ(irtemp_object_kelvin(&painted, 1.0, 353.15), 353.15);
    EXPECT_NE(irtemp_object_kelvin(&painted, nan_value, 353.15), 353.15);

    EXPECT_EQ(irtemp_object_table(nullptr, nan_value, nullptr, table.data()), IR_ERROR_PARAM);
    EXPECT_EQ(irtemp_object_table(&s, nan_value, nullptr, nullptr), IR_ERROR_PARAM);
    EXPECT_TRUE(std::isnan(irtemp_object_kelvin(nullptr, nan_value, 300.0)));
}

// ---- The table -------------------------------------------------------------------------------

TEST(IrtempRadiometry, TableWithinAHundredthOfAKelvin)
{
    const double p[5] = {15000.0, 0.0125, 1430.0, 1.0, 500.0};
    struct case_t {
        irtemp_settings_t s;
        double override_e;
    };
    std::vector<case_t> cases = {
        {settings(0.05, 0.0, 0.5, 1.0), nan_value},
        {settings(0.3, 100.0, 0.9, 0.8, 40.0), nan_value},
        {settings(0.95, 10.0, 0.2, 1.0), nan_value},
        {settings(1.0, 100.0, 0.5, 1.0), 0.6}, // a region's own emissivity
        {settings(0.95, 1000.0, 0.9, 0.5, -10.0), nan_value},
    };
    case_t five = {settings(0.7, 10.0, 0.5, 0.9), nan_value};
    for (int i = 0; i < 5; ++i) {
        five.s.planck[i] = p[i];
    }
    cases.push_back(five);

    std::vector<float> table(IRTEMP_TABLE_ENTRIES);
    std::vector<double> signals(IRTEMP_TABLE_ENTRIES);
    for (const case_t& c : cases) {
        ASSERT_EQ(irtemp_apparent_signals(c.s.planck, signals.data()), IR_OK);
        ASSERT_EQ(irtemp_object_table(&c.s, c.override_e, signals.data(), table.data()), IR_OK);
        const double e = std::isnan(c.override_e) ? c.s.emissivity : c.override_e;
        // apparent -40 to 550 degrees, the ends and every 83rd raw value between
        std::vector<uint32_t> raws = {3730, 13170};
        for (uint32_t raw = 3731; raw < 13170; raw += 83) {
            raws.push_back(raw);
        }
        for (uint32_t raw : raws) {
            const double expected = reference_object(c.s, e, raw / 16.0);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(table[raw])) << "e " << e << ", raw " << raw;
            } else {
                EXPECT_NEAR(table[raw], expected - 273.15, 0.01) << "e " << e << ", raw " << raw;
            }
        }
    }
    // the table without the cached signals is the same table
    std::vector<float> fresh(IRTEMP_TABLE_ENTRIES);
    ASSERT_EQ(irtemp_object_table(&cases[1].s, nan_value, nullptr, fresh.data()), IR_OK);
    ASSERT_EQ(irtemp_apparent_signals(cases[1].s.planck, signals.data()), IR_OK);
    ASSERT_EQ(irtemp_object_table(&cases[1].s, nan_value, signals.data(), table.data()), IR_OK);
    EXPECT_EQ(std::memcmp(fresh.data(), table.data(), table.size() * sizeof(float)), 0);
}

TEST(IrtempRadiometry, TableAgreesWithTheModelAtEveryRawValue)
{
    // every entry, so that the coldest bodies, the grid's ends and objects hotter than the raw
    // scale (found by Newton's method, not on the grid) are covered too; the model itself is
    // held to the reference above
    irtemp_settings_t five = settings(0.7, 10.0, 0.5, 0.9);
    const double p[5] = {15000.0, 0.0125, 1430.0, 1.0, 500.0};
    for (int i = 0; i < 5; ++i) {
        five.planck[i] = p[i];
    }
    const irtemp_settings_t cases[] = {settings(0.05, 0.0, 0.5, 1.0),
                                       settings(0.6, 100.0, 0.9, 0.8, 40.0), five};
    std::vector<float> table(IRTEMP_TABLE_ENTRIES);
    for (const irtemp_settings_t& s : cases) {
        ASSERT_EQ(irtemp_object_table(&s, nan_value, nullptr, table.data()), IR_OK);
        int defined = 0;
        for (uint32_t raw = 0; raw < IRTEMP_TABLE_ENTRIES; ++raw) {
            const double kelvin = irtemp_object_kelvin(&s, nan_value, raw / 16.0);
            if (std::isnan(kelvin)) {
                ASSERT_TRUE(std::isnan(table[raw])) << "e " << s.emissivity << ", raw " << raw;
                continue;
            }
            ++defined;
            // the float's own rounding, and 3e-5 K where that is finer
            ASSERT_NEAR(table[raw], kelvin - 273.15,
                        std::max(3e-5, 1.2e-7 * std::fabs(kelvin - 273.15)))
                << "e " << s.emissivity << ", raw " << raw;
        }
        EXPECT_GT(defined, 40000) << "e " << s.emissivity;
    }
}

TEST(IrtempRadiometry, AtmosphereAgainstTheFormula)
{
    EXPECT_EQ(irtemp_transmission(0.0, 20.0, 0.5), 1.0);
    for (double d : {1.0, 10.0, 100.0, 1000.0}) {
        for (double t : {-30.0, 0.0, 20.0, 45.0}) {
            for (double rh : {0.0, 0.5, 1.0}) {
                EXPECT_NEAR(irtemp_transmission(d, t, rh), reference_tau(d, t, rh), 1e-12)
                    << d << " m, " << t << " C, RH " << rh;
            }
        }
    }
    // humid air takes more than dry air over the same way
    EXPECT_LT(irtemp_transmission(100.0, 30.0, 0.9), irtemp_transmission(100.0, 30.0, 0.1));
}

TEST(IrtempRadiometry, SettingsWithoutAnAnswerGiveNaNTables)
{
    // so much humid air that the two-band formula's transmission is no longer positive
    irtemp_settings_t fog = settings(0.9, 10000.0, 1.0, 1.0);
    fog.air_c = 35.0;
    ASSERT_LE(reference_tau(5000.0, 35.0, 1.0), 0.0);
    std::vector<float> table(IRTEMP_TABLE_ENTRIES, 1.0f);
    ASSERT_EQ(irtemp_object_table(&fog, nan_value, nullptr, table.data()), IR_OK);
    for (uint32_t raw : {0u, 4000u, 4800u, 65535u}) {
        EXPECT_TRUE(std::isnan(table[raw])) << raw;
    }
    // a raw value of 0 is 0 K: no signal, no object temperature
    const irtemp_settings_t painted = settings(0.95, 0.0, 0.5, 1.0);
    ASSERT_EQ(irtemp_object_table(&painted, nan_value, nullptr, table.data()), IR_OK);
    EXPECT_TRUE(std::isnan(table[0]));
}

} // namespace
