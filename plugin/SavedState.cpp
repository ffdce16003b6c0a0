#include "plugin/SavedState.h"

#include "platform/rnbo/PatcherState.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace SavedState {

namespace {

constexpr int maxBlobDepth = 64;

// A setting as JUCE's var conversion gives it (numbers truncated, decimal text parsed, true is 1),
// kept within int: a value out of range is clamped, a value that is not a number gives 0.
int intSetting(const juce::var& value)
{
    constexpr double lowest = std::numeric_limits<int>::min();
    constexpr double highest = std::numeric_limits<int>::max();
    double number = 0.0;
    if (value.isBool())
        return static_cast<bool>(value) ? 1 : 0;
    if (value.isInt() || value.isInt64())
        number = static_cast<double>(static_cast<juce::int64>(value));
    else if (value.isDouble())
        number = static_cast<double>(value);
    else if (value.isString())
        number = static_cast<double>(value.toString().getLargeIntValue());
    if (!std::isfinite(number))
        return 0;
    return static_cast<int>(std::trunc(std::min(highest, std::max(lowest, number))));
}

}  // namespace

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 32) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

juce::MemoryBlock write(const Contents& contents)
{
    const std::string text = "{\r\n  \"rnbo\": " + quoted(contents.patchText) + ",\r\n  \"ui_h\": " + std::to_string(contents.uiHeight)
                             + ",\r\n  \"ui_skin\": " + std::to_string(contents.uiSkin) + "\r\n}";
    juce::MemoryBlock blob(text.data(), text.size());
    // The final NUL is part of every saved blob (and of projects saved before); reading stops at
    // the first NUL, so blobs with and without it read the same.
    blob.append("", 1);
    return blob;
}

Contents read(const void* data, int sizeInBytes)
{
    Contents contents;
    if (data == nullptr || sizeInBytes <= 0)
        return contents;
    const juce::String text = juce::String::createStringFromData(data, sizeInBytes);
    const std::string utf8 = text.toStdString();
    if (RNBO::jsonNestingDepth(utf8) > maxBlobDepth)
        return contents;
    const juce::var parsed = juce::JSON::parse(text);
    contents.uiHeight = intSetting(parsed.getProperty("ui_h", {}));
    contents.uiSkin = intSetting(parsed.getProperty("ui_skin", {}));
    const juce::var patch = parsed.getProperty("rnbo", {});
    if (patch.isString())
        contents.patchText = patch.toString().toStdString();
    return contents;
}

}  // namespace SavedState
