#include "patch/stereo/MidSideFilterStage.h"

#include "patch/stereo/MidSideMatrix.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace RNBO {

namespace {
// Work signals of a stage.
enum StageSignal : Index { midSignal, sideSignal, filter1Output, filter2Output, returnSide, numStageSignals };
}  // namespace

MidSideFilterStage::MidSideFilterStage() : PatcherFrame(numStageSignals) {}

void MidSideFilterStage::assignDefaults()
{
    inputSelect1 = inputSelect2 = outputSelect1 = outputSelect2 = 1.0;
    for (FilterSection* filter : {&filter1, &filter2}) {
        filter->generator.setFilterType(PassThrough);
        filter->generator.setFrequency(1000.0);
        filter->generator.setGain(1.0);
        filter->generator.setQ(1.0);
    }
}

void MidSideFilterStage::createChildPatchers()
{
    ms = addChild("MS", std::make_unique<MidSideMatrix>());
    st = addChild("ST", std::make_unique<MidSideMatrix>());
}

void MidSideFilterStage::setupObjects()
{
    const auto interval = static_cast<number>(vectorSize);
    filter1.prepare(preparedSampleRate, interval);
    filter2.prepare(preparedSampleRate, interval);
}

void MidSideFilterStage::setStageMode(const list& settings)
{
    const number mode = settings.length() >= modeSplit ? settings[0] : 0.0;
    inputSelect1 = inputSelect2 = outputSelect1 = outputSelect2 = mode;
}

void MidSideFilterStage::setStageFilters(const list& settings)
{
    const Index length = settings.length();
    const Index dropped = std::min(filterSplit, length);
    const number* rest = settings.data() + dropped;
    const Index restLength = length - dropped;
    const Index firstLength = std::min(sectionSplit, restLength);
    const number* second = rest + firstLength;
    const Index secondLength = restLength - firstLength;

    showSection(2, second, secondLength);
    applySection(second, secondLength, filter2);
    showSection(1, rest, firstLength);
    applySection(rest, firstLength, filter1);
}

void MidSideFilterStage::showSection(int, const number*, Index) {}

void MidSideFilterStage::applySection(const number* values, Index count, FilterSection& filter)
{
    FilterCoefficientGenerator& generator = filter.generator;
    if (count > 3)
        generator.setQ(values[3]);
    if (count > 2)
        generator.setGain(std::pow(10.0, values[2] * 0.05));
    if (count > 1)
        generator.setFrequency(values[1]);
    if (count > 0)
        generator.setFilterType(filterTypeFromValue(values[0]));
}

void MidSideFilterStage::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* mid = workSignal(midSignal);
    SampleValue* side = workSignal(sideSignal);
    // Where both outputs take the sections' outputs as they are, the sections write there
    // directly (their outputs are clean already).
    const bool direct = selectsFirst(outputSelect1) && selectsFirst(outputSelect2);
    SampleValue* out1 = direct ? outs[0] : workSignal(filter1Output);
    SampleValue* out2 = direct ? outs[1] : workSignal(filter2Output);
    SampleValue* returned = workSignal(returnSide);

    // The matrices run only for a mode that takes their outputs.
    if (selectsSecond(inputSelect1) || selectsSecond(inputSelect2)) {
        const SampleValue* stInputs[] = {ins[0], ins[1]};
        SampleValue* stOutputs[] = {mid, side};
        st->process(stInputs, 2, stOutputs, 2, n);
    }

    // The sections read the selected paths where they are; their outputs are clean already.
    FilterSection::processPair(filter1, selectedPath(inputSelect1, ins[0], mid, zeroBuffer), out1, filter2,
                               selectedPath(inputSelect2, ins[1], side, zeroBuffer), out2, n);
    if (direct)
        return;

    if (selectsSecond(outputSelect1) || selectsSecond(outputSelect2)) {
        const SampleValue* msInputs[] = {out1, out2};
        SampleValue* msOutputs[] = {mid, returned};
        ms->process(msInputs, 2, msOutputs, 2, n);
    }

    copyCleanSignal(selectedPath(outputSelect1, out1, mid, zeroBuffer), outs[0], n);
    copyCleanSignal(selectedPath(outputSelect2, out2, returned, zeroBuffer), outs[1], n);
}

ReportingMidSideFilterStage::ReportingMidSideFilterStage()
{
    displayList5.reserve(displayCapacity);
    displayList8.reserve(displayCapacity);
}

void ReportingMidSideFilterStage::showList(list& box, ObjectTag boxTag, const number* values, Index count)
{
    box.assign(values, std::min(count, displayCapacity));
    if (auto* engine = getEngine())
        engine->sendListMessage(listoutTag, boxTag, box, currentTime);
}

void ReportingMidSideFilterStage::initMessageLists()
{
    const number values[] = {5.0, 350.0, -3.5, 0.5};
    showList(displayList5, firstBoxTag, values, 4);
}

void ReportingMidSideFilterStage::setDisplayList8(const list& values)
{
    showList(displayList8, secondBoxTag, values.data(), values.length());
}

void ReportingMidSideFilterStage::showSection(int section, const number* values, Index count)
{
    if (section == 2)
        showList(displayList8, secondBoxTag, values, count);
    else
        showList(displayList5, firstBoxTag, values, count);
}

list* ReportingMidSideFilterStage::boxFor(ObjectTag objectId) noexcept
{
    if (objectId == firstBoxTag)
        return &displayList5;
    if (objectId == secondBoxTag)
        return &displayList8;
    return nullptr;
}

void ReportingMidSideFilterStage::receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    if (tag != listinTag)
        return;
    if (list* box = boxFor(objectId))
        showList(*box, objectId, &payload, 1);
}

void ReportingMidSideFilterStage::receiveListMessage(MessageTag tag, ObjectTag objectId, const list& payload)
{
    if (tag != listinTag)
        return;
    if (list* box = boxFor(objectId))
        showList(*box, objectId, payload.data(), payload.length());
}

ConstCharPointer ReportingMidSideFilterStage::resolveOwnTag(MessageTag tag) const
{
    switch (tag) {
    case listoutTag:
        return "listout";
    case listinTag:
        return "listin";
    case firstBoxTag:
        return "p_obj-57/message_obj-5";
    case secondBoxTag:
        return "p_obj-57/message_obj-8";
    default:
        return nullptr;
    }
}

}  // namespace RNBO
