#pragma once

// The renderer child "DUMMY": the generated part (frame, number boxes, messages) and the
// hand-written part (the upmix engine). Each block renders the mode that the two boxes select.
//
// Preparation reaches only the engine: the child's own sample rate and block size stay at their
// initial values (44100 and 0), as getSampleRate and getMaxBlockSize report.

#include "patch/renderer/RNBOSubpatcher_1940.h"
#include "renderer/CustomSubpatcher.h"

namespace RNBO {

class RNBOSubpatcher_DUMMY : public RNBOSubpatcher_1940, public CustomSubpatcher {
public:
    // Prepares the engine on every call, whatever `force` says: loads the table of the rate and
    // writes the renderer's log rows. Preparation thread only.
    void prepareToProcess(number sampleRate, Index maxBlockSize, bool force) override;

    // Renders `frames` samples of each of the six inputs into the six outputs.
    void process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs,
                 Index frames) override;
};

}  // namespace RNBO
