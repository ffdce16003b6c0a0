/*
 * Runs two dynamic equaliser bands over a stereo pair, converting to and from mid/side around them
 * when the selectors ask for it. Per block, the ST matrix makes mid and side, and each band takes
 * its selected path. A scaled sum feeds any detector that selects it. The MS matrix turns the band
 * outputs back, and each output takes its selected signal. Selector values come from the list
 * inlets, which are applied before a block.
 */
#include "patch/stereo/DualFilterStage.h"

#include "patch/frame/Routines.h"
#include "patch/stereo/FilterSubStage.h"
#include "patch/stereo/MidSideMatrix.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace RNBO {

namespace {
// Six work buffers of the frame. The sum buffer is reused for the MS matrix's second output once
// the bands have read it.
enum DualStageSignal : Index { midSignal, sideSignal, sumSignal, band1Output, band2Output, returnMidSignal, numDualStageSignals };
}  // namespace

DualFilterStage::DualFilterStage() : PatcherFrame(numDualStageSignals) {}

void DualFilterStage::assignDefaults()
{
    // Defaults select left/right paths, own-band detectors and the direct band outputs.
    channelSelect1 = channelSelect2 = 1.0;
    detectorSelect1 = detectorSelect2 = 1.0;
    outputSelect1 = outputSelect2 = 1.0;
}

void DualFilterStage::createChildPatchers()
{
    band1 = addChild("p_obj-49", std::make_unique<FilterSubStage>());
    ms = addChild("MS", std::make_unique<MidSideMatrix>());
    st = addChild("ST", std::make_unique<MidSideMatrix>());
    band2 = addChild("p_obj-53", std::make_unique<FilterSubStage>());
}

void DualFilterStage::setChannelMode(const list& settings)
{
    // An empty list reads as 0, which falls outside [1, 3) and so selects silence.
    const number mode = settings.length() >= channelModeSplit ? settings[0] : 0.0;
    channelSelect1 = channelSelect2 = mode;
    // Mode 2.5 gives channel selectors 2.5 and output selectors 2.
    outputSelect1 = outputSelect2 = std::trunc(mode);
}

void DualFilterStage::setBandSettings(const list& settings)
{
    const Index length = settings.length();
    // A one-element list gives head 1: no band settings are sent and the detectors are unchanged.
    // A 20-element list sends 18 values to the bands.
    const Index head = std::min(bandSettingsSplit, length);
    splitBandLists(settings.data() + head, length - head);
    // The detector selectors change only when element 2 is present.
    if (head == bandSettingsSplit)
        detectorSelect1 = detectorSelect2 = settings[1];
}

void DualFilterStage::splitBandLists(const number* values, Index count)
{
    // 18 values split 9 and 9. With 5 values, band 1 takes all five and band 2 gets an empty list.
    const Index first = std::min(bandListSplit, count);
    band2->updateTime(currentTime);
    band2->applySettingsList(values + first, count - first);
    band1->updateTime(currentTime);
    band1->applySettingsList(values, first);
}

void DualFilterStage::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* mid = workSignal(midSignal);
    SampleValue* side = workSignal(sideSignal);
    SampleValue* sum = workSignal(sumSignal);
    SampleValue* band1Out = workSignal(band1Output);
    SampleValue* band2Out = workSignal(band2Output);
    SampleValue* returnMid = workSignal(returnMidSignal);

    // The matrices run only for a mode that takes their outputs.
    if (selectsSecond(channelSelect1) || selectsSecond(channelSelect2)) {
        const SampleValue* stIns[] = {ins[0], ins[1]};
        SampleValue* stOuts[] = {mid, side};
        // The matrix writes into the mid and side buffers.
        st->process(stIns, 2, stOuts, 2, n);
    }

    // The bands read the selected paths where they are. A gain output in use may be one of the
    // inputs, so then an input path is copied first (into the buffer of the path not taken).
    const SampleValue* band1In = selectedPath(channelSelect1, ins[0], mid, zeroBuffer);
    const SampleValue* band2In = selectedPath(channelSelect2, ins[1], side, zeroBuffer);
    // dummyBuffer marks a gain output the caller does not read.
    const bool gainsRead = outs[2] != dummyBuffer || outs[3] != dummyBuffer;
    if (gainsRead && band1In == ins[0]) {
        std::copy(ins[0], ins[0] + n, mid);
        band1In = mid;
    }
    if (gainsRead && band2In == ins[1]) {
        std::copy(ins[1], ins[1] + n, side);
        band2In = side;
    }

    // The scaled sum of both band signals, where a detector listens to it.
    if (selectedPath(detectorSelect1, nullptr, sum, nullptr) == sum || selectedPath(detectorSelect2, nullptr, sum, nullptr) == sum) {
        // sum = (band1In + band2In) × MidSideMatrix::scale.
        signalAdd(band2In, band1In, sum, n);
        for (Index i = 0; i < n; ++i)
            sum[i] = sum[i] * MidSideMatrix::scale;
    }

    // A gain output nobody reads stays missing for the band too, which then skips that work.
    const SampleValue* band1Ins[] = {band1In, selectedPath(detectorSelect1, band1In, sum, zeroBuffer)};
    SampleValue* band1Outs[] = {band1Out, outs[2] != dummyBuffer ? outs[2] : nullptr};
    band1->process(band1Ins, 2, band1Outs, 2, n);

    const SampleValue* band2Ins[] = {band2In, selectedPath(detectorSelect2, band2In, sum, zeroBuffer)};
    SampleValue* band2Outs[] = {band2Out, outs[3] != dummyBuffer ? outs[3] : nullptr};
    band2->process(band2Ins, 2, band2Outs, 2, n);

    // The band outputs are turned back only when an output selector takes the matrix's outputs.
    if (selectsSecond(outputSelect1) || selectsSecond(outputSelect2)) {
        const SampleValue* msIns[] = {band1Out, band2Out};
        // Writing into sum here is allowed only because both bands have already read it.
        SampleValue* msOuts[] = {returnMid, sum};
        ms->process(msIns, 2, msOuts, 2, n);
    }

    // copyCleanSignal copies output 1 from band 1's output or the returned mid, and output 2 from
    // band 2's output or the matrix's second output.
    copyCleanSignal(selectedPath(outputSelect1, band1Out, returnMid, zeroBuffer), outs[0], n);
    copyCleanSignal(selectedPath(outputSelect2, band2Out, sum, zeroBuffer), outs[1], n);
}

}  // namespace RNBO
