// The radiometric model: band signal, five-constant form, atmosphere, object equation, and the
// raw value -> object temperature table. The formulas are in sdk/irtemp.h.
//
// The band integral is exact in closed series form. With x = hc / (lambda k T),
//   S(T) = 2 k^4 T^4 / (h^3 c^2) * (F(x_long) - F(x_short)),  F(x) = int_x^inf t^3 / (e^t - 1) dt,
// and F has two fast series: sum_n e^(-n x) (x^3/n + 3x^2/n^2 + 6x/n^3 + 6/n^4) for x >= 2 (a
// dozen terms), and pi^4/15 - G(x) below, G(x) = int_0^x, from t/(e^t - 1)'s Bernoulli series.
// Very cold bodies (x in the hundreds) would underflow, so the inverse works on ln S, which has
// a closed form there as well.
#include "sdk/irtemp.h"

#include <cmath>
#include <limits>
#include <vector>

#include "irtemp_log.h"

namespace {

constexpr double planck_h = 6.62607015e-34;                           // J s
constexpr double light_c = 299792458.0;                               // m / s
constexpr double boltzmann_k = 1.380649e-23;                          // J / K
constexpr double second_radiation = planck_h * light_c / boltzmann_k; // hc / k, m K
constexpr double pi = 3.14159265358979323846;
constexpr double full_integral = pi * pi * pi * pi / 15.0; // F(0)
constexpr double kelvin_offset = 273.15;
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// 2 k^4 / (h^3 c^2): the factor of T^4 in front of the integral
double band_factor()
{
    const double k2 = boltzmann_k * boltzmann_k;
    return 2.0 * (k2 * k2) / (planck_h * planck_h * planck_h * light_c * light_c);
}

// B_2k / (2k)!, k = 1..10: the series t / (e^t - 1) = 1 - t/2 + sum b[k] t^2k
constexpr double bernoulli_terms[] = {
    1.0 / 12.0,
    -1.0 / 720.0,
    1.0 / 30240.0,
    -1.0 / 1209600.0,
    1.0 / 47900160.0,
    -691.0 / 1307674368000.0,
    1.0 / 74724249600.0,
    -3617.0 / 10670622842880000.0,
    43867.0 / 5109094217170944000.0,
    -174611.0 / 802857662698291200000.0,
};

// G(x) = int_0^x t^3 / (e^t - 1) dt for 0 <= x < 2: x^3/3 - x^4/8 + sum b[k] x^(2k+3) / (2k+3).
// The terms fall by (x / 2 pi)^2 each, so ten of them reach double precision below x = 2.
double lower_integral(double x)
{
    const double x2 = x * x;
    double power = x2 * x2 * x; // x^5
    double sum = x2 * x / 3.0 - x2 * x2 / 8.0;
    for (int k = 0; k < 10; ++k) {
        sum += bernoulli_terms[k] * power / (2 * k + 5);
        power *= x2;
    }
    return sum;
}

// F(x) = int_x^inf t^3 / (e^t - 1) dt for x >= 2
double upper_integral(double x)
{
    const double step = std::exp(-x);
    double weight = step;
    double sum = 0.0;
    for (int n = 1; n < 64; ++n) {
        const double inv = 1.0 / n;
        const double term =
            weight * inv * (x * x * x + inv * (3.0 * x * x + inv * (6.0 * x + inv * 6.0)));
        sum += term;
        if (term <= sum * 1e-17) {
            break;
        }
        weight *= step;
    }
    return sum;
}

// int_lo^hi t^3 / (e^t - 1) dt, 0 <= lo <= hi, each end by its better series
double band_integral(double lo, double hi)
{
    if (hi < 2.0) {
        return lower_integral(hi) - lower_integral(lo);
    }
    const double upper_hi = upper_integral(hi);
    if (lo >= 2.0) {
        return upper_integral(lo) - upper_hi;
    }
    return full_integral - lower_integral(lo) - upper_hi;
}

// x^4 / (e^x - 1), the integrand times x, for the derivative
double edge_weight(double x)
{
    return x * x * x * x / std::expm1(x);
}

// ln S(T) and d ln S / dT for T > 0, without underflow for very cold bodies.
void band_log_signal(double kelvin, double* ln_signal, double* slope)
{
    const double x_long = second_radiation / (IRTEMP_BAND_HIGH_M * kelvin);
    const double x_short = second_radiation / (IRTEMP_BAND_LOW_M * kelvin);
    const double scale = band_factor() * (kelvin * kelvin) * (kelvin * kelvin);
    if (x_long > 40.0) {
        // only the first term of the upper series counts (the rest is below e^-40); keep e^-x
        // out of the product so that nothing underflows
        const auto poly = [](double x) { return ((x + 3.0) * x + 6.0) * x + 6.0; };
        const double apart = std::exp(-(x_short - x_long));
        const double integral = poly(x_long) - apart * poly(x_short);
        const double edges =
            x_long * x_long * x_long * x_long - apart * x_short * x_short * x_short * x_short;
        *ln_signal = std::log(scale) - x_long + std::log(integral);
        *slope = (4.0 + edges / integral) / kelvin;
        return;
    }
    const double signal = scale * band_integral(x_long, x_short);
    *ln_signal = std::log(signal);
    *slope = (4.0 + scale * (edge_weight(x_long) - edge_weight(x_short)) / signal) / kelvin;
}

// Newton's method on ln S from a guess; NaN when it does not settle. ln S is concave and rising
// in T, so once an iterate is below the root the rest climb to it without overshooting.
// *slope_out (may be NULL) receives d ln S / dT at the last iterate, for a caller's next guess.
double band_solve(double ln_target, double guess, double* slope_out = nullptr)
{
    double kelvin = guess;
    for (int i = 0; i < 100; ++i) {
        double ln_signal = 0.0;
        double slope = 0.0;
        band_log_signal(kelvin, &ln_signal, &slope);
        if (!std::isfinite(ln_signal) || !(slope > 0.0)) {
            return not_a_number;
        }
        double next = kelvin - (ln_signal - ln_target) / slope;
        if (!(next > 0.0)) {
            next = kelvin / 8.0; // overshot past zero from above: come back from below
        }
        // convergence is quadratic: after a step this small what is left is about T * 1e-16
        if (std::fabs(next - kelvin) <= kelvin * 1e-8) {
            if (slope_out != nullptr) {
                *slope_out = slope;
            }
            return next;
        }
        kelvin = next;
    }
    return not_a_number;
}

bool planck_is_band(const double planck[5])
{
    return planck[0] == 0.0 && planck[1] == 0.0 && planck[2] == 0.0 && planck[3] == 0.0 &&
           planck[4] == 0.0;
}

bool planck_valid(const double planck[5])
{
    for (int i = 0; i < 5; ++i) {
        if (!std::isfinite(planck[i])) {
            return false;
        }
    }
    return planck[0] > 0.0 && planck[1] > 0.0 && planck[2] > 0.0 && planck[3] >= 0.0;
}

// the window's temperature is the air's unless it is given
double window_celsius(const irtemp_settings_t* settings)
{
    return std::isnan(settings->window_c) ? settings->air_c : settings->window_c;
}

double effective_emissivity(const irtemp_settings_t* settings, double emissivity)
{
    return std::isnan(emissivity) ? settings->emissivity : emissivity;
}

bool is_identity(const irtemp_settings_t* settings, double emissivity)
{
    return emissivity == 1.0 && settings->distance_m == 0.0 && settings->window_transmission == 1.0;
}

// raw / 16 K as degrees Celsius: the camera's own rule, rounded to float once
float raw_celsius(uint32_t raw)
{
    return static_cast<float>(raw / 16.0 - kelvin_offset);
}

} // namespace

double irtemp_band_signal(double kelvin)
{
    if (kelvin == 0.0) {
        return 0.0;
    }
    if (!(kelvin > 0.0)) {
        return not_a_number;
    }
    if (std::isinf(kelvin)) {
        return kelvin;
    }
    const double x_long = second_radiation / (IRTEMP_BAND_HIGH_M * kelvin);
    if (x_long <= 40.0) {
        const double x_short = second_radiation / (IRTEMP_BAND_LOW_M * kelvin);
        return band_factor() * (kelvin * kelvin) * (kelvin * kelvin) *
               band_integral(x_long, x_short);
    }
    double ln_signal = 0.0;
    double slope = 0.0;
    band_log_signal(kelvin, &ln_signal, &slope);
    return std::exp(ln_signal);
}

double irtemp_band_kelvin(double signal)
{
    if (!(signal > 0.0) || !std::isfinite(signal)) {
        return not_a_number;
    }
    // start above the root: 10000 K is brighter than any body the camera meets, and a signal
    // beyond it is found by growing the guess first
    double guess = 1e4;
    double ln_signal = 0.0;
    double slope = 0.0;
    const double ln_target = std::log(signal);
    for (int i = 0; i < 64; ++i) {
        band_log_signal(guess, &ln_signal, &slope);
        if (ln_signal >= ln_target) {
            break;
        }
        guess *= 16.0;
    }
    return band_solve(ln_target, guess);
}

double irtemp_planck_signal(const double planck[5], double kelvin)
{
    if (planck == nullptr || !planck_valid(planck) || !(kelvin > 0.0)) {
        return not_a_number;
    }
    const double denominator = std::exp(planck[2] / kelvin) - planck[3];
    if (!(denominator > 0.0)) {
        return not_a_number;
    }
    return planck[0] / (planck[1] * denominator) - planck[4];
}

double irtemp_planck_kelvin(const double planck[5], double signal)
{
    if (planck == nullptr || !planck_valid(planck) || !std::isfinite(signal)) {
        return not_a_number;
    }
    const double shifted = signal + planck[4];
    if (!(shifted > 0.0)) {
        return not_a_number;
    }
    const double argument = planck[0] / (planck[1] * shifted) + planck[3];
    if (!(argument > 1.0) || !std::isfinite(argument)) {
        return not_a_number;
    }
    return planck[2] / std::log(argument);
}

double irtemp_signal(const double planck[5], double kelvin)
{
    if (planck == nullptr) {
        return not_a_number;
    }
    return planck_is_band(planck) ? irtemp_band_signal(kelvin)
                                  : irtemp_planck_signal(planck, kelvin);
}

double irtemp_signal_kelvin(const double planck[5], double signal)
{
    if (planck == nullptr) {
        return not_a_number;
    }
    return planck_is_band(planck) ? irtemp_band_kelvin(signal)
                                  : irtemp_planck_kelvin(planck, signal);
}

double irtemp_transmission(double distance_m, double air_c, double humidity)
{
    constexpr double x = 1.9;
    constexpr double alpha1 = 0.006569;
    constexpr double alpha2 = 0.01262;
    constexpr double beta1 = -0.002276;
    constexpr double beta2 = -0.00667;
    const double t = air_c;
    const double h =
        humidity * std::exp(1.5587 + 0.06939 * t - 0.00027816 * t * t + 0.00000068455 * t * t * t);
    const double root_d = std::sqrt(distance_m);
    const double root_h = std::sqrt(h);
    return x * std::exp(-root_d * (alpha1 + beta1 * root_h)) +
           (1.0 - x) * std::exp(-root_d * (alpha2 + beta2 * root_h));
}

int irtemp_object_coefficients(const irtemp_settings_t* settings, double emissivity, double* gain,
                               double* offset, int* identity)
{
    if (settings == nullptr || gain == nullptr || offset == nullptr || identity == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "irtemp_object_coefficients: null pointer");
        return IR_ERROR_PARAM;
    }
    const double e = effective_emissivity(settings, emissivity);
    *identity = is_identity(settings, e) ? 1 : 0;
    if (*identity) {
        *gain = 1.0;
        *offset = 0.0;
        return IR_OK;
    }
    const double tau =
        settings->distance_m == 0.0
            ? 1.0
            : irtemp_transmission(settings->distance_m / 2.0, settings->air_c, settings->humidity);
    const double w = settings->window_transmission;
    const double s_refl = irtemp_signal(settings->planck, settings->reflected_c + kelvin_offset);
    const double s_air = irtemp_signal(settings->planck, settings->air_c + kelvin_offset);
    const double s_win = irtemp_signal(settings->planck, window_celsius(settings) + kelvin_offset);
    if (!(e > 0.0 && e <= 1.0) || !(tau > 0.0) || !std::isfinite(tau) || !(w > 0.0 && w <= 1.0) ||
        std::isnan(s_refl) || std::isnan(s_air) || std::isnan(s_win)) {
        *gain = not_a_number;
        *offset = not_a_number;
        return IR_OK;
    }
    const double tau1 = tau;
    const double tau2 = tau;
    *gain = 1.0 / (e * tau1 * w * tau2);
    *offset = (1.0 - e) / e * s_refl + (1.0 - tau1) / (e * tau1) * s_air +
              (1.0 - w) / (e * tau1 * w) * s_win + (1.0 - tau2) / (e * tau1 * w * tau2) * s_air;
    return IR_OK;
}

double irtemp_object_kelvin(const irtemp_settings_t* settings, double emissivity, double apparent_k)
{
    double gain = 0.0;
    double offset = 0.0;
    int identity = 0;
    if (irtemp_object_coefficients(settings, emissivity, &gain, &offset, &identity) != IR_OK) {
        return not_a_number;
    }
    if (identity) {
        return apparent_k;
    }
    const double apparent = irtemp_signal(settings->planck, apparent_k);
    return irtemp_signal_kelvin(settings->planck, gain * apparent - offset);
}

int irtemp_apparent_signals(const double planck[5], double* signals)
{
    if (planck == nullptr || signals == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "irtemp_apparent_signals: null pointer");
        return IR_ERROR_PARAM;
    }
    for (uint32_t raw = 0; raw < IRTEMP_TABLE_ENTRIES; ++raw) {
        signals[raw] = irtemp_signal(planck, raw / 16.0);
    }
    return IR_OK;
}

int irtemp_object_table(const irtemp_settings_t* settings, double emissivity, const double* signals,
                        float* table)
{
    if (settings == nullptr || table == nullptr) {
        IRTEMP_LOG(SDK_LOG_ERROR, "irtemp_object_table: null pointer");
        return IR_ERROR_PARAM;
    }
    double gain = 0.0;
    double offset = 0.0;
    int identity = 0;
    irtemp_object_coefficients(settings, emissivity, &gain, &offset, &identity);
    if (identity) {
        for (uint32_t raw = 0; raw < IRTEMP_TABLE_ENTRIES; ++raw) {
            table[raw] = raw_celsius(raw);
        }
        return IR_OK;
    }
    if (!planck_is_band(settings->planck)) {
        for (uint32_t raw = 0; raw < IRTEMP_TABLE_ENTRIES; ++raw) {
            const double apparent = signals != nullptr
                                        ? signals[raw]
                                        : irtemp_planck_signal(settings->planck, raw / 16.0);
            const double kelvin = irtemp_planck_kelvin(settings->planck, gain * apparent - offset);
            table[raw] = static_cast<float>(kelvin - kelvin_offset);
        }
        return IR_OK;
    }
    std::vector<double> own;
    if (signals == nullptr) {
        own.resize(IRTEMP_TABLE_ENTRIES);
        irtemp_apparent_signals(settings->planck, own.data());
        signals = own.data();
    }
    // The apparent signals are the band signal on a grid of 1/16 K, so they invert the object
    // signal too: find its grid step and interpolate T(S) through three grid points. The object
    // signal rises with the raw value, so the step only ever moves forward. Below 30 K (where
    // the signal falls too steeply for the grid) and beyond the grid, Newton's method instead.
    constexpr uint32_t first_grid = 30 * 16;
    uint32_t j = first_grid;
    double previous_k = 0.0;     // the previous entry's answer; 0 when it had none
    double previous_ln = 0.0;    // when Newton found it: ln of its object signal,
    double previous_slope = 0.0; // and d ln S / dT there (0 otherwise)
    for (uint32_t raw = 0; raw < IRTEMP_TABLE_ENTRIES; ++raw) {
        const double object = gain * signals[raw] - offset;
        double kelvin = not_a_number;
        double slope = 0.0;
        if (object >= signals[first_grid] && object < signals[IRTEMP_TABLE_ENTRIES - 2]) {
            while (signals[j + 1] <= object) {
                ++j;
            }
            while (signals[j] > object) {
                --j; // only if the object signal ever fell: it does not, but never walk off
            }
            const double s0 = signals[j];
            const double s1 = signals[j + 1];
            const double s2 = signals[j + 2];
            const double d1 = (1.0 / 16.0) / (s1 - s0);
            const double d2 = ((1.0 / 16.0) / (s2 - s1) - d1) / (s2 - s0);
            kelvin = j / 16.0 + (object - s0) * (d1 + (object - s1) * d2);
        } else if (object > 0.0 && std::isfinite(object)) {
            // from the tangent at the previous entry's answer: below this one's (ln S is
            // concave) and so close that Newton's first step from there is its last
            const double ln_object = std::log(object);
            const double guess = previous_slope > 0.0
                                     ? previous_k + (ln_object - previous_ln) / previous_slope
                                     : previous_k;
            kelvin = previous_k > 0.0 ? band_solve(ln_object, guess, &slope)
                                      : irtemp_band_kelvin(object);
            previous_ln = ln_object;
        }
        previous_k = std::isnan(kelvin) ? 0.0 : kelvin;
        previous_slope = slope;
        table[raw] = static_cast<float>(kelvin - kelvin_offset);
    }
    return IR_OK;
}
