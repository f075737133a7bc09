// Environment correction on the NUC scale of the object's band signal, and the remap of a corrected
// value to a temperature. The units and formulas are in sdk/irtemp.h.
#include "sdk/irtemp.h"

#include <cmath>

#include "irtemp_log.h"

// These sizes are checked at compile time, so a changed field or padding stops the build.
static_assert(sizeof(env_param_t) == 16, "env_param_t is four int32 values");
static_assert(sizeof(ke_be_base_t) == 16, "ke_be_base_t is 16 bytes");
static_assert(sizeof(ke_be_t) == 8, "ke_be_t is 8 bytes");
static_assert(IRTEMP_REMAP_ENTRIES * sizeof(uint16_t) == 16384, "the remap table is 16384 bytes");

namespace {

constexpr double absolute_zero_c = -273.15;
constexpr double unit_fraction = 16384.0; // emissivity and transmittance
constexpr double temp_fraction = 16.0;    // reflected and atmospheric temperature
// 300 K is stored as 19200, and a 16-bit entry reaches just under 1024 K.
constexpr double remap_entry_per_kelvin = 64.0;
// Emissivity and transmittance of 1.0, with both temperatures at 25 C (400 sixteenths).
constexpr env_param_t factory_env = {16384, 16384, 25 * 16, 25 * 16};
// With 8192 entries 8 apart this is 65528. Values above it have no upper neighbour to interpolate
// towards, so remap_temp refuses them.
constexpr int nuc_last_entry = (IRTEMP_REMAP_ENTRIES - 1) * IRTEMP_REMAP_STRIDE;

// The band signal relative to that of a black body at IRTEMP_SCALE_REFERENCE_K: the scale's unit
double relative_signal(double kelvin)
{
    // Worked out once, on the first call; later calls only divide by it.
    static const double reference = irtemp_band_signal(IRTEMP_SCALE_REFERENCE_K);
    return irtemp_band_signal(kelvin) / reference;
}

// The temperature of a relative band signal, kelvin (NaN where none)
double relative_signal_kelvin(double relative)
{
    static const double reference = irtemp_band_signal(IRTEMP_SCALE_REFERENCE_K);
    return irtemp_band_kelvin(relative * reference);
}

// An all-zero base is the factory scale; the library writes it in so the caller keeps it.
bool base_ready(ke_be_base_t* base)
{
    // Both fields must be zero for the factory scale to apply. A zero gain with a non-zero offset
    // is left as it is and fails the gain test below.
    if (base->gain == 0.0 && base->offset == 0.0) {
        base->gain = IRTEMP_FACTORY_GAIN;
        base->offset = IRTEMP_FACTORY_OFFSET;
    }
    return std::isfinite(base->gain) && std::isfinite(base->offset) && base->gain > 0.0;
}

// Transmittance and atmospheric temperature are checked even in the mode that leaves the
// atmosphere out. Zero emissivity or transmittance is refused because their product becomes ke,
// which recalc_NUC_with_env_correct divides by.
bool env_valid(const env_param_t* param)
{
    // the lowest sixteenth of a degree not below absolute zero is -4370 (-273.125 C)
    const auto temp_ok = [](int32_t sixteenths) {
        return sixteenths / temp_fraction >= absolute_zero_c;
    };
    return param->emissivity > 0 && param->emissivity <= 16384 && param->transmittance > 0 &&
           param->transmittance <= 16384 && temp_ok(param->reflected_temp) &&
           temp_ok(param->atmospheric_temp);
}

// ke is a product of two fractions in (0, 1], so anything outside that range cannot have come from
// ke_be_from. An all-zero ke_be_t is refused here too.
bool coefficients_valid(const ke_be_t* ke_be)
{
    return std::isfinite(ke_be->ke) && std::isfinite(ke_be->be) && ke_be->ke > 0.0f &&
           ke_be->ke <= 1.0f;
}

// Rounds a value onto the 16-bit scale, or false when it is off it.
bool to_nuc(double value, uint16_t* nuc)
{
    const double rounded = std::nearbyint(value);
    // The range is tested after rounding, so 65535.4 is accepted as 65535. The negated form also
    // refuses NaN, for which both comparisons are false.
    if (!(rounded >= 0.0 && rounded <= 65535.0)) {
        return false;
    }
    *nuc = static_cast<uint16_t>(rounded);
    return true;
}

// Shared by both calculate functions. The base may already have been filled with the factory scale
// when the parameters are refused, but ke_be is written only on success.
int ke_be_from(const char* name, const env_param_t* param, ke_be_base_t* base, uint8_t mode,
               ke_be_t* ke_be)
{
    if (mode != IRTEMP_ENV_NO_ATMOSPHERE && mode != IRTEMP_ENV_ATMOSPHERE) {
        IRTEMP_LOG(SDK_LOG_ERROR, "%s: unknown mode %u", name, mode);
        return IR_ERROR_PARAM;
    }
    if (!base_ready(base)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "%s: the base's gain is not positive", name);
        return IR_ERROR_PARAM;
    }
    if (!env_valid(param)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "%s: parameters %d %d %d %d outside their ranges", name,
                   param->emissivity, param->transmittance, param->reflected_temp,
                   param->atmospheric_temp);
        return IR_ERROR_RANGE;
    }
    const double e = param->emissivity / unit_fraction;
    // Without atmosphere t is 1, which makes the (1 - t) term of be vanish.
    const double t = mode == IRTEMP_ENV_ATMOSPHERE ? param->transmittance / unit_fraction : 1.0;
    // Subtracting the negative constant converts to kelvin: 400 / 16 + 273.15 = 298.15 K.
    const double reflected_k = param->reflected_temp / temp_fraction - absolute_zero_c;
    const double atmospheric_k = param->atmospheric_temp / temp_fraction - absolute_zero_c;
    const double ke = e * t;
    // The measured signal is e * t of the object's, plus (1 - e) * t of the reflected and (1 - t)
    // of the atmospheric one. Putting each on the scale as gain * signal + offset leaves offset *
    // (1 - ke) over, so that measured = ke * object + be. With e = 0.5 and t = 1, be is half the
    // offset plus half the gain times the reflected signal; with e = t = 1 it is 0.
    const double be =
        base->offset * (1.0 - ke) +
        base->gain * ((1.0 - e) * t * relative_signal(reflected_k) + (1.0 - t) * relative_signal(atmospheric_k));
    ke_be->ke = static_cast<float>(ke);
    ke_be->be = static_cast<float>(be);
    return IR_OK;
}

void fill_factory_remap(uint16_t* table)
{
    // Entry j stands for the NUC value j * stride, so entry 100 holds the temperature of 800 on
    // the factory scale.
    for (int j = 0; j < IRTEMP_REMAP_ENTRIES; ++j) {
        const double nuc = static_cast<double>(j) * IRTEMP_REMAP_STRIDE;
        const double kelvin = relative_signal_kelvin((nuc - IRTEMP_FACTORY_OFFSET) / IRTEMP_FACTORY_GAIN);
        table[j] = static_cast<uint16_t>(std::lround(kelvin * remap_entry_per_kelvin));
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

} // namespace

int calculate_KE_and_BE(env_param_t* param, ke_be_base_t* base, uint8_t mode, ke_be_t* ke_be)
{
    if (param == nullptr || base == nullptr || ke_be == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "calculate_KE_and_BE: null pointer");
        return IR_ERROR_PARAM;
    }
    // a camera whose calibration environment was never recorded was calibrated in the factory's
    if (param->emissivity == 0 && param->transmittance == 0 && param->reflected_temp == 0 &&
        param->atmospheric_temp == 0) {
        *param = factory_env;
    }
    return ke_be_from("calculate_KE_and_BE", param, base, mode, ke_be);
}

// Unlike calculate_KE_and_BE, this puts no defaults in: all-zero parameters fail the emissivity
// check in ke_be_from.
int calculate_new_KE_and_BE(const env_param_t* param, ke_be_base_t* base, uint8_t mode,
                            ke_be_t* ke_be)
{
    if (param == nullptr || base == nullptr || ke_be == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "calculate_new_KE_and_BE: null pointer");
        return IR_ERROR_PARAM;
    }
    return ke_be_from("calculate_new_KE_and_BE", param, base, mode, ke_be);
}

int reverse_calc_NUC_with_env_correct(ke_be_base_t* base, double temp_k, uint16_t* nuc_cal)
{
    if (base == nullptr || nuc_cal == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "reverse_calc_NUC_with_env_correct: null pointer");
        return IR_ERROR_PARAM;
    }
    if (!base_ready(base) || !std::isfinite(temp_k)) {
        IRTEMP_LOG(SDK_LOG_ERROR,
                   "reverse_calc_NUC_with_env_correct: no usable base or temperature");
        return IR_ERROR_PARAM;
    }
    // The relative signal is 1 at the reference temperature, which therefore lands on gain +
    // offset. A negative temperature is refused before any signal is computed for it.
    if (!(temp_k >= 0.0) || !to_nuc(base->gain * relative_signal(temp_k) + base->offset, nuc_cal)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "reverse_calc_NUC_with_env_correct: %g K is off the scale",
                   temp_k);
        return IR_ERROR_RANGE;
    }
    return IR_OK;
}

int reverse_calc_NUC_without_env_correct(const ke_be_t* ke_be, uint16_t nuc_cal, uint16_t* nuc_org)
{
    if (ke_be == nullptr || nuc_org == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "reverse_calc_NUC_without_env_correct: null pointer");
        return IR_ERROR_PARAM;
    }
    if (!coefficients_valid(ke_be)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "reverse_calc_NUC_without_env_correct: no coefficients");
        return IR_ERROR_PARAM;
    }
    // Goes from the object's value to the measured one: with ke 0.5 and be 1000, 6000 becomes
    // 4000. nuc_org is left untouched when the result is off the scale.
    if (!to_nuc(double{ke_be->ke} * nuc_cal + double{ke_be->be}, nuc_org)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "reverse_calc_NUC_without_env_correct: %u leaves the scale",
                   nuc_cal);
        return IR_ERROR_RANGE;
    }
    return IR_OK;
}

int recalc_NUC_with_env_correct(const ke_be_t* ke_be, uint16_t nuc_org, uint16_t* nuc_cal)
{
    if (ke_be == nullptr || nuc_cal == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "recalc_NUC_with_env_correct: null pointer");
        return IR_ERROR_PARAM;
    }
    if (!coefficients_valid(ke_be)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "recalc_NUC_with_env_correct: no coefficients");
        return IR_ERROR_PARAM;
    }
    // The inverse of the step above: (4000 - 1000) / 0.5 = 6000. Dividing by ke magnifies
    // rounding, so at ke 0.5 one step of nuc_org moves the result by two.
    if (!to_nuc((nuc_org - double{ke_be->be}) / double{ke_be->ke}, nuc_cal)) {
        IRTEMP_LOG(SDK_LOG_ERROR, "recalc_NUC_with_env_correct: %u leaves the scale", nuc_org);
        return IR_ERROR_RANGE;
    }
    return IR_OK;
}

int remap_temp(uint16_t* remap_table, uint16_t nuc_cal, uint16_t* temp)
{
    if (remap_table == nullptr || temp == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "remap_temp: null pointer");
        return IR_ERROR_PARAM;
    }
    // Checked before the table is filled, so a refused value leaves an empty table empty.
    if (nuc_cal > nuc_last_entry) {
        IRTEMP_LOG(SDK_LOG_ERROR, "remap_temp: %u is past the table's last entry", nuc_cal);
        return IR_ERROR_RANGE;
    }
    // The factory table is written into the caller's own array, so later calls with that array
    // find it filled.
    if (all_zero(remap_table, IRTEMP_REMAP_ENTRIES)) {
        fill_factory_remap(remap_table);
    }
    // For 803, j is 100 and f is 3, so entries 100 and 101 weigh 5 and 3. If they hold 19200 and
    // 19208, the sum is 153624 and the result 4801, about 300.06 K.
    const uint32_t j = nuc_cal / IRTEMP_REMAP_STRIDE;
    const uint32_t f = nuc_cal % IRTEMP_REMAP_STRIDE;
    // On an exact entry the next one is not read; for 65528 that would be index 8192, one past the
    // end.
    const uint32_t next = f == 0 ? remap_table[j] : remap_table[j + 1];
    // entries are 1/64 K, the result 1/16 K: weights of 8 and a factor 4 in one rounding
    const uint32_t weighted = remap_table[j] * (IRTEMP_REMAP_STRIDE - f) + next * f;
    *temp = static_cast<uint16_t>((weighted + 16) / 32);
    return IR_OK;
}
