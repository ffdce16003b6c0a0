#pragma once

// The limiter "lim": a stereo look-ahead peak limiter with an input gain, a DC blocker, a
// selectable stereo link, a hard ceiling and an output gain. Outputs 1 and 2 are the limited
// channels, outputs 3 and 4 the gain each channel is heading for. Its look-ahead lines are the
// data references "gen_05_delay_1_bufferobj" (index 0) and "gen_06_delay_1_bufferobj" (index 1).
//
// The settings list (all settings are 0 until the first list, so the limiter starts silent):
//   [0] input gain dB, [1] output gain dB, [2] look-ahead ms, [3] ceiling dB, [4] attack ms,
//   [5] release ms, [6] stereo link 0..1 (0: each channel detects its own level, 1: the louder)
// A shorter list changes only what it reaches; values that are not finite, or whose gain is not
// finite, are ignored. Times are kept in ms and converted again whenever the sample rate
// changes; a negative look-ahead counts as 0, an attack or release of 0 ms or less as one second,
// and a release too short to represent releases at once.
//
// Per sample the output never leaves [-ceiling x output gain, ceiling x output gain].

#include "patch/frame/PatcherFrame.h"
#include "patch/frame/SampleLanes.h"
#include "patch/stereo/DelayLine.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

// y = x - x[-1] + 0.9997 y[-1]; a result that is not finite restarts the history.
class DcBlocker {
public:
    static constexpr number pole = 0.9997;

    void prepare() noexcept { reset(); }
    void reset() noexcept;
    // out may be in.
    void process(const SampleValue* in, SampleValue* out, Index n) noexcept;
    // Two blockers side by side in SSE2 lanes, each as its own process would run it: first
    // filters in[0] into out[0], second in[1] into out[1]. An output may be its own input, not
    // the other one.
    static void processPair(DcBlocker& first, DcBlocker& second, const SampleValue* const in[2], SampleValue* const out[2],
                            Index n) noexcept;

    // Two blockers side by side in SSE2 lanes (first in lane 0) with their histories held in
    // registers, for a caller that steps them in a loop of its own; end() hands the histories back.
    class PairRun {
    public:
        PairRun(const DcBlocker& first, const DcBlocker& second) noexcept
            : x1(lanes::set(first.previousInput, second.previousInput)), y1(lanes::set(first.previousOutput, second.previousOutput))
        {
        }
        // One sample in each lane.
        lanes::Pair step(lanes::Pair x) noexcept
        {
            using namespace lanes;
            y1 = add(sub(x, x1), mul(both(pole), y1));
            // A result that is not finite becomes 0, as cleanSample makes it. Normal results, the
            // common case, go on as they are, which keeps the check off the feedback path.
            if (__builtin_expect(!bothSet(normalMask(magnitude(y1))), 0))
                y1 = clean(y1);
            x1 = x;
            return y1;
        }
        void end(DcBlocker& first, DcBlocker& second) const noexcept
        {
            lanes::store(&first.previousInput, &second.previousInput, x1);
            lanes::store(&first.previousOutput, &second.previousOutput, y1);
        }

    private:
        lanes::Pair x1, y1;
    };

private:
    SampleValue previousInput = 0.0;
    SampleValue previousOutput = 0.0;
};

class Limiter : public PatcherFrame {
public:
    // ln 1000: 60 dB within the attack or release time.
    static constexpr number sixtyDecibels = 6.9077552789821;
    // The lowest gain a release starts from.
    static constexpr number releaseFloor = 0.001;

    Limiter();

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 4; }
    Index getNumDataRefs() const override { return 2; }
    DataRef* getDataRef(Index index) override;

    // The settings inlet; the caller runs updateTime with its current time first. Positions 3, 2
    // and 1 are applied, then 6, 5, 4 and 0.
    void setLimiterSettings(const list& settings);

    // Start-up, run by the top patcher: memory requests for both lines at the current rate (which
    // also clears each channel's gains), then the allocation pass.
    void allocateDelayLines();
    void bindDelayLines();

    number getInputGain() const noexcept { return inputGain; }
    number getOutputGain() const noexcept { return outputGain; }
    number getLookahead() const noexcept { return lookahead; }
    number getCeiling() const noexcept { return ceiling; }
    number getAttackCoefficient() const noexcept { return attackCoefficient; }
    number getReleaseFactor() const noexcept { return releaseFactor; }
    number getStereoLink() const noexcept { return stereoLink; }
    const DelayLine& getDelayLine(int channel) const noexcept { return channels[channel].line; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
    void dataViewUpdated(DataRefIndex index, MillisecondTime time) override;

private:
    struct Channel {
        Channel(const char* lineName, DataRefIndex index) noexcept : line(lineName, index, tenthOfRate) {}
        static number tenthOfRate(number sampleRate) { return sampleRate / 10.0; }

        DcBlocker dcBlocker;
        DelayLine line;
        number targetGain = 0.0;
        number fastGain = 0.0;
        number slowGain = 0.0;
        number holdCounter = 0.0;
    };

    // Both channels' limiters side by side in SSE2 lanes (left in lane 0), each with the arithmetic
    // of its own scalar core: audio[k] through channel k's look-ahead line, limited by
    // detector[k] and scaled by the output gain, into outs[k], the target gain into outs[2 + k].
    // taps[k] is room for channel k's look-ahead taps.
    void limitChannels(const SampleValue* const audio[2], const SampleValue* const detector[2], SampleValue* const taps[2],
                       SampleValue* const outs[4], Index n) noexcept;
    // The settings in samples, from the times in ms at the current rate.
    void convertTimes() noexcept;
    number smoothingSamples(number ms) const noexcept;

    number inputGain = 0.0;
    number outputGain = 0.0;
    number lookahead = 0.0;
    number ceiling = 0.0;
    number attackCoefficient = 0.0;
    number releaseFactor = 0.0;
    number stereoLink = 0.0;

    number lookaheadMs = 0.0;
    number attackMs = 0.0;
    number releaseMs = 0.0;
    bool lookaheadSet = false;
    bool attackSet = false;
    bool releaseSet = false;

    std::array<Channel, 2> channels;
};

}  // namespace RNBO
