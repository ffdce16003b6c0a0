/*
 * Sizes, allocates, binds and runs the ring buffer of one delay line. delayBufferSizeRequest turns
 * the owner's size expression into a delay limit and a power-of-two frame count. delayAllocate and
 * prepare ask for that memory, and bindView derives the mask from what the view actually shows, so
 * positions stay inside it. Per-sample work goes through a Run, which copies memory, mask and
 * positions once and writes the positions back when it ends.
 */
#include "patch/stereo/DelayLine.h"

#include "patch/frame/Routines.h"
#include "platform/rnbo/Platform.h"

#include <cmath>
#include <string>

namespace RNBO {

DelayLine::DelayLine(const char* name, DataRefIndex index, SizeExpression expression) noexcept
    : objectName(name), dataRefIndex(index), sizeExpression(expression)
{
}

void DelayLine::initialize()
{
    const std::string bufferName = std::string(objectName) + "_bufferobj";
    initDataRef(delayRef, bufferName.c_str());
    delayRef.setIndex(dataRefIndex);
    delayView.bind(&delayRef);
    // With mask 0 and no memory in the view, a Run reads 0 and writes nothing until bindView sees
    // memory.
    maxDelay = 0;
    wrapMask = 0;
    readIndex = 0;
    writeIndex = 0;
    delayPrepared = false;
}

DelayLine::SizeRequest DelayLine::delayBufferSizeRequest(number sampleRate) const noexcept
{
    const number e = sizeExpression(sampleRate);
    // E = 4410.7 gives size 4410, and a NaN gives 2. An infinite E is capped at maximumFrames, and
    // minus infinity rises to 2.
    number s = std::isnan(e) ? 2.0 : std::floor(e);
    if (s < 2.0)
        s = 2.0;
    if (s > static_cast<number>(maximumFrames))
        s = static_cast<number>(maximumFrames);

    SizeRequest request;
    request.size = static_cast<std::uint64_t>(s);
    // Size 4410 gives 8192 frames; size 2 gives 2.
    request.frames = static_cast<std::uint64_t>(nextPowerOfTwo(static_cast<std::int64_t>(request.size)));
    return request;
}

void DelayLine::bindView() noexcept
{
    delayView.bind(&delayRef);
    const Index frames = delayView.getSize();
    // Without memory the mask and positions are left as they are.
    if (delayView.getData() == nullptr || frames == 0)
        return;

    // The ring is the largest power of two that is not above the view's frames or maximumFrames. A
    // view of 6000 frames gives ring 4096 and mask 4095.
    std::uint64_t ring = 1;
    while (ring * 2 <= frames && ring * 2 <= maximumFrames)
        ring *= 2;
    wrapMask = static_cast<std::int32_t>(ring - 1);
    // Positions past the new mask would index beyond the ring, so both restart.
    if (readIndex > wrapMask || writeIndex > wrapMask)
        readIndex = writeIndex = 0;
}

void DelayLine::delayAllocate(number sampleRate) noexcept
{
    const SizeRequest request = delayBufferSizeRequest(sampleRate);
    maxDelay = request.size;
    const std::size_t bytes = static_cast<std::size_t>(request.frames) * sizeof(SampleValue);
    // The request in bytes never shrinks: the larger of the earlier request and this one is kept.
    delayRef.requestSize(delayRef.getRequestedSize() < bytes ? bytes : delayRef.getRequestedSize(), 1);
    wrapMask = static_cast<std::int32_t>(request.frames - 1);
    // Until the allocation pass, the mask must not reach past memory the line already has.
    bindView();
}

void DelayLine::delayBindBuffer(EngineInterface* engine)
{
    // Only a change in the memory is announced to the engine.
    const bool changed = delayRef.allocateIfNeeded();
    bindView();
    if (changed && engine != nullptr)
        engine->sendDataRefUpdated(dataRefIndex);
}

void DelayLine::prepare(number sampleRate, EngineInterface* engine)
{
    delayPrepared = true;
    const SizeRequest request = delayBufferSizeRequest(sampleRate);
    maxDelay = request.size;
    delayView.requestSize(request.frames, 1);
    delayRef.allocateIfNeeded();
    bindView();
    if (engine != nullptr)
        engine->sendDataRefUpdated(dataRefIndex);
    if (delayRef.getData() != nullptr)
        Platform::get().memset(delayRef.getData(), 0, delayRef.getSize());
    // The check is against maxDelay, not the ring. With maxDelay 4410, a read index of 5000
    // restarts both positions.
    if (static_cast<std::uint64_t>(readIndex) >= maxDelay || static_cast<std::uint64_t>(writeIndex) >= maxDelay)
        readIndex = writeIndex = 0;
}

void DelayLine::reset() noexcept
{
    if (delayRef.getData() != nullptr)
        Platform::get().memset(delayRef.getData(), 0, delayRef.getSize());
    readIndex = writeIndex = 0;
}

void DelayLine::delayRebindView(DataRefIndex index) noexcept
{
    // Updates for other data reference indices are ignored.
    if (index == dataRefIndex)
        bindView();
}

void DelayLine::process(const SampleValue* in, number delay, SampleValue* out, Index n) noexcept
{
    // The run hands the positions back to the line when process returns.
    Run run(*this);
    for (Index i = 0; i < n; ++i) {
        // The input is taken before the output is stored, because out may be in.
        const SampleValue x = in[i];
        // Reading before writing makes a delay of 1 give the previous input.
        out[i] = run.read(delay);
        run.write(x);
        run.step();
    }
}

}  // namespace RNBO
