/*
 * Renders control values as one value per sample. SegmentRamp keeps a queue of linear segments on
 * an absolute sample clock: setTarget trims the queue at the event time and appends a glide, and
 * process consumes segments from the front, then holds the last value. SampleAccurateValue writes
 * the old value into the owner's buffer up to each event's offset, so a block's setValue calls
 * must come before its process.
 */
#include "patch/stereo/ControlSignals.h"

#include "patch/frame/SampleLanes.h"

#include <algorithm>
#include <cmath>

namespace RNBO {

SegmentRamp::SegmentRamp(number initialValue, number rampTime) noexcept : current(initialValue), rampTimeMs(rampTime) {}

void SegmentRamp::reset(number value) noexcept
{
    current = value;
    count = 0;
}

bool SegmentRamp::append(const Segment& segment) noexcept
{
    if (count >= maxSegments)
        return false;
    segments[count++] = segment;
    return true;
}

void SegmentRamp::removeFirst() noexcept
{
    // Shifts the remaining segments down one place; process calls this only while count > 0.
    std::move(segments.begin() + 1, segments.begin() + static_cast<std::ptrdiff_t>(count), segments.begin());
    --count;
}

void SegmentRamp::setTarget(number target, number time, number blockStart) noexcept
{
    if (!std::isfinite(target))
        return;

    number lastValue = current;
    number lastEnd = blockStart;
    for (Index k = 0; k < count; ++k) {
        Segment& segment = segments[k];
        if (segment.end > time) {
            // Lowers the cut segment's target by the part it no longer runs: a segment ending at
            // 120 with increment 0.01, cut at 100, now ends at 100 with its target 0.2 lower, the
            // value it reaches there.
            segment.target -= (segment.end - time) * segment.increment;
            segment.end = time;
            lastValue = segment.target;
            count = k + 1;
            break;
        }
        lastValue = segment.target;
        lastEnd = segment.end;
    }

    // A 10 ms ramp at 44100 Hz gives 441 samples; a zero, negative or NaN product falls back to
    // one sample.
    number rampSamples = rampTimeMs * rate * 0.001;
    if (!(rampSamples > 0.0))
        rampSamples = 1.0;

    // When a holding segment and the glide would not fit, all segments are dropped and the hold
    // starts from lastValue, the value reached at time.
    const Index needed = time > lastEnd ? 2 : 1;
    if (count + needed > maxSegments) {
        count = 0;
        append({lastValue, 0.0, time});
    } else if (time > lastEnd) {
        append({lastValue, 0.0, time});
    }
    append({target, (target - lastValue) / rampSamples, time + rampSamples});
}

bool SegmentRamp::process(SampleValue* out, Index n, number blockStart) noexcept
{
    bool ended = false;
    number c = current;
    Index i = 0;
    while (count > 0 && i < n) {
        const Segment segment = segments[0];
        // Samples the front segment still covers in this block; a fractional end covers one more,
        // e.g. end 10.5 with block start 0 writes samples 0 to 10.
        number remaining = segment.end - blockStart - static_cast<number>(i);
        while (remaining > 0.0 && i < n) {
            out[i++] = c;
            c += segment.increment;
            remaining -= 1.0;
        }
        if (remaining <= 0.0) {
            // Snaps to the exact target so rounding in the summed increments does not carry into
            // the next segment.
            c = segment.target;
            removeFirst();
            ended = count == 0;
        }
    }
    // Once the segments run out, the rest of the block holds the last value.
    lanes::fill(out + i, n - i, c);
    current = c;
    return ended;
}

void SampleAccurateValue::prepare(SampleValue* valueBuffer, Index bufferCapacity) noexcept
{
    buffer = valueBuffer;
    capacity = valueBuffer != nullptr ? bufferCapacity : 0;
    filled = 0;
}

void SampleAccurateValue::reset(number value) noexcept
{
    current = value;
    filled = 0;
}

void SampleAccurateValue::setValue(number value, std::int64_t sampleOffset, Index vectorSize) noexcept
{
    if (!std::isfinite(value))
        return;
    if (buffer != nullptr) {
        // Offsets past the block are capped at its last sample, then at the buffer capacity;
        // offset 5 in a block of 64 fills samples 0 to 4 with the old value.
        std::int64_t end = std::min(sampleOffset, static_cast<std::int64_t>(vectorSize) - 1);
        end = std::clamp<std::int64_t>(end, 0, static_cast<std::int64_t>(capacity));
        const auto e = static_cast<Index>(end);
        // Only the stretch since the previous setValue is filled with the value that held there.
        if (filled < e)
            std::fill(buffer + filled, buffer + e, current);
        filled = e;
    }
    current = value;
}

void SampleAccurateValue::process(SampleValue* out, Index n) noexcept
{
    // k is capped by n because the fill was measured against the vectorSize passed to setValue.
    const Index k = std::min(filled, n);
    if (k > 0)
        std::copy(buffer, buffer + k, out);
    lanes::fill(out + k, n - k, current);
    filled = 0;
}

}  // namespace RNBO
