#pragma once

// The diagnostic log: an HTML file that a browser shows as a coloured, two-column list. Logging is
// on only when the file "log.html" exists (and is not a folder) in the per-user data folder when the
// process first uses the log; that is decided once, and creating or deleting the file later changes
// nothing until the next process. Each row opens the file, appends one HTML block and closes it.
//
// Threads: rows may come from any thread except the audio thread. Writing a row opens, writes and
// closes a file under a lock, so the audio thread must never call writeLogLine, logError,
// logStatistics or clearLog. Rows written at the same time from several threads never interleave.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <mutex>
#include <string>

// The level of a row: it chooses the style of the message and, for ui and library, the category
// shown when the caller gives none ("UI", "ZORL"). Any other value is styled like statistics.
namespace LogLevel {
constexpr int plain = 0;
constexpr int error = 2;
constexpr int statistics = 3;
constexpr int ui = 4;
constexpr int library = 6;
constexpr int processor = 7;
}  // namespace LogLevel

// Appends one row when logging is on. The category is a copy: the level's default category fills
// only that copy. With an empty category (after the default) the first cell shows the milliseconds
// since the log was set up. The category is escaped (escapeHtml); the message is written as it is.
// A file that cannot be opened drops the row silently.
void writeLogLine(std::string message, int level, std::string category);
void logError(std::string message, std::string category);       // level error
void logStatistics(std::string message, std::string category);  // level statistics

// The text with & < > ' " written as HTML character references, for text that comes from outside
// (the host, a track name) on its way into a row. The category of a row is always escaped this way.
std::string escapeHtml(const std::string& text);

// Empties the log file; does nothing (and creates nothing) when logging is off.
void clearLog();

bool isLoggingEnabled();

// The per-user data folder: <per-user configuration folder>/BRISKO/com.veltrane.tevrandol; an empty
// file when the configuration folder is unknown. Nothing creates it.
juce::File getAppDataFolder();

// getAppDataFolder() + "log.html"; an empty file when the folder is unknown.
juce::File getLogFile();

// The plug-in's version text, "1.0.2.0".
juce::String getVersionString();

// One log: the file "log.html" in a folder, switched on when that file exists and is not a folder at
// construction, with the start time that the elapsed-time cell counts from. The functions above use
// one of these for the per-user data folder, set up on first use.
class HtmlLog {
public:
    HtmlLog(const juce::File& folder, std::int64_t startMillis);

    HtmlLog(const HtmlLog&) = delete;
    HtmlLog& operator=(const HtmlLog&) = delete;

    bool isEnabled() const noexcept { return enabled; }
    const juce::File& getFile() const noexcept { return file; }

    void writeLine(std::string message, int level, std::string category);
    void clear();

private:
    const juce::File file;
    const bool enabled;
    const std::int64_t startMillis;
    std::mutex fileMutex;
};
