// The temperature module's calibration operations: the storage they keep, the order of their
// library calls as seen in what is stored, their messages and what stays after a failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "radiometry_reference.h"
#include "temperature/calibration.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs the calibration operations on the module's own global records and judges them by return
// code, printed text and the bytes left behind. One snapshot of the globals is taken during static
// initialisation, and the fixture copies it back around every test, so a test may write the
// globals directly to set up its case. The operations build on each other: a recalibration has to
// leave a model and coefficients before an environment temperature can be found, and
// set_env_correction has to succeed before a temperature can be recalculated. Where emissivity
// differs from 1, the expected temperatures come from a separate reference calculation.
static_assert(sizeof addr_range == 4 && sizeof kn_bn_param == 8 && sizeof kn_bn_aux == 8, "");
// 2402 bytes are 1201 two-byte curve points, so the last curve index is 1200; 16384 bytes are 8192
// remap entries. The sizes are pinned because the tests compare raw bytes and give some lengths as
// plain numbers.
static_assert(sizeof cali_table == 2402 && sizeof remap_table == 16384, "");
static_assert(sizeof start_end_addr == 4 && sizeof kn_bn == 8 && sizeof recal_kb == 8, "");
static_assert(sizeof ke_be_base == 16 && sizeof org_ke_be == 8 && sizeof new_ke_be == 8, "");
static_assert(sizeof org_env_param == 16 && sizeof temp_set_cali == 16 &&
                  sizeof vtemp_set_cali == 8,
              "");

// The whole calibration storage, so that every test starts from the process's first state.
struct storage_t {
    addr_range_t addr_range;
    kn_bn_param_t kn_bn_param;
    kn_bn_aux_t kn_bn_aux;
    uint16_t cali_table[IRTEMP_CALI_POINTS];
    start_end_addr_t start_end_addr;
    kn_bn_t kn_bn;
    recal_kb_t recal_kb;
    double single_temp;
    int32_t single_vtemp;
    temp_set_cali_t temp_set_cali;
    vtemp_set_cali_t vtemp_set_cali;
    uint16_t remap_table[IRTEMP_REMAP_ENTRIES];
    env_param_t org_env_param;
    env_param_t new_env_param;
    ke_be_base_t ke_be_base;
    ke_be_t org_ke_be;
    ke_be_t new_ke_be;
};

// The one list of what is saved and restored. Each name must be both a global and a member of
// storage_t, because the copy macros use it for both sides. A module global missing here would
// carry its value from one test into the next.
#define QUILLET_EACH_STORED(DO)                                                                    \
    DO(addr_range)                                                                                 \
    DO(kn_bn_param)                                                                                \
    DO(kn_bn_aux)                                                                                  \
    DO(cali_table)                                                                                 \
    DO(start_end_addr) DO(kn_bn) DO(recal_kb) DO(single_temp) DO(single_vtemp) DO(temp_set_cali)   \
        DO(vtemp_set_cali) DO(remap_table) DO(org_env_param) DO(new_env_param) DO(ke_be_base)      \
            DO(org_ke_be) DO(new_ke_be)

storage_t* take_storage(storage_t* s)
{
#define QUILLET_TAKE(name) std::memcpy(&s->name, &name, sizeof name);
    QUILLET_EACH_STORED(QUILLET_TAKE)
#undef QUILLET_TAKE
    return s;
}

void put_storage(const storage_t* s)
{
#define QUILLET_PUT(name) std::memcpy(&name, &s->name, sizeof name);
    QUILLET_EACH_STORED(QUILLET_PUT)
#undef QUILLET_PUT
}

// Taken during static initialisation, before any test runs; the storage's own initial values
// are constants, in place before that.
storage_t fresh_storage;
const storage_t* const fresh = take_storage(&fresh_storage);

class Calibration : public testing::Test {
  protected:
    void SetUp() override
    {
        put_storage(fresh);
    }
    // Restoring here too keeps the last test's values from reaching tests outside this fixture
    // that run later in the same process.
    void TearDown() override
    {
        put_storage(fresh);
    }
};

// Compares representations, not values: 0.0f and -0.0f differ, and a NaN equals its own copy. That
// is the strict sense of "unchanged" the failure tests need.
template <typename T> bool same_bytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string bytes_of(const void* data, size_t size)
{
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += hex;
    }
    return text;
}

// What an object at kelvin, read at emissivity 1, is at emissivity e before surroundings at
// reflected_k (no atmosphere): the object equation on the reference's band signal.
double expected_kelvin(double kelvin, double e, double reflected_k)
{
    using namespace radiometry_reference;
    const double band[5] = {0, 0, 0, 0, 0};
    // Solves S = e * S_object + (1 - e) * S_reflected for S_object. At e = 1 the reflected part
    // drops out and kelvin comes back; e must not be 0.
    return reference_kelvin(
        band, (reference_signal(kelvin) - (1 - e) * reference_signal(reflected_k)) / e);
}

// Two readings and reference temperatures that the factory model accepts.
void load_references()
{
    // The response falls as temperature rises, so the high reference has the smaller reading. Both
    // readings lie inside the factory curve, which runs from 8192 down to 3076 counts.
    vtemp_set_cali = {4000, 7000};
    temp_set_cali = {60.0, -10.0};
}

TEST_F(Calibration, StorageStartsWithItsInitialValues)
{
    // The bytes are little-endian: 0A 00 is 10 and B0 04 is 0x04B0 = 1200. In the next record 66
    // EF is 0xEF66, which is -4250 as a signed 16-bit value.
    EXPECT_EQ(bytes_of(&addr_range, sizeof addr_range), "0A 00 B0 04");
    EXPECT_EQ(bytes_of(&kn_bn_param, sizeof kn_bn_param), "66 EF B4 14 8C 0A 01 00");
    EXPECT_EQ(bytes_of(&kn_bn_aux, sizeof kn_bn_aux), "3C 00 00 00 00 00 00 00");
    const storage_t* f = fresh;
    // An all-zero table is what makes the library fill in its factory content on first use, so a
    // single nonzero entry here would switch that off.
    for (uint16_t v : f->cali_table) {
        ASSERT_EQ(v, 0);
    }
    for (uint16_t v : f->remap_table) {
        ASSERT_EQ(v, 0);
    }
    const std::string zero8 = "00 00 00 00 00 00 00 00";
    const std::string zero16 = zero8 + " " + zero8;
    EXPECT_EQ(bytes_of(&f->start_end_addr, 4), "00 00 00 00");
    EXPECT_EQ(bytes_of(&f->kn_bn, 8), zero8);
    EXPECT_EQ(bytes_of(&f->recal_kb, 8), zero8);
    EXPECT_EQ(bytes_of(&f->temp_set_cali, 16), zero16);
    EXPECT_EQ(bytes_of(&f->vtemp_set_cali, 8), zero8);
    EXPECT_EQ(bytes_of(&f->org_env_param, 16), zero16);
    EXPECT_EQ(bytes_of(&f->new_env_param, 16), zero16);
    EXPECT_EQ(bytes_of(&f->ke_be_base, 16), zero16);
    EXPECT_EQ(bytes_of(&f->org_ke_be, 8), zero8);
    EXPECT_EQ(bytes_of(&f->new_ke_be, 8), zero8);
    EXPECT_EQ(f->single_temp, 0.0);
    EXPECT_EQ(f->single_vtemp, 0);
}

TEST_F(Calibration, EnvCorrectionStoresTruncatedFixedPointValues)
{
    // Fractions are stored times 16384 and degrees times 16, cut towards zero: 0.95 * 16384 =
    // 15564.8 becomes 15564, and 25.3 * 16 = 404.8 becomes 404. The second row shows that the cut
    // is no floor: -0.03 * 16 = -0.48 is stored as 0, not -1.
    const struct {
        double p[4];
        env_param_t stored;
    } cases[] = {
        {{1.0, 0.95, 25.3, -10.5}, {16384, 15564, 404, -168}},
        {{1.0, 0.95, -0.03, -10.5}, {16384, 15564, 0, -168}},
        {{0.5, 1.0, -273.125, 100.99}, {8192, 16384, -4370, 1615}},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        EXPECT_EQ(set_env_correction(c.p[0], c.p[1], c.p[2], c.p[3]), 0);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_TRUE(same_bytes(new_env_param, c.stored))
            << new_env_param.emissivity << " " << new_env_param.transmittance << " "
            << new_env_param.reflected_temp << " " << new_env_param.atmospheric_temp;
        // the original parameters were never set: the library filled in the factory ones
        EXPECT_EQ(org_env_param.emissivity, 16384);
        EXPECT_EQ(org_ke_be.ke, 1.0f);
        EXPECT_NE(new_ke_be.ke, 0.0f);
    }
}

TEST_F(Calibration, EnvCorrectionRefusesValuesThatDoNotFitAndChangesNothing)
{
    ASSERT_EQ(set_env_correction(0.9, 0.9, 20.0, 20.0), 0);
    const env_param_t param_before = new_env_param;
    const ke_be_t org_before = org_ke_be;
    const ke_be_t new_before = new_ke_be;
    const double inf = std::numeric_limits<double>::infinity();
    // The scaled value must fit int32, not the argument itself: 131072 * 16384 is 2^31, one more
    // than the largest, and 2e8 * 16 is 3.2e9. The records were filled by a good call first, so
    // "unchanged" means more than still zero.
    const struct {
        double p[4];
        const char* printed;
    } cases[] = {
        {{std::nan(""), 1.0, 20.0, 20.0}, "set_env_correction: argument 1 (nan) out of range\n"},
        {{1.0, 131072.0, 20.0, 20.0}, "set_env_correction: argument 2 (131072) out of range\n"},
        {{1.0, 1.0, 2e8, 20.0}, "set_env_correction: argument 3 (2e+08) out of range\n"},
        {{1.0, 1.0, 20.0, -inf}, "set_env_correction: argument 4 (-inf) out of range\n"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        EXPECT_EQ(set_env_correction(c.p[0], c.p[1], c.p[2], c.p[3]), -1);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_TRUE(same_bytes(new_env_param, param_before));
        EXPECT_TRUE(same_bytes(org_ke_be, org_before));
        EXPECT_TRUE(same_bytes(new_ke_be, new_before));
    }
    // the largest value that truncates into int32 is taken (and then refused as emissivity)
    CaptureStdout();
    // Dividing by 16384, a power of two, is exact, so scaling gives 2147483647.5 again. The value
    // is stored before the library judges it, which is why the refused emissivity stays in
    // new_env_param.
    EXPECT_EQ(set_env_correction(2147483647.5 / 16384, 1.0, 20.0, 20.0), -1);
    EXPECT_EQ(GetCapturedStdout(), "calculate_KE_and_BE failed\n");
    EXPECT_EQ(new_env_param.emissivity, 2147483647);
}

TEST_F(Calibration, EnvCorrectionFailures)
{
    ASSERT_EQ(set_env_correction(0.9, 0.9, 20.0, 20.0), 0);
    const env_param_t param_before = new_env_param;
    const ke_be_t new_before = new_ke_be;

    // a failing first calculation: the new parameters are not stored, the second not made
    org_env_param.emissivity = 20000;
    CaptureStdout();
    EXPECT_EQ(set_env_correction(0.5, 0.5, 30.0, 30.0), -1);
    EXPECT_EQ(GetCapturedStdout(), "calculate_KE_and_BE failed\n");
    EXPECT_TRUE(same_bytes(new_env_param, param_before));
    EXPECT_TRUE(same_bytes(new_ke_be, new_before));

    // a failing second calculation: the parameters are stored, the coefficients kept
    org_env_param = fresh->org_env_param;
    CaptureStdout();
    EXPECT_EQ(set_env_correction(0.0, 1.0, 25.0, 25.0), -1);
    EXPECT_EQ(GetCapturedStdout(), "calculate_KE_and_BE failed\n");
    // The zeroed original set is filled in with factory values by the first calculation, so that
    // one passes and the refusal of emissivity 0 comes from the second, after the parameters were
    // stored.
    const env_param_t stored = {0, 16384, 400, 400};
    EXPECT_TRUE(same_bytes(new_env_param, stored));
    EXPECT_TRUE(same_bytes(new_ke_be, new_before));

    // a base that is not a scale fails the first calculation
    ke_be_base = {-1.0, 0.0};
    CaptureStdout();
    EXPECT_EQ(set_env_correction(1.0, 1.0, 25.0, 25.0), -1);
    EXPECT_EQ(GetCapturedStdout(), "calculate_KE_and_BE failed\n");
}

TEST_F(Calibration, ReferenceSettersPrintTheReadings)
{
    // Each two-point setter stores its temperature but prints the reading already held for it, so
    // the text shows what the temperature will be paired with. The single-point setter prints
    // nothing, hence two lines for three calls.
    CaptureStdout();
    EXPECT_EQ(set_high_cali_temp(60.5), 0);
    EXPECT_EQ(set_low_cali_temp(-12.25), 0);
    EXPECT_EQ(set_single_cali_temp(33.0), 0);
    // on a fresh process no reading has been stored: both lines show 0
    EXPECT_EQ(GetCapturedStdout(), "vtemp_set_cali.VTemp_High=0\nvtemp_set_cali.VTemp_Low=0\n");
    EXPECT_EQ(temp_set_cali.Temp_High, 60.5);
    EXPECT_EQ(temp_set_cali.Temp_Low, -12.25);
    EXPECT_EQ(single_temp, 33.0);

    vtemp_set_cali = {4000, -7};
    CaptureStdout();
    set_high_cali_temp(1.0);
    set_low_cali_temp(2.0);
    EXPECT_EQ(GetCapturedStdout(), "vtemp_set_cali.VTemp_High=4000\nvtemp_set_cali.VTemp_Low=-7\n");
}

TEST_F(Calibration, TwoPointRecalibration)
{
    // fresh: the readings are zero, outside the curve; the first two steps are kept
    CaptureStdout();
    EXPECT_EQ(recalibrate_double_point(), -1);
    EXPECT_EQ(calc_env_temp(nullptr), -1);
    // no line end after "error": the next message continues the line
    EXPECT_EQ(GetCapturedStdout(), "double_point_recalibrate_KB errorenv_temp_calculate failed\n");
    // Each step stores its result before the next one runs, so the range and the factory model
    // survive a failing last step. EnvironmentTemperature relies on this to get a model without
    // valid references.
    EXPECT_EQ(start_end_addr.start, 10);
    EXPECT_EQ(start_end_addr.end, 1200);
    EXPECT_NE(kn_bn.kn, 0.0f);
    EXPECT_EQ(cali_table[0], 8192); // the factory curve, filled in by the library
    EXPECT_TRUE(same_bytes(recal_kb, fresh->recal_kb));

    load_references();
    CaptureStdout();
    EXPECT_EQ(recalibrate_double_point(), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    double high = 0.0;
    double low = 0.0;
    ASSERT_EQ(recalibrated_temp(&kn_bn, &recal_kb, 4000, &high), IR_OK);
    ASSERT_EQ(recalibrated_temp(&kn_bn, &recal_kb, 7000, &low), IR_OK);
    EXPECT_NEAR(high, 60.0, 1e-4);
    EXPECT_NEAR(low, -10.0, 1e-4);

    // equal readings fail the last step and keep the earlier recalibration
    const recal_kb_t before = recal_kb;
    vtemp_set_cali = {5000, 5000};
    CaptureStdout();
    EXPECT_EQ(recalibrate_double_point(), -1);
    EXPECT_EQ(GetCapturedStdout(), "double_point_recalibrate_KB error");
    EXPECT_TRUE(same_bytes(recal_kb, before));
}

TEST_F(Calibration, OnePointRecalibration)
{
    // fresh: the reading is zero, outside the curve; the message is the coefficient step's
    CaptureStdout();
    EXPECT_EQ(recalibrate_single_point(), -1);
    EXPECT_EQ(GetCapturedStdout(), "calculate_Kn_and_Bn error");
    EXPECT_EQ(start_end_addr.end, 1200);

    load_references();
    // This gives a slope other than 1, without which keeping it would show little: 3000 counts at
    // about 1/42.5 degree each are 70.6 degrees, the references are 70 apart, so k is about 0.99.
    ASSERT_EQ(recalibrate_double_point(), 0);
    const float k = recal_kb.k;
    single_vtemp = 5000;
    set_single_cali_temp(31.5);
    CaptureStdout();
    EXPECT_EQ(recalibrate_single_point(), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(recal_kb.k, k);
    double t = 0.0;
    ASSERT_EQ(recalibrated_temp(&kn_bn, &recal_kb, 5000, &t), IR_OK);
    EXPECT_NEAR(t, 31.5, 1e-4);
}

TEST_F(Calibration, FailingFirstStepsOfBothRecalibrations)
{
    load_references();
    single_vtemp = 5000;
    const struct {
        const char* name;
        addr_range_t range;
        const char* printed;
    } cases[] = {
        {"reversed range", {1200, 10}, "find_start_and_end_addr error"},
        {"range past the curve", {10, 1201}, "find_start_and_end_addr error"},
        {"usable part shorter than 60 steps", {100, 120}, "calculate_Kn_and_Bn error"},
    };
    for (const auto& c : cases) {
        put_storage(fresh);
        load_references();
        single_vtemp = 5000;
        addr_range = c.range;
        // Both recalibrations share their first two steps and must fail alike. No reset is needed
        // between them, since these failures leave kn_bn and recal_kb alone. For {100, 120} a part
        // of the curve is found, but it has 20 steps where kn_bn_aux asks for 60.
        for (int (*recalibrate)(void) : {recalibrate_double_point, recalibrate_single_point}) {
            CaptureStdout();
            EXPECT_EQ(recalibrate(), -1) << c.name;
            EXPECT_EQ(GetCapturedStdout(), c.printed) << c.name;
            EXPECT_TRUE(same_bytes(kn_bn, fresh->kn_bn)) << c.name;
            EXPECT_TRUE(same_bytes(recal_kb, fresh->recal_kb)) << c.name;
        }
    }
}

TEST_F(Calibration, EnvironmentTemperature)
{
    double result = 99.0;
    CaptureStdout();
    EXPECT_EQ(calc_env_temp(&result), -1); // no recalibration yet
    EXPECT_EQ(GetCapturedStdout(), "env_temp_calculate failed\n");
    EXPECT_EQ(result, 99.0);

    // references made by a sensor at 20 degrees whose responsivity rose by 5 percent
    // a recalibration whose last step fails still leaves the factory model
    CaptureStdout();
    ASSERT_EQ(recalibrate_double_point(), -1);
    EXPECT_EQ(GetCapturedStdout(), "double_point_recalibrate_KB error");
    double high_f = 0.0;
    double low_f = 0.0;
    const recal_kb_t identity = {};
    ASSERT_EQ(recalibrated_temp(&kn_bn, &identity, 4000, &high_f), IR_OK);
    ASSERT_EQ(recalibrated_temp(&kn_bn, &identity, 7000, &low_f), IR_OK);
    vtemp_set_cali = {4000, 7000};
    // With a gain of 1.05 the factory model reads F where the truth is 20 + (F - 20) / 1.05. That
    // makes k = 1 / 1.05 = 0.952 and b = 20 * (1 - k) = 0.952, and the one temperature this line
    // leaves in place, b / (1 - k), is 20.
    temp_set_cali = {20.0 + (high_f - 20.0) / 1.05, 20.0 + (low_f - 20.0) / 1.05};
    ASSERT_EQ(recalibrate_double_point(), 0);
    CaptureStdout();
    EXPECT_EQ(calc_env_temp(&result), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_NEAR(result, 20.0, 0.01);
}

TEST_F(Calibration, RecalcTempWithNewEnv)
{
    double result = -5.0;
    // fresh: no coefficients calculated yet, the second call refuses
    CaptureStdout();
    // Undoing the original correction needs org_ke_be, which is still zero. Unlike the other
    // operations, this one hands on the library's own error code instead of -1.
    EXPECT_EQ(recalc_temp_with_new_env(300.0, &result), IR_ERROR_PARAM);
    EXPECT_EQ(GetCapturedStdout(), "calculate_KE_and_BE failed\n");
    EXPECT_EQ(result, -5.0);

    ASSERT_EQ(set_env_correction(1.0, 1.0, 25.0, 25.0), 0);
    CaptureStdout();
    EXPECT_EQ(recalc_temp_with_new_env(300.0, &result), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(result, 300.0); // the remapped value 4800

    // The scale starts near 237.8 K, so 200 K has no value on it. Emissivity 0.1 multiplies the
    // distance from the surroundings by ten, which drives 400 K off the top. 464.99 K still fits
    // 16 bits but lies past 65528, the last value the remap table covers.
    const struct {
        const char* name;
        double emissivity;
        double kelvin;
    } failing[] = {
        {"below the scale, first call", 1.0, 200.0},
        {"corrected value leaves the scale, third call", 0.1, 400.0},
        {"past the remap table, fourth call", 1.0, 464.99},
    };
    for (const auto& c : failing) {
        ASSERT_EQ(set_env_correction(c.emissivity, 1.0, 25.0, 25.0), 0) << c.name;
        result = -5.0;
        CaptureStdout();
        EXPECT_EQ(recalc_temp_with_new_env(c.kelvin, &result), IR_ERROR_RANGE) << c.name;
        EXPECT_EQ(GetCapturedStdout(), "calculate_KE_and_BE failed\n") << c.name;
        EXPECT_EQ(result, -5.0) << c.name;
    }
    CaptureStdout();
    EXPECT_NE(recalc_temp_with_new_env(300.0, nullptr), 0);
    EXPECT_NE(GetCapturedStdout(), "");
}

TEST_F(Calibration, RecalcUnderTheSameParametersGivesTheTemperatureBack)
{
    // Written as the setter would store them, for example 0.9 * 16384 = 14745.6 cut to 14745,
    // because the two corrections cancel only when both sets are identical.
    org_env_param = {15564, 14745, 320, 160}; // 0.95, 0.9, 20 and 10 degrees
    ASSERT_EQ(set_env_correction(0.95, 0.9, 20.0, 10.0), 0);
    ASSERT_TRUE(same_bytes(org_env_param, new_env_param));
    for (double kelvin : {273.15, 296.4, 310.0, 350.25, 401.0, 449.9}) {
        double result = 0.0;
        ASSERT_EQ(recalc_temp_with_new_env(kelvin, &result), 0) << kelvin;
        EXPECT_NEAR(result, kelvin, 1.0 / 16) << kelvin;
    }
}

TEST_F(Calibration, LowerEmissivityMovesReadingsAwayFromTheSurroundings)
{
    // org_env_param is still all zero and becomes the factory set, so the temperatures passed in
    // below count as read at emissivity 1, as expected_kelvin assumes.
    ASSERT_EQ(set_env_correction(0.9, 1.0, 25.0, 25.0), 0);
    double hot = 0.0;
    double cold = 0.0;
    ASSERT_EQ(recalc_temp_with_new_env(350.0, &hot), 0);
    ASSERT_EQ(recalc_temp_with_new_env(260.0, &cold), 0);
    // S' = (S - 0.1 S(298.15 K)) / 0.9 on the band signal: 354.75 K and 254.49 K
    EXPECT_NEAR(hot, expected_kelvin(350.0, 0.9, 298.15), 1.0 / 16 + 0.01);
    // One sixteenth is the step of the result. The extra 0.01 also takes in the stored emissivity,
    // 14745 / 16384 = 0.89996, where the expectation uses 0.9 exactly.
    EXPECT_NEAR(cold, expected_kelvin(260.0, 0.9, 298.15), 1.0 / 16 + 0.01);
}

} // namespace
