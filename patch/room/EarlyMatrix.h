#pragma once

// The early reflection matrix "early/matrice": folds the eight filtered and scaled taps into a
// stereo pair,
//   left  = -0.5 tap1 + tap2 + tap3 + tap5 + tap8
//   right =       tap1 + tap4 + tap6 + tap7
// and shapes each side with a biquad; both biquads share one coefficient set, 0 until the first
// set arrives (the pair is silent until then). The two biquads run side by side (BiquadPair).
//
// Its children: "p_obj-29", a ShelvingEqDesigner (corners 1000 Hz and 250 Hz) that designs the
// coefficients from a level list, and "p_obj-4", the MatrixSettingsMapper that makes that level
// list from the two values of a mode list.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/RoomRoutines.h"
#include "patch/room/ShelvingEqDesigner.h"
#include "patch/stereo/BiquadDesign.h"
#include "platform/rnbo/List.h"

namespace RNBO {

// The settings mapper "early/matrice/p_obj-4": keeps the level list (overall, low, mid, high) in
// dB, initially (-12, 0, -3, -6), and sends it to the designer after every change:
//   inlet 1 (v): first level term = 20 log10((1 + v/100)^2) for v in [-100, 0] (-999 at -100),
//                else 0.12 v; overall = first term + second term - 12
//   inlet 2 (w): high = 0.12 w - 6, low = -0.12 w, second term = -0.057 |w|, overall as above
//                (three lists, in this order)
// Values that are not finite are ignored.
class MatrixSettingsMapper : public PatcherFrame {
public:
    static constexpr number outOfRangeScale = 0.12;

    explicit MatrixSettingsMapper(ChildListReceiver& parent);

    void setLevelInlet1(number v);
    void setLevelInlet2(number w);

    // Set one element of the level list and send the list: overall, low, high.
    void setInletValue3(number overall);
    void setInletValue2(number low);
    void setInletValue1(number high);

protected:
    void assignDefaults() override;

private:
    void sendLevels();

    ChildListReceiver& parent;
    list matrixLevelList;
    number firstLevelTerm = 0.0;
    number secondLevelTerm = 0.0;
};

class EarlyMatrix : public PatcherFrame, public ChildListReceiver {
public:
    static constexpr Index numInputs = 8;

    EarlyMatrix();

    Index getNumInputChannels() const override { return numInputs; }
    Index getNumOutputChannels() const override { return 2; }

    // For k from 5 down to 1: element k, when present and finite, becomes coefficient k
    // (ff0, ff1, ff2, fb1, fb2) of both biquads.
    void setBiquadCoefficients(const list& items);
    const BiquadCoefficients& getCoefficients() const noexcept { return coefficients; }

    ShelvingEqDesigner& getDesigner() noexcept { return *designer; }
    MatrixSettingsMapper& getMapper() noexcept { return *mapper; }

    // From the mapper: the level list goes on to the designer. From the designer: the coefficients
    // travel up through "early" and then set both biquads.
    void receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items) override;

protected:
    void assignDefaults() override;
    void createChildPatchers() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    BiquadCoefficients coefficients{};
    // Lane 0 is the left biquad, lane 1 the right one.
    BiquadPair biquads[1];
    ShelvingEqDesigner* designer = nullptr;
    MatrixSettingsMapper* mapper = nullptr;
};

}  // namespace RNBO
