#include "patch/stereo/MidSideMatrix.h"

#include "patch/frame/Routines.h"
#include "patch/stereo/StereoSignals.h"

namespace RNBO {

void MidSideMatrix::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* work = workSignal(0);

    signalAdd(ins[0], ins[1], work, n);
    for (Index i = 0; i < n; ++i)
        outs[0][i] = work[i] * scale;

    signalSubtract(ins[0], ins[1], work, n);
    for (Index i = 0; i < n; ++i)
        outs[1][i] = work[i] * scale;
}

}  // namespace RNBO
