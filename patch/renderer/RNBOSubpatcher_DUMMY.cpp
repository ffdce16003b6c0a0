/*
 * Joins the generated child to the upmix engine. Preparation is passed only to the engine. Each
 * block brings the child's time up to date, then renders with the boxes' current values, SPHERE's
 * first.
 */
#include "patch/renderer/RNBOSubpatcher_DUMMY.h"

namespace RNBO {

void RNBOSubpatcher_DUMMY::prepareToProcess(number sampleRate, Index maxBlockSize, bool)
{
    prepareRenderer(sampleRate, maxBlockSize);
}

void RNBOSubpatcher_DUMMY::process(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs,
                                   Index frames)
{
    vectorSize = frames;
    // Without an engine the child's time is set to 0.
    updateTime(runtimeEngine != nullptr ? runtimeEngine->getCurrentTime() : 0.0);
    renderRendererBlock(sphereBox.getValue(), contourBox.getValue(), inputs, numInputs, outputs, numOutputs, frames);
    // The count grows only after the block has been rendered.
    processedSampleCount += frames;
}

}  // namespace RNBO
