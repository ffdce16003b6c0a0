/*
 * Builds each log row as an HTML block of two flex cells and appends it to one process-wide
 * HtmlLog. The first cell holds the category or the elapsed time, and the second holds the styled
 * message. Every free function goes through processLog(), which is created on its first call from
 * the per-user data folder and the wall clock. That moment decides whether logging is on and is
 * the zero of all elapsed times. Building a row needs no lock; only the file access is serialised
 * by the log's mutex.
 */
#include "plugin/Log.h"

#include "platform/os/UserDataFolder.h"
#include "platform/os/WallClock.h"
#include "plugin/PluginIdentity.h"

namespace {

// Buffer of each short-lived output stream; a row smaller than this reaches the file when the
// stream is destroyed.
constexpr int streamBufferSize = 16384;

constexpr const char* rowStyle = "font-size: 11px; font-family: sans-serif;";
constexpr const char* elapsedCellStyle = "opacity: 0.33; text-align: right;";

// Maps a level to the CSS of the message cell; statistics and any unlisted level fall to the
// dimmed default.
const char* messageStyle(int level) noexcept
{
    switch (level) {
    case LogLevel::plain:
        return "color: rgb(0, 0, 0);";
    case LogLevel::error:
        return "color: rgb(255, 0, 0); font-weight: bold;";
    case LogLevel::ui:
        return "color: rgb(0, 150, 100);";
    case LogLevel::library:
        return "color: rgb(255, 50, 00);";
    case LogLevel::processor:
        return "color: rgb(230, 0, 0);";
    default:
        return "opacity: 0.66;";
    }
}

// Only ui and library have a category of their own; an empty result makes writeLine show the
// elapsed time instead.
const char* defaultCategory(int level) noexcept
{
    switch (level) {
    case LogLevel::ui:
        return "UI";
    case LogLevel::library:
        return "ZORL";
    default:
        return "";
    }
}

// The log of the per-user data folder, set up on first use and kept for the whole process (never
// destroyed, so rows written while other statics are torn down still find it).
HtmlLog& processLog()
{
    static HtmlLog* const log = new HtmlLog(getAppDataFolder(), os::wallClockMillis());
    return *log;
}

}  // namespace

// An empty folder gives an empty file, which makes enabled false; enabled is decided once, here.
HtmlLog::HtmlLog(const juce::File& folder, std::int64_t startMillis_)
    : file(folder == juce::File() ? juce::File() : folder.getChildFile("log.html")),
      enabled(file != juce::File() && file.exists() && !file.isDirectory()),
      startMillis(startMillis_)
{
}

// Example: level statistics with no category stays empty, so startMillis 1000 and a clock of 1250
// put "250" in the dimmed elapsed cell. Level ui with no category shows "UI", styled like its
// message.
void HtmlLog::writeLine(std::string message, int level, std::string category)
{
    if (!enabled)
        return;

    const char* const style = messageStyle(level);
    if (category.empty())
        category = defaultCategory(level);

    const char* cellStyle = style;
    if (category.empty()) {
        cellStyle = elapsedCellStyle;
        category = std::to_string(os::wallClockMillis() - startMillis);
    } else {
        category = escapeHtml(category);
    }

    std::string row;
    // 300 covers the fixed markup and styles; the category appears twice, as the title attribute
    // and as the cell text.
    row.reserve(300 + 2 * category.size() + message.size());
    row += "<div style='display:flex; flex-direction: row; ";
    row += rowStyle;
    row += "'><div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; padding-right: 1em; ";
    row += cellStyle;
    // The title attribute is single-quoted, which is why escapeHtml also escapes the apostrophe.
    row += "' title='";
    row += category;
    row += "'>";
    row += category;
    row += "</div><div style='";
    row += style;
    row += "'>";
    row += message;
    row += "</div></div>\r\n";

    // Only the file access is locked; the row was built beforehand, so threads wait only for the
    // write.
    const std::lock_guard<std::mutex> lock(fileMutex);
    // A JUCE FileOutputStream opens an existing file at its end, so the row is appended; its
    // destructor flushes and closes the file.
    juce::FileOutputStream stream(file, streamBufferSize);
    if (stream.failedToOpen())
        return;
    stream.write(row.data(), row.size());
}

void HtmlLog::clear()
{
    if (!enabled)
        return;

    const std::lock_guard<std::mutex> lock(fileMutex);
    juce::FileOutputStream stream(file, streamBufferSize);
    if (stream.failedToOpen())
        return;
    // Rewinding and truncating empties the file in place rather than deleting it, so the next
    // process still finds logging on.
    stream.setPosition(0);
    stream.truncate();
}

// One pass; the reserve is the lower bound, reached when nothing needs escaping. Example: a<b&c
// gives a&lt;b&amp;c.
std::string escapeHtml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

void writeLogLine(std::string message, int level, std::string category)
{
    processLog().writeLine(std::move(message), level, std::move(category));
}

void logError(std::string message, std::string category)
{
    writeLogLine(std::move(message), LogLevel::error, std::move(category));
}

void logStatistics(std::string message, std::string category)
{
    writeLogLine(std::move(message), LogLevel::statistics, std::move(category));
}

void clearLog()
{
    processLog().clear();
}

bool isLoggingEnabled()
{
    return processLog().isEnabled();
}

// An empty base gives a default juce::File, which HtmlLog treats as no folder and so as logging
// off.
juce::File getAppDataFolder()
{
    const std::string base = os::userDataFolderBase();
    if (base.empty())
        return {};
    return juce::File(juce::String::fromUTF8(base.c_str())).getChildFile(PluginIdentity::dataFolderVendor).getChildFile(PluginIdentity::bundleIdentifier);
}

juce::File getLogFile()
{
    return processLog().getFile();
}

juce::String getVersionString()
{
    return PluginIdentity::version;
}
