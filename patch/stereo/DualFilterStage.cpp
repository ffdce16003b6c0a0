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
enum DualStageSignal : Index { s0, s1, s2, s3, s4, s5, numDualStageSignals };
}  // namespace

DualFilterStage::DualFilterStage() : PatcherFrame(numDualStageSignals) {}

void DualFilterStage::assignDefaults()
{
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
    const number mode = settings.length() >= channelModeSplit ? settings[0] : 0.0;
    channelSelect1 = channelSelect2 = mode;
    outputSelect1 = outputSelect2 = std::trunc(mode);
}

void DualFilterStage::setBandSettings(const list& settings)
{
    const Index length = settings.length();
    const Index head = std::min(bandSettingsSplit, length);
    splitBandLists(settings.data() + head, length - head);
    if (head == bandSettingsSplit)
        detectorSelect1 = detectorSelect2 = settings[1];
}

void DualFilterStage::splitBandLists(const number* values, Index count)
{
    const Index first = std::min(bandListSplit, count);
    band2->updateTime(currentTime);
    band2->applySettingsList(values + first, count - first);
    band1->updateTime(currentTime);
    band1->applySettingsList(values, first);
}

void DualFilterStage::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* w[numDualStageSignals];
    for (Index k = 0; k < numDualStageSignals; ++k)
        w[k] = workSignal(k);

    const SampleValue* stIns[] = {ins[0], ins[1]};
    SampleValue* stOuts[] = {w[s0], w[s1]};
    st->process(stIns, 2, stOuts, 2, n);

    pathSelect(channelSelect1, ins[0], w[s0], w[s2], n);
    pathSelect(channelSelect2, ins[1], w[s1], w[s0], n);

    signalAdd(w[s0], w[s2], w[s3], n);
    for (Index i = 0; i < n; ++i)
        w[s1][i] = w[s3][i] * MidSideMatrix::scale;

    pathSelect(detectorSelect1, w[s2], w[s1], w[s4], n);
    const SampleValue* band1Ins[] = {w[s2], w[s4]};
    // A gain output nobody reads stays missing for the band too, which then skips its work.
    SampleValue* band1Outs[] = {w[s5], outs[2] != dummyBuffer ? outs[2] : nullptr};
    band1->process(band1Ins, 2, band1Outs, 2, n);

    pathSelect(detectorSelect2, w[s0], w[s1], w[s4], n);
    const SampleValue* band2Ins[] = {w[s0], w[s4]};
    SampleValue* band2Outs[] = {w[s1], outs[3] != dummyBuffer ? outs[3] : nullptr};
    band2->process(band2Ins, 2, band2Outs, 2, n);

    const SampleValue* msIns[] = {w[s5], w[s1]};
    SampleValue* msOuts[] = {w[s4], w[s0]};
    ms->process(msIns, 2, msOuts, 2, n);

    pathSelect(outputSelect1, w[s5], w[s4], outs[0], n);
    pathSelect(outputSelect2, w[s1], w[s0], outs[1], n);
    copyCleanSignal(outs[0], outs[0], n);
    copyCleanSignal(outs[1], outs[1], n);
}

}  // namespace RNBO
