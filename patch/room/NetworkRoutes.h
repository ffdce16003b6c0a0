#pragma once

// How the message-only children of the feedback delay network "FDN" reach the banks they set.
// Every route first brings the receiving patcher's time to the sender's current time, then the
// receiver's child (the bank, the designer, the generator) follows the receiver's time, and only
// then the child's inlet runs.
//
//   InputBankControl "p_obj-43"     --coefficients-->  input filters "p_obj-37"
//   DelayNetworkControl "p_obj-95"  --coefficients-->  output filters "p_obj-31"
//                                   --band lists--->   loop filters "p_obj-33"
//                                   --lengths------>   loop delays "p_obj-32", first delays "p_obj-59"
//
// Inside "p_obj-95" its children talk to each other through DelayNetworkRoutes.

#include "patch/frame/PatcherFrame.h"
#include "platform/rnbo/List.h"
#include "platform/rnbo/Types.h"

namespace RNBO {

enum class NetworkBank {
    inputFilters,   // "p_obj-37": setAllBandCoefficients
    outputFilters,  // "p_obj-31": setAllBandCoefficients
    loopFilters,    // "p_obj-33": routeBandCoefficients (line, ff0, ff1, ff2, fb1, fb2)
    firstDelays,    // "p_obj-59": setDelayTimes8 (samples)
    loopDelays,     // "p_obj-32": setDelayTimes8 (samples)
};

// The network, and every patcher between a settings child and the network.
class NetworkSettingsReceiver {
public:
    virtual ~NetworkSettingsReceiver() = default;
    virtual void receiveBankSettings(PatcherFrame& sender, NetworkBank bank, const list& items) = 0;
};

// The routes between the children of the delay network control "FDN/p_obj-95".
class DelayNetworkRoutes : public NetworkSettingsReceiver {
public:
    // Settings mapper -> "p_obj-29" (ShelvingEqDesigner of the output filters): a level list.
    virtual void sendLevelList(PatcherFrame& sender, const list& levels) = 0;
    // Settings mapper -> "p_obj-36" (DelayLengthGenerator): the range list.
    virtual void sendRangeList(PatcherFrame& sender, const list& range) = 0;
    // Settings mapper -> "p_obj-35" (LoopFilterDesigner): the decay value.
    virtual void sendDecayValue(PatcherFrame& sender, number decay) = 0;
    // Delay length generator -> "p_obj-35": the loop lines' lengths in ms.
    virtual void sendDelayTable(PatcherFrame& sender, const list& milliseconds) = 0;
};

}  // namespace RNBO
