/*
 * Checks that two implementations of wide four-lane helpers, WholeLanes and BaselineLanes, match
 * the scalar helpers lane by lane. clean must match cleanSample bit for bit. finiteMask must match
 * std::isfinite, and allNormal must be true only when all four lanes are normal. The values cover
 * signed zeros, subnormals, the edges of the normal range, infinities and NaNs.
 */
#include "patch/frame/WideLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace RNBO;

namespace {

// memcpy gives the exact bit pattern, so -0.0 and 0.0 are told apart and NaNs can be compared.
std::uint64_t bitsOf(double x)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double fromBits(std::uint64_t b)
{
    double x = 0.0;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Both forms of the comparing helpers give, lane by lane, what the scalar helpers give, at the
// edges of the normal range and for every kind of value that is not normal.
template <typename Lanes>
void expectScalarResults(const std::vector<double>& values)
{
    // Values are taken four at a time. The modulo wraps to the start, so a list whose length is
    // not a multiple of four still fills its last quad.
    for (std::size_t first = 0; first < values.size(); first += 4) {
        wide::Quad v{};
        for (std::size_t k = 0; k < 4; ++k)
            v[k] = values[(first + k) % values.size()];
        const wide::Quad m = wide::magnitude(v);
        const wide::Quad cleaned = Lanes::clean(v);
        // finiteMask and allNormal are given the magnitude, not the signed input.
        const wide::QuadMask finite = Lanes::finiteMask(m);
        bool allNormal = true;
        for (std::size_t k = 0; k < 4; ++k) {
            const double x = v[k];
            EXPECT_EQ(bitsOf(cleaned[k]), bitsOf(cleanSample(x))) << x;
            EXPECT_EQ(finite[k] != 0, std::isfinite(x)) << x;
            allNormal = allNormal && std::isnormal(x);
        }
        EXPECT_EQ(Lanes::allNormal(m), allNormal);
    }
}

}  // namespace

TEST(WideLanes, BothFormsOfTheComparingHelpersGiveTheScalarResults)
{
    constexpr double minimum = std::numeric_limits<double>::min();
    constexpr double maximum = std::numeric_limits<double>::max();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {
        0.0, -0.0, std::numeric_limits<double>::denorm_min(), -std::nextafter(minimum, 0.0), minimum, -minimum,
        std::nextafter(minimum, 1.0), 1.0, -0.5, std::nextafter(maximum, 0.0), maximum, -maximum, infinity, -infinity,
        std::numeric_limits<double>::quiet_NaN(), fromBits(0xFFF0000000000001ull), fromBits(0x7FFFFFFFFFFFFFFFull),
        1e-310, 3.0, -2.5, 1e300, 1e-300, 0.1, -7.0,
    };
    expectScalarResults<wide::WholeLanes>(values);
    expectScalarResults<wide::BaselineLanes>(values);
    // Four normal values in every lane.
    expectScalarResults<wide::WholeLanes>({1.0, -2.0, minimum, -maximum});
    expectScalarResults<wide::BaselineLanes>({1.0, -2.0, minimum, -maximum});
}
