/*
 * Checks the editor's plain text helpers without building a plug-in: number formatting, the JSON
 * sent to the page, the mapping from request URLs to resource names and MIME types, the plug-in
 * state JSON, the statistics line, editor sizing, the stall test and the conversion of page
 * numbers to indices. Each test walks a table of inputs and exact expected outputs, so a new case
 * is one more row. The helpers take plain values or callbacks, so no message loop or processor is
 * involved.
 */
#include "plugin/EditorText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Non-finite inputs shared by several tables; the expectations below show them printed as -100,
// like a silent peak.
constexpr float nanF = std::numeric_limits<float>::quiet_NaN();
constexpr float infF = std::numeric_limits<float>::infinity();

TEST(EditorText, NumbersPrintAsThePageExpects)
{
    // Here 1.999f is stored as slightly less than 1.999, so rounding to nearest would give "2.00";
    // the expected "1.99" pins the two-decimal form to dropping the extra digits.
    const struct {
        float value;
        const char* two;
        const char* six;
    } cases[]{
        {0.5f, "0.50", "0.500000"},
        {0.05f, "0.05", "0.050000"},
        {2.0f, "2.00", "2.000000"},
        {-100.0f, "-100.00", "-100.000000"},
        {1.999f, "1.99", "1.999000"},
        {nanF, "-100.00", "-100.000000"},
        {infF, "-100.00", "-100.000000"},
    };
    // The six-decimal helper takes a double, so the float is widened first; streaming c.value
    // names the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(editor::formatTwoDecimals(c.value), c.two) << c.value;
        EXPECT_EQ(editor::formatSixDecimals(static_cast<double>(c.value)), c.six) << c.value;
    }
    // Exact bytes are compared, so the space after the comma here, which levelJson does not have,
    // is part of the contract.
    EXPECT_EQ(editor::parameterEventJson(2, 1.0), "{\"id\":2, \"value\":1.000000}");
    // A NaN peak falls back to -100.000000 just as in the formatter table.
    EXPECT_EQ(editor::levelJson(1.25f, nanF), "{\"peak\":[1.250000,-100.000000]}");
}

TEST(EditorText, PathsBecomeResourceNamesAndTypes)
{
    // The leading slash is dropped and "/" maps to index.html; the name keeps only the file name
    // with its dot turned into an underscore; an unknown extension such as woff or bin gives an
    // empty type, and "PNG" shows the extension match ignores case.
    const struct {
        const char* url;
        const char* path;
        const char* name;
        const char* type;
    } cases[]{
        {"/", "index.html", "index_html", "text/html"},
        {"/css/style.css", "css/style.css", "style_css", "text/css"},
        {"/js/juce/index.js", "js/juce/index.js", "index_js", "text/javascript"},
        {"/font/coolvetica.woff", "font/coolvetica.woff", "coolvetica_woff", ""},
        {"/img/LOGO.PNG", "img/LOGO.PNG", "LOGO_PNG", "image/png"},
        {"/any/dir/hrtf.bin", "any/dir/hrtf.bin", "hrtf_bin", ""},
    };
    for (const auto& c : cases) {
        const auto path = editor::getResourcePath(c.url);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(editor::resourceNameForPath(path), c.name);
        // The extension is the text after the last dot, so "css/style.css" passes "css".
        EXPECT_EQ(editor::mimeTypeForExtension(path.substr(path.rfind('.') + 1)), c.type) << c.url;
    }
    // Only woff2 has a font type here; plain woff stays empty in the table above.
    EXPECT_EQ(editor::mimeTypeForExtension("woff2"), "font/woff2");
    EXPECT_EQ(editor::mimeTypeForExtension("ico"), "image/vnd.microsoft.icon");
}

TEST(EditorText, PluginStateMatchesNamesWithoutCaseAndKeepsPositions)
{
    const std::vector<std::string> parameters{"bypass", "SPHERE", "CONTOUR"};
    editor::PluginStateSource source;
    // Finds a parameter by name ignoring ASCII case and returns its position, or -1 when none
    // matches, which is how the state builder learns a name is unknown.
    source.findParameter = [&](const std::string& name) {
        for (std::size_t j = 0; j < parameters.size(); ++j) {
            std::string a = parameters[j], b = name;
            for (auto& ch : a)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            for (auto& ch : b)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (a == b)
                return static_cast<int>(j);
        }
        return -1;
    };
    // Values 0, 0.5 and 1.0 for ids 0, 1 and 2, so each row's value shows which id was looked up.
    source.valueOf = [](int j) { return j * 0.5; };

    // Each name is echoed as the caller spelt it, not as stored, and its id is the position found;
    // bypass and skin start at their defaults of 0.
    EXPECT_EQ(editor::pluginStateJson(source, {"Bypass", "Sphere", "Contour"}),
              "{\"isBypassed\":0,\"settings\":{    \"ui_skin\":0},\"params\":["
              "{    \"name\":\"Bypass\",    \"id\": 0,    \"value\": 0.000000},"
              "{    \"name\":\"Sphere\",    \"id\": 1,    \"value\": 0.500000},"
              "{    \"name\":\"Contour\",    \"id\": 2,    \"value\": 1.000000}]}");
    // These two fields feed "isBypassed" (printed as 1) and "settings.ui_skin".
    source.bypassed = true;
    source.uiSkin = 3;
    EXPECT_EQ(editor::pluginStateJson(source, {}), "{\"isBypassed\":1,\"settings\":{    \"ui_skin\":3},\"params\":[]}");
    // "Gain" is not found, so its slot becomes {"id":null} and "sphere" still sits second in the
    // array, keeping page positions aligned.
    EXPECT_EQ(editor::pluginStateJson(source, {"Gain", "sphere"}),
              "{\"isBypassed\":1,\"settings\":{    \"ui_skin\":3},\"params\":[{\"id\":null},"
              "{    \"name\":\"sphere\",    \"id\": 1,    \"value\": 0.500000}]}");
    source.findParameter = [](const std::string&) { return 0; };
    EXPECT_NE(editor::pluginStateJson(source, {"a\"b\\"}).find("\"name\":\"a\\\"b\\\\\""), std::string::npos);
}

// After a reset the minimum fields hold INT_MAX and the maximum fields 0; the line prints these
// markers as they are rather than hiding them.
TEST(EditorText, StatisticsLineAfterAResetShowsTheMarkers)
{
    editor::BlockStatistics s;
    s.processedBlocks = 12;
    s.minBlockSize = INT_MAX;
    s.maxBlockSize = 0;
    s.minChannels = INT_MAX;
    s.maxChannels = 0;
    s.averagePlaybackSpeed = 1.0f;
    s.inputPeak[0] = 0.5f;
    s.inputPeak[1] = -100.0f;
    s.outputPeak[0] = s.outputPeak[1] = -100.0f;
    EXPECT_EQ(editor::statisticsLine(s), "Processed 12 buffers:\t {2147483647, 0} samples in {2147483647, 0} channels, "
                                         "average playback speed of 1.00, peaks from [0.50, -100.00] to [-100.00, -100.00]");
}

TEST(EditorText, SavedHeightGivesTheAskedSize)
{
    // A height of zero or less gives the default 800 by 205; otherwise the width follows the
    // height at about 3.894 to 1, e.g. 322 gives 1254, and INT_MAX is capped to 100000 high with
    // the width 389440 of that capped height.
    const struct {
        int height, width, finalHeight;
    } cases[]{{0, 800, 205}, {-7, 800, 205}, {300, 1168, 300}, {322, 1254, 322}, {1000, 3894, 1000}, {INT_MAX, 389440, 100000}};
    for (const auto& c : cases) {
        const auto size = editor::editorSizeForHeight(c.height);
        EXPECT_EQ(size.width, c.width) << c.height;
        EXPECT_EQ(size.height, c.finalHeight) << c.height;
    }
}

TEST(EditorText, StallThresholdIsFiveBlocksButAtLeastTenMilliseconds)
{
    // With blockMs 10.67 the limit is 5 blocks, 53.35 ms, so 53 passes and 54 stalls; with 1.0 the
    // 10 ms floor applies, so 10 passes and 11 stalls; NaN also falls to the floor, and a negative
    // gap, a clock running back, never stalls.
    const struct {
        std::int64_t sinceLastBlock;
        float blockMs;
        bool stalled;
    } cases[]{{53, 10.67f, false}, {54, 10.67f, true}, {10, 1.0f, false}, {11, 1.0f, true}, {11, nanF, true}, {-5, 10.67f, false}};
    // The last block is at 1000 and "now" is 1000 plus the gap of each row.
    for (const auto& c : cases)
        EXPECT_EQ(editor::isProcessingStalled(1000 + c.sinceLastBlock, 1000, c.blockMs), c.stalled) << c.sinceLastBlock;
}

TEST(EditorText, PageNumbersBecomeIndicesSafely)
{
    // Finite values inside int range are cut toward zero, 2.7 to 2; NaN, infinities and values far
    // outside int range all give -1, which is also what -1.0 gives.
    const struct {
        double value;
        int index;
    } cases[]{{2.0, 2}, {2.7, 2}, {-1.0, -1}, {std::nan(""), -1}, {1e20, -1}, {-1e20, -1}, {std::numeric_limits<double>::infinity(), -1}};
    for (const auto& c : cases)
        EXPECT_EQ(editor::toIndex(c.value), c.index) << c.value;
}

}  // namespace
