/*
 * Keeps two number boxes and, on each accepted value, rebuilds the four-level pack and hands it to
 * a shelving designer, whose settings outlet is forwarded to the network's input filters. Boxes
 * are set through numberBoxSetValue or by "valin" messages that match their tag. The only
 * per-block work is running the designer.
 */
#include "patch/room/InputBankControl.h"

#include <cmath>
#include <memory>

namespace RNBO {

namespace {
constexpr const char* inputBankNames[] = {
    "setup", "valin", "FDN/p_obj-43/number_obj-8", "format", "valout", "FDN/p_obj-43/number_obj-10",
};
}  // namespace

InputBankControl::InputBankControl(NetworkSettingsReceiver& receiver)
    : network(receiver), boxes{NumberBox("FDN/p_obj-43/number_obj-8"), NumberBox("FDN/p_obj-43/number_obj-10")}
{
    packList.reserve(settingsPack.size());
}

void InputBankControl::assignDefaults()
{
    for (NumberBox& box : boxes)
        box.reset();
    levelTerm = 0.0;
    tiltTerm = 0.0;
    settingsPack.fill(0.0);
}

void InputBankControl::createChildPatchers()
{
    designer = addChild("p_obj-29", std::make_unique<ShelvingEqDesigner>(inputBankDesignerSettings, *this));
}

void InputBankControl::initNumberBoxes()
{
    for (NumberBox& box : boxes)
        box.setup(*this);
}

void InputBankControl::numberBoxSetValue(Box box, number value)
{
    NumberBox& target = boxes[box];
    // A value the box rejects leaves both terms and the pack unchanged and sends nothing.
    if (!target.setValue(value, *this))
        return;
    const number v = target.getValue();
    if (box == number_obj_8) {
        levelTerm = levelFromPercent(v, outOfRangeScale);
        settingsPack[0] = levelTerm + tiltTerm;
        sendPack();
        return;
    }
    // Example: w = 50 sends high 6, then low -6, then overall with B = -2.85 added to the kept A,
    // so the designer receives three packs in a row.
    const number tilt = v * tiltScale;
    settingsPack[3] = tilt;
    sendPack();
    settingsPack[1] = tilt * -1.0;
    sendPack();
    tiltTerm = std::fabs(v) * tiltLevelScale;
    settingsPack[0] = levelTerm + tiltTerm;
    sendPack();
}

void InputBankControl::sendPack()
{
    packList.assign(settingsPack.data(), settingsPack.size());
    // The designer takes this patcher's time before the list arrives.
    designer->updateTime(getCurrentTimeOfPatcher());
    designer->listInletSetter(packList);
}

void InputBankControl::receiveChildList(PatcherFrame&, ChildOutlet outlet, const list& items)
{
    if (outlet == ChildOutlet::settings)
        sendInputBankSettings(items);
}

void InputBankControl::sendInputBankSettings(const list& coefficients)
{
    network.receiveBankSettings(*this, NetworkBank::inputFilters, coefficients);
}

void InputBankControl::receiveNumMessage(MessageTag tag, ObjectTag objectId, number value)
{
    // Every box whose tag matches is handled; other tags do nothing.
    for (Index k = 0; k < boxes.size(); ++k) {
        if (objectId != boxes[k].getTag())
            continue;
        if (tag == valinTag)
            numberBoxSetValue(static_cast<Box>(k), value);
        else if (tag == formatTag)
            boxes[k].setFormat(value);
    }
}

ConstCharPointer InputBankControl::resolveOwnTag(MessageTag tag) const
{
    return resolveNameAmong(tag, inputBankNames, sizeof(inputBankNames) / sizeof(inputBankNames[0]));
}

void InputBankControl::processBlock(ConstSampleArray, SampleArray, Index frames)
{
    designer->process(nullptr, 0, nullptr, 0, frames);
}

}  // namespace RNBO
