#include "patch/stereo/StereoSignals.h"

#include <algorithm>

namespace RNBO {

void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept
{
    for (Index i = 0; i < n; ++i)
        out[i] = cleanSample(in[i]);
}

void pathSelect(number selector, const SampleValue* first, const SampleValue* second, SampleValue* out, Index n) noexcept
{
    const SampleValue* source = nullptr;
    if (selector >= 1.0 && selector < 2.0)
        source = first;
    else if (selector >= 2.0 && selector < 3.0)
        source = second;

    if (source == nullptr) {
        std::fill(out, out + n, 0.0);
    } else if (source != out) {
        std::copy(source, source + n, out);
    }
}


}  // namespace RNBO
