// Calibration operations of the temperature module: two-point and one-point recalibration
// of the sensor model, the environment temperature that follows from it, the environment
// correction parameters, and the re-evaluation of a temperature under them. The mathematics
// is libirtemp's (sdk/irtemp.h); this module keeps the state, hands it to the library in a
// fixed order and prints each failure on standard output.
//
// Concurrency: none of the operations takes a lock. Callers run them one at a time; no
// capture thread calls them or touches the storage below.
#ifndef QUILLET_TEMPERATURE_CALIBRATION_H
#define QUILLET_TEMPERATURE_CALIBRATION_H

#include <cstdint>

#include "sdk/irtemp.h"

// ---- Storage --------------------------------------------------------------------------
// Process-wide, never reset. Written and read only by the operations below and by the
// library calls they make through these addresses (the library fills the all-zero curve,
// remap table, base and original parameters with its factory values). Visible here so that
// a caller, or a test, can load a curve or readings that the operations never write.

extern addr_range_t addr_range;   // 10, 1200
extern kn_bn_param_t kn_bn_param; // -4250, 5300, 2700, 1
extern kn_bn_aux_t kn_bn_aux;     // 60, 0, 0, 0
extern uint16_t cali_table[IRTEMP_CALI_POINTS];
extern start_end_addr_t start_end_addr; // written by each recalibration's first step
extern kn_bn_t kn_bn;                   // written by each recalibration's second step
extern recal_kb_t recal_kb;             // written by a recalibration's last step
extern double single_temp;              // set_single_cali_temp
extern int32_t single_vtemp;            // written by no operation
extern temp_set_cali_t temp_set_cali;   // set_high_cali_temp, set_low_cali_temp
extern vtemp_set_cali_t vtemp_set_cali; // written by no operation
extern uint16_t remap_table[IRTEMP_REMAP_ENTRIES];
extern env_param_t org_env_param; // written by no operation
extern env_param_t new_env_param; // set_env_correction
extern ke_be_base_t ke_be_base;   // written by no operation
extern ke_be_t org_ke_be;         // set_env_correction
extern ke_be_t new_ke_be;         // set_env_correction

// ---- Operations -----------------------------------------------------------------------

// Stores new environment parameters: emissivity and transmittance as fractions of 1, the
// reflected and the atmospheric temperature in degrees Celsius; 0, or -1 when refused.
int set_env_correction(double emissivity, double transmittance, double reflected_temp,
                       double atmospheric_temp);

// Stores the high reference temperature (degrees Celsius) and prints the high reading.
int set_high_cali_temp(double value);

// Stores the low reference temperature (degrees Celsius) and prints the low reading.
int set_low_cali_temp(double value);

// Stores the temperature (degrees Celsius) of the one-point recalibration.
int set_single_cali_temp(double value);

// Recalibrates from the two references; 0, or -1 on failure.
int recalibrate_double_point(void);

// Recalibrates from the one reference, keeping the slope; 0, or -1 on failure.
int recalibrate_single_point(void);

// The environment temperature under the latest recalibration, in degrees Celsius;
// 0, or -1 on failure.
int calc_env_temp(double* result);

// The temperature (kelvin) that an object of the given temperature (kelvin) under the
// original environment reads under the new one; 0, or the failing library call's code.
int recalc_temp_with_new_env(double temperature, double* result);

#endif
