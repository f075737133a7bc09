/*
 * Holds the calibration state in globals and passes their addresses to libirtemp step by step,
 * each step reading what an earlier one wrote. The setters store reference temperatures, which a
 * recalibration turns into kn_bn and recal_kb, and calc_env_temp reads those two. Separately,
 * set_env_correction produces org_ke_be and new_ke_be, which recalc_temp_with_new_env needs, so it
 * has to succeed first. A failing step ends its operation, but results of the steps before it stay
 * in the globals.
 */
#include "temperature/calibration.h"

#include <cmath>

#include "platform/output.h"

addr_range_t addr_range = {10, 1200};
kn_bn_param_t kn_bn_param = {-4250, 5300, 2700, 1};
kn_bn_aux_t kn_bn_aux = {60, {0, 0, 0}};
uint16_t cali_table[IRTEMP_CALI_POINTS] = {};
start_end_addr_t start_end_addr = {};
kn_bn_t kn_bn = {};
recal_kb_t recal_kb = {};
double single_temp = 0.0;
int32_t single_vtemp = 0;
temp_set_cali_t temp_set_cali = {};
vtemp_set_cali_t vtemp_set_cali = {};
uint16_t remap_table[IRTEMP_REMAP_ENTRIES] = {};
env_param_t org_env_param = {};
env_param_t new_env_param = {};
ke_be_base_t ke_be_base = {};
ke_be_t org_ke_be = {};
ke_be_t new_ke_be = {};

namespace {

// The scaled value truncated toward zero, or false when that is not an int32 (converting
// such a double is undefined behaviour, so it is refused before it happens).
bool scale_to_int32(double value, double scale, int32_t* scaled)
{
    const double product = value * scale;
    // Both bounds are exclusive because truncation follows: 2147483647.9 still becomes 2147483647.
    // The test is written as a negated "inside" so that NaN, which fails every comparison, is
    // refused too.
    if (!(product > -2147483649.0 && product < 2147483648.0)) {
        return false;
    }
    *scaled = static_cast<int32_t>(product);
    return true;
}

// Both recalibrations start from the usable part of the curve and the factory model.
int prepare_recalibration(void)
{
    // Writes start_end_addr, which calculate_Kn_and_Bn reads next, so the two steps cannot be
    // swapped.
    if (find_start_and_end_addr(cali_table, &addr_range, IRTEMP_CALI_POINTS, &start_end_addr) !=
        0) {
        out_printf("find_start_and_end_addr error");
        return -1;
    }
    if (calculate_Kn_and_Bn(&kn_bn_param, &start_end_addr, &kn_bn_aux, &kn_bn) != 0) {
        out_printf("calculate_Kn_and_Bn error");
        return -1;
    }
    return 0;
}

} // namespace

int set_env_correction(double emissivity, double transmittance, double reflected_temp,
                       double atmospheric_temp)
{
    const double values[4] = {emissivity, transmittance, reflected_temp, atmospheric_temp};
    const double scales[4] = {16384.0, 16384.0, 16.0, 16.0};
    int32_t scaled[4] = {};
    // All four arguments are converted before any global changes, so a refused one leaves the
    // earlier correction in force. An emissivity of 0.95 gives 15564.8, stored as 15564; 25
    // degrees gives 400.
    for (int i = 0; i < 4; ++i) {
        if (!scale_to_int32(values[i], scales[i], &scaled[i])) {
            out_printf("set_env_correction: argument %d (%g) out of range\n", i + 1, values[i]);
            return -1;
        }
    }
    // The original pair is computed before new_env_param is overwritten, so a failure here leaves
    // the stored parameters as they were.
    if (calculate_KE_and_BE(&org_env_param, &ke_be_base, IRTEMP_ENV_ATMOSPHERE, &org_ke_be) != 0) {
        out_printf("calculate_KE_and_BE failed\n");
        return -1;
    }
    new_env_param.emissivity = scaled[0];
    new_env_param.transmittance = scaled[1];
    new_env_param.reflected_temp = scaled[2];
    new_env_param.atmospheric_temp = scaled[3];
    if (calculate_new_KE_and_BE(&new_env_param, &ke_be_base, IRTEMP_ENV_ATMOSPHERE, &new_ke_be) !=
        0) {
        out_printf("calculate_KE_and_BE failed\n");
        return -1;
    }
    return 0;
}

int set_high_cali_temp(double value)
{
    temp_set_cali.Temp_High = value;
    out_printf("vtemp_set_cali.VTemp_High=%d\n", vtemp_set_cali.VTemp_High);
    return 0;
}

int set_low_cali_temp(double value)
{
    temp_set_cali.Temp_Low = value;
    out_printf("vtemp_set_cali.VTemp_Low=%d\n", vtemp_set_cali.VTemp_Low);
    return 0;
}

int set_single_cali_temp(double value)
{
    single_temp = value;
    return 0;
}

int recalibrate_double_point(void)
{
    if (prepare_recalibration() != 0) {
        return -1;
    }
    // Pairs the temperatures from the two setters with the readings in vtemp_set_cali, which the
    // caller must have loaded directly.
    if (double_point_recalibrate_KB(&kn_bn, &vtemp_set_cali, &temp_set_cali, &recal_kb) != 0) {
        out_printf("double_point_recalibrate_KB error");
        return -1;
    }
    return 0;
}

int recalibrate_single_point(void)
{
    if (prepare_recalibration() != 0) {
        return -1;
    }
    // Needs single_vtemp loaded by the caller, since set_single_cali_temp stores the temperature
    // alone.
    if (single_point_recalibrate_KB(&kn_bn, single_vtemp, single_temp, &recal_kb) != 0) {
        // the same text as the coefficient step: operators and scripts know this one line
        out_printf("calculate_Kn_and_Bn error");
        return -1;
    }
    return 0;
}

int calc_env_temp(double* result)
{
    if (env_temp_calculate(&kn_bn, &recal_kb, IRTEMP_UNIT_CELSIUS, result) != 0) {
        out_printf("env_temp_calculate failed\n");
        return -1;
    }
    return 0;
}

// Undoes the original correction and applies the new one: temperature to corrected NUC, to
// uncorrected NUC through org_ke_be, to newly corrected NUC through new_ke_be, then through
// remap_table to sixteenths of a kelvin (4800 is 300.0). The first failing call skips the rest and
// *result is left untouched.
int recalc_temp_with_new_env(double temperature, double* result)
{
    if (result == nullptr) {
        out_printf("recalc_temp_with_new_env: no result variable\n");
        return IR_ERROR_PARAM;
    }
    uint16_t nuc_cal = 0;
    uint16_t nuc_org = 0;
    uint16_t temp_data = 0;
    int code = reverse_calc_NUC_with_env_correct(&ke_be_base, temperature, &nuc_cal);
    if (code == 0) {
        code = reverse_calc_NUC_without_env_correct(&org_ke_be, nuc_cal, &nuc_org);
    }
    if (code == 0) {
        code = recalc_NUC_with_env_correct(&new_ke_be, nuc_org, &nuc_cal);
    }
    if (code == 0) {
        code = remap_temp(remap_table, nuc_cal, &temp_data);
    }
    if (code != 0) {
        out_printf("calculate_KE_and_BE failed\n");
        return code;
    }
    *result = temp_data / 16.0;
    return 0;
}
