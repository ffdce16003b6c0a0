#include "patch/frame/WideLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

using namespace RNBO;

namespace {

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

// What the comparing helpers give for four values: the cleaned values' bits, and whether all
// four are normal and all four finite.
struct Compared {
    std::uint64_t cleaned[4];
    bool allNormal;
    bool allFinite;
};

// The comparing helpers of a kind of lanes on every value in every lane.
template <typename Lanes>
std::vector<Compared> compared(const std::vector<double>& values)
{
    std::vector<Compared> results(values.size());
    for (std::size_t first = 0; first < values.size(); ++first) {
        double v[4];
        for (std::size_t k = 0; k < 4; ++k)
            v[k] = values[(first + k) % values.size()];
        const auto quad = Lanes::load(v);
        double cleaned[4];
        Lanes::store(cleaned, Lanes::clean(quad));
        const auto magnitude = Lanes::magnitude(quad);
        for (std::size_t k = 0; k < 4; ++k)
            results[first].cleaned[k] = bitsOf(cleaned[k]);
        results[first].allNormal = Lanes::allNormal(magnitude);
        results[first].allFinite = Lanes::allSet(Lanes::finiteMask(magnitude));
    }
    return results;
}

// Runs check(lanes, what) in the baseline code, then in the AVX2 code where the processor has
// AVX2; elsewhere (useAvx2 refuses the AVX2 code there) the test is marked skipped after the
// baseline code's check.
template <typename Check>
void inBothKindsOfCode(Check check)
{
    for (const bool avx2 : {false, true}) {
        if (!wide::useAvx2(avx2))
            GTEST_SKIP() << "no AVX2 on this processor: the baseline code's lanes alone were checked";
        wide::run([&](auto lanes) { check(lanes, avx2 ? "AVX2 code" : "baseline code"); });
    }
}

}  // namespace

TEST(WideLanes, BothKindsOfLanesCleanAndCompareAsTheScalarHelpers)
{
    // The edges of the normal range and every kind of value that is not normal, and four normal
    // values.
    constexpr double minimum = std::numeric_limits<double>::min();
    constexpr double maximum = std::numeric_limits<double>::max();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {
        0.0,
        -0.0,
        std::numeric_limits<double>::denorm_min(),
        -std::nextafter(minimum, 0.0),
        minimum,
        -minimum,
        std::nextafter(minimum, 1.0),
        1.0,
        -0.5,
        std::nextafter(maximum, 0.0),
        maximum,
        -maximum,
        infinity,
        -infinity,
        std::numeric_limits<double>::quiet_NaN(),
        fromBits(0xFFF0000000000001ull),
        fromBits(0x7FFFFFFFFFFFFFFFull),
        1e-310,
        3.0,
        -2.5,
        1e300,
        1e-300,
        0.1,
        -7.0,
        1.0,
        -2.0,
        minimum,
        -maximum,
    };
    inBothKindsOfCode([&](auto lanes, const char* what) {
        const auto results = compared<decltype(lanes)>(values);
        for (std::size_t first = 0; first < values.size(); ++first) {
            bool allNormal = true;
            bool allFinite = true;
            for (std::size_t k = 0; k < 4; ++k) {
                const double v = values[(first + k) % values.size()];
                EXPECT_EQ(results[first].cleaned[k], bitsOf(cleanSample(v))) << what << ", " << v;
                allNormal = allNormal && std::isnormal(v);
                allFinite = allFinite && std::isfinite(v);
            }
            EXPECT_EQ(results[first].allNormal, allNormal) << what << ", from value " << first;
            EXPECT_EQ(results[first].allFinite, allFinite) << what << ", from value " << first;
        }
    });
}

namespace {

// What the helpers that move and choose lanes give, lane after lane, on v = (1, -2, 3.5, 4) and
// w = (5, 6, 7, 8).
template <typename Lanes>
std::vector<double> movedLanes()
{
    const auto v = Lanes::set(1.0, -2.0, 3.5, 4.0);
    const auto w = Lanes::set(5.0, 6.0, 7.0, 8.0);
    std::vector<double> result;
    const auto put = [&](const auto& quad) {
        double values[4];
        Lanes::store(values, quad);
        result.insert(result.end(), values, values + 4);
    };
    put(Lanes::shiftIn(v, 9.0));
    put(Lanes::shiftInPairs(v, 9.0, 10.0));
    for (Index k = 0; k < 4; ++k) {
        put(Lanes::select(Lanes::onlyLane(k), w, v));
        result.push_back(Lanes::lane(v, k));
    }
    put(Lanes::select(Lanes::common(Lanes::laneMask(true, true, false, true), Lanes::laneMask(true, false, true, true)), w, v));
    return result;
}

}  // namespace

TEST(WideLanes, BothKindsOfLanesMoveAndChooseLanesAlike)
{
    const std::vector<double> expected = {
        9, 1, -2, 3.5,     // shiftIn(v, 9)
        9, 1, 10, 3.5,     // shiftInPairs(v, 9, 10)
        5, -2, 3.5, 4, 1,  // select(onlyLane(0), w, v), lane(v, 0)
        1, 6, 3.5, 4, -2,  // the same for lane 1
        1, -2, 7, 4, 3.5,  // lane 2
        1, -2, 3.5, 8, 4,  // lane 3
        5, -2, 3.5, 8,     // w in the lanes both masks choose
    };
    inBothKindsOfCode([&](auto lanes, const char* what) { EXPECT_EQ(movedLanes<decltype(lanes)>(), expected) << what; });
}
