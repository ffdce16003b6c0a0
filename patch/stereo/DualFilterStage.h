#pragma once

// The dual filter stage: two dynamic equaliser bands (FilterSubStage) over a stereo pair, on left
// and right or on mid and side, each band's detector listening to its own signal or to the scaled
// sum of both. Children, in member order: band 1 "p_obj-49", "MS", "ST", band 2 "p_obj-53".
// Outputs 1 and 2 are the processed pair, outputs 3 and 4 the linear gains of the two bands
// (a caller that does not read them leaves them missing: the bands then skip that work).
//
// The settings list, positions 1-based:
//   1       channel mode: [1, 2) left/right, [2, 3) mid/side, anything else silence
//           (the output selectors take its integer part)
//   2       detector source of both bands: [1, 2) own band signal, [2, 3) 0.707 x (band 1 + band 2)
//   3..11   band 1's nine settings (see FilterSubStage)
//   12..20  band 2's nine settings
// A shorter list changes only what it reaches.

#include "patch/frame/PatcherFrame.h"
#include "platform/rnbo/List.h"

namespace RNBO {

class FilterSubStage;
class MidSideMatrix;

class DualFilterStage : public PatcherFrame {
public:
    // The split points of the three list inlets.
    static constexpr Index channelModeSplit = 1;
    static constexpr Index bandSettingsSplit = 2;
    static constexpr Index bandListSplit = 9;

    DualFilterStage();

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 4; }

    // The caller runs updateTime with its current time before each inlet.
    // First element (0 for an empty list): the channel selectors, and truncated the output selectors.
    void setChannelMode(const list& settings);
    // Elements 3 on to the bands (splitBandLists), then element 2 to both detector selectors.
    void setBandSettings(const list& settings);
    // Band 2 gets everything after the ninth element, then band 1 the first nine; each after its
    // updateTime with this stage's current time.
    void splitBandLists(const number* values, Index count);

    const FilterSubStage& getBand1() const noexcept { return *band1; }
    const FilterSubStage& getBand2() const noexcept { return *band2; }
    number getChannelSelect() const noexcept { return channelSelect1; }
    number getDetectorSelect() const noexcept { return detectorSelect1; }

protected:
    void assignDefaults() override;
    void createChildPatchers() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    number channelSelect1 = 1.0;
    number channelSelect2 = 1.0;
    number detectorSelect1 = 1.0;
    number detectorSelect2 = 1.0;
    number outputSelect1 = 1.0;
    number outputSelect2 = 1.0;
    FilterSubStage* band1 = nullptr;
    MidSideMatrix* ms = nullptr;
    MidSideMatrix* st = nullptr;
    FilterSubStage* band2 = nullptr;
};

}  // namespace RNBO
