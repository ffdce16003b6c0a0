#pragma once

// Signal helpers shared by the stereo chain: the path selector, the cleaning of samples that
// leave a stage, and the guard that keeps a block inside the prepared buffers.

#include "platform/rnbo/Types.h"

#include <cmath>
#include <limits>

namespace RNBO {

// A sample as it may leave a stage: NaN, infinities and subnormal values become 0.
inline SampleValue cleanSample(SampleValue x) noexcept
{
    return std::isfinite(x) && std::fabs(x) >= std::numeric_limits<SampleValue>::min() ? x : 0.0;
}

// out = cleanSample(in), element by element; out may be in.
void copyCleanSignal(const SampleValue* in, SampleValue* out, Index n) noexcept;

// A path selector: the signal it passes, `first` for a control value in [1, 2), `second` for
// [2, 3), `silence` (a buffer of zeros) for any other value (NaN included); selectsFirst and
// selectsSecond tell which one a selector picks.
inline bool selectsFirst(number selector) noexcept { return selector >= 1.0 && selector < 2.0; }
inline bool selectsSecond(number selector) noexcept { return selector >= 2.0 && selector < 3.0; }

inline const SampleValue* selectedPath(number selector, const SampleValue* first, const SampleValue* second,
                                       const SampleValue* silence) noexcept
{
    if (selectsFirst(selector))
        return first;
    if (selectsSecond(selector))
        return second;
    return silence;
}

}  // namespace RNBO
