#pragma once

// The delay line behind every sample delay of the patch: a ring buffer of doubles in a named data
// reference ("<object name>_bufferobj", type "buffer~"), a power of two of frames long, written
// one sample at a time and read at a fractional delay with linear interpolation.
//
// Per sample a user reads (any number of times), then writes, then steps. Memory is requested
// at start-up (delayAllocate, then delayBindBuffer in the allocation pass) and reallocated and
// cleared by prepare on every effective preparation of the owner. Reads and writes never leave
// the memory the view shows, whatever size it has; without memory a read gives 0 and a write
// does nothing.

#include "patch/frame/SampleLanes.h"
#include "platform/rnbo/DataRef.h"
#include "platform/rnbo/PatcherInterface.h"
#include "platform/rnbo/Types.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

namespace RNBO {

class DelayLine {
public:
    // The line's size expression E of the owner's sample rate; the line serves delays up to
    // max(2, floor(E)) samples.
    using SizeExpression = number (*)(number sampleRate);

    struct SizeRequest {
        std::uint64_t size = 0;
        std::uint64_t frames = 0;
    };

    // No line is longer than this many frames (which keeps every position inside 32 bits).
    static constexpr std::uint64_t maximumFrames = std::uint64_t{1} << 30;

    // objectName (kept, not copied: a text that outlives the line) gives the data reference its
    // name; index is the line's fixed data reference index in its owner.
    DelayLine(const char* objectName, DataRefIndex index, SizeExpression sizeExpression) noexcept;
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    // Names the data reference and resets the positions; the owner calls it from its initialize.
    void initialize();

    // size = max(2, floor(E)) (a non-finite E counts as 2, a larger size is capped at
    // maximumFrames); frames = the smallest power of two not below size.
    SizeRequest delayBufferSizeRequest(number sampleRate) const noexcept;

    // Start-up: asks for the memory of the given rate. The memory arrives with delayBindBuffer.
    void delayAllocate(number sampleRate) noexcept;
    // The allocation pass: applies the request, zeroes and announces the memory when it changed.
    void delayBindBuffer(EngineInterface* engine);
    // The set-up in the owner's preparation: reallocates for the rate, announces the data
    // reference, clears the memory; the positions are kept when they still fit.
    void prepare(number sampleRate, EngineInterface* engine);
    // Clears the memory and restarts the positions.
    void reset() noexcept;
    // The owner's reaction to a data-view update: a matching index re-reads the view.
    void delayRebindView(DataRefIndex index) noexcept;

    // The sample `delay` samples back, linearly interpolated; the delay is limited to
    // [1, maxDelay] (to [0, maxDelay] before the first write). A NaN delay reads at the lower limit.
    SampleValue delayReadLinear(number delay) const noexcept { return Run(*this).read(delay); }
    void delayWrite(SampleValue x) noexcept { Run(*this).write(x); }
    void delayStep() noexcept { Run(*this).step(); }
    // A block at one delay: out[i] = read(delay), then in[i] is written and the line steps.
    // out may be in.
    void process(const SampleValue* in, number delay, SampleValue* out, Index n) noexcept;

    DataRef& getDataRef() noexcept { return delayRef; }
    const Float64Buffer& getView() const noexcept { return delayView; }
    std::uint64_t getMaxDelay() const noexcept { return maxDelay; }
    std::int64_t getReadIndex() const noexcept { return readIndex; }
    bool isPrepared() const noexcept { return delayPrepared; }

    // The line for a stretch of samples in which nothing else touches it: memory, mask and
    // positions are read once into the run, the positions go back to the line when the run ends.
    // Its read, write and step are the line's own (the line's one-sample calls use a run too).
    class Run {
    public:
        explicit Run(const DelayLine& line) noexcept
            : data(line.delayView.getData()),
              size(line.delayView.getSize()),
              channels(line.delayView.getChannels()),
              mask(line.wrapMask),
              ring(line.ringFrames()),
              maxDelay(static_cast<number>(line.maxDelay)),
              readIndex(line.readIndex),
              writeIndex(line.writeIndex)
        {
        }
        explicit Run(DelayLine& line) noexcept : Run(static_cast<const DelayLine&>(line)) { owner = &line; }
        ~Run()
        {
            if (owner != nullptr) {
                owner->readIndex = readIndex;
                owner->writeIndex = writeIndex;
            }
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

        SampleValue read(number delay) const noexcept
        {
            const number d = limit(delay);
            return data != nullptr ? interpolate(d) : 0.0;
        }
        void write(SampleValue x) noexcept
        {
            writeIndex = readIndex;
            if (data != nullptr && static_cast<Index>(readIndex) < size)
                data[static_cast<Index>(readIndex) * channels] = x;
        }
        void step() noexcept
        {
            readIndex += 1;
            if (static_cast<std::uint64_t>(readIndex) >= ring)
                readIndex = 0;
        }

        // A settled run: the line has memory for its whole ring and has been written since its
        // positions last started, so every read until the run ends limits a delay the same way
        // (limit), reads from memory (interpolate) and every write lands (writeSettled).
        bool isSettled() const noexcept { return data != nullptr && readIndex != writeIndex && ring >= 2 && ring <= size; }
        // The delay a read uses: [1, maxDelay] once written, [0, maxDelay] before; NaN reads at
        // the lower limit.
        number limit(number delay) const noexcept
        {
            if (delay > maxDelay)
                return maxDelay;
            const number m = readIndex != writeIndex ? 1.0 : 0.0;
            return delay > m ? delay : m;
        }
        // The sample d samples back (d as limit gives it), from memory the line has.
        SampleValue interpolate(number d) const noexcept { return interpolateAt(readIndex, d); }
        void writeSettled(SampleValue x) noexcept
        {
            writeIndex = readIndex;
            data[static_cast<Index>(readIndex) * channels] = x;
        }

        // A block of a settled run at one limited delay d that reaches back beyond the block
        // (n + 1 < d < ring - 1, one sample per frame): no sample the block writes is read in it, so
        // all n reads may come first (readAhead, the positions stay), then the n writes
        // (writeSpan for the memory, then advance past what was written).
        bool canReadAhead(number d, Index n) const noexcept
        {
            return channels == 1 && d > static_cast<number>(n + 1) && d < static_cast<number>(ring) - 1.0;
        }
        void readAhead(number d, SampleValue* out, Index n) const noexcept { readFrom(readIndex, d, out, n); }
        // The memory of the next min(n, frames to the end of the ring) writes.
        SampleValue* writeSpan(Index n, Index& count) const noexcept
        {
            const Index toEnd = static_cast<Index>(ring - static_cast<std::uint64_t>(readIndex));
            count = n < toEnd ? n : toEnd;
            return data + readIndex;
        }
        void advance(Index count) noexcept
        {
            readIndex += static_cast<std::int64_t>(count);
            writeIndex = readIndex - 1;
            if (static_cast<std::uint64_t>(readIndex) >= ring)
                readIndex = 0;
        }

        // A block of a settled run at one limited delay d of at least two samples that leaves more
        // than the block free in the ring (d + n + 1 < ring, one sample per frame): each read takes
        // frames written before its sample (by the block or before it), and no write of the block
        // lands on a frame a read of it takes from before the block. So all n writes may come
        // first, then all n reads; out may be in.
        bool canWriteThenRead(number d, Index n) const noexcept
        {
            return channels == 1 && d >= 2.0 && d + static_cast<number>(n) + 1.0 < static_cast<number>(ring);
        }
        void writeThenRead(const SampleValue* in, number d, SampleValue* out, Index n) noexcept
        {
            const std::int64_t start = readIndex;
            for (Index done = 0; done < n;) {
                Index count = 0;
                SampleValue* span = writeSpan(n - done, count);
                std::copy(in + done, in + done + count, span);
                advance(count);
                done += count;
            }
            readFrom(start, d, out, n);
        }

    private:
        // readAhead's reads for a run whose read index stands at `start`.
        void readFrom(std::int64_t start, number d, SampleValue* out, Index n) const noexcept
        {
            // In a stretch where the read index does not wrap and the position stays below the
            // next power of two, the position steps by exactly one frame per sample: its rounding
            // is the same for each (positions lie between 1 and 2^31 here, so the frame numbers
            // are multiples of the spacing of the position's doubles), hence the fraction is the
            // first sample's and the frames read are consecutive. Such stretches are read two
            // samples at a time; their samples equal interpolateAt's bit for bit.
            const std::int64_t frames = static_cast<std::int64_t>(ring);
            const std::int64_t wholeDelay = static_cast<std::int64_t>(d);
            // The frames read, lowest .. lowest + n + 1, mostly lie far behind the writes, beyond the
            // nearest caches: they are all asked for at once (a cache line of eight apart, and the
            // last), so that their fetches overlap.
            const std::int64_t lowest = start + frames - wholeDelay - 1;
            for (std::int64_t f = 0; f < static_cast<std::int64_t>(n) + 2; f += 8)
                _mm_prefetch(reinterpret_cast<const char*>(data + ((lowest + f) & mask)), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(data + ((lowest + static_cast<std::int64_t>(n) + 1) & mask)), _MM_HINT_T0);
            std::int64_t index = start;
            Index i = 0;
            while (i < n) {
                const number position = static_cast<number>(index + frames) - d;
                // The power of two above the position (frexp's exponent, read from the bits of the
                // position, a normal number of at least 1 here).
                std::uint64_t bits = 0;
                std::memcpy(&bits, &position, sizeof bits);
                const int exponent = static_cast<int>(bits >> 52) - 1022;
                // Frame numbers up to top + floor(d) - 1 keep the position below top.
                const std::int64_t top = std::int64_t{1} << exponent;
                const std::int64_t sameSpacing = top + wholeDelay - (index + frames);
                Index count = static_cast<Index>(sameSpacing > 1 ? sameSpacing : 1);
                count = std::min({count, n - i, static_cast<Index>(frames - index)});

                const SampleValue first = interpolateAt(index, d);
                const std::int64_t firstFrame = static_cast<std::int64_t>(std::floor(position));
                const number fraction = position - static_cast<number>(firstFrame);
                out[i] = first;
                for (Index j = 1; j < count;) {
                    const std::int64_t a = (firstFrame + static_cast<std::int64_t>(j)) & mask;
                    // Consecutive frames up to the end of the memory (b is the frame after a).
                    const Index run = std::min(count - j, static_cast<Index>(mask - a));
                    if (run == 0) {
                        out[i + j] = interpolateAt(index + static_cast<std::int64_t>(j), d);
                        ++j;
                        continue;
                    }
                    const SampleValue* from = data + a;
                    SampleValue* to = out + i + j;
                    lanes::forEachPair(run, [&](Index k, auto io) {
                        const lanes::Pair x0 = io.load(from + k);
                        const lanes::Pair x1 = io.load(from + k + 1);
                        io.store(to + k, lanes::add(x0, lanes::mul(lanes::both(fraction), lanes::sub(x1, x0))));
                    });
                    j += run;
                }
                i += count;
                index += static_cast<std::int64_t>(count);
                if (index >= frames)
                    index = 0;
            }
        }
        SampleValue interpolateAt(std::int64_t at, number d) const noexcept
        {
            const number position = static_cast<number>(at + static_cast<std::int64_t>(ring)) - d;
            // floor(position) for the finite positions a limited delay gives.
            std::int64_t i = static_cast<std::int64_t>(position);
            number whole = static_cast<number>(i);
            if (whole > position) {
                whole -= 1.0;
                i -= 1;
            }
            const number fraction = position - whole;
            const SampleValue a = data[static_cast<Index>(i & mask) * channels];
            const SampleValue b = data[static_cast<Index>((i + 1) & mask) * channels];
            return a + fraction * (b - a);
        }

        DelayLine* owner = nullptr;
        SampleValue* data;
        Index size;
        Index channels;
        std::int64_t mask;
        std::uint64_t ring;
        number maxDelay;
        std::int64_t readIndex;
        std::int64_t writeIndex;
    };

private:
    // Re-reads the view and fits the mask and positions to the memory it shows.
    void bindView() noexcept;
    std::uint64_t ringFrames() const noexcept { return static_cast<std::uint64_t>(wrapMask) + 1; }

    const char* objectName;
    DataRefIndex dataRefIndex;
    SizeExpression sizeExpression;

    DataRef delayRef;
    Float64Buffer delayView;
    std::uint64_t maxDelay = 0;
    std::int32_t wrapMask = 0;
    std::int64_t readIndex = 0;
    std::int64_t writeIndex = 0;
    bool delayPrepared = false;
};

}  // namespace RNBO
