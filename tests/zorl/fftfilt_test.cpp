/*
 * Checks fendra's fftfilt block filter. Streaming convolution by overlap-add must match direct
 * convolution over several frame lengths, hops and windows, and the round trip must restore the
 * input. Further tests cover how the overlap store moves, exact bin products, clearing of
 * non-finite and denormal values, transforms that do not allocate once shaped, and filters set up
 * on several threads at once. The global allocation functions are replaced so that one test can
 * count the heap allocations of its own thread. The `stream` helper plays the caller: it windows
 * frames, transforms them, multiplies them by the response spectrum, transforms back and adds the
 * carried tail before placing samples at their times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expect.hpp"
#include "fendra/fftfilt.hpp"

using fendra::ckiss;
using fendra::fftfilt;
using fendra::matrix;

namespace {
// thread_local, so only the test's own thread is counted and allocations made by other threads at
// the same time leave the count alone.
thread_local bool countAllocations = false;
thread_local int allocations = 0;
}  // namespace

// Every unaligned form of the global allocation functions, replaced together so
// that each allocation is released by its own counterpart. They count the
// allocations of the calling thread while `countAllocations` is set, and are not
// inlined, so that the compiler does not pair the callers' new with free.
namespace {
void* allocate(std::size_t size) noexcept
{
    if (countAllocations)
        ++allocations;
    // A size of zero asks malloc for one byte, because new must return a usable non-null pointer
    // even for zero bytes, while malloc(0) may return null, which the callers would take as
    // failure.
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size)
{
    // A null from malloc becomes bad_alloc as the throwing form requires; the nothrow forms below
    // pass the null through instead.
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new[](std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

// Every delete form frees with std::free because every new form allocates with std::malloc; the
// sized and nothrow forms ignore their extra argument.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

// Smallest power of two not below v: 1 for v of 0 or 1, 4 for 3, and 1024 for 639 (a 512-sample
// frame with a 128-sample response).
std::uint64_t nextPowerOfTwo(std::uint64_t v)
{
    std::uint64_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// A fixed seed gives the same samples on every run; values are uniform in [-1, 1).
std::vector<float> noise(std::uint64_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& s : v)
        s = uniform(generator);
    return v;
}

// Full linear convolution in double, where each y[i + j] sums x[i]·h[j]; lengths 1500 and 128 give
// 1627 outputs.
std::vector<double> convolve(const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<double> y(x.size() + h.size() - 1, 0.0);
    for (std::uint64_t i = 0; i < x.size(); ++i)
        for (std::uint64_t j = 0; j < h.size(); ++j)
            y[i + j] += static_cast<double>(x[i]) * h[j];
    return y;
}

// How a caller cuts its input into frames of n samples that start `hop` apart;
// the frames of each scheme add up to the input.
enum class framing {
    whole,     // hop = n, the frames side by side
    halfSine,  // hop = n/2, sin² windows (the renderer's analysis frames)
    leading,   // the first `hop` samples of each frame, zeros after them
};

// `n` is the frame length and `hop` the distance between frame starts; `stream` carries n − hop
// samples from frame to frame.
struct streamCase {
    std::uint64_t n;
    std::uint64_t hop;
    framing frames;
};

// Streams every signal through one filter of the smallest size that holds a
// frame's convolution, adding each frame's last n − hop output samples onto the
// next frame as the caller of `fftbackward` does; returns the output from time 0.
std::vector<std::vector<double>> stream(const std::vector<std::vector<float>>& signals,
                                        const std::vector<float>& response, const streamCase& c,
                                        std::uint64_t length)
{
    // The size must hold a frame's whole linear convolution, n + L − 1 samples, so that nothing
    // wraps around; for n 768 and L 128 that is 895, which rounds up to 1024.
    const std::uint64_t M = nextPowerOfTwo(c.n + response.size() - 1);
    fftfilt filter(static_cast<std::int32_t>(M));
    matrix<ckiss> responseSpectrum;
    // The response spectrum is computed once, and its row 0 multiplies every signal row.
    filter.fftforward(matrix<float>(response), responseSpectrum);

    // Ones for whole frames; sin²(πj/n) for half-sine frames, which add up to one at hop n/2
    // because sin²(x) + sin²(x + π/2) = 1; ones before `hop` and zeros after for leading frames.
    std::vector<float> window(c.n, 1.0f);
    for (std::uint64_t j = 0; j < c.n; ++j) {
        if (c.frames == framing::halfSine)
            window[j] = static_cast<float>(std::pow(std::sin(M_PI * static_cast<double>(j) /
                                                             static_cast<double>(c.n)),
                                                    2.0));
        else if (c.frames == framing::leading)
            window[j] = j < c.hop ? 1.0f : 0.0f;
    }

    const std::uint64_t rows = signals.size();
    matrix<float> frame(rows, c.n);
    matrix<ckiss> spectra;
    matrix<float> out(rows, c.n);
    // Per row, the n − hop output samples past the hop, kept for the next frame; they start at
    // zero, and whole frames keep none.
    std::vector<std::vector<float>> tail(rows, std::vector<float>(c.n - c.hop, 0.0f));
    std::vector<std::vector<double>> result(rows, std::vector<double>(length, 0.0));

    const auto hop = static_cast<std::int64_t>(c.hop);
    const auto end = static_cast<std::int64_t>(length);
    // Half-sine framing starts one hop before time 0 so that the first hop samples also lie under
    // two windows, as every later sample does; without it they would get only the rising half. The
    // loop runs until `start` passes `length`, which flushes the response tail.
    for (std::int64_t start = c.frames == framing::halfSine ? -hop : 0; start < end; start += hop) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t j = 0; j < c.n; ++j) {
                const std::int64_t t = start + static_cast<std::int64_t>(j);
                // Times before 0 or past a signal's end read as zero, which also pads the frames
                // that flush the tail.
                const bool inside = t >= 0 && t < static_cast<std::int64_t>(signals[r].size());
                frame(r, j) = inside ? window[j] * signals[r][static_cast<std::uint64_t>(t)] : 0.0f;
            }
        }
        filter.fftforward(frame, spectra);
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t b = 0; b < spectra.cols; ++b) {
                const ckiss x = spectra(r, b);
                const ckiss h = responseSpectrum(0, b);
                // (a + bi)(c + di) = (ac − bd) + (ad + bc)i for each bin; a product in frequency
                // is a convolution in time.
                spectra(r, b) = {x.re * h.re - x.im * h.im, x.re * h.im + x.im * h.re};
            }
        }
        filter.fftbackward(spectra, out, c.hop);
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t j = 0; j < c.hop; ++j) {
                const std::int64_t t = start + static_cast<std::int64_t>(j);
                // When hop exceeds n − hop, the last positions get nothing carried; for n 7 and
                // hop 4 the tail holds 3 samples, so positions 0 to 2 carry and position 3 does
                // not.
                const float carried = j < tail[r].size() ? tail[r][j] : 0.0f;
                // Output before time 0 (from the first half-sine frame) or past `length` is
                // dropped.
                if (t >= 0 && t < end)
                    result[r][static_cast<std::uint64_t>(t)] = out(r, j) + carried;
            }
            // The tail is refreshed only after the old one has been added above, from columns hop
            // to n − 1.
            for (std::uint64_t j = 0; j < tail[r].size(); ++j)
                tail[r][j] = out(r, c.hop + j);
        }
    }
    return result;
}

// Lets gtest print a failing parameter by its sizes instead of its raw bytes.
void PrintTo(const streamCase& c, std::ostream* os)
{
    *os << "n " << c.n << ", hop " << c.hop;
}

class FftFilterStream : public testing::TestWithParam<streamCase> {};

// Builds names such as halfSine_n64_hop32; the array must follow the enum's order.
std::string streamCaseName(const testing::TestParamInfo<streamCase>& info)
{
    const char* names[] = {"whole", "halfSine", "leading"};
    return std::string(names[static_cast<int>(info.param.frames)]) + "_n" +
           std::to_string(info.param.n) + "_hop" + std::to_string(info.param.hop);
}

TEST_P(FftFilterStream, EqualsDirectConvolution)
{
    const streamCase c = GetParam();
    // A 128-sample response and two 1500-sample signals with their own seeds, so the two rows
    // differ.
    const std::vector<float> response = noise(128, 7);
    const std::vector<std::vector<float>> signals = {noise(1500, 11), noise(1500, 12)};
    // Full convolution length: 1500 + 128 − 1 = 1627.
    const std::uint64_t length = 1500 + response.size() - 1;
    const auto streamed = stream(signals, response, c, length);
    for (std::uint64_t r = 0; r < signals.size(); ++r) {
        const std::vector<double> expected = convolve(signals[r], response);
        double peak = 0.0;
        double worst = 0.0;
        for (std::uint64_t t = 0; t < length; ++t) {
            peak = std::max(peak, std::fabs(expected[t]));
            worst = std::max(worst, std::fabs(streamed[r][t] - expected[t]));
        }
        // The bound is relative to the row's largest expected magnitude, so it does not depend on
        // the noise level.
        EXPECT_LT(worst, 1e-5 * peak) << "row " << r;
    }
}

// The cases include frame lengths that are not powers of two (7, 768), hops equal to n, hops of n
// / 2, and leading hops such as 4 of 7 and 500 of 768, where the hop exceeds n − hop.
INSTANTIATE_TEST_SUITE_P(
    fendraBlockLengths, FftFilterStream,
    testing::Values(streamCase{1, 1, framing::whole}, streamCase{7, 7, framing::whole},
                    streamCase{64, 64, framing::whole}, streamCase{512, 512, framing::whole},
                    streamCase{768, 768, framing::whole}, streamCase{2, 1, framing::halfSine},
                    streamCase{64, 32, framing::halfSine}, streamCase{512, 256, framing::halfSine},
                    streamCase{768, 384, framing::halfSine}, streamCase{7, 4, framing::leading},
                    streamCase{768, 500, framing::leading}),
    streamCaseName);

TEST(fendraFftFilter, ImpulseHasAFlatSpectrumAndTheRoundTripReturnsTheInput)
{
    fftfilt filter;
    // The filter is set up by assignment after default construction, so the assigned filter is the
    // one exercised.
    filter = fftfilt(1024);
    matrix<float> impulse(1, 1024);
    // A unit impulse at sample 0 transforms to one in every bin.
    impulse(0, 0) = 1.0f;
    matrix<ckiss> spectrum;
    filter.fftforward(impulse, spectrum);
    ASSERT_EQ(spectrum.rows, 1u);
    // 1024 real samples give 1024 / 2 + 1 = 513 bins.
    ASSERT_EQ(spectrum.cols, 513u);
    for (const ckiss& bin : spectrum.data) {
        EXPECT_NEAR(bin.re, 1.0f, 1e-6f);
        EXPECT_NEAR(bin.im, 0.0f, 1e-6f);
    }

    const std::vector<float> signal = noise(1024, 3);
    filter.fftforward(matrix<float>(signal), spectrum);
    // The first and last bins of a real signal's transform must have exactly zero imaginary parts.
    EXPECT_EQ(spectrum.data[0].im, 0.0f);
    EXPECT_EQ(spectrum.data[512].im, 0.0f);
    matrix<float> back(1, 1024);
    // Two calls on the same spectrum must both return the input; when the output takes the whole
    // frame, nothing is carried between calls and the store stays empty.
    for (int call = 0; call < 2; ++call) {
        filter.fftbackward(spectrum, back);
        for (std::uint64_t j = 0; j < 1024; ++j)
            ASSERT_NEAR(back(0, j), signal[j], 1e-6f) << "call " << call << ", sample " << j;
    }
    EXPECT_EQ(filter.store().cols, 0u);
}

TEST(fendraFftFilter, StoreCarriesTheTailHalfAFrameAhead)
{
    fftfilt filter(8);
    // Inverse frame of eight ones.
    matrix<ckiss> ones(1, 5, ckiss{0.0f, 0.0f});
    // On an 8-point filter, bin 0 of 8 inverts to a frame of eight ones; the 4-sample output takes
    // four of them and the store holds the other four.
    ones(0, 0) = {8.0f, 0.0f};
    matrix<float> out(1, 4);
    filter.fftbackward(ones, out);
    expectMatrix(out, 1, 4, {1, 1, 1, 1});
    expectMatrix(filter.store(), 1, 4, {1, 1, 1, 1});
    filter.fftbackward(ones, out);
    expectMatrix(out, 1, 4, {1, 1, 2, 2});
    expectMatrix(filter.store(), 1, 4, {2, 2, 1, 1});

    // reset zeroes the store but keeps its 1 × 4 shape.
    filter.reset();
    expectMatrix(filter.store(), 1, 4, {0, 0, 0, 0});
}

TEST(fendraFftFilter, SilentSpectrumHandsOutTheStoreAndMovesItOn)
{
    fftfilt filter(8);
    matrix<ckiss> ones(1, 5, ckiss{0.0f, 0.0f});
    ones(0, 0) = {8.0f, 0.0f};
    matrix<float> out(1, 4);
    filter.fftbackward(ones, out);
    // Zeros of both signs.
    matrix<ckiss> silent(1, 5, ckiss{-0.0f, 0.0f});
    silent(0, 2) = {0.0f, -0.0f};
    filter.fftbackward(silent, out);
    expectMatrix(out, 1, 4, {0, 0, 1, 1});
    expectMatrix(filter.store(), 1, 4, {1, 1, 0, 0});
    EXPECT_FALSE(std::signbit(out(0, 0)));
    filter.fftbackward(silent, out);
    expectMatrix(out, 1, 4, {0, 0, 1, 1});
    expectMatrix(filter.store(), 1, 4, {0, 0, 0, 0});
}

TEST(fendraFftFilter, RowTransformEqualsTheMatrixFormAfterALongerRow)
{
    const std::vector<float> longer = noise(40, 5);
    const std::vector<float> shorter = noise(10, 6);
    matrix<ckiss> expected;
    fftfilt(64).fftforward(matrix<float>(shorter), expected);

    fftfilt filter(64);
    matrix<ckiss> spectrum;
    filter.fftforward(matrix<float>(longer), spectrum);
    // The pointer form on a raw row, run after a longer 40-sample row, must equal a fresh filter's
    // transform of the 10 samples, so nothing from the longer row may leak in; 64 / 2 + 1 = 33
    // bins are compared.
    const ckiss* bins = filter.fftforward(shorter.data(), shorter.size());
    ASSERT_NE(bins, nullptr);
    for (std::uint64_t b = 0; b < 33; ++b) {
        EXPECT_EQ(bins[b].re, expected(0, b).re) << "bin " << b;
        EXPECT_EQ(bins[b].im, expected(0, b).im) << "bin " << b;
    }

    const std::vector<float> tooLong(65, 1.0f);
    // A row longer than the filter, or an empty row, gives null instead of throwing.
    EXPECT_EQ(filter.fftforward(tooLong.data(), tooLong.size()), nullptr);
    EXPECT_EQ(fftfilt().fftforward(shorter.data(), 0), nullptr);
}

TEST(fendraFftFilter, MultiplyGivesTheComplexProductOfEveryBin)
{
    // Lengths around every lane width, so that both the wide loop and the bins after it count;
    // zeros of both signs among the values.
    for (std::uint64_t bins = 1; bins <= 11; ++bins) {
        // Six values per bin: the real and imaginary parts of x, h and the starting sum.
        const std::vector<float> values = noise(6 * bins, static_cast<unsigned>(bins));
        std::vector<ckiss> x(bins);
        std::vector<ckiss> h(bins);
        std::vector<ckiss> sum(bins);
        for (std::uint64_t b = 0; b < bins; ++b) {
            // Bins with b % 3 == 1 get −0 imaginary parts in x and bins with b % 4 == 2 get +0
            // real parts in h; the bytewise memcmp below tells signed zeros apart, so the result
            // must match the formula bit for bit.
            x[b] = {values[6 * b], b % 3 == 1 ? -0.0f : values[6 * b + 1]};
            h[b] = {b % 4 == 2 ? 0.0f : values[6 * b + 2], values[6 * b + 3]};
            sum[b] = {values[6 * b + 4], values[6 * b + 5]};
        }
        // With accumulate, the product is added onto the values already in `result`; without it,
        // the product replaces them.
        for (const bool accumulate : {false, true}) {
            SCOPED_TRACE(testing::Message() << bins << " bins, accumulate " << accumulate);
            std::vector<ckiss> result = sum;
            fftfilt::multiply(x.data(), h.data(), result.data(), bins, accumulate);
            for (std::uint64_t b = 0; b < bins; ++b) {
                const ckiss base = accumulate ? sum[b] : ckiss{0.0f, 0.0f};
                // The expected value adds the whole product to the base, in the order written
                // here, so rounding has to come out identical.
                const float re = base.re + (x[b].re * h[b].re - x[b].im * h[b].im);
                const float im = base.im + (x[b].re * h[b].im + x[b].im * h[b].re);
                EXPECT_EQ(std::memcmp(&result[b].re, &re, sizeof re), 0) << "bin " << b;
                EXPECT_EQ(std::memcmp(&result[b].im, &im, sizeof im), 0) << "bin " << b;
            }
        }
    }
}

TEST(fendraFftFilter, NonFiniteValuesAndDenormalsDoNotEscape)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    fftfilt filter(16);
    matrix<float> frame(1, 8);
    // Sample 0 is an impulse; the NaN at 3 and −inf at 5 must be read as zeros, which the flat
    // spectrum checked below shows.
    frame(0, 0) = 1.0f;
    frame(0, 3) = nan;
    frame(0, 5) = -inf;
    matrix<ckiss> spectrum;
    filter.fftforward(frame, spectrum);
    for (const ckiss& bin : spectrum.data) {
        EXPECT_NEAR(bin.re, 1.0f, 1e-6f);
        EXPECT_NEAR(bin.im, 0.0f, 1e-6f);
    }

    matrix<float> out(1, 8);
    // A NaN spectrum must leave zeros in both the output and the store, so nothing non-finite
    // carries into later frames.
    filter.fftbackward(matrix<ckiss>(1, 9, ckiss{nan, 0.0f}), out);
    expectMatrix(out, 1, 8, std::vector<float>(8, 0.0f));
    expectMatrix(filter.store(), 1, 8, std::vector<float>(8, 0.0f));

    // A spectrum whose inverse frame is 1e-40 everywhere: denormal, flushed.
    matrix<ckiss> tiny(1, 9, ckiss{0.0f, 0.0f});
    // On a 16-point filter, bin 0 of 16e-40 inverts to 1e-40 in each sample, below float's normal
    // range; the expected zeros show the output and the store flush it.
    tiny(0, 0) = {16e-40f, 0.0f};
    filter.fftbackward(tiny, out);
    expectMatrix(out, 1, 8, std::vector<float>(8, 0.0f));
    expectMatrix(filter.store(), 1, 8, std::vector<float>(8, 0.0f));

    // The filter must still work after the bad inputs: the impulse comes back at sample 0.
    filter.fftbackward(spectrum, out);
    EXPECT_NEAR(out(0, 0), 1.0f, 1e-6f);
    for (std::uint64_t j = 1; j < 8; ++j)
        EXPECT_NEAR(out(0, j), 0.0f, 1e-6f);
}

TEST(fendraFftFilter, TransformsAllocateNothingOnceShaped)
{
    fftfilt filter(1024);
    // prepare shapes the filter for 2 rows of 512 samples, and the spectra and output matrices are
    // shaped up front, so the counted calls have nothing left to size.
    filter.prepare(2, 512);
    const matrix<float> frames(2, 512, 0.25f);
    matrix<ckiss> spectra(2, 513);
    matrix<float> out(2, 512);

    countAllocations = true;
    allocations = 0;
    for (int call = 0; call < 3; ++call) {
        filter.fftforward(frames, spectra);
        filter.fftbackward(spectra, out);
    }
    countAllocations = false;
    EXPECT_EQ(allocations, 0);
    // Checks that the counted calls produced output and were not skipped.
    EXPECT_NEAR(out(1, 511), 0.25f, 1e-6f);
}

TEST(fendraFftFilter, FiltersCanBeSetUpOnSeveralThreadsAtOnce)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                // Sizes cycle through 1 << 4 to 1 << 11 (16 to 2048), so the threads set up
                // filters of different sizes at the same time.
                const std::int32_t size = 1 << (4 + (t + i) % 8);
                fftfilt filter(size);
                matrix<float> impulse(1, static_cast<std::uint64_t>(size));
                // The impulse sits at sample 1 rather than 0, so a wrong phase would move it; it
                // must come back at 1, with 0 at sample 0.
                impulse(0, 1) = 1.0f;
                matrix<ckiss> spectrum;
                filter.fftforward(impulse, spectrum);
                matrix<float> back(1, static_cast<std::uint64_t>(size));
                filter.fftbackward(spectrum, back);
                // Wrong results go into a shared atomic counter that is checked once after every
                // thread has joined.
                if (std::fabs(back(0, 1) - 1.0f) > 1e-6f || std::fabs(back(0, 0)) > 1e-6f)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
