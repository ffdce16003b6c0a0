#pragma once

// The delay network control "FDN/p_obj-95": a message-only child of the network that owns, in
// member order, the settings mapper "p_obj-27", the loop filter designer "p_obj-35", the delay
// length generator "p_obj-36" and the output filters' ShelvingEqDesigner "p_obj-29" (corners
// 4000 Hz and 250 Hz), and routes their lists between them and out to the network's banks.
//
// One recomputation (a mapper output) runs, in this order: the level list to "p_obj-29" (when the
// level value is above 2.5), which sets the output filters; the range list to "p_obj-36", which
// stores the loop lengths in "p_obj-35", sets the loop delays and then the first delays; the decay
// value to "p_obj-35", which sets the eight loop filters.

#include "patch/frame/PatcherFrame.h"
#include "patch/room/DelayLengthGenerator.h"
#include "patch/room/LoopFilterDesigner.h"
#include "patch/room/NetworkRoutes.h"
#include "patch/room/RoomRoutines.h"
#include "patch/room/SettingsMapper.h"
#include "patch/room/ShelvingEqDesigner.h"

namespace RNBO {

class DelayNetworkControl : public PatcherFrame, public DelayNetworkRoutes, public ChildListReceiver {
public:
    explicit DelayNetworkControl(NetworkSettingsReceiver& network);

    // The network's start-up: the start-up clock of each child, in member order, at its time.
    void scheduleStartupBangs();

    void sendLevelList(PatcherFrame& sender, const list& levels) override;
    void sendRangeList(PatcherFrame& sender, const list& range) override;
    void sendDecayValue(PatcherFrame& sender, number decay) override;
    void sendDelayTable(PatcherFrame& sender, const list& milliseconds) override;
    // Lists for the network's banks leave through the network.
    void receiveBankSettings(PatcherFrame& sender, NetworkBank bank, const list& items) override;
    // The designer's coefficients: the output filters.
    void receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items) override;

    SettingsMapper& getMapper() noexcept { return *mapper; }
    LoopFilterDesigner& getLoopFilterDesigner() noexcept { return *loopDesigner; }
    ShelvingEqDesigner& getDesigner() noexcept { return *designer; }

protected:
    void createChildPatchers() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    NetworkSettingsReceiver& network;
    SettingsMapper* mapper = nullptr;
    LoopFilterDesigner* loopDesigner = nullptr;
    DelayLengthGenerator* lengthGenerator = nullptr;
    ShelvingEqDesigner* designer = nullptr;
};

}  // namespace RNBO
