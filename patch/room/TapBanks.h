#pragma once

// The per-tap stages of the early reflections: eight one-pole low-pass filters ("early/filters",
// OnePoleBank8) and eight static gains ("early/gains", GainBank8). Each channel k treats tap k with
// its own value (cut-off in Hz, or linear gain); the eight values come as one list from the
// stage's counting settings generator "p_obj-19", which it owns.
//
// New values take effect at the next block, without smoothing. Missing inputs read silence;
// samples that are not finite or are subnormal never leave a stage. The one-pole filters run four
// at a time side by side in the four lanes of wide::run (an output may be its own input, not
// another tap's).

#include "patch/frame/PatcherFrame.h"
#include "patch/room/CountingSettingsGenerator.h"
#include "patch/room/RoomRoutines.h"

#include <array>

namespace RNBO {

class TapSettingsBank8 : public PatcherFrame, public ChildListReceiver {
public:
    static constexpr Index numTaps = 8;

    Index getNumInputChannels() const override { return numTaps; }
    Index getNumOutputChannels() const override { return numTaps; }

    // For k from 8 down to 1: element k, when the list has it and it is finite, becomes value k.
    // Elements beyond the eighth are ignored.
    void setValueList8(const list& items);
    number getValue(Index tap) const noexcept { return values[tap]; }

    CountingSettingsGenerator& getGenerator() noexcept { return *generator; }

    void receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items) override;

protected:
    TapSettingsBank8(const CountingGeneratorSettings& generatorSettings, number initialValue);

    void assignDefaults() override;
    void createChildPatchers() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) final;
    virtual void processTaps(ConstSampleArray ins, SampleArray outs, Index n) = 0;

    std::array<number, numTaps> values{};

private:
    const CountingGeneratorSettings& generatorSettings;
    const number initialValue;
    CountingSettingsGenerator* generator = nullptr;
};

class OnePoleBank8 : public TapSettingsBank8 {
public:
    static constexpr number minimumCoefficient = 0.00001;
    static constexpr number maximumCoefficient = 0.99999;

    explicit OnePoleBank8(const CountingGeneratorSettings& generatorSettings = earlyCutoffGeneratorSettings);

    number getCutoff(Index tap) const noexcept { return values[tap]; }
    // The feed-forward coefficient in use on a channel (0 until its first block).
    number getFeedforward(Index tap) const noexcept { return channels[tap].a0; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    void processTaps(ConstSampleArray ins, SampleArray outs, Index n) override;

private:
    struct Channel {
        number cutoffUsed = 0.0;
        bool recompute = true;
        SampleValue yPrev = 0.0;
        number a0 = 0.0;
        number b1 = 0.0;
        bool setUp = false;
    };
    std::array<Channel, numTaps> channels{};
};

class GainBank8 : public TapSettingsBank8 {
public:
    explicit GainBank8(const CountingGeneratorSettings& generatorSettings = earlyGainGeneratorSettings);

    number getGain(Index tap) const noexcept { return values[tap]; }

protected:
    void processTaps(ConstSampleArray ins, SampleArray outs, Index n) override;
};

}  // namespace RNBO
