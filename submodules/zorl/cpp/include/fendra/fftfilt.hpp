// fendra::fftfilt: real FFT of one fixed power-of-two size M, applied row by row,
// with an inverse transform that carries each frame's tail into later calls
// (overlap-add).
//
// Construction, move assignment and destruction make or release the transform
// plans under one process-wide lock, so filters may be set up on several
// threads at once; they and `prepare` allocate. Call them from a preparation
// path, never from the audio thread. Once the shapes of the matrices handed to
// `fftforward` and `fftbackward` stay the same, those two allocate nothing,
// take no lock and never wait. One instance is used by one thread at a time.
//
// Non-finite input samples are read as 0; non-finite values and denormals
// never reach the output or the overlap store.
#pragma once

#include <cstdint>
#include <memory>

#include "fendra/matrix.hpp"

namespace fendra {

class fftfilt {
public:
    // Size 0: no transforms; only empty rows can be transformed.
    fftfilt() noexcept;

    // Plans both transforms of size M, which must be a power of two.
    explicit fftfilt(std::int32_t M);

    ~fftfilt();
    fftfilt(fftfilt&& other) noexcept;
    fftfilt& operator=(fftfilt&& other) noexcept;
    fftfilt(const fftfilt&) = delete;
    fftfilt& operator=(const fftfilt&) = delete;

    std::int32_t size() const noexcept { return fftSize; }

    // Each row of in (n ≤ M samples, zero-padded to M) into the same row of
    // out: M/2 + 1 unscaled bins; bins 0 and M/2 are real. out is resized to
    // rows × (M/2 + 1) when it has another shape.
    void fftforward(const matrix<float>& in, matrix<ckiss>& out);

    // One row of n ≤ M samples the same way, without a copy: the M/2 + 1 bins stay in the
    // filter, valid until its next transform. Null without transforms or when n > M.
    const ckiss* fftforward(const float* in, std::uint64_t n) noexcept;

    // Each row of in (M/2 + 1 bins) back into the same row of out (rows × n,
    // sized by the caller, n ≤ M), scaled by 1/M, with the overlap store.
    //
    // Consecutive calls lie `hop` samples apart, and the caller adds the last
    // n − hop samples of each output frame onto the first ones of the next
    // (hop = n: plain overlap-add, the caller adds nothing). The store carries
    // everything beyond the n output samples into the following calls, so the
    // stream equals the linear convolution whenever M is at least the frame
    // length plus the filter length minus 1, and n/2 ≤ hop ≤ n.
    //
    // The store is rows × (M − n); it takes that shape (keeping what it held
    // where the shapes overlap) when rows or n change.
    void fftbackward(const matrix<ckiss>& in, matrix<float>& out, std::uint64_t hop);

    // The same with hop = n/2 (rounded down): windowed frames at half overlap.
    void fftbackward(const matrix<ckiss>& in, matrix<float>& out);

    // The product of a spectrum x and a response spectrum h, bin by bin, added to sum
    // (accumulate) or written to it: sum[b] = (accumulate ? sum[b] : 0) + x[b] × h[b], with
    // (x × h).re = x.re h.re − x.im h.im and (x × h).im = x.re h.im + x.im h.re.
    static void multiply(const ckiss* x, const ckiss* h, ckiss* sum, std::uint64_t bins, bool accumulate) noexcept;

    // Set-up: gives the store the shape for rows × n outputs, all zeros, so
    // that the first `fftbackward` with that shape allocates nothing.
    void prepare(std::uint64_t rows, std::uint64_t n);

    // Clears the store without changing its shape; allocates nothing.
    void reset() noexcept;

    // The overlap store: per row, the parts of earlier frames that lie ahead.
    const matrix<float>& store() const noexcept { return overlap; }

private:
    struct transforms;

    const ckiss* transformRow(const float* in, std::uint64_t n) noexcept;

    std::int32_t fftSize = 0;
    // Aligned work arrays (`buffer`, spectrum, `inverseBuffer`) and both plans.
    std::unique_ptr<transforms> plans;
    matrix<float> overlap;
};

}  // namespace fendra
