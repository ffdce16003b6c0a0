/*
 * Keeps a number box's value and format and reports values to the owner's engine: setValue rejects
 * non-finite input, truncates unless the format is 6, and sends every stored value as valout, even
 * a repeated one; without an engine the value is still stored.
 */
#include "patch/frame/NumberBox.h"

#include "patch/frame/Routines.h"

#include <algorithm>
#include <cmath>

namespace RNBO {

NumberBox::NumberBox(const char* objectPath) noexcept : path(objectPath), tag(tagHash(objectPath)) {}

void NumberBox::reset() noexcept
{
    value = 0.0;
    format = fractionFormat;
}

bool NumberBox::setValue(number v, PatcherFrame& owner)
{
    if (!std::isfinite(v))
        return false;
    value = format == fractionFormat ? v : std::trunc(v);
    if (EngineInterface* engine = owner.getEngine())
        engine->sendNumMessage(valoutTag, tag, value, owner.getCurrentTimeOfPatcher());
    return true;
}

void NumberBox::setFormat(number requested) noexcept
{
    if (std::isnan(requested))
        return;
    // NaN would pass std::clamp unchanged; otherwise 7.9 gives 6, -1 gives 0 and 3.8 gives 3.
    format = truncateToInt64(std::clamp(requested, 0.0, static_cast<number>(fractionFormat)));
}

void NumberBox::setup(PatcherFrame& owner, std::int64_t startFormat)
{
    format = startFormat;
    if (EngineInterface* engine = owner.getEngine())
        engine->sendNumMessage(setupTag, tag, 1.0, owner.getCurrentTimeOfPatcher());
}

ConstCharPointer resolveNameAmong(MessageTag tag, const char* const* names, Index count) noexcept
{
    for (Index i = 0; i < count; ++i)
        if (tagHash(names[i]) == tag)
            return names[i];
    return nullptr;
}

}  // namespace RNBO
