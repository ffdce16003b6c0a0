#pragma once

// A number box of the patch ("FDN/p_obj-43/number_obj-8", "DUMMY/number_obj-27", ...): a value and
// a display format. Format 6 keeps fractions; any other format (0 to 5) stores whole numbers,
// truncated toward zero. Every value the box stores is announced to the engine as "valout" with
// the box's path tag, at the owning patcher's current time.

#include "patch/frame/PatcherFrame.h"
#include "platform/rnbo/Types.h"

#include <cstdint>

namespace RNBO {

inline constexpr MessageTag valinTag = tagHash("valin");
inline constexpr MessageTag valoutTag = tagHash("valout");
inline constexpr MessageTag formatTag = tagHash("format");
inline constexpr MessageTag setupTag = tagHash("setup");

class NumberBox {
public:
    static constexpr std::int64_t fractionFormat = 6;

    explicit NumberBox(const char* objectPath) noexcept;

    // Value 0, format 6.
    void reset() noexcept;
    // The box's setter: stores v (truncated unless the format is 6) and sends "valout". A value
    // that is not finite is ignored and gives false.
    bool setValue(number v, PatcherFrame& owner);
    // A "format" message: clamped to [0, 6] and truncated toward zero; NaN is ignored.
    void setFormat(number requested) noexcept;
    // The start-up initialisation: the given format, then "setup" with the value 1.
    void setup(PatcherFrame& owner, std::int64_t startFormat = fractionFormat);

    const char* getPath() const noexcept { return path; }
    ObjectTag getTag() const noexcept { return tag; }
    number getValue() const noexcept { return value; }
    std::int64_t getFormat() const noexcept { return format; }

private:
    const char* path;
    ObjectTag tag;
    number value = 0.0;
    std::int64_t format = fractionFormat;
};

// The name among `names` whose tag is `tag`, or null.
ConstCharPointer resolveNameAmong(MessageTag tag, const char* const* names, Index count) noexcept;

}  // namespace RNBO
