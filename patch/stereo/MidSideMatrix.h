#pragma once

// The mid/side matrix: (L, R) -> (0.707 (L + R), 0.707 (L - R)). The scaled matrix is its own
// inverse up to a gain of 2 x 0.707 x 0.707 = 0.999698, so the same class converts into the
// sum/difference domain ("ST") and back ("MS").

#include "patch/frame/PatcherFrame.h"

namespace RNBO {

class MidSideMatrix : public PatcherFrame {
public:
    static constexpr number scale = 0.707;

    MidSideMatrix() : PatcherFrame(0) {}

    // sum = 0.707 (a + b), difference = 0.707 (a - b); an output may be one of the inputs.
    static void convert(const SampleValue* a, const SampleValue* b, SampleValue* sum, SampleValue* difference, Index n) noexcept;

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }

protected:
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
};

}  // namespace RNBO
