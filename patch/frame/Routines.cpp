/*
 * Shared numeric and list helpers. It converts doubles to 64-bit integers with a defined result
 * when out of range, grows and clears signal buffers through the platform allocator, and rounds up
 * to powers of two. It also fills data references and biquad records, and provides the sample-wise
 * adders built on lanes::forEachPair. The quicksort's partition and loop work on two lists in
 * lockstep, so every swap of keys is repeated on indices and each index stays paired with its key.
 */
#include "patch/frame/Routines.h"

#include "patch/frame/SampleLanes.h"

#include "platform/rnbo/Platform.h"

#include <cmath>
#include <limits>

namespace RNBO {

std::int64_t truncateToInt64(number x) noexcept
{
    constexpr number limit = 9223372036854775808.0;  // 2^63
    // Written as a negated range test so that NaN, which fails both comparisons, also takes the
    // fallback. 2^63 itself is excluded because it does not fit; for example, 1e19 gives the most
    // negative value.
    if (!(x >= -limit && x < limit))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

SampleValue* resizeSignal(SampleValue* buffer, Index oldLength, Index newLength)
{
    auto& platform = Platform::get();
    buffer = static_cast<SampleValue*>(platform.realloc(buffer, static_cast<std::size_t>(newLength) * sizeof(SampleValue)));
    // Only growth leaves new memory to clear: 4 samples grown to 8 zeroes samples 4 to 7, and
    // shrinking clears nothing.
    if (buffer != nullptr && oldLength < newLength)
        platform.memset(buffer + oldLength, 0, static_cast<std::size_t>(newLength - oldLength) * sizeof(SampleValue));
    return buffer;
}

void zeroSignal(SampleValue* buffer, Index n)
{
    Platform::get().memset(buffer, 0, static_cast<std::size_t>(n) * sizeof(SampleValue));
}

std::int64_t nextPowerOfTwo(std::int64_t n) noexcept
{
    // Copies the highest set bit of n - 1 into every lower bit, then adds one. n = 5: 4 becomes 7,
    // giving 8. n = 8: 7 stays 7, giving 8. n = 0: -1 stays -1, giving 0.
    std::int64_t v = n - 1;
    for (int shift : {1, 2, 4, 8, 16, 32})
        v |= v >> shift;
    return v + 1;
}

void initDataRef(DataRef& ref, const char* name)
{
    ref.reset();
    ref.setName(name);
    ref.setInternal(true);
    ref.setFile(nullptr);
    ref.setType("buffer~");
}

BiquadCoefficients& packBiquadCoefficients(BiquadCoefficients& record, number a0, number a1, number a2, number b1, number b2) noexcept
{
    record = {a0, a1, a2, b1, b2, 0.0};
    return record;
}

void freeListPair(ListSplit& split) noexcept
{
    split.source.release();
    split.first.release();
    split.second.release();
}

std::int64_t listpartition(indexlist& keys, indexlist& indices, std::int64_t low, std::int64_t high)
{
    const auto key = [&keys](std::int64_t i) { return static_cast<number>(keys[static_cast<Index>(i)]); };
    // Lomuto partition with the last key as pivot: keys not above it are moved to the front. Keys
    // {3, 1, 2}: 1 is swapped to the front, then the pivot goes to position 1, giving {1, 2, 3}
    // and returning 1.
    const number pivot = key(high);
    std::int64_t i = low - 1;
    for (std::int64_t j = low; j < high; ++j) {
        if (pivot >= key(j)) {
            ++i;
            listswapelements(keys, i, j);
            listswapelements(indices, i, j);
        }
    }
    ++i;
    listswapelements(keys, i, high);
    listswapelements(indices, i, high);
    return i;
}

void listquicksort(indexlist& keys, indexlist& indices, std::int64_t low, std::int64_t high)
{
    // Recurses on the left part and loops on the right, so the right side adds no stack depth.
    while (low < high) {
        const std::int64_t p = listpartition(keys, indices, low, high);
        listquicksort(keys, indices, low, p - 1);
        low = p + 1;
    }
}

// The sums run two samples at a time: the same operations in the same order as one at a time, so
// the results are the same to the bit.
void signalAdd(const SampleValue* a, const SampleValue* b, SampleValue* out, Index n) noexcept
{
    lanes::forEachPair(n, [&](Index k, auto io) { io.store(out + k, lanes::add(io.load(a + k), io.load(b + k))); });
}

void signalSubtract(const SampleValue* a, const SampleValue* b, SampleValue* out, Index n) noexcept
{
    lanes::forEachPair(n, [&](Index k, auto io) { io.store(out + k, lanes::sub(io.load(a + k), io.load(b + k))); });
}

void signalAdd3(const SampleValue* a, const SampleValue* b, const SampleValue* c, SampleValue* out, Index n) noexcept
{
    lanes::forEachPair(n, [&](Index k, auto io) {
        io.store(out + k, lanes::add(lanes::add(io.load(a + k), io.load(b + k)), io.load(c + k)));
    });
}

}  // namespace RNBO
