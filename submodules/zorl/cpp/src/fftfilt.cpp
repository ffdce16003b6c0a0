#include "fendra/fftfilt.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fendra {

namespace {

// Report lines of the checks below: stable identifiers that do not follow edits
// of this file. Checks without an entry here report their own source line.
namespace line {
constexpr int size = 62;
constexpr int backwardBins = 79;
constexpr int backwardRows = 83;
constexpr int backwardLength = 87;
constexpr int forwardLength = 136;
}  // namespace line

[[noreturn]] void fail(int at, const char* function, const std::string& message)
{
    error(__FILE__, at, function, message);
}

// FFTW's planner keeps global state: every plan of the process is made and
// destroyed under this lock. Constant-initialised, so it outlives every filter
// with static storage. Executing plans needs no lock.
std::mutex plannerMutex;

// FFTW_ESTIMATE plans from FFTW's own heuristics, without timing
// measurements, so every run gets the same plan and the same rounding.
constexpr unsigned planningFlags = FFTW_ESTIMATE;

struct fftwDeleter {
    void operator()(void* p) const noexcept { fftwf_free(p); }
};

template <typename T>
using alignedArray = std::unique_ptr<T[], fftwDeleter>;

template <typename T>
alignedArray<T> allocate(std::uint64_t n)
{
    void* p = fftwf_malloc(n * sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    std::fill_n(static_cast<T*>(p), n, T{});
    return alignedArray<T>(static_cast<T*>(p));
}

void destroyPlans(fftwf_plan forward, fftwf_plan inverse) noexcept
{
    const std::lock_guard<std::mutex> guard(plannerMutex);
    if (forward != nullptr)
        fftwf_destroy_plan(forward);
    if (inverse != nullptr)
        fftwf_destroy_plan(inverse);
}

// Non-finite values and denormals become 0, so that neither can spread
// through the store nor slow the transforms down.
inline float clean(float v)
{
    const float magnitude = std::fabs(v);
    return (magnitude >= std::numeric_limits<float>::min() &&
            magnitude <= std::numeric_limits<float>::max())
               ? v
               : 0.0f;
}

// The loops below run four values at a time where SSE2 is there: each lane does what clean does
// to one value (a magnitude outside [smallest normal, largest finite] gives +0, NaN included), so
// the results are the same to the bit.
#if defined(__SSE2__)
inline __m128 clean4(__m128 v) noexcept
{
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
    return _mm_and_ps(v, _mm_and_ps(_mm_cmpge_ps(magnitude, _mm_set1_ps(std::numeric_limits<float>::min())),
                                    _mm_cmple_ps(magnitude, _mm_set1_ps(std::numeric_limits<float>::max()))));
}
#endif

// out[j] = clean(in[j] * scale); out may be in.
void scaleClean(const float* in, float scale, float* out, std::uint64_t n) noexcept
{
    std::uint64_t j = 0;
#if defined(__SSE2__)
    for (; j + 4 <= n; j += 4)
        _mm_storeu_ps(out + j, clean4(_mm_mul_ps(_mm_loadu_ps(in + j), _mm_set1_ps(scale))));
#endif
    for (; j < n; ++j)
        out[j] = clean(in[j] * scale);
}

// out[j] = clean(clean(in[j] * scale) + add[j]). out may be add, or lie before it in the same
// array: each value of add is read before out overwrites it.
void scaleAddClean(const float* in, float scale, const float* add, float* out, std::uint64_t n) noexcept
{
    std::uint64_t j = 0;
#if defined(__SSE2__)
    for (; j + 4 <= n; j += 4) {
        const __m128 scaled = clean4(_mm_mul_ps(_mm_loadu_ps(in + j), _mm_set1_ps(scale)));
        _mm_storeu_ps(out + j, clean4(_mm_add_ps(scaled, _mm_loadu_ps(add + j))));
    }
#endif
    for (; j < n; ++j)
        out[j] = clean(clean(in[j] * scale) + add[j]);
}

// Copies n bins and tells whether every one of them is zero (of either sign).
bool copySilent(const ckiss* from, ckiss* to, std::uint64_t n) noexcept
{
    const auto* source = reinterpret_cast<const float*>(from);
    auto* target = reinterpret_cast<float*>(to);
    const std::uint64_t values = 2 * n;
    std::uint32_t bits = 0;
    std::uint64_t j = 0;
#if defined(__SSE2__)
    __m128 any = _mm_setzero_ps();
    for (; j + 4 <= values; j += 4) {
        const __m128 v = _mm_loadu_ps(source + j);
        _mm_storeu_ps(target + j, v);
        any = _mm_or_ps(any, v);
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_castps_si128(any));
    bits = lanes[0] | lanes[1] | lanes[2] | lanes[3];
#endif
    for (; j < values; ++j) {
        target[j] = source[j];
        std::uint32_t v;
        std::memcpy(&v, source + j, sizeof v);
        bits |= v;
    }
    return (bits & 0x7fffffffu) == 0;
}

}  // namespace

struct fftfilt::transforms {
    explicit transforms(std::int32_t M)
        : buffer(allocate<float>(static_cast<std::uint64_t>(M))),
          spectrum(allocate<ckiss>(static_cast<std::uint64_t>(M / 2 + 1))),
          inverseBuffer(allocate<float>(static_cast<std::uint64_t>(M)))
    {
        {
            const std::lock_guard<std::mutex> guard(plannerMutex);
            forwardPlan = fftwf_plan_dft_r2c_1d(M, buffer.get(), complexSpectrum(), planningFlags);
            inversePlan =
                fftwf_plan_dft_c2r_1d(M, complexSpectrum(), inverseBuffer.get(), planningFlags);
        }
        if (forwardPlan == nullptr || inversePlan == nullptr) {
            destroyPlans(forwardPlan, inversePlan);
            fail(__LINE__, "fendra::fftfilt::fftfilt", "The transforms could not be planned.");
        }
    }

    ~transforms() { destroyPlans(forwardPlan, inversePlan); }

    transforms(const transforms&) = delete;
    transforms& operator=(const transforms&) = delete;

    fftwf_complex* complexSpectrum() noexcept
    {
        return reinterpret_cast<fftwf_complex*>(spectrum.get());
    }

    alignedArray<float> buffer;         // zero-padded input of the forward transform
    std::uint64_t bufferFill = 0;       // samples of buffer that may be nonzero; the rest are 0
    alignedArray<ckiss> spectrum;       // M/2 + 1 bins; consumed by the inverse transform
    alignedArray<float> inverseBuffer;  // output of the inverse transform
    fftwf_plan forwardPlan = nullptr;
    fftwf_plan inversePlan = nullptr;
};

fftfilt::fftfilt() noexcept = default;

fftfilt::fftfilt(std::int32_t M) : fftSize(M)
{
    if (M <= 0 || (M & (M - 1)) != 0)
        fail(line::size, "fendra::fftfilt::fftfilt", "Audio buffer size must be of multiple 2.");
    plans = std::make_unique<transforms>(M);
}

fftfilt::~fftfilt() = default;

fftfilt::fftfilt(fftfilt&& other) noexcept
    : fftSize(std::exchange(other.fftSize, 0)),
      plans(std::move(other.plans)),
      overlap(std::move(other.overlap))
{
    other.overlap = matrix<float>();
}

fftfilt& fftfilt::operator=(fftfilt&& other) noexcept
{
    if (this != &other) {
        fftSize = std::exchange(other.fftSize, 0);
        plans = std::move(other.plans);
        overlap = std::move(other.overlap);
        other.overlap = matrix<float>();
    }
    return *this;
}

void fftfilt::fftforward(const matrix<float>& in, matrix<ckiss>& out)
{
    const auto M = static_cast<std::uint64_t>(fftSize);
    if (M < in.cols)
        fail(line::forwardLength, "fendra::fftfilt::fftforward",
             "Input buffer size must be smaller or equal to " + std::to_string(fftSize));
    const std::uint64_t bins = M / 2 + 1;
    if (out.rows != in.rows || out.cols != bins)
        out.resize(in.rows, bins);
    if (!plans) {
        std::fill(out.data.begin(), out.data.end(), ckiss{0.0f, 0.0f});
        return;
    }

    for (std::uint64_t r = 0; r < in.rows; ++r)
        std::copy_n(transformRow(in.row(r), in.cols), bins, out.row(r));
}

const ckiss* fftfilt::fftforward(const float* in, std::uint64_t n) noexcept
{
    if (!plans || static_cast<std::uint64_t>(fftSize) < n)
        return nullptr;
    return transformRow(in, n);
}

const ckiss* fftfilt::transformRow(const float* in, std::uint64_t n) noexcept
{
    // The out-of-place real transform leaves its input as it is, so the zeros beyond the
    // samples of the last row are still there.
    float* buffer = plans->buffer.get();
    scaleClean(in, 1.0f, buffer, n);
    if (plans->bufferFill > n)
        std::fill(buffer + n, buffer + plans->bufferFill, 0.0f);
    plans->bufferFill = n;
    fftwf_execute_dft_r2c(plans->forwardPlan, buffer, plans->complexSpectrum());
    ckiss* bin = plans->spectrum.get();
    bin[0].im = 0.0f;
    bin[fftSize / 2].im = 0.0f;
    return bin;
}

void fftfilt::fftbackward(const matrix<ckiss>& in, matrix<float>& out)
{
    fftbackward(in, out, out.cols / 2);
}

void fftfilt::fftbackward(const matrix<ckiss>& in, matrix<float>& out, std::uint64_t hop)
{
    const auto M = static_cast<std::uint64_t>(fftSize);
    const std::uint64_t bins = M / 2 + 1;
    if (in.cols != bins)
        fail(line::backwardBins, "fendra::fftfilt::fftbackward",
             "Input buffer size must be equal to " + std::to_string(bins));
    if (in.rows != out.rows)
        fail(line::backwardRows, "fendra::fftfilt::fftbackward",
             "Output channel size must be equal to input.");
    if (M < out.cols)
        fail(line::backwardLength, "fendra::fftfilt::fftbackward",
             "Ouput buffer size must be smaller or equal to " + std::to_string(fftSize));
    const std::uint64_t n = out.cols;
    if (hop > n)
        fail(__LINE__, "fendra::fftfilt::fftbackward",
             "Hop size must be smaller or equal to " + std::to_string(n));

    const std::uint64_t width = M - n;
    if (overlap.rows != out.rows || overlap.cols != width)
        overlap.resize(out.rows, width, 0.0f);
    if (!plans)
        return;

    // The store holds the samples from position n of earlier frames on. The
    // next call's frame starts `hop` later, so they belong at position n − hop
    // of it. Only `hop` samples per call can be handed out there: the rest
    // stays in the store for the calls after.
    const std::uint64_t handedOut = std::min(width, hop);
    const std::uint64_t at = n - hop;
    // Multiplying by the reciprocal is exact: M is a power of two.
    const float scale = 1.0f / static_cast<float>(M);
    float* frame = plans->inverseBuffer.get();

    for (std::uint64_t r = 0; r < in.rows; ++r) {
        // A spectrum of zeros has an inverse frame of zeros (of either sign), which scales and
        // cleans to +0 everywhere.
        if (copySilent(in.row(r), plans->spectrum.get(), bins))
            std::fill_n(frame, M, 0.0f);
        else
            fftwf_execute_dft_c2r(plans->inversePlan, plans->complexSpectrum(), frame);

        // One pass over each part of the frame: scaled and cleaned, then added to what the store
        // hands out, cleaned again; the store moves on by handedOut samples as it takes in the
        // frame's tail, and its last handedOut samples start from 0.
        float* result = out.row(r);
        float* store = overlap.row(r);
        scaleClean(frame, scale, result, at);
        scaleAddClean(frame + at, scale, store, result + at, handedOut);
        scaleClean(frame + at + handedOut, scale, result + at + handedOut, n - at - handedOut);
        scaleAddClean(frame + n, scale, store + handedOut, store, width - handedOut);
        scaleClean(frame + n + width - handedOut, scale, store + width - handedOut, handedOut);
    }
}

void fftfilt::prepare(std::uint64_t rows, std::uint64_t n)
{
    const auto M = static_cast<std::uint64_t>(fftSize);
    if (M < n)
        fail(__LINE__, "fendra::fftfilt::prepare",
             "Ouput buffer size must be smaller or equal to " + std::to_string(fftSize));
    overlap.resize(rows, M - n, 0.0f);
    reset();
}

void fftfilt::reset() noexcept
{
    std::fill(overlap.data.begin(), overlap.data.end(), 0.0f);
}

}  // namespace fendra
