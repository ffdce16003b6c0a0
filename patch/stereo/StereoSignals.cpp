#include "patch/stereo/StereoSignals.h"

#include "patch/frame/WideLanes.h"

namespace RNBO {

void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    wide::run([&](auto lanes) { lanes.forEachQuad(n, [&](Index i, auto io) { io.store(out + i, lanes.clean(io.load(in + i))); }); });
}

}  // namespace RNBO
