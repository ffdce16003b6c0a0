#include "patch/stereo/MidSideMatrix.h"

#include "patch/frame/SampleLanes.h"

namespace RNBO {

void MidSideMatrix::convert(const SampleValue* a, const SampleValue* b, SampleValue* sum, SampleValue* difference, Index n) noexcept
{
    // Two samples at a time; the same operations in the same order as one at a time.
    lanes::forEachPair(n, [&](Index i, auto io) {
        const lanes::Pair x = io.load(a + i);
        const lanes::Pair y = io.load(b + i);
        io.store(sum + i, lanes::mul(lanes::add(x, y), lanes::both(scale)));
        io.store(difference + i, lanes::mul(lanes::sub(x, y), lanes::both(scale)));
    });
}

void MidSideMatrix::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    convert(ins[0], ins[1], outs[0], outs[1], n);
}

}  // namespace RNBO
