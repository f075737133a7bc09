// The radiometric model written out from its published formulas, for tests only: Planck's law
// integrated over 8-14 um by adaptive Simpson, the two-band atmosphere, the object equation term
// by term, and the inverse by bisection. Slow and plain on purpose: the library's series and
// Newton steps are checked against it, never against the library's own tables.
#ifndef QUILLET_TESTS_RADIOMETRY_REFERENCE_H
#define QUILLET_TESTS_RADIOMETRY_REFERENCE_H

#include <cmath>
#include <limits>

#include "sdk/irtemp.h"

namespace radiometry_reference {

inline double planck_radiance(double lambda, double kelvin)
{
    const double h = 6.62607015e-34;
    const double c = 299792458.0;
    const double k = 1.380649e-23;
    return 2.0 * h * c * c / std::pow(lambda, 5) / std::expm1(h * c / (lambda * k * kelvin));
}

inline double simpson(double a, double b, double fa, double fm, double fb, double whole,
                      double tolerance, double kelvin, int depth)
{
    const double m = (a + b) / 2;
    const double lm = planck_radiance((a + m) / 2, kelvin);
    const double rm = planck_radiance((m + b) / 2, kelvin);
    const double left = (m - a) / 6 * (fa + 4 * lm + fm);
    const double right = (b - m) / 6 * (fm + 4 * rm + fb);
    if (depth <= 0 || std::fabs(left + right - whole) <= 15 * tolerance) {
        return left + right + (left + right - whole) / 15;
    }
    return simpson(a, m, fa, lm, fm, left, tolerance / 2, kelvin, depth - 1) +
           simpson(m, b, fm, rm, fb, right, tolerance / 2, kelvin, depth - 1);
}

// The 8-14 um band signal, to a relative 1e-13
inline double reference_signal(double kelvin)
{
    const double a = 8e-6;
    const double b = 14e-6;
    const double fa = planck_radiance(a, kelvin);
    const double fm = planck_radiance((a + b) / 2, kelvin);
    const double fb = planck_radiance(b, kelvin);
    const double whole = (b - a) / 6 * (fa + 4 * fm + fb);
    return simpson(a, b, fa, fm, fb, whole, std::fabs(whole) * 1e-13, kelvin, 40);
}

inline double reference_planck_signal(const double p[5], double kelvin)
{
    return p[0] / (p[1] * (std::exp(p[2] / kelvin) - p[3])) - p[4];
}

inline bool is_band(const double p[5])
{
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
}

inline double reference_any_signal(const double p[5], double kelvin)
{
    return is_band(p) ? reference_signal(kelvin) : reference_planck_signal(p, kelvin);
}

// The temperature of a signal: bisection of the band signal, or the five-constant inverse
inline double reference_kelvin(const double p[5], double signal)
{
    if (!is_band(p)) {
        const double argument = p[0] / (p[1] * (signal + p[4])) + p[3];
        if (!(signal + p[4] > 0) || !(argument > 1)) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return p[2] / std::log(argument);
    }
    if (!(signal > 0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double lo = 1.0;
    double hi = 1e5;
    while (hi - lo > 1e-9 * hi) {
        const double mid = (lo + hi) / 2;
        (reference_signal(mid) < signal ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

inline double reference_tau(double d, double t, double rh)
{
    const double h =
        rh * std::exp(1.5587 + 0.06939 * t - 0.00027816 * t * t + 0.00000068455 * t * t * t);
    return 1.9 * std::exp(-std::sqrt(d) * (0.006569 - 0.002276 * std::sqrt(h))) +
           (1 - 1.9) * std::exp(-std::sqrt(d) * (0.01262 - 0.00667 * std::sqrt(h)));
}

// The object equation, term by term, in kelvin; NaN where the inverse has no answer
inline double reference_object(const irtemp_settings_t& s, double e, double apparent_k)
{
    const double* p = s.planck;
    const double tau1 = reference_tau(s.distance_m / 2, s.air_c, s.humidity);
    const double tau2 = tau1;
    const double w = s.window_transmission;
    const double win_c = std::isnan(s.window_c) ? s.air_c : s.window_c;
    const double s_obj =
        reference_any_signal(p, apparent_k) / (e * tau1 * w * tau2) -
        (1 - e) / e * reference_any_signal(p, s.reflected_c + 273.15) -
        (1 - tau1) / (e * tau1) * reference_any_signal(p, s.air_c + 273.15) -
        (1 - w) / (e * tau1 * w) * reference_any_signal(p, win_c + 273.15) -
        (1 - tau2) / (e * tau1 * w * tau2) * reference_any_signal(p, s.air_c + 273.15);
    return reference_kelvin(p, s_obj);
}

} // namespace radiometry_reference

#endif
