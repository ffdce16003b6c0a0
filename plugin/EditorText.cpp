/*
 * Standalone helpers that produce the editor's text and numbers: JSON for the page, the statistics
 * line, resource names and MIME types, the window size and the stall check. They share no state
 * and need no window. Numbers go through std::to_chars or integer std::to_string, neither of which
 * reads the locale.
 */
#include "plugin/EditorText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace editor {

std::string formatSixDecimals(double value)
{
    // NaN and infinities become the -100 marker before printing.
    if (!std::isfinite(value))
        value = -100.0;
    // 400 characters hold any finite double in fixed form with six decimals (at most about 309
    // integer digits), so to_chars cannot run out of room.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
    return std::string(buffer.data(), result.ptr);
}

std::string formatTwoDecimals(float value)
{
    if (!std::isfinite(value))
        value = -100.0f;
    // Clamping keeps the whole part within long long range for the cast below.
    value = std::clamp(value, -1.0e9f, 1.0e9f);
    const float whole = std::floor(value);
    // Hundredths are truncated, not rounded: 1.257 gives whole 1 and hundredths 25, printed
    // "1.25"; a single digit gets a leading zero, so 7 hundredths print as ".07".
    const auto hundredths = static_cast<int>(std::floor((value - whole) * 100.0f));
    const auto digits = std::to_string(hundredths);
    return std::to_string(static_cast<long long>(whole)) + "." + (hundredths < 10 ? "0" : "") + digits;
}

std::string mimeTypeForExtension(const std::string& extension)
{
    static const std::unordered_map<std::string, std::string> types{
        {"htm", "text/html"},
        {"html", "text/html"},
        {"txt", "text/plain"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"css", "text/css"},
        {"map", "application/json"},
        {"js", "text/javascript"},
        {"woff2", "font/woff2"},
    };
    std::string lower = extension;
    // The cast through unsigned char keeps tolower defined for bytes above 127; "PNG" thus finds
    // "image/png".
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto found = types.find(lower);
    return found == types.end() ? std::string() : found->second;
}

std::string getResourcePath(const std::string& url)
{
    const auto slash = url.find('/');
    // "/" and "" both give an empty path and so "index.html"; "/js/app.js" gives "js/app.js".
    const auto path = slash == std::string::npos ? std::string() : url.substr(slash + 1);
    return path.empty() ? "index.html" : path;
}

std::string resourceNameForPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    // For example "js/app.min.js" gives "app_min_js".
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

std::string levelJson(float left, float right)
{
    return "{\"peak\":[" + formatSixDecimals(left) + "," + formatSixDecimals(right) + "]}";
}

std::string parameterEventJson(std::int64_t index, double value)
{
    return "{\"id\":" + std::to_string(index) + ", \"value\":" + formatSixDecimals(value) + "}";
}

namespace {

// The page name as a JSON string body: quotes, backslashes and control characters escaped.
std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[(c >> 4) & 0xf];
            out += digits[c & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string pluginStateJson(const PluginStateSource& source, const std::vector<std::string>& pageNames)
{
    std::string text = "{\"isBypassed\":" + std::string(source.bypassed ? "1" : "0") + ",\"settings\":{    \"ui_skin\":"
                       + std::to_string(source.uiSkin) + "},\"params\":[";
    for (std::size_t i = 0; i < pageNames.size(); ++i) {
        if (i > 0)
            text += ",";
        // A name with no parameter, or no lookup at all, still takes a slot as {"id":null}, so
        // entries stay in page-name order; without valueOf the value is 0.
        const int index = source.findParameter ? source.findParameter(pageNames[i]) : -1;
        if (index < 0) {
            text += "{\"id\":null}";
            continue;
        }
        text += "{    \"name\":\"" + escaped(pageNames[i]) + "\",    \"id\": " + std::to_string(index) + ",    \"value\": "
                + formatSixDecimals(source.valueOf ? source.valueOf(index) : 0.0) + "}";
    }
    return text + "]}";
}

std::string statisticsLine(const BlockStatistics& s)
{
    return "Processed " + std::to_string(s.processedBlocks) + " buffers:\t {" + std::to_string(s.minBlockSize) + ", "
           + std::to_string(s.maxBlockSize) + "} samples in {" + std::to_string(s.minChannels) + ", "
           + std::to_string(s.maxChannels) + "} channels, average playback speed of "
           + formatTwoDecimals(s.averagePlaybackSpeed) + ", peaks from [" + formatTwoDecimals(s.inputPeak[0]) + ", "
           + formatTwoDecimals(s.inputPeak[1]) + "] to [" + formatTwoDecimals(s.outputPeak[0]) + ", "
           + formatTwoDecimals(s.outputPeak[1]) + "]";
}

EditorSize editorSizeForHeight(int savedHeight)
{
    // Clamping to 100000 keeps height times the ratio (at most about 389441) within int; for
    // example 205 gives width 798, truncated from 798.35.
    const int height = std::min(savedHeight, 100000);
    if (height <= 0)
        return {800, 205};
    return {static_cast<int>(height * editorAspectRatio), height};
}

bool isProcessingStalled(std::int64_t nowMillis, std::int64_t lastProcessMillis, float blockDurationMs)
{
    // A non-finite duration counts as 0, so the 10 ms floor applies; with 10.67 ms blocks the
    // threshold is about 53.3 ms, and 60 ms since the last block counts as stalled.
    const double blockMs = std::isfinite(blockDurationMs) ? static_cast<double>(blockDurationMs) : 0.0;
    const double threshold = std::max(10.0, 5.0 * blockMs);
    return static_cast<double>(nowMillis - lastProcessMillis) > threshold;
}

int toIndex(double value)
{
    // The range is checked before the cast because converting an out-of-range double to int is
    // undefined; values in range truncate toward zero, so 2.7 gives 2.
    if (!std::isfinite(value) || value < -2147483648.0 || value > 2147483647.0)
        return -1;
    return static_cast<int>(value);
}

}  // namespace editor
