/*
 * Checks the sample helpers bit by bit. copyCleanSignal must give exactly cleanSample of each
 * value, both copying and in place, for every start and length over a mixed list of signed zeros,
 * NaNs, infinities, extreme and subnormal values. selectedPath must return the address of the
 * first signal, the second or silence depending on the selector.
 */
#include "patch/stereo/StereoSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace RNBO;

namespace {

// Compares bit patterns, so −0.0 and 0.0 differ while two identical NaNs compare equal.
std::uint64_t bits(double v)
{
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

TEST(StereoSignals, CleaningABlockCleansEverySampleAsOne)
{
    using limits = std::numeric_limits<double>;
    const std::vector<double> values{0.25, -0.0, 0.0, limits::quiet_NaN(), -limits::quiet_NaN(),
                                     limits::infinity(), -limits::infinity(), limits::min(), -limits::min(), limits::denorm_min(),
                                     -1e-310, limits::max(), -limits::max(), -3.5, 1e-300};
    // Every length up to the whole list, at every start: pairs and a left-over sample.
    for (std::size_t start = 0; start < values.size(); ++start)
        for (std::size_t n = 0; start + n <= values.size(); ++n) {
            // Filled with 7.0 so an unwritten sample cannot match.
            std::vector<double> out(n, 7.0);
            copyCleanSignal(values.data() + start, out.data(), n);
            std::vector<double> inPlace(values.begin() + static_cast<std::ptrdiff_t>(start), values.begin() + static_cast<std::ptrdiff_t>(start + n));
            copyCleanSignal(inPlace.data(), inPlace.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(bits(out[i]), bits(cleanSample(values[start + i]))) << "value " << values[start + i];
                ASSERT_EQ(bits(inPlace[i]), bits(out[i])) << "in place, value " << values[start + i];
            }
        }
}

TEST(StereoSignals, PathSelectorPassesOneOfTwoSignalsOrSilence)
{
    const double first = 1.0, second = 2.0, silence = 0.0;
    const struct {
        double selector;
        const double* expected;
    } cases[] = {{1.0, &first}, {1.99, &first}, {2.0, &second}, {2.5, &second}, {3.0, &silence}, {0.999, &silence}, {-1.0, &silence}, {NAN, &silence}, {INFINITY, &silence}};
    for (const auto& c : cases)
        EXPECT_EQ(selectedPath(c.selector, &first, &second, &silence), c.expected) << c.selector;
}
