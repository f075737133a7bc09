// libirtemp: temperature queries over raw temperature frames, and the calibration model.
//
// A temperature frame is width x height unsigned 16-bit raw values, row after row, in units
// of 1/16 kelvin. Every function returns IR_OK (0) on success and a negative IR_ERROR_* code
// otherwise; on failure the result record is left as it was.
#ifndef QUILLET_SDK_IRTEMP_H
#define QUILLET_SDK_IRTEMP_H

#include <stdint.h>

#include "sdk/irtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// NUL-terminated version text.
const char* irtemp_version(void);

// Log level: 0 silent, 1 errors and warnings, 2 also debugging lines; on standard error.
void irtemp_log_register(int level);

// ---- Region queries -------------------------------------------------------------------

// A rectangle: its top-left pixel and its extent, in pixels.
typedef struct temp_rect_t {
    int32_t start_x;
    int32_t start_y;
    int32_t width;
    int32_t height;
} temp_rect_t;

// A line between two end points, both included; every pixel on it is counted once.
typedef struct temp_line_t {
    int32_t start_x;
    int32_t start_y;
    int32_t end_x;
    int32_t end_y;
} temp_line_t;

// A pixel: column then row.
typedef struct temp_point_t {
    int32_t x;
    int32_t y;
} temp_point_t;

// Result of a rectangle or line query, 24 bytes. The average is the rounded mean of the
// raw values; the positions are those of the first maximum and minimum in reading order.
typedef struct temp_info_t {
    uint16_t max_temp;
    uint16_t min_temp;
    uint16_t avr_temp;
    uint16_t max_x;
    uint16_t max_y;
    uint16_t min_x;
    uint16_t min_y;
    uint16_t reserved[5];
} temp_info_t;

// Maximum, minimum and average of a rectangle. A region that is empty or not wholly inside
// the frame, or a null pointer, is refused.
int get_rect_temp(const uint16_t* frame, image_res_t res, temp_rect_t rect, temp_info_t* info);

// Maximum, minimum and average along a line; refused as for get_rect_temp.
int get_line_temp(const uint16_t* frame, image_res_t res, temp_line_t line, temp_info_t* info);

// The raw value of one pixel; refused when the point is outside the frame.
int get_point_temp(const uint16_t* frame, image_res_t res, temp_point_t point, uint16_t* temp);

// A region's pixels, as every region query walks them: a spot (x0, y0); a box x0..x1, y0..y1,
// corners included; a line from (x0, y0) to (x1, y1), both ends included, each pixel once.
enum { IRTEMP_REGION_SPOT = 0, IRTEMP_REGION_BOX = 1, IRTEMP_REGION_LINE = 2 };
typedef struct irtemp_region_t {
    int32_t kind;
    int32_t x0, y0, x1, y1;
} irtemp_region_t;

// A region's statistics through a table of values (raw value -> float, NaN where none): the
// least and greatest value with their positions, the first in reading order (row, then column)
// among equal ones, whatever way the region is walked; the sum and count of the pixels that
// have a value. count 0 leaves the positions at -1.
typedef struct irtemp_region_stats_t {
    float min_value, max_value;
    int32_t min_x, min_y, max_x, max_y;
    double sum;
    uint32_t count;
} irtemp_region_stats_t;

// The statistics of a region's pixels through table, leaving out every pixel whose entry in
// skip (width x height bytes, may be NULL) is not 0. Refused: a null pointer, an unknown kind,
// a region not wholly inside the frame, an inverted box.
int irtemp_region_stats(const uint16_t* frame, image_res_t res, const irtemp_region_t* region,
                        const float* table, const uint8_t* skip, irtemp_region_stats_t* stats);

// ---- Calibration: the sensor model and its recalibration --------------------------------
//
// The sensor's response curve relates a sensor value (a reading, in counts) to the temperature
// of what it sees. Curve point i stands for the temperature IRTEMP_CALI_T0_C + i * 0.1 degrees
// Celsius, -40.0 to 80.0 degrees over the 1201 points, and holds the reading at that
// temperature. The factory curve falls with temperature, from 8192 counts at -40 degrees to
// 3076 at 80 degrees.
//
// Over the usable part of the curve the library works with a linear model, the factory
// model: T_f(v) = Kn * v + Bn, in degrees Celsius. A recalibration corrects it to
// T(v) = K * T_f(v) + B. A reading whose T_f lies outside -40 to 80 degrees is outside the
// curve and is refused.
//
// The environment (the sensor's own) temperature is the fixed point of the recalibration,
// the temperature that it leaves unchanged: T_env = B / (1 - K). A change of the detector's
// responsivity scales every reading's distance from the sensor's own temperature and leaves
// a scene at that temperature where it was, so a recalibration against two references gives
// K and B with exactly this fixed point. A pure offset correction (K = 1) has none.
//
// Records that the caller keeps zero until the library fills them mean the factory state:
// an all-zero cali_table is filled with the factory curve, and an all-zero recal_kb_t is
// the identity (K = 1, B = 0).

enum {
    IRTEMP_CALI_POINTS = 1201 // points of the response curve
};

#define IRTEMP_CALI_T0_C (-40.0) // temperature of curve point 0, degrees Celsius
#define IRTEMP_CALI_STEP_C (0.1) // temperature step between curve points, degrees Celsius

// The part of the curve to search, as point indices, both included.
typedef struct addr_range_t {
    uint16_t start;
    uint16_t end;
} addr_range_t;

// The usable part that find_start_and_end_addr found, as point indices, both included.
typedef struct start_end_addr_t {
    uint16_t start;
    uint16_t end;
} start_end_addr_t;

// The sensor's nominal response, from which the factory model is fitted:
// v(T) = ref_reading + slope / 100 * t + curvature * (t / 10)^2 counts, t = T - ref_temp / 100.
// The factory values are -4250, 5300, 2700, 1; the factory curve is this response, rounded.
typedef struct kn_bn_param_t {
    int16_t slope;       // 1/100 count per degree Celsius
    int16_t ref_reading; // counts, at the reference temperature
    int16_t ref_temp;    // 1/100 degree Celsius
    int16_t curvature;   // counts per (10 degrees)^2
} kn_bn_param_t;

// Further settings of the fit: the fewest curve steps (end - start) the usable part must span.
// Zero asks for no more than one step.
typedef struct kn_bn_aux_t {
    uint16_t min_span; // curve steps of 0.1 degree; the factory value is 60 (6 degrees)
    uint16_t reserved[3];
} kn_bn_aux_t;

// The factory model: T_f(v) = kn * v + bn, degrees Celsius from counts.
typedef struct kn_bn_t {
    float kn; // degrees Celsius per count
    float bn; // degrees Celsius
} kn_bn_t;

// A recalibration: T = k * T_f + b, degrees Celsius. All zero is the identity.
typedef struct recal_kb_t {
    float k; // dimensionless
    float b; // degrees Celsius
} recal_kb_t;

// The readings of two references for a two-point recalibration, counts.
typedef struct vtemp_set_cali_t {
    int32_t VTemp_High;
    int32_t VTemp_Low;
} vtemp_set_cali_t;

// The temperatures of the two references, degrees Celsius.
typedef struct temp_set_cali_t {
    double Temp_High;
    double Temp_Low;
} temp_set_cali_t;

// Finds the usable part of the response curve inside range: the longest run of nonzero,
// strictly monotonic points (the first of equally long runs). An all-zero table of
// IRTEMP_CALI_POINTS points is first filled with the factory curve. Refused: a null pointer,
// a range that is reversed or runs past count, no run of two points.
int find_start_and_end_addr(uint16_t* cali_table, const addr_range_t* range, uint16_t count,
                            start_end_addr_t* found);

// Fits the factory model by least squares to the nominal response over the usable part.
// Refused: a null pointer, a part reversed or past the curve or shorter than aux->min_span,
// a response that is flat or turns back inside the part.
int calculate_Kn_and_Bn(const kn_bn_param_t* param, const start_end_addr_t* found,
                        const kn_bn_aux_t* aux, kn_bn_t* kn_bn);

// Two-point recalibration: the K and B that map the two readings onto the two temperatures.
// Refused: a null pointer, no valid factory model, a reading outside the curve, equal
// readings, equal temperatures, a temperature below absolute zero or not a number.
int double_point_recalibrate_KB(const kn_bn_t* kn_bn, const vtemp_set_cali_t* vtemp,
                                const temp_set_cali_t* temp, recal_kb_t* recal);

// One-point recalibration: keeps the K that recal holds and moves B so that the reading maps
// onto the temperature. Refused as for the two-point recalibration.
int single_point_recalibrate_KB(const kn_bn_t* kn_bn, int32_t vtemp, double temp,
                                recal_kb_t* recal);

// The temperature of a reading under the factory model and a recalibration, degrees Celsius.
// Refused: a null pointer, no valid factory model, a reading outside the curve.
int recalibrated_temp(const kn_bn_t* kn_bn, const recal_kb_t* recal, int32_t vtemp,
                      double* celsius);

// Units of the environment temperature.
enum { IRTEMP_UNIT_CELSIUS = 0, IRTEMP_UNIT_KELVIN = 1 };

// The environment (sensor) temperature, the fixed point of the recalibration, as a double in
// the unit asked for. Refused: a null pointer, no valid factory model, an unknown unit, K = 1
// (no fixed point), a fixed point outside the curve.
int env_temp_calculate(const kn_bn_t* kn_bn, const recal_kb_t* recal, uint16_t unit,
                       double* env_temp);

// ---- Calibration: environment correction ------------------------------------------------
//
// Corrected values (NUC values, 16 bits) are proportional to the object's band signal (the
// radiometric model below): N(T) = gain * s(T) + offset, with s(T) = S(T) / S(300 K) the band
// signal relative to that of a black body at 300 K. The factory scale, gain 12960 and offset
// -4000 (N(300 K) = 8960), runs from 237.76 K (N = 0) to 464.98 K (N = 65528).
//
// What the sensor measures is the object's signal weighted by emissivity e and transmittance
// t, plus the reflected surroundings and the atmosphere (the object equation with no window):
//   s_meas = e * t * s(T_obj) + (1 - e) * t * s(T_refl) + (1 - t) * s(T_atm).
// On the NUC scale that is linear: N_meas = KE * N_obj + BE, with KE = e * t and
//   BE = offset * (1 - KE) + gain * ((1 - e) * t * s(T_refl) + (1 - t) * s(T_atm)).
// Correcting a measured value is N_obj = (N_meas - BE) / KE. Values are rounded to the
// nearest integer and refused when they leave 0 to 65535.
//
// Records that the caller keeps zero until the library fills them mean the factory state:
// an all-zero ke_be_base_t is filled with the factory scale, an all-zero remap table with the
// factory table, and calculate_KE_and_BE fills an all-zero env_param_t with the factory
// environment (e = t = 1, both temperatures 25 degrees Celsius). calculate_new_KE_and_BE
// takes its parameters as given: an all-zero set there has emissivity 0 and is refused.

enum {
    IRTEMP_REMAP_ENTRIES = 8192, // entries of the remap table (16384 bytes)
    IRTEMP_REMAP_STRIDE = 8      // corrected values between two entries
};

#define IRTEMP_SCALE_REFERENCE_K (300.0) // s(T) = S(T) / S(300 K)
#define IRTEMP_FACTORY_GAIN (12960.0)    // NUC per s(T)
#define IRTEMP_FACTORY_OFFSET (-4000.0)  // NUC

// Environment-correction parameters.
typedef struct env_param_t {
    int32_t emissivity;       // 1/16384, in (0, 16384]
    int32_t transmittance;    // 1/16384, in (0, 16384]
    int32_t reflected_temp;   // 1/16 degree Celsius, not below absolute zero
    int32_t atmospheric_temp; // 1/16 degree Celsius, not below absolute zero
} env_param_t;

// The NUC scale of the object's band signal. All zero means the factory scale, filled in.
typedef struct ke_be_base_t {
    double gain;   // NUC per s(T), positive
    double offset; // NUC
} ke_be_base_t;

// The coefficients of one parameter set: N_meas = ke * N_obj + be.
typedef struct ke_be_t {
    float ke; // dimensionless, in (0, 1]
    float be; // NUC
} ke_be_t;

// Modes of the KE/BE calculations.
enum {
    IRTEMP_ENV_NO_ATMOSPHERE = 0, // transmittance taken as 1, the atmosphere ignored
    IRTEMP_ENV_ATMOSPHERE = 1     // transmittance and atmospheric temperature applied
};

// The coefficients of the original parameters, those the camera's scale was calibrated
// under; an all-zero set is filled with the factory environment. Refused: a null pointer, an
// unknown mode, emissivity or transmittance outside (0, 1], a temperature below absolute
// zero, a base whose gain is not positive.
int calculate_KE_and_BE(env_param_t* param, ke_be_base_t* base, uint8_t mode, ke_be_t* ke_be);

// The coefficients of new parameters, taken as given; refused as calculate_KE_and_BE.
int calculate_new_KE_and_BE(const env_param_t* param, ke_be_base_t* base, uint8_t mode,
                            ke_be_t* ke_be);

// The corrected value of an object at temp_k kelvin, on the base's scale. Refused: a null
// pointer, a temperature that is not a number, a value off the scale.
int reverse_calc_NUC_with_env_correct(ke_be_base_t* base, double temp_k, uint16_t* nuc_cal);

// Undoes a correction: the value measured under ke_be for a corrected value. Refused: a
// null pointer, coefficients with ke not in (0, 1], a value off the scale.
int reverse_calc_NUC_without_env_correct(const ke_be_t* ke_be, uint16_t nuc_cal, uint16_t* nuc_org);

// Applies a correction: the corrected value of a value measured under ke_be. Refused as
// reverse_calc_NUC_without_env_correct.
int recalc_NUC_with_env_correct(const ke_be_t* ke_be, uint16_t nuc_org, uint16_t* nuc_cal);

// The temperature of a corrected value, in 1/16 K, interpolated in the remap table. Entry j
// holds the temperature of value 8 * j in 1/64 K; an all-zero table is filled with the
// factory table. Refused: a null pointer, a value past the last entry (above 65528).
int remap_temp(uint16_t* remap_table, uint16_t nuc_cal, uint16_t* temp);

// ---- The radiometric model -------------------------------------------------------------------
//
// One model for every correction of a temperature. Inside it temperatures are kelvin; settings
// are degrees Celsius.
//
// Band signal: what the detector sees of a black body at T, its Planck spectral radiance
// integrated over 8 to 14 um with a flat response, in W m^-2 sr^-1 (exact SI h, c and k). With
// calibration constants of their own a user gives the five-constant form instead:
//   S(T) = R1 / (R2 * (exp(B / T) - F)) - O,  R1, R2, B > 0, F >= 0,
// whose inverse T = B / ln(R1 / (R2 * (S + O)) + F) exists only where S + O > 0 and the
// logarithm's argument is above 1. planck[5] all zero means the band signal.
//
// Atmosphere: transmission over d metres of air at t_air degrees and relative humidity RH,
//   h = RH * exp(1.5587 + 0.06939 t - 0.00027816 t^2 + 0.00000068455 t^3),
//   tau(d) = X exp(-sqrt(d) (a1 + b1 sqrt(h))) + (1 - X) exp(-sqrt(d) (a2 + b2 sqrt(h))),
//   X = 1.9, a1 = 0.006569, a2 = 0.01262, b1 = -0.002276, b2 = -0.00667.
// A window of transmission W stands half way: tau1 = tau2 = tau(d / 2).
//
// The object: S_obj = S(T_app) / (e tau1 W tau2) - (1 - e) / e S(T_refl)
//   - (1 - tau1) / (e tau1) S(T_air) - (1 - W) / (e tau1 W) S(T_win)
//   - (1 - tau2) / (e tau1 W tau2) S(T_air),   T_obj = S^-1(S_obj).
// Where the inverse does not exist the answer is NaN, never a made-up number. With e 1,
// distance 0 and window 1 nothing is corrected: T_obj is T_app exactly.
//
// Every function here is pure and may run on any thread.

enum {
    IRTEMP_TABLE_ENTRIES = 65536 // one object temperature per raw value
};

#define IRTEMP_BAND_LOW_M (8e-6)   // the band's short end, metres
#define IRTEMP_BAND_HIGH_M (14e-6) // the band's long end, metres

// The settings of the model, as the host gives them (degrees Celsius, metres, fractions).
typedef struct irtemp_settings_t {
    double emissivity;          // (0, 1]
    double reflected_c;         // reflected apparent temperature
    double air_c;               // air temperature
    double humidity;            // relative, 0 - 1
    double distance_m;          // >= 0; 0: no atmosphere
    double window_transmission; // (0, 1]; 1: no window
    double window_c;            // the window's temperature; NaN: the air's
    double planck[5];           // R1, R2, B, F, O; all zero: the 8-14 um band
} irtemp_settings_t;

// The band signal of a black body at kelvin: 0 at 0 K, NaN below it or for NaN.
double irtemp_band_signal(double kelvin);

// The temperature whose band signal is signal, kelvin; NaN unless signal is positive and finite.
double irtemp_band_kelvin(double signal);

// The five-constant signal at kelvin; NaN for kelvin not positive or where exp(B / T) <= F.
double irtemp_planck_signal(const double planck[5], double kelvin);

// The five-constant inverse; NaN outside its domain (S + O <= 0, argument of ln not above 1).
double irtemp_planck_kelvin(const double planck[5], double signal);

// The signal of the settings' form: the band when planck is all zero, else the five constants.
double irtemp_signal(const double planck[5], double kelvin);

// The inverse of irtemp_signal.
double irtemp_signal_kelvin(const double planck[5], double signal);

// Atmospheric transmission over distance_m metres of air at air_c and relative humidity.
double irtemp_transmission(double distance_m, double air_c, double humidity);

// The object equation as S_obj = gain * S(T_app) - offset, for the settings with emissivity
// (NaN: the settings' own). IR_ERROR_PARAM for a null pointer; the coefficients are NaN where
// the settings give none (a transmission that is not positive, a signal that is not defined).
// *identity is set to 1 when the settings correct nothing (e 1, distance 0, window 1).
int irtemp_object_coefficients(const irtemp_settings_t* settings, double emissivity, double* gain,
                               double* offset, int* identity);

// The object temperature (kelvin) of an apparent temperature (kelvin) under the settings with
// emissivity (NaN: the settings' own); NaN where there is none.
double irtemp_object_kelvin(const irtemp_settings_t* settings, double emissivity,
                            double apparent_k);

// The apparent signal of every raw value (raw / 16 kelvin), IRTEMP_TABLE_ENTRIES doubles: the
// part of a table that depends only on planck, kept by a caller that builds several tables.
int irtemp_apparent_signals(const double planck[5], double* signals);

// The object temperature table: entry r is the object temperature, degrees Celsius, of raw value
// r (r / 16 kelvin apparent) under the settings with emissivity (NaN: the settings' own), NaN
// where there is none. signals: irtemp_apparent_signals of the settings' planck, or NULL to have
// them computed. Without correction every entry is the raw value's own temperature
// (raw / 16.0 - 273.15, rounded to float once). IR_ERROR_PARAM for a null settings or table.
int irtemp_object_table(const irtemp_settings_t* settings, double emissivity,
                        const double* signals, float* table);

#ifdef __cplusplus
}
#endif

#endif
