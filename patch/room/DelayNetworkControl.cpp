/*
 * Wires the network control's four children together. It creates them and gives each a start-up
 * clock event. It forwards each list or value to the one child that takes it, and passes bank
 * lists out to the network receiver. Every forwarding step first brings this frame's time up to
 * the sender's, then the target child's time up to this frame's, so the target acts at the time
 * the message left the sender. processBlock gives the children no audio, only the block length.
 */
#include "patch/room/DelayNetworkControl.h"

#include <memory>

namespace RNBO {

DelayNetworkControl::DelayNetworkControl(NetworkSettingsReceiver& receiver) : network(receiver) {}

void DelayNetworkControl::createChildPatchers()
{
    mapper = addChild("p_obj-27", std::make_unique<SettingsMapper>(*this));
    loopDesigner = addChild("p_obj-35", std::make_unique<LoopFilterDesigner>(*this));
    lengthGenerator = addChild("p_obj-36", std::make_unique<DelayLengthGenerator>(*this));
    designer = addChild("p_obj-29", std::make_unique<ShelvingEqDesigner>(delayNetworkDesignerSettings, *this));
}

void DelayNetworkControl::scheduleStartupBangs()
{
    EngineInterface* engine = getEngine();
    // Without an engine no clock can be scheduled, so no child gets its start-up event.
    if (engine == nullptr)
        return;
    updateTime(engine->getCurrentTime());
    for (PatcherFrame* child : {static_cast<PatcherFrame*>(mapper), static_cast<PatcherFrame*>(loopDesigner),
                                static_cast<PatcherFrame*>(lengthGenerator), static_cast<PatcherFrame*>(designer)}) {
        child->updateTime(engine->getCurrentTime());
        // Each event is scheduled at the child's current time plus zero, in the order mapper, loop
        // designer, length generator, designer.
        engine->scheduleClockEvent(child->getEventTarget(), startupClockId, child->getCurrentTimeOfPatcher() + 0.0);
    }
}

void DelayNetworkControl::sendLevelList(PatcherFrame& sender, const list& levels)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    designer->updateTime(getCurrentTimeOfPatcher());
    designer->listInletSetter(levels);
}

void DelayNetworkControl::sendRangeList(PatcherFrame& sender, const list& range)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    lengthGenerator->updateTime(getCurrentTimeOfPatcher());
    lengthGenerator->setRangeList(range);
}

void DelayNetworkControl::sendDecayValue(PatcherFrame& sender, number decay)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    loopDesigner->updateTime(getCurrentTimeOfPatcher());
    loopDesigner->setDecayValue(decay);
}

void DelayNetworkControl::sendDelayTable(PatcherFrame& sender, const list& milliseconds)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    loopDesigner->updateTime(getCurrentTimeOfPatcher());
    loopDesigner->setDelayTable(milliseconds);
}

void DelayNetworkControl::receiveBankSettings(PatcherFrame& sender, NetworkBank bank, const list& items)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    network.receiveBankSettings(*this, bank, items);
}

void DelayNetworkControl::receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items)
{
    // Only the settings outlet leaves, as the output filters' list; lists from any other outlet
    // are dropped.
    if (outlet == ChildOutlet::settings)
        receiveBankSettings(sender, NetworkBank::outputFilters, items);
}

void DelayNetworkControl::processBlock(ConstSampleArray, SampleArray, Index frames)
{
    for (Index k = 0; k < getNumChildren(); ++k)
        getChild(k)->process(nullptr, 0, nullptr, 0, frames);
}

}  // namespace RNBO
