/*
 * Turns the two box values into the engine's mode and hands each block to the upmix engine,
 * applying the mode's preset first. The block size is narrowed to 32 bits before the engine is
 * prepared.
 */
#include "renderer/CustomSubpatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RNBO {

std::int32_t CustomSubpatcher::renderingMode(number sphere, number contour) noexcept
{
    constexpr number lowest = std::numeric_limits<std::int32_t>::min();
    // Leaves room for the added 4, so the result cannot overflow.
    constexpr number highest = std::numeric_limits<std::int32_t>::max() - 4;
    number sum = sphere * 3.0 + contour;
    if (!std::isfinite(sum))
        sum = 0.0;
    // The cast truncates toward zero: sphere 1 and contour 2 give 9; sphere 0.5 and contour 0.4
    // sum to 1.9, which gives 5.
    return static_cast<std::int32_t>(std::min(highest, std::max(lowest, sum))) + 4;
}

void CustomSubpatcher::prepareRenderer(number sampleRate, Index maxBlockSize)
{
    const auto largest = static_cast<Index>(std::numeric_limits<std::int32_t>::max());
    engine.prepareEngine(sampleRate, static_cast<std::int32_t>(std::min(maxBlockSize, largest)));
}

void CustomSubpatcher::renderRendererBlock(number sphere, number contour, ConstSampleArray inputs, Index numInputs,
                                           SampleArray outputs, Index numOutputs, Index frames) noexcept
{
    engine.applyPreset(renderingMode(sphere, contour));
    engine.renderBlock(inputs, numInputs, outputs, numOutputs, frames);
}

}  // namespace RNBO
