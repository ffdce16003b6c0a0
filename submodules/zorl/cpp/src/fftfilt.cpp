#include "fendra/fftfilt.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>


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

// The loops below run several values at a time in GCC vector types: four (SSE2) everywhere, eight
// where AVX is usable. Each lane does what the scalar code does to one value: IEEE products, sums
// and comparisons, no contraction, so both widths give the same bits.
template <int Width>
struct lanes {
    static constexpr std::uint64_t width = Width;
    typedef float values __attribute__((vector_size(4 * Width)));
    typedef std::int32_t masks __attribute__((vector_size(4 * Width)));

    [[gnu::always_inline]] static void load(values& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }
    [[gnu::always_inline]] static void load(values& v, const ckiss* p) noexcept { std::memcpy(&v, p, sizeof v); }
    [[gnu::always_inline]] static void store(float* p, const values& v) noexcept { std::memcpy(p, &v, sizeof v); }
    [[gnu::always_inline]] static void store(ckiss* p, const values& v) noexcept { std::memcpy(p, &v, sizeof v); }

    // What clean does to each lane: a magnitude outside [smallest normal, largest finite] gives
    // +0, NaN included.
    [[gnu::always_inline]] static void clean(values& v) noexcept
    {
        const values magnitude = reinterpret_cast<values>(reinterpret_cast<masks>(v) & 0x7fffffff);
        const masks keep = (magnitude >= std::numeric_limits<float>::min()) &
                           (magnitude <= std::numeric_limits<float>::max());
        v = reinterpret_cast<values>(reinterpret_cast<masks>(v) & keep);
    }

    // Lanes that hold interleaved complex values (re, im, re, im, ...). reals: each re in both
    // lanes of its value; imaginaries: each im in both; exchanged: (im, re) per value;
    // negateReals turns the sign of the re lanes.
    [[gnu::always_inline]] static void reals(values& out, const values& v) noexcept { reals(out, v, indices{}); }
    [[gnu::always_inline]] static void imaginaries(values& out, const values& v) noexcept
    {
        imaginaries(out, v, indices{});
    }
    [[gnu::always_inline]] static void exchanged(values& out, const values& v) noexcept { exchanged(out, v, indices{}); }
    [[gnu::always_inline]] static void negateReals(values& v) noexcept { negateReals(v, indices{}); }

private:
    using indices = std::make_index_sequence<Width>;

    template <std::size_t... k>
    [[gnu::always_inline]] static void reals(values& out, const values& v, std::index_sequence<k...>) noexcept
    {
        out = __builtin_shufflevector(v, v, (k & ~std::size_t{1})...);
    }
    template <std::size_t... k>
    [[gnu::always_inline]] static void imaginaries(values& out, const values& v, std::index_sequence<k...>) noexcept
    {
        out = __builtin_shufflevector(v, v, (k | 1)...);
    }
    template <std::size_t... k>
    [[gnu::always_inline]] static void exchanged(values& out, const values& v, std::index_sequence<k...>) noexcept
    {
        out = __builtin_shufflevector(v, v, (k ^ 1)...);
    }
    template <std::size_t... k>
    [[gnu::always_inline]] static void negateReals(values& v, std::index_sequence<k...>) noexcept
    {
        const masks signs{(k % 2 == 0 ? std::numeric_limits<std::int32_t>::min() : 0)...};
        v = reinterpret_cast<values>(reinterpret_cast<masks>(v) ^ signs);
    }
};

#if defined(__x86_64__) || defined(__i386__)
// The processor and the system (which must save the wide registers) both support AVX. The
// processor model is read here, so that this does not depend on the order of initialisation.
const bool avxUsable = (__builtin_cpu_init(), __builtin_cpu_supports("avx") != 0);

template <typename Loop, typename... Arguments>
[[gnu::target("avx")]] auto runEightWide(Arguments... arguments) noexcept
{
    return Loop::template run<lanes<8>>(arguments...);
}
#endif

// Loop::run with the widest lanes the processor has.
template <typename Loop, typename... Arguments>
auto runWidest(Arguments... arguments) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    if (avxUsable)
        return runEightWide<Loop>(arguments...);
#endif
    return Loop::template run<lanes<4>>(arguments...);
}

// out[j] = clean(in[j] * scale); out may be in.
struct scaleCleanLoop {
    template <typename L>
    [[gnu::always_inline]] static void run(const float* in, float scale, float* out, std::uint64_t n) noexcept
    {
        std::uint64_t j = 0;
        for (; j + L::width <= n; j += L::width) {
            typename L::values v;
            L::load(v, in + j);
            v *= scale;
            L::clean(v);
            L::store(out + j, v);
        }
        for (; j < n; ++j)
            out[j] = clean(in[j] * scale);
    }
};

void scaleClean(const float* in, float scale, float* out, std::uint64_t n) noexcept
{
    runWidest<scaleCleanLoop>(in, scale, out, n);
}

// out[j] = clean(clean(in[j] * scale) + add[j]). out may be add, or lie before it in the same
// array: each value of add is read before out overwrites it.
struct scaleAddCleanLoop {
    template <typename L>
    [[gnu::always_inline]] static void run(const float* in, float scale, const float* add, float* out,
                                           std::uint64_t n) noexcept
    {
        std::uint64_t j = 0;
        for (; j + L::width <= n; j += L::width) {
            typename L::values v;
            typename L::values other;
            L::load(v, in + j);
            L::load(other, add + j);
            v *= scale;
            L::clean(v);
            v += other;
            L::clean(v);
            L::store(out + j, v);
        }
        for (; j < n; ++j)
            out[j] = clean(clean(in[j] * scale) + add[j]);
    }
};

void scaleAddClean(const float* in, float scale, const float* add, float* out, std::uint64_t n) noexcept
{
    runWidest<scaleAddCleanLoop>(in, scale, add, out, n);
}

// sum[b] = (Accumulate ? sum[b] : 0) + x[b] × h[b]: per value
//   re = x.re h.re − x.im h.im,   im = x.re h.im + x.im h.re,
// in the lanes as x.re × h + x.im × (h.im, h.re) with the re product negated: adding −(x.im h.im)
// is subtracting x.im h.im.
struct multiplyLoop {
    template <typename L, bool Accumulate>
    [[gnu::always_inline]] static void run(std::bool_constant<Accumulate>, const ckiss* x, const ckiss* h, ckiss* sum,
                                           std::uint64_t bins) noexcept
    {
        constexpr std::uint64_t step = L::width / 2;
        std::uint64_t b = 0;
        for (; b + step <= bins; b += step) {
            typename L::values xv;
            typename L::values hv;
            L::load(xv, x + b);
            L::load(hv, h + b);
            typename L::values xr;
            typename L::values xi;
            typename L::values hx;
            L::reals(xr, xv);
            L::imaginaries(xi, xv);
            L::exchanged(hx, hv);
            typename L::values cross = xi * hx;
            L::negateReals(cross);
            typename L::values total{};
            if (Accumulate)
                L::load(total, sum + b);
            total += xr * hv + cross;
            L::store(sum + b, total);
        }
        for (; b < bins; ++b) {
            const ckiss base = Accumulate ? sum[b] : ckiss{0.0f, 0.0f};
            sum[b].re = base.re + (x[b].re * h[b].re - x[b].im * h[b].im);
            sum[b].im = base.im + (x[b].re * h[b].im + x[b].im * h[b].re);
        }
    }
};

// Copies n bins and tells whether every one of them is zero (of either sign).
struct copySilentLoop {
    template <typename L>
    [[gnu::always_inline]] static bool run(const ckiss* from, ckiss* to, std::uint64_t n) noexcept
    {
        const auto* source = reinterpret_cast<const float*>(from);
        auto* target = reinterpret_cast<float*>(to);
        const std::uint64_t values = 2 * n;
        typename L::masks any{};
        std::uint64_t j = 0;
        for (; j + L::width <= values; j += L::width) {
            typename L::values v;
            L::load(v, source + j);
            L::store(target + j, v);
            any |= reinterpret_cast<typename L::masks>(v);
        }
        std::uint32_t bits = 0;
        for (std::uint64_t k = 0; k < L::width; ++k)
            bits |= static_cast<std::uint32_t>(any[k]);
        for (; j < values; ++j) {
            target[j] = source[j];
            std::uint32_t v;
            std::memcpy(&v, source + j, sizeof v);
            bits |= v;
        }
        return (bits & 0x7fffffffu) == 0;
    }
};

bool copySilent(const ckiss* from, ckiss* to, std::uint64_t n) noexcept
{
    return runWidest<copySilentLoop>(from, to, n);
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

void fftfilt::multiply(const ckiss* x, const ckiss* h, ckiss* sum, std::uint64_t bins, bool accumulate) noexcept
{
    if (accumulate)
        runWidest<multiplyLoop>(std::true_type{}, x, h, sum, bins);
    else
        runWidest<multiplyLoop>(std::false_type{}, x, h, sum, bins);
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
