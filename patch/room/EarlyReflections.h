#pragma once

// The early-reflection network "early": turns the scaled stereo input into eight delayed taps and
// a stereo pair of reflections. Its children, in member order: "filters" (OnePoleBank8), "gains"
// (GainBank8), "matrice" (EarlyMatrix), "delay" (EarlyDelayBank); audio runs delay -> filters ->
// gains -> matrice.
//   outputs 1, 2:  the reflection pair (the matrix of the filtered, scaled taps)
//   outputs 3-10:  the eight raw taps, in tap order
//
// The settings come from the CONTOUR mode lists through the inlets below: the ranges of the three
// counting generators (delays in ms, cut-offs in Hz, gains in dB) and the two matrix levels.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/DelayBank8.h"
#include "patch/room/EarlyMatrix.h"
#include "patch/room/TapBanks.h"
#include "platform/rnbo/List.h"

namespace RNBO {

class EarlyReflections : public PatcherFrame {
public:
    static constexpr Index numTaps = 8;

    // The generator a range list is for.
    enum RangeInlet {
        delayRange,   // "early/delay/p_obj-27", fed by "c[6]"
        cutoffRange,  // "early/filters/p_obj-19", fed by "c[5]"
        gainRange,    // "early/gains/p_obj-19", fed by "c[4]"
    };

    EarlyReflections();

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 10; }

    // The top patcher's start-up: the start-up clocks of the three generators and the designer,
    // and the delay generator's sample-rate clock, each at its patcher's current time.
    void scheduleStartupBangs();

    // A range list (low, high, curve) from a mode list: the times of "early", the generator's
    // parent and the generator follow parentTime (the top patcher's current time) down, then the
    // generator's setRangeList runs.
    void setRangeList(RangeInlet inlet, const list& range, MillisecondTime parentTime);

    // The two values of a "c[3]" list: the second (when there are two) goes to the mapper's
    // inlet 2, then the first (when there is one) to inlet 1; before each, the times of "early",
    // "matrice" and "p_obj-4" follow parentTime down. An empty list does nothing.
    void feedMatrixLevels(const list& levels, MillisecondTime parentTime);

    OnePoleBank8& getFilters() noexcept { return *filters; }
    EarlyMatrix& getMatrix() noexcept { return *matrice; }
    EarlyDelayBank& getDelayBank() noexcept { return *delay; }

protected:
    void createChildPatchers() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    void scheduleStartup(PatcherFrame& middle, PatcherFrame& generator);

    OnePoleBank8* filters = nullptr;
    GainBank8* gains = nullptr;
    EarlyMatrix* matrice = nullptr;
    EarlyDelayBank* delay = nullptr;
};

}  // namespace RNBO
