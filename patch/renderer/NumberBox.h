#pragma once

// A number box of the patch: a value and a display format. Format 6 keeps fractions; any other
// format stores whole numbers (truncated toward zero). The box is known by the tag of its path.

#include "platform/rnbo/Types.h"

#include <cmath>
#include <cstdint>

namespace RNBO {

struct NumberBox {
    static constexpr std::int64_t fractionFormat = 6;

    explicit constexpr NumberBox(const char* objectPath) noexcept : path(objectPath), tag(tagHash(objectPath)) {}

    // The value the box stores for a finite input under its format.
    number storedValue(number input) const noexcept { return format == fractionFormat ? input : std::trunc(input); }

    // A "format" message: limited to [0, 6] and truncated; a value that is not a number is ignored.
    void setFormat(number requested) noexcept
    {
        if (std::isnan(requested))
            return;
        format = static_cast<std::int64_t>(requested < 0.0 ? 0.0 : (requested > 6.0 ? 6.0 : requested));
    }

    const char* path;
    ObjectTag tag;
    number value = 0.0;
    std::int64_t format = fractionFormat;
};

}  // namespace RNBO
