#pragma once

// Control values rendered as signals, one value per sample of a block:
//
// SegmentRamp: a value that glides linearly to each new target over a fixed ramp time, starting
// from wherever it stands at the sample of the event that set the target. Its segments live in a
// fixed-capacity array, so setting and rendering never allocate.
//
// SampleAccurateValue: a value that switches at the sample offset of the event that set it; the
// samples of the coming block before that offset keep the old value.
//
// Both keep the small contract of every DSP block here: prepare (the set-up for a sample rate or
// a value buffer; the value and its segments survive it), process (render one block) and reset
// (back to a start value).

#include "platform/rnbo/Types.h"

#include <array>
#include <cstdint>

namespace RNBO {

class SegmentRamp {
public:
    // A segment moves the value by `increment` per sample until the sample count reaches `end`
    // (counted on the owner's processedSampleCount clock; not necessarily whole), then the value
    // becomes `target`.
    struct Segment {
        number target = 0.0;
        number increment = 0.0;
        number end = 0.0;
    };

    // Far more than any sequence of settings between two blocks needs (each adds two at most).
    static constexpr Index maxSegments = 16;

    explicit SegmentRamp(number initialValue = 0.0, number rampTimeMs = 10.0) noexcept;

    // The rate that turns the ramp time into samples for the glides set from now on.
    void prepare(number sampleRate) noexcept { rate = sampleRate; }
    // The value becomes `value` at once; no segment remains.
    void reset(number value) noexcept;

    // Starts a glide to `target` at sample `time` (processedSampleCount + the event's sample
    // offset): a segment running at that time is cut there, later ones are dropped, a holding
    // segment bridges any gap, and the glide takes the ramp time (at least one sample). A target that is not finite is ignored. When the segments would not fit, the
    // ones before `time` give way to one that holds the current value until `time`.
    void setTarget(number target, number time, number blockStart) noexcept;

    // Renders n samples of a block that starts at sample `blockStart`. Returns true when the last
    // segment ended inside this block.
    bool process(SampleValue* out, Index n, number blockStart) noexcept;

    number getValue() const noexcept { return current; }
    Index getNumSegments() const noexcept { return count; }

private:
    bool append(const Segment& segment) noexcept;
    void removeFirst() noexcept;

    number current;
    number rampTimeMs;
    number rate = 44100.0;
    std::array<Segment, maxSegments> segments{};
    Index count = 0;
};

class SampleAccurateValue {
public:
    explicit SampleAccurateValue(number initialValue = 0.0) noexcept : current(initialValue) {}

    // The set-up: the value buffer (of the owner, `capacity` doubles) and an empty fill.
    void prepare(SampleValue* buffer, Index capacity) noexcept;
    // The value becomes `value` from the start of the next block; the fill is dropped.
    void reset(number value) noexcept;

    // Sets a new value at the event's sample offset in the coming block: the buffer is filled
    // with the old value up to min(offset, vectorSize - 1). A value that is not finite is ignored.
    void setValue(number value, std::int64_t sampleOffset, Index vectorSize) noexcept;

    // Renders a block: the filled part, then the current value; the fill starts again at 0.
    void process(SampleValue* out, Index n) noexcept;

    number getValue() const noexcept { return current; }

private:
    number current;
    SampleValue* buffer = nullptr;
    Index capacity = 0;
    Index filled = 0;
};

}  // namespace RNBO
