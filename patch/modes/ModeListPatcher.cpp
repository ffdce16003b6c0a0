/*
 * Keeps one stored list per mode in three boxes, each known by a tag hashed from the patch name
 * plus that box's suffix. The constructor builds those paths and tags once. Box contents arrive
 * through initMessageLists, or through "listin" number and list messages routed by object id; both
 * go to setBox, which cuts the list to capacity and echoes it to the engine. A selection or a
 * "listin" bang goes through outputList, which brings the parent's time up to date and hands a
 * copy of the list to the outlet.
 */
#include "patch/modes/ModeListPatcher.h"

#include <algorithm>

namespace RNBO {

ModeListPatcher::ModeListPatcher(const ModeListData& instanceData, ModeListOutlet* listOutlet)
    : data(instanceData), outlet(listOutlet)
{
    for (Index mode = 0; mode < 3; ++mode) {
        // For patch name "s[1]", mode 0 gets the path "s[1]/message_obj-38".
        boxPaths[mode] = std::string(data.patchName) + boxSuffixes[mode];
        // The tags are hashed once here, so routing a message only compares integers.
        boxTags[mode] = tagHash(boxPaths[mode].c_str());
        modeLists[mode].reserve(boxCapacity);
    }
    outputCopy.reserve(boxCapacity);
}

void ModeListPatcher::assignDefaults()
{
    selectValues = {0.0, 1.0, 2.0};
}

void ModeListPatcher::selectMode(number mode)
{
    for (Index k = 0; k < 3; ++k) {
        // The comparison is exact: 1.5 or NaN matches no select value, so nothing is sent.
        if (mode == selectValues[k]) {
            outputList(modeLists[k]);
            return;
        }
    }
}

void ModeListPatcher::selectModeList(const list& modes)
{
    // The rest of the list is ignored; for example, (2, 7) selects mode 2.
    selectMode(modes.empty() ? 0.0 : modes[0]);
}

void ModeListPatcher::initMessageLists()
{
    for (Index mode = 0; mode < 3; ++mode)
        setBox(mode, data.lists[mode].items, data.lists[mode].length);
}

void ModeListPatcher::setBox(Index mode, const number* values, Index count)
{
    // A 100-item list keeps only its first 64 items.
    modeLists[mode].assign(values, std::min(count, boxCapacity));
    // Without an engine the box is still updated, only not announced.
    if (auto* engine = getEngine())
        engine->sendListMessage(listoutTag, boxTags[mode], modeLists[mode], currentTime);
}

void ModeListPatcher::outputList(const list& values)
{
    // If parentPatcher is null or not a PatcherFrame, the time update is skipped and delivery goes
    // ahead.
    if (auto* parent = dynamic_cast<PatcherFrame*>(parentPatcher))
        parent->updateTime(currentTime);
    // The outlet receives this copy, not the box itself.
    outputCopy.assign(values.data(), std::min(values.length(), boxCapacity));
    if (outlet != nullptr)
        outlet->deliverModeList(*this, outputCopy);
    // Emptied after each delivery, so the next one starts from nothing.
    outputCopy.clear();
}

ConstCharPointer ModeListPatcher::resolveOwnTag(MessageTag tag) const
{
    if (tag == listinTag)
        return "listin";
    if (tag == listoutTag)
        return "listout";
    for (Index mode = 0; mode < 3; ++mode)
        if (tag == boxTags[mode])
            return boxPaths[mode].c_str();
    // A tag that names neither message nor any box gives null.
    return nullptr;
}

void ModeListPatcher::receiveNumMessage(MessageTag tag, ObjectTag objectId, number payload)
{
    if (tag != listinTag)
        return;
    // An object id matching no box tag is ignored; a number becomes a one-item list.
    for (Index mode = 0; mode < 3; ++mode)
        if (objectId == boxTags[mode])
            setBox(mode, &payload, 1);
}

void ModeListPatcher::receiveListMessage(MessageTag tag, ObjectTag objectId, const list& payload)
{
    if (tag != listinTag)
        return;
    for (Index mode = 0; mode < 3; ++mode)
        if (objectId == boxTags[mode])
            setBox(mode, payload.data(), payload.length());
}

void ModeListPatcher::receiveBangMessage(MessageTag tag, ObjectTag objectId)
{
    if (tag != listinTag)
        return;
    for (Index mode = 0; mode < 3; ++mode)
        if (objectId == boxTags[mode])
            outputList(modeLists[mode]);
}

}  // namespace RNBO
