#pragma once

// The hand-written part of the renderer child: its upmix engine and the two audio operations the
// child hands to it. It has no virtual operations; the child's overrides call these.

#include "platform/rnbo/Types.h"
#include "renderer/UpmixEngine.h"

#include <cstdint>

namespace RNBO {

class CustomSubpatcher {
public:
    // The rendering mode of the two box values: trunc(sphere × 3 + contour) + 4, which is
    // 4 + 3 × SPHERE + CONTOUR for whole modes. A sum that is not finite counts as 0, and the sum
    // is limited to the range that keeps the mode a 32-bit integer.
    static std::int32_t renderingMode(number sphere, number contour) noexcept;

    UpmixEngine engine;

protected:
    // Prepares the engine for the rate and block size, on every call.
    void prepareRenderer(number sampleRate, Index maxBlockSize);

    // Loads the preset of the boxes' mode when it changed and renders the block.
    void renderRendererBlock(number sphere, number contour, ConstSampleArray inputs, Index numInputs,
                             SampleArray outputs, Index numOutputs, Index frames) noexcept;
};

}  // namespace RNBO
