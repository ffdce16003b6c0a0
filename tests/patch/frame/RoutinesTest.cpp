/*
 * Checks the free helper routines one at a time: rounding, truncation to int64, rounding up to a
 * power of two, signal buffer resizing, a quicksort that carries an index list with its keys,
 * data-reference and biquad-coefficient records, and in-place signal arithmetic. Each test builds
 * its own values, and no state is shared between them.
 */
#include "patch/frame/Routines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace RNBO;

TEST(Routines, RoundToNearestTakesHalvesAwayFromZero)
{
    const std::pair<double, double> cases[] = {
        {0.5, 1.0}, {-0.5, -1.0}, {1.4999, 1.0}, {-1.5, -2.0}, {0.0, 0.0},
        {2.5, 3.0}, {-2.5, -3.0}, {2.4, 2.0}, {2.6, 3.0}, {-2.6, -3.0},
    };
    // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3, rather than both going to the
    // even neighbour.
    for (auto [x, expected] : cases)
        EXPECT_EQ(roundToNearest(x), expected) << x;
    EXPECT_TRUE(std::isnan(roundToNearest(std::nan(""))));
}

TEST(Routines, IntegerConversionNeverMisbehaves)
{
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(truncateToInt64(3.9), 3);
    EXPECT_EQ(truncateToInt64(-3.9), -3);
    // NaN, infinity and 1e300 (beyond the int64 range) all map to the lowest int64 value, where a
    // plain cast would be undefined behaviour.
    EXPECT_EQ(truncateToInt64(std::nan("")), lowest);
    EXPECT_EQ(truncateToInt64(INFINITY), lowest);
    EXPECT_EQ(truncateToInt64(1e300), lowest);
}

TEST(Routines, NextPowerOfTwo)
{
    // 0 stays 0 and exact powers are kept. 4410 and 4800 both round up to 8192.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 8}, {4096, 4096}, {4410, 8192}, {4800, 8192}};
    for (auto [n, expected] : cases)
        EXPECT_EQ(nextPowerOfTwo(n), expected) << n;
}

TEST(Routines, ResizeSignalKeepsTheHeadAndZeroesTheTail)
{
    // Resizing from nullptr with old size 0 allocates a fresh buffer.
    SampleValue* buffer = resizeSignal(nullptr, 0, 256);
    for (int i = 0; i < 256; ++i)
        buffer[i] = i + 1;
    buffer = resizeSignal(buffer, 256, 512);
    EXPECT_EQ(buffer[255], 256.0);
    for (int i = 256; i < 512; ++i)
        ASSERT_EQ(buffer[i], 0.0) << i;
    // Shrinking to 128 keeps the first 128 values, so the last one is still 128.
    buffer = resizeSignal(buffer, 512, 128);
    EXPECT_EQ(buffer[127], 128.0);
    // Resizing to 0 gives nullptr back.
    EXPECT_EQ(resizeSignal(buffer, 128, 0), nullptr);
}

TEST(Routines, ListSortPermutesIndicesWithTheKeys)
{
    struct Case {
        std::vector<Index> keys, sortedKeys, sortedIndices;
    };
    // Each index moves with its key. For keys {3, 0, 3}, index 1 comes first, and the two keys of
    // 3 keep their order (0, then 2).
    const Case cases[] = {
        {{0, 3, 3}, {0, 3, 3}, {0, 1, 2}},
        {{3, 0, 3}, {0, 3, 3}, {1, 0, 2}},
        {{5, 1, 4, 2}, {1, 2, 4, 5}, {1, 3, 2, 0}},
    };
    for (const auto& c : cases) {
        indexlist keys, indices;
        for (Index i = 0; i < c.keys.size(); ++i) {
            keys.push(c.keys[i]);
            indices.push(i);
        }
        // Both bounds are inclusive. The length is cast to signed before subtracting, so an empty
        // list would give -1 rather than wrapping.
        listquicksort(keys, indices, 0, static_cast<std::int64_t>(keys.length()) - 1);
        EXPECT_EQ(std::vector<Index>(keys.begin(), keys.end()), c.sortedKeys);
        EXPECT_EQ(std::vector<Index>(indices.begin(), indices.end()), c.sortedIndices);
    }
}

TEST(Routines, DataRefAndCoefficientRecords)
{
    DataRef ref;
    initDataRef(ref, "x");
    EXPECT_STREQ(ref.getName(), "x");
    EXPECT_STREQ(ref.getType(), "buffer~");
    EXPECT_EQ(ref.getIndex(), -1);
    EXPECT_EQ(ref.getSize(), 0u);
    EXPECT_TRUE(ref.isInternal());

    BiquadCoefficients record{};
    packBiquadCoefficients(record, 1, 2, 3, 4, 5);
    // Five values fill the first five fields, and the sixth stays 0.
    EXPECT_EQ(record, (BiquadCoefficients{1, 2, 3, 4, 5, 0}));
}

TEST(Routines, DataRefAllocationKeepsOldBytesAndFloat64BufferFollows)
{
    DataRef ref;
    initDataRef(ref, "delay_bufferobj");
    Float64Buffer view(&ref);
    // The request only takes effect once allocateIfNeeded runs and update() refreshes the view.
    view.requestSize(4, 1);
    EXPECT_TRUE(ref.allocateIfNeeded());
    view.update();
    ASSERT_EQ(view.getSize(), 4u);
    view.getData()[3] = 7.0;
    view.requestSize(8, 1);
    EXPECT_TRUE(ref.allocateIfNeeded());
    // A second call with no new request reports that nothing was allocated.
    EXPECT_FALSE(ref.allocateIfNeeded()) << "nothing pending";
    view.update();
    EXPECT_EQ(view.getSize(), 8u);
    // After growing from 4 to 8, the old sample at index 3 survives and the new tail reads zero.
    EXPECT_EQ(view.getData()[3], 7.0);
    EXPECT_EQ(view.getData()[7], 0.0);
}

TEST(Routines, SignalAddersMayWriteOverAnInput)
{
    std::vector<double> a{1, 2}, b{10, 20}, c{100, 200};
    // Each call passes its output pointer as one of its inputs, so the sums must be correct when
    // written over an operand.
    signalAdd3(a.data(), b.data(), c.data(), c.data(), 2);
    EXPECT_EQ(c, (std::vector<double>{111, 222}));
    signalAdd(a.data(), b.data(), b.data(), 2);
    EXPECT_EQ(b, (std::vector<double>{11, 22}));
    signalSubtract(b.data(), a.data(), a.data(), 2);
    EXPECT_EQ(a, (std::vector<double>{10, 20}));
}
