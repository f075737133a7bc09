// The sensor model: the response curve, the factory model fitted to it, and the two-point
// and one-point recalibrations on top of it. The units and formulas are in sdk/irtemp.h.
#include "sdk/irtemp.h"

#include <cmath>

#include "irtemp_log.h"

// Turns sensor readings into temperatures in two linear layers: a factory line fitted to the
// nominal response, and a K/B pair that corrects its result. The curve search picks the stretch of
// points worth fitting, the fit turns that stretch into kn and bn, and the recalibrations derive K
// and B by comparing factory temperatures with reference ones. Later queries apply both layers to
// a reading, or solve the correction for the temperature it leaves unchanged. Nothing is kept
// between calls, so the caller owns each struct and passes it from step to step. The size checks
// stop the build if a struct's layout changes size.
static_assert(sizeof(addr_range_t) == 4, "addr_range_t is 4 bytes");
static_assert(sizeof(start_end_addr_t) == 4, "start_end_addr_t is 4 bytes");
static_assert(sizeof(kn_bn_param_t) == 8, "kn_bn_param_t is 8 bytes");
static_assert(sizeof(kn_bn_aux_t) == 8, "kn_bn_aux_t is 8 bytes");
static_assert(sizeof(kn_bn_t) == 8, "kn_bn_t is 8 bytes");
static_assert(sizeof(recal_kb_t) == 8, "recal_kb_t is 8 bytes");
static_assert(sizeof(vtemp_set_cali_t) == 8, "vtemp_set_cali_t is two int32 values");
static_assert(sizeof(temp_set_cali_t) == 16, "temp_set_cali_t is two doubles");

namespace {

constexpr double absolute_zero_c = -273.15;
// Indexes start at 0, so the last point lies POINTS - 1 steps above the first. This is the
// inclusive upper limit for factory temperatures and for the fixed point.
constexpr double curve_last_c = IRTEMP_CALI_T0_C + (IRTEMP_CALI_POINTS - 1) * IRTEMP_CALI_STEP_C;
constexpr kn_bn_param_t factory_param = {-4250, 5300, 2700, 1};

double curve_point_temp(int index)
{
    return IRTEMP_CALI_T0_C + index * IRTEMP_CALI_STEP_C;
}

// The parameters are scaled integers: ref_temp and slope are in hundredths, and curvature is in
// counts per (10 degrees) squared. With slope 2700 and curvature 1, a point 20 degrees above the
// reference reads 540 + 4 = 544 counts above ref_reading.
double nominal_reading(const kn_bn_param_t* param, double celsius)
{
    const double t = celsius - param->ref_temp / 100.0;
    return param->ref_reading + param->slope / 100.0 * t +
           param->curvature * (t / 10.0) * (t / 10.0);
}

// d reading / d temperature of the nominal response, counts per degree
double nominal_slope(const kn_bn_param_t* param, double celsius)
{
    const double t = celsius - param->ref_temp / 100.0;
    // Derivative of curvature * (t / 10)^2, hence the 2t / 100; it must be changed together with
    // nominal_reading.
    return param->slope / 100.0 + param->curvature * 2.0 * t / 100.0;
}

void fill_factory_curve(uint16_t* table)
{
    for (int i = 0; i < IRTEMP_CALI_POINTS; ++i) {
        // The cast keeps 16 bits only, so the factory constants must hold each point within
        // 1..65535; a 0 would read as a gap in find_start_and_end_addr.
        table[i] = static_cast<uint16_t>(
            std::lround(nominal_reading(&factory_param, curve_point_temp(i))));
    }
}

bool all_zero(const uint16_t* values, int count)
{
    for (int i = 0; i < count; ++i) {
        if (values[i] != 0) {
            return false;
        }
    }
    return true;
}

bool model_valid(const kn_bn_t* kn_bn)
{
    // A zero kn would map each reading to bn, making both factory temperatures equal and the
    // two-point division one by zero.
    return std::isfinite(kn_bn->kn) && std::isfinite(kn_bn->bn) && kn_bn->kn != 0.0f;
}

// The factory temperature of a reading, or false when it lies outside the curve.
bool factory_temp(const kn_bn_t* kn_bn, int32_t vtemp, double* celsius)
{
    // Widened to double before multiplying, so a large reading is not rounded to float precision.
    // Both ends of the curve are accepted, and *celsius is untouched on failure.
    const double t = double{kn_bn->kn} * vtemp + double{kn_bn->bn};
    if (!(t >= IRTEMP_CALI_T0_C && t <= curve_last_c)) {
        return false;
    }
    *celsius = t;
    return true;
}

// An all-zero record is the identity: no recalibration has been made yet.
void recal_read(const recal_kb_t* recal, double* k, double* b)
{
    // Only a pair of zeros counts as blank. A zero k with a non-zero b is handed on as it is,
    // which is why single_point_recalibrate_KB tests k again.
    if (recal->k == 0.0f && recal->b == 0.0f) {
        *k = 1.0;
        *b = 0.0;
    } else {
        *k = recal->k;
        *b = recal->b;
    }
}

bool temp_valid(double celsius)
{
    return std::isfinite(celsius) && celsius >= absolute_zero_c;
}

} // namespace

// Finds the longest strictly rising or strictly falling run of non-zero points in one pass. Both
// range ends are inclusive, and the range needs at least two points.
int find_start_and_end_addr(uint16_t* cali_table, const addr_range_t* range, uint16_t count,
                            start_end_addr_t* found)
{
    if (cali_table == nullptr || range == nullptr || found == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "find_start_and_end_addr: null pointer");
        return IR_ERROR_PARAM;
    }
    if (range->start >= range->end || range->end >= count) {
        IRTEMP_LOG(SDK_LOG_ERROR, "find_start_and_end_addr: range %u..%u not inside %u points",
                   range->start, range->end, count);
        return IR_ERROR_RANGE;
    }
    // a process that never loaded a curve still recalibrates against the factory one
    if (count == IRTEMP_CALI_POINTS && all_zero(cali_table, count)) {
        // This writes to the caller's table, so the curve stays there for later calls even if the
        // search below fails.
        fill_factory_curve(cali_table);
    }
    // Equal start values make the best length 0, so the first run of a single step already
    // replaces them.
    int best_start = -1;
    int best_end = -1;
    int run_start = -1;
    int direction = 0;
    for (int i = range->start; i <= range->end; ++i) {
        // A zero reading is a gap: it ends the run, and the next non-zero point starts a new one.
        if (cali_table[i] == 0) {
            run_start = -1;
            continue;
        }
        if (run_start < 0) {
            run_start = i;
            direction = 0;
            continue;
        }
        // Looking back one point stays inside the range, because an open run means the previous
        // point was visited and was not zero.
        const int step =
            cali_table[i] > cali_table[i - 1] ? 1 : (cali_table[i] < cali_table[i - 1] ? -1 : 0);
        // Equal neighbours break strict monotony, so the later of the two becomes the start of a
        // new run.
        if (step == 0) {
            run_start = i;
            direction = 0;
            continue;
        }
        if (direction != 0 && step != direction) {
            run_start = i - 1; // the turning point belongs to both runs
        }
        direction = step;
        // Strictly longer, so the earliest of equal runs wins. Readings 10, 20, 30, 25, 15, 5
        // first give 0..2; the turn at index 3 restarts the run at 2, and 2..5 wins with three
        // steps against two.
        if (i - run_start > best_end - best_start) {
            best_start = run_start;
            best_end = i;
        }
    }
    if (best_start < 0) {
        IRTEMP_LOG(SDK_LOG_ERROR, "find_start_and_end_addr: no monotonic part in %u..%u",
                   range->start, range->end);
        return IR_ERROR_RANGE;
    }
    found->start = static_cast<uint16_t>(best_start);
    found->end = static_cast<uint16_t>(best_end);
    return IR_OK;
}

// Fits temperature = kn * reading + bn over the indexes in found. The readings come from the
// nominal response in param, not from the curve table, which only decided the index range.
int calculate_Kn_and_Bn(const kn_bn_param_t* param, const start_end_addr_t* found,
                        const kn_bn_aux_t* aux, kn_bn_t* kn_bn)
{
    if (param == nullptr || found == nullptr || aux == nullptr || kn_bn == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "calculate_Kn_and_Bn: null pointer");
        return IR_ERROR_PARAM;
    }
    // The span counts steps, not points, so the fallback of 1 still demands two points.
    const int min_span = aux->min_span > 0 ? aux->min_span : 1;
    if (found->start >= found->end || found->end >= IRTEMP_CALI_POINTS ||
        found->end - found->start < min_span) {
        IRTEMP_LOG(SDK_LOG_ERROR, "calculate_Kn_and_Bn: usable part %u..%u is not %d steps long",
                   found->start, found->end, min_span);
        return IR_ERROR_RANGE;
    }
    // the slope is linear in temperature: one sign at both ends means one sign throughout
    const double slope_first = nominal_slope(param, curve_point_temp(found->start));
    const double slope_last = nominal_slope(param, curve_point_temp(found->end));
    // Negated so that a zero slope at either end, or a NaN, is refused along with a change of
    // sign.
    if (!(slope_first * slope_last > 0.0)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "calculate_Kn_and_Bn: the response is flat or turns back");
        return IR_ERROR_MATH;
    }
    // least squares of temperature on reading, centred so that the sums keep their precision
    const int n = found->end - found->start + 1;
    double mean_v = 0.0;
    double mean_t = 0.0;
    for (int i = found->start; i <= found->end; ++i) {
        mean_v += nominal_reading(param, curve_point_temp(i));
        mean_t += curve_point_temp(i);
    }
    mean_v /= n;
    mean_t /= n;
    double cov = 0.0;
    double var = 0.0;
    for (int i = found->start; i <= found->end; ++i) {
        const double dv = nominal_reading(param, curve_point_temp(i)) - mean_v;
        cov += dv * (curve_point_temp(i) - mean_t);
        var += dv * dv;
    }
    // May divide by zero when the readings do not vary; the check below catches that before
    // anything is stored.
    const double kn = cov / var;
    const double bn = mean_t - kn * mean_v;
    if (!(var > 0.0) || !std::isfinite(kn) || !std::isfinite(bn) || kn == 0.0) {
        IRTEMP_LOG(SDK_LOG_ERROR, "calculate_Kn_and_Bn: degenerate fit");
        return IR_ERROR_MATH;
    }
    kn_bn->kn = static_cast<float>(kn);
    kn_bn->bn = static_cast<float>(bn);
    return IR_OK;
}

// Draws the line through two (factory temperature, reference temperature) pairs. Factory values
// 100 and 20 with references 98 and 22 give K = 76 / 80 = 0.95 and B = 98 - 95 = 3. It replaces
// both values in recal, whatever they held.
int double_point_recalibrate_KB(const kn_bn_t* kn_bn, const vtemp_set_cali_t* vtemp,
                                const temp_set_cali_t* temp, recal_kb_t* recal)
{
    if (kn_bn == nullptr || vtemp == nullptr || temp == nullptr || recal == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "double_point_recalibrate_KB: null pointer");
        return IR_ERROR_PARAM;
    }
    if (!model_valid(kn_bn)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "double_point_recalibrate_KB: no factory model");
        return IR_ERROR_PARAM;
    }
    double high_f = 0.0;
    double low_f = 0.0;
    if (!factory_temp(kn_bn, vtemp->VTemp_High, &high_f) ||
        !factory_temp(kn_bn, vtemp->VTemp_Low, &low_f)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "double_point_recalibrate_KB: reading %d or %d outside the curve",
                   vtemp->VTemp_High, vtemp->VTemp_Low);
        return IR_ERROR_RANGE;
    }
    if (!temp_valid(temp->Temp_High) || !temp_valid(temp->Temp_Low)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "double_point_recalibrate_KB: reference temperature not valid");
        return IR_ERROR_RANGE;
    }
    // Equal readings would divide by zero, and equal references would give K = 0, which flattens
    // every result to B.
    if (vtemp->VTemp_High == vtemp->VTemp_Low || temp->Temp_High == temp->Temp_Low) {
        IRTEMP_LOG(SDK_LOG_ERROR, "double_point_recalibrate_KB: the two references coincide");
        return IR_ERROR_MATH;
    }
    const double k = (temp->Temp_High - temp->Temp_Low) / (high_f - low_f);
    const double b = temp->Temp_High - k * high_f;
    // K is tested as a float because a tiny non-zero double can become 0 once stored.
    if (!std::isfinite(k) || !std::isfinite(b) || static_cast<float>(k) == 0.0f) {
        IRTEMP_LOG(SDK_LOG_ERROR, "double_point_recalibrate_KB: degenerate coefficients");
        return IR_ERROR_MATH;
    }
    recal->k = static_cast<float>(k);
    // B from the stored K, so that the pair as stored meets the high reference
    recal->b = static_cast<float>(temp->Temp_High - double{recal->k} * high_f);
    return IR_OK;
}

// Keeps the gain already in recal and moves only the offset, so recal is input as well as output.
// With K = 0.95, a factory value of 60 and a reference of 61, B becomes 61 - 57 = 4. A blank
// record gives K = 1, a pure shift. A two-point recalibration has to come first if its gain is to
// count.
int single_point_recalibrate_KB(const kn_bn_t* kn_bn, int32_t vtemp, double temp, recal_kb_t* recal)
{
    if (kn_bn == nullptr || recal == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "single_point_recalibrate_KB: null pointer");
        return IR_ERROR_PARAM;
    }
    if (!model_valid(kn_bn)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "single_point_recalibrate_KB: no factory model");
        return IR_ERROR_PARAM;
    }
    double reading_f = 0.0;
    if (!factory_temp(kn_bn, vtemp, &reading_f)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "single_point_recalibrate_KB: reading %d outside the curve",
                   vtemp);
        return IR_ERROR_RANGE;
    }
    if (!temp_valid(temp)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "single_point_recalibrate_KB: reference temperature not valid");
        return IR_ERROR_RANGE;
    }
    double k = 0.0;
    double b = 0.0;
    recal_read(recal, &k, &b);
    // The old b needs no check, since it is replaced below.
    if (!std::isfinite(k) || k == 0.0) {
        IRTEMP_LOG(SDK_LOG_ERROR, "single_point_recalibrate_KB: the kept K is not usable");
        return IR_ERROR_MATH;
    }
    b = temp - k * reading_f;
    recal->k = static_cast<float>(k);
    recal->b = static_cast<float>(b);
    return IR_OK;
}

int recalibrated_temp(const kn_bn_t* kn_bn, const recal_kb_t* recal, int32_t vtemp, double* celsius)
{
    if (kn_bn == nullptr || recal == nullptr || celsius == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "recalibrated_temp: null pointer");
        return IR_ERROR_PARAM;
    }
    double reading_f = 0.0;
    // The model is tested first, so factory_temp never runs on an unusable one. Here a bad model
    // returns IR_ERROR_RANGE, whereas the recalibrations return IR_ERROR_PARAM for it.
    if (!model_valid(kn_bn) || !factory_temp(kn_bn, vtemp, &reading_f)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "recalibrated_temp: no model or reading %d outside the curve",
                   vtemp);
        return IR_ERROR_RANGE;
    }
    double k = 0.0;
    double b = 0.0;
    recal_read(recal, &k, &b);
    *celsius = k * reading_f + b;
    return IR_OK;
}

// Solves t = K * t + B for the temperature the correction leaves unchanged, t = B / (1 - K); no
// reading is involved. K = 0.95 and B = 3 give 3 / 0.05 = 60 C.
int env_temp_calculate(const kn_bn_t* kn_bn, const recal_kb_t* recal, uint16_t unit,
                       double* env_temp)
{
    if (kn_bn == nullptr || recal == nullptr || env_temp == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "env_temp_calculate: null pointer");
        return IR_ERROR_PARAM;
    }
    if (!model_valid(kn_bn)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "env_temp_calculate: no factory model");
        return IR_ERROR_PARAM;
    }
    // With other units refused here, the final conversion can treat whatever is not Kelvin as
    // Celsius.
    if (unit != IRTEMP_UNIT_CELSIUS && unit != IRTEMP_UNIT_KELVIN) {
        IRTEMP_LOG(SDK_LOG_ERROR, "env_temp_calculate: unknown unit %u", unit);
        return IR_ERROR_PARAM;
    }
    double k = 0.0;
    double b = 0.0;
    // A blank record reads as K = 1, so without a prior recalibration the call ends in
    // IR_ERROR_MATH.
    recal_read(recal, &k, &b);
    // K this close to 1 puts the fixed point beyond any temperature the curve holds
    if (!(std::fabs(1.0 - k) > 1e-6)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "env_temp_calculate: the recalibration has no fixed point");
        return IR_ERROR_MATH;
    }
    const double celsius = b / (1.0 - k);
    // The limits are in Celsius, so they are checked before any conversion to Kelvin.
    if (!(celsius >= IRTEMP_CALI_T0_C && celsius <= curve_last_c)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "env_temp_calculate: fixed point %g C outside the curve",
                   celsius);
        return IR_ERROR_RANGE;
    }
    *env_temp = unit == IRTEMP_UNIT_KELVIN ? celsius - absolute_zero_c : celsius;
    return IR_OK;
}
