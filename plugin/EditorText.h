#pragma once

// The editor's texts and numbers, apart from any window: what the page receives ("getPluginState",
// "level.json", "juce::param"), the statistics log line, resource paths and MIME types, the window
// size asked for a saved height and the stalled-processing test. Numbers are printed without the
// C locale, so a host's comma-decimal locale cannot break the page's JSON.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace editor {

// The number as "%f" prints it in the C locale (six decimals); a non-finite number prints as
// -100.000000, the "nothing measured" marker, so the text stays valid JSON.
std::string formatSixDecimals(double value);

// Whole part, ".", and two truncated decimals, in single precision: 0.5 -> "0.50", -100 -> "-100.00".
std::string formatTwoDecimals(float value);

// The MIME type for a file extension (any case); "" for an unknown one ("woff" included).
std::string mimeTypeForExtension(const std::string& extension);

// The text after the first "/" of a request path, "" mapped to "index.html".
std::string getResourcePath(const std::string& url);

// The packed-resource name of a path: its last segment with "." replaced by "_".
std::string resourceNameForPath(const std::string& path);

// {"peak":[<left>,<right>]}
std::string levelJson(float left, float right);

// {"id":<index>, "value":<value>}
std::string parameterEventJson(std::int64_t index, double value);

// The answer to "getPluginState". findParameter gives the first parameter index whose name matches
// a page name without regard to case, or -1; valueOf its current value.
struct PluginStateSource {
    bool bypassed = false;
    int uiSkin = 0;
    std::function<int(const std::string& pageName)> findParameter;
    std::function<double(int index)> valueOf;
};
std::string pluginStateJson(const PluginStateSource& source, const std::vector<std::string>& pageNames);

struct BlockStatistics {
    std::int32_t processedBlocks = 0;
    std::int32_t minBlockSize = 0, maxBlockSize = 0, minChannels = 0, maxChannels = 0;
    float averagePlaybackSpeed = 0.0f;
    float inputPeak[2]{};
    float outputPeak[2]{};
};
std::string statisticsLine(const BlockStatistics& statistics);

// The editor size asked for a saved height: 800 x 205 for none (<= 0), else the height with the
// 627:161 width (truncated). Heights are clamped first so no conversion can overflow.
struct EditorSize {
    int width = 0, height = 0;
};
constexpr double editorAspectRatio = 3.8944099378881987;
EditorSize editorSizeForHeight(int savedHeight);

// Processing counts as stalled once no block has finished for max(10, 5 x block duration) ms.
bool isProcessingStalled(std::int64_t nowMillis, std::int64_t lastProcessMillis, float blockDurationMs);

// A page number as an index: values that are not finite or outside int range give -1.
int toIndex(double value);

}  // namespace editor
