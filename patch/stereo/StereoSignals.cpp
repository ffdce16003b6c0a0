#include "patch/stereo/StereoSignals.h"

#include "patch/frame/WideLanes.h"

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    wide::run([&](auto lanes) { lanes.forEachQuad(n, [&](Index i, auto io) { io.store(out + i, lanes.clean(io.load(in + i))); }); });
}

}  // namespace RNBO
