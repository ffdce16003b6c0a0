#pragma once

// One band of a dynamic equaliser. Input 2 is a detector signal: a detector filter (low-pass,
// high-pass or band-pass) isolates one band of it, and a compressor-style gain computer turns the
// level of that band above a threshold into a gain change in dB. That change, scaled by
// gainScale and offset by a make-up value, becomes the gain of an equaliser filter (low shelf,
// high shelf or peaking) that processes input 1 into output 1; output 2 carries the linear gain.
//
// The settings list, positions 1-based, taken from the last to the first, each only when the list
// reaches it (values that are not finite are ignored):
//   1 band kind: 0 low-pass detector / low shelf, 1 high-pass / high shelf, 2 band-pass / peaking
//     (rounded to the nearest integer, halves away from zero; any other kind changes nothing)
//   2 frequency (Hz) and 3 Q of both filters
//   4 threshold (dB), 5 attack (ms), 6 release (ms), 7 ratio: each glides there over 10 ms
//   8 make-up (dB), switching at the event's sample offset; 9 gain scale
// Frequency, Q and types take effect at the filters' next update point; the gain scale at the
// next block. The equaliser reads the gain at its update points only, so when output 2 is not
// connected the gain is worked out there alone (the envelope still follows every sample).

#include "patch/frame/PatcherFrame.h"
#include "patch/stereo/BiquadDesign.h"
#include "patch/stereo/ControlSignals.h"
#include "platform/rnbo/List.h"

#include <array>
#include <cstdint>

namespace RNBO {

// The compressor-style gain computer: per sample, the gain change in dB for a detector sample at
// the given threshold (dB), attack and release (ms) and ratio. The envelope follows the linear
// excess over the threshold. A time of 0 gives a coefficient of 1 (the attack cannot rise, the
// release holds); a negative time counts as 0.
class GainComputer {
public:
    void prepare(number sampleRate) noexcept;
    void reset() noexcept;
    // follow() and then change().
    number process(SampleValue detector, number thresholdDb, number attackMs, number releaseMs, number ratio) noexcept;
    // Moves the envelope on by one detector sample.
    void follow(SampleValue detector, number thresholdDb, number attackMs, number releaseMs) noexcept
    {
        follow(&detector, &thresholdDb, &attackMs, &releaseMs, 1);
    }
    // Moves the envelope on by n detector samples, sample i with the settings at i.
    void follow(const SampleValue* detector, const number* thresholdDb, const number* attackMs, const number* releaseMs,
                Index n) noexcept;
    // The gain change in dB for the envelope as it stands; thresholdDb is the one of the last follow().
    number change(number thresholdDb, number ratio) const noexcept;
    // What change() reads besides its arguments: the envelope and the linear threshold.
    number getEnvelope() const noexcept { return envelope; }
    number getLinearThreshold() const noexcept { return threshold; }

    // The envelope and its settings held apart (in registers) while it follows a stretch sample by
    // sample, so a caller can step it in the same loop as other work; end() hands them back.
    class Run {
    public:
        explicit Run(const GainComputer& computer) noexcept;
        // settle() and then step().
        inline void follow(SampleValue detector, number thresholdDb, number attackMs, number releaseMs) noexcept;
        // Takes the settings of the next sample.
        inline void settle(number thresholdDb, number attackMs, number releaseMs) noexcept;
        // Moves the envelope on by one detector sample at the settings it holds.
        inline void step(SampleValue detector) noexcept;
        // Whether the settings of n samples are all the ones it holds, so that step() alone follows
        // them (a stretch without calls, whose envelope can stay in a register).
        bool holds(const number* thresholdDb, const number* attackMs, const number* releaseMs, Index n) const noexcept;
        void end(GainComputer& computer) const noexcept;

    private:
        number sampleRate, thresholdLinear, attackK, releaseK, lastThreshold, lastAttack, lastRelease;
        // The envelope in lane 0, so that a step begins with no move into a register.
        __m128d env;
    };

private:
    static number coefficient(number ms, number sampleRate) noexcept;

    number sampleRate = 44100.0;
    number envelope = 0.0;
    number lastThresholdDb = 0.0;
    number threshold = 1.0;  // linear, for lastThresholdDb
    number lastAttackMs = 0.0;
    number lastReleaseMs = 0.0;
    number attackCoefficient = 1.0;
    number releaseCoefficient = 1.0;
};

class FilterSubStage : public PatcherFrame {
public:
    static constexpr Index numSettings = 9;
    static constexpr number rampTimeMs = 10.0;
    // The filter types chosen for band kinds 0, 1 and 2.
    static constexpr std::array<number, 3> detectorTypeTable{LowPass, HighPass, BandPass};
    static constexpr std::array<number, 3> eqTypeTable{LowShelf, HighShelf, Peaking};
    // The clock a ramp schedules one block after it has reached its target.
    static constexpr ClockId rampEndClockId = clockId(tagHash("line_end"));

    FilterSubStage();

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }

    // Only moves the time.
    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // The settings inlet; the caller runs updateTime with its current time first.
    void applySettingsList(const list& settings);
    void applySettingsList(const number* values, Index count);

    // The type a band kind selects from a table, or `current` when the kind is outside it.
    static std::int64_t selectType(number kind, const std::array<number, 3>& table, std::int64_t current) noexcept;

    std::int64_t getDetectorType() const noexcept { return detectorType; }
    std::int64_t getEqType() const noexcept { return eqType; }
    number getBandFrequency() const noexcept { return bandFrequency; }
    number getBandQ() const noexcept { return bandQ; }
    number getGainScale() const noexcept { return gainScale; }
    const SegmentRamp& getThresholdRamp() const noexcept { return thresholdRamp; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    void setRamp(SegmentRamp& ramp, number value) noexcept;
    void applyFilterSettings() noexcept;
    // The linear gain of the envelope as it stands: its gain change, scaled and made up.
    number linearGain(number thresholdDb, number ratio, number makeup) noexcept;

    std::int64_t detectorType = HighPass;
    std::int64_t eqType = HighShelf;
    number bandFrequency = 1000.0;
    number bandQ = 1.0;
    SegmentRamp thresholdRamp{0.0, rampTimeMs};
    SegmentRamp attackRamp{10.0, rampTimeMs};
    SegmentRamp releaseRamp{100.0, rampTimeMs};
    SegmentRamp ratioRamp{1.0, rampTimeMs};
    SampleAccurateValue makeupGain{0.0};
    number gainScale = -1.0;
    GainComputer gainComputer;
    FilterSection detectorFilter;
    FilterSection eqFilter;
    // The last linear gain and all it was worked out from: the envelope, the linear threshold,
    // the threshold in dB, the ratio, the make-up and the gain scale.
    std::array<number, 6> gainInputs{};
    number lastLinearGain = 0.0;
    bool lastLinearGainValid = false;
};

}  // namespace RNBO
