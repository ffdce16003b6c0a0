#pragma once

// Runs test signals held in vectors through anything with the patchers' process signature
// (inputs, number of inputs, outputs, number of outputs, frames): one block, or a whole signal
// block by block.

#include "platform/rnbo/PatcherInterface.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace test_support {

using Signal = std::vector<double>;
using Signals = std::vector<Signal>;

// Runs the inputs in blocks of `block` frames (the last one may be shorter). Every output starts
// as `fill`, so samples the processor does not write show up.
template <typename Process>
Signals runInBlocks(Process&& process, const Signals& inputs, std::size_t numOutputs, std::size_t block, double fill = 0.0)
{
    const std::size_t length = inputs.empty() ? 0 : inputs.front().size();
    Signals outputs(numOutputs, Signal(length, fill));
    std::vector<const double*> ins(inputs.size());
    std::vector<double*> outs(numOutputs);
    for (std::size_t done = 0; done < length; done += block) {
        const std::size_t frames = std::min(block, length - done);
        for (std::size_t k = 0; k < inputs.size(); ++k)
            ins[k] = inputs[k].data() + done;
        for (std::size_t k = 0; k < numOutputs; ++k)
            outs[k] = outputs[k].data() + done;
        process(ins.data(), static_cast<RNBO::Index>(ins.size()), outs.data(), static_cast<RNBO::Index>(numOutputs),
                static_cast<RNBO::Index>(frames));
    }
    return outputs;
}

// The same for a patcher.
inline Signals runInBlocks(RNBO::PatcherInterface& patcher, const Signals& inputs, std::size_t numOutputs, std::size_t block,
                           double fill = 0.0)
{
    return runInBlocks([&patcher](auto... arguments) { patcher.process(arguments...); }, inputs, numOutputs, block, fill);
}

// One block of `frames` frames through a patcher, from the start of the inputs.
inline Signals runBlock(RNBO::PatcherInterface& patcher, const Signals& inputs, std::size_t numOutputs, RNBO::Index frames,
                        double fill = 0.0)
{
    Signals outputs(numOutputs, Signal(frames, fill));
    std::vector<const double*> ins;
    for (const auto& input : inputs)
        ins.push_back(input.data());
    std::vector<double*> outs;
    for (auto& output : outputs)
        outs.push_back(output.data());
    patcher.process(ins.data(), ins.size(), outs.data(), outs.size(), frames);
    return outputs;
}

}  // namespace test_support
