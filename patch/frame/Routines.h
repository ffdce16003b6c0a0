#pragma once

// Small routines every patcher class shares: rounding, signal buffers, list sorting, data
// references, biquad coefficient records and the signal adders.

#include "platform/rnbo/DataRef.h"
#include "platform/rnbo/List.h"
#include "platform/rnbo/Types.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace RNBO {

// Nearest whole number, halves away from zero (2.5 -> 3, -2.5 -> -3); NaN stays NaN. Inline:
// some stages round once per sample.
inline number roundToNearest(number x) noexcept
{
    if (x >= 0.0) {
        const number c = std::ceil(x);
        return c - x > 0.5 ? c - 1.0 : c;
    }
    const number c = std::ceil(-x);
    const number r = c + x > 0.5 ? c - 1.0 : c;
    return -r;
}

// Converts a rounded time or count to an integer: a value that is not finite or does not fit
// becomes the most negative 64-bit integer, never undefined behaviour.
std::int64_t truncateToInt64(number x) noexcept;

// Resizes a signal buffer through the platform allocator; the added tail is zeroed and
// a new length of 0 releases the buffer (null is returned).
SampleValue* resizeSignal(SampleValue* buffer, Index oldLength, Index newLength);
void zeroSignal(SampleValue* buffer, Index n);

// The smallest power of two not below n (0 gives 0).
std::int64_t nextPowerOfTwo(std::int64_t n) noexcept;

// Prepares a data reference of the patch: named, internal, of type "buffer~", index -1.
void initDataRef(DataRef& ref, const char* name);

// a0, a1, a2, b1, b2 and a trailing 0; (1, 0, 0, 0, 0) passes the signal through.
using BiquadCoefficients = std::array<number, 6>;
BiquadCoefficients& packBiquadCoefficients(BiquadCoefficients& record, number a0, number a1, number a2, number b1, number b2) noexcept;

// The work record of a list split: the two results and the list being split.
struct ListSplit {
    list first;
    list second;
    list source;
};
void freeListPair(ListSplit& split) noexcept;

template <typename T>
void listswapelements(listbase<T>& items, std::int64_t i, std::int64_t j)
{
    const T a = items[static_cast<Index>(i)];
    const T b = items[static_cast<Index>(j)];
    items[static_cast<Index>(i)] = b;
    items[static_cast<Index>(j)] = a;
}

// Ascending sort of keys (compared as doubles) that permutes indices the same way; not stable.
std::int64_t listpartition(indexlist& keys, indexlist& indices, std::int64_t low, std::int64_t high);
void listquicksort(indexlist& keys, indexlist& indices, std::int64_t low, std::int64_t high);

// Sample-wise sums; the output may be any of the inputs.
void signalAdd(const SampleValue* a, const SampleValue* b, SampleValue* out, Index n) noexcept;
void signalSubtract(const SampleValue* a, const SampleValue* b, SampleValue* out, Index n) noexcept;
void signalAdd3(const SampleValue* a, const SampleValue* b, const SampleValue* c, SampleValue* out, Index n) noexcept;

}  // namespace RNBO
