#pragma once

// Reference filters for the tests, written from the Audio EQ Cookbook (R. Bristow-Johnson):
// coefficients normalised by a0, frequency responses, pole radii and a plain direct-form filter.

#include "patch/frame/Routines.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace stereo_test {

using Record = RNBO::BiquadCoefficients;

inline constexpr double pi = 3.14159265358979323846;

// Cookbook types by the designer's numbering: 0 LPF, 1 HPF, 2 BPF (0 dB peak), 3 notch,
// 4 peakingEQ, 5 lowShelf (q is the slope S), 6 highShelf, 7 BPF (peak gain Q), 8 APF.
inline Record cookbook(int type, double f0, double q, double dbGain, double fs)
{
    const double a = std::pow(10.0, dbGain / 40.0);
    const double w0 = 2.0 * pi * f0 / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    const double alpha = sw / (2.0 * q);
    double b0 = 0, b1 = 0, b2 = 0, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
    switch (type) {
    case 0: b0 = (1 - cw) / 2; b1 = 1 - cw; b2 = (1 - cw) / 2; break;
    case 1: b0 = (1 + cw) / 2; b1 = -(1 + cw); b2 = (1 + cw) / 2; break;
    case 2: b0 = alpha; b1 = 0; b2 = -alpha; break;
    case 3: b0 = 1; b1 = -2 * cw; b2 = 1; break;
    case 4:
        b0 = 1 + alpha * a; b1 = -2 * cw; b2 = 1 - alpha * a;
        a0 = 1 + alpha / a; a2 = 1 - alpha / a;
        break;
    case 5:
    case 6: {
        const double shelfAlpha = sw / 2 * std::sqrt((a + 1 / a) * (1 / q - 1) + 2);
        const double t = 2 * std::sqrt(a) * shelfAlpha;
        if (type == 5) {
            b0 = a * ((a + 1) - (a - 1) * cw + t); b1 = 2 * a * ((a - 1) - (a + 1) * cw); b2 = a * ((a + 1) - (a - 1) * cw - t);
            a0 = (a + 1) + (a - 1) * cw + t; a1 = -2 * ((a - 1) + (a + 1) * cw); a2 = (a + 1) + (a - 1) * cw - t;
        } else {
            b0 = a * ((a + 1) + (a - 1) * cw + t); b1 = -2 * a * ((a - 1) + (a + 1) * cw); b2 = a * ((a + 1) + (a - 1) * cw - t);
            a0 = (a + 1) - (a - 1) * cw + t; a1 = 2 * ((a - 1) - (a + 1) * cw); a2 = (a + 1) - (a - 1) * cw - t;
        }
        break;
    }
    case 7: b0 = q * alpha; b1 = 0; b2 = -q * alpha; break;
    case 8: b0 = 1 - alpha; b1 = -2 * cw; b2 = 1 + alpha; break;
    default: break;
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0, 0.0};
}

inline double magnitude(const Record& c, double f, double fs)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2));
}

inline double decibels(double linear) { return 20.0 * std::log10(linear); }

// The largest pole radius of the section.
inline double poleRadius(const Record& c)
{
    const std::complex<double> root = std::sqrt(std::complex<double>(c[3] * c[3] - 4.0 * c[4], 0.0));
    return std::max(std::abs((-c[3] + root) / 2.0), std::abs((-c[3] - root) / 2.0));
}

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
inline std::vector<double> filtered(const Record& c, const std::vector<double>& x)
{
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = c[0] * x[i] + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
        x2 = x1; x1 = x[i]; y2 = y1; y1 = y[i];
    }
    return y;
}

// A deterministic test signal in [-1, 1].
inline std::vector<double> noise(std::size_t n, unsigned seed = 1)
{
    std::vector<double> x(n);
    unsigned s = seed;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<double>(s >> 8) / static_cast<double>(1u << 23) - 1.0;
    }
    return x;
}

}  // namespace stereo_test
