#include "patch/stereo/StereoSignals.h"

#include "patch/frame/SampleLanes.h"

namespace RNBO {

void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    lanes::forEachPair(n, [&](Index i, auto io) { io.store(out + i, lanes::clean(io.load(in + i))); });
}

}  // namespace RNBO
