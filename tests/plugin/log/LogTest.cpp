/*
 * Checks HtmlLog and the process-wide logging functions built on it, plus the lookup of the
 * per-user folder. Each row is one flex div ending in CRLF: a first cell with the category, or the
 * milliseconds since start when there is none, and a second cell with the message, both styled by
 * level. row() rebuilds that markup, so the expectations compare exact bytes. The tests expect a
 * log to be on when log.html exists as a file and off otherwise, to write whole rows from any
 * thread, and to take its folder from a global ConfigFolder environment for the process log.
 */
#include "plugin/Log.h"

#include "platform/os/UserDataFolder.h"
#include "platform/os/WallClock.h"
#include "tests/support/ConfigFolder.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One style per level, copied byte for byte, including the "00" in orange, since rows are compared
// exactly.
const std::string black = "color: rgb(0, 0, 0);";
const std::string red = "color: rgb(255, 0, 0); font-weight: bold;";
const std::string faint = "opacity: 0.66;";
const std::string green = "color: rgb(0, 150, 100);";
const std::string orange = "color: rgb(255, 50, 00);";
const std::string crimson = "color: rgb(230, 0, 0);";
// Style of the first cell when it shows elapsed time instead of a category.
const std::string elapsed = "opacity: 0.33; text-align: right;";

// The cell and message styles are separate because an elapsed-time cell uses its own style while
// the message keeps the level's; the category fills both the title and the text and must already
// be escaped.
std::string row(const std::string& cellStyle, const std::string& category, const std::string& messageStyle, const std::string& message)
{
    return "<div style='display:flex; flex-direction: row; font-size: 11px; font-family: sans-serif;'>"
           "<div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; padding-right: 1em; "
           + cellStyle + "' title='" + category + "'>" + category + "</div><div style='" + messageStyle + "'>" + message
           + "</div></div>\r\n";
}

// Gives an empty string when the file cannot be read, so a missing log compares as empty.
std::string contents(const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (!file.loadFileAsData(bytes))
        return {};
    return bytes.toString().toStdString();
}

// Splits after each CRLF and keeps it, so rows compare directly with row(); "a\r\nb" gives "a\r\n"
// and "b", and empty text gives no rows.
std::vector<std::string> rowsOf(const std::string& text)
{
    std::vector<std::string> rows;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            rows.push_back(text.substr(start));
            break;
        }
        rows.push_back(text.substr(start, end + 2 - start));
        start = end + 2;
    }
    return rows;
}

// A fresh folder under the temporary folder, removed with its content.
struct TempFolder {
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Creates an empty log.html and returns the folder, which is what HtmlLog takes.
    juce::File withLogFile() const
    {
        folder.getChildFile("log.html").create();
        return folder;
    }

    juce::File folder = test_support::uniqueTempFolder("sv-log-test");
};

// The per-user folder of this process: a temporary configuration folder holding the log file.
auto* const configFolder = static_cast<test_support::ConfigFolder*>(::testing::AddGlobalTestEnvironment(new test_support::ConfigFolder));

}  // namespace

TEST(HtmlLog, WritesARowPieceByPiece)
{
    TempFolder temp;
    HtmlLog log(temp.withLogFile(), os::wallClockMillis());
    ASSERT_TRUE(log.isEnabled());

    log.writeLine("Registered editor", LogLevel::ui, "Bass");

    EXPECT_EQ(contents(log.getFile()),
              "<div style='display:flex; flex-direction: row; font-size: 11px; font-family: sans-serif;'><div style='width: 8em; "
              "overflow: hidden; text-overflow: ellipsis; white-space: nowrap; padding-right: 1em; color: rgb(0, 150, 100);' "
              "title='Bass'>Bass</div><div style='color: rgb(0, 150, 100);'>Registered editor</div></div>\r\n");
}

TEST(HtmlLog, StylesAndCategoriesFollowTheLevel)
{
    struct Case {
        int level;
        std::string category;
        std::string message;
        std::string style;
        std::string shownCategory;
    };
    // Levels 1 and 9 have no name of their own and fall back to the faint style; an empty category
    // shows a fixed label for the ui and library levels.
    const std::vector<Case> cases = {
        {LogLevel::plain, "Bass", "plain", black, "Bass"},
        {LogLevel::error, "Bass", "error", red, "Bass"},
        {LogLevel::statistics, "Bass", "statistics", faint, "Bass"},
        {LogLevel::ui, "", "ui without category", green, "UI"},
        {LogLevel::ui, "Lead Vox", "ui with category", green, "Lead Vox"},
        {LogLevel::library, "", "library without category", orange, "ZORL"},
        {LogLevel::processor, "Bass", "processor", crimson, "Bass"},
        {1, "Bass", "level 1", faint, "Bass"},
        {9, "Bass", "level 9", faint, "Bass"},
        // A category is a host's track name: escaped in the title and the text. A message is ours, as it is.
        {LogLevel::error, "Bob's <track>", "<b>bold</b> & \"quoted\" Z\xc3\xbcrich", red, "Bob&#39;s &lt;track&gt;"},
        {LogLevel::ui, "<script>alert(\"x\")</script> & co", "Changed param #1", green,
         "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; co"},
    };

    TempFolder temp;
    HtmlLog log(temp.withLogFile(), os::wallClockMillis());
    for (const auto& c : cases)
        log.writeLine(c.message, c.level, c.category);

    const auto rows = rowsOf(contents(log.getFile()));
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(rows[i], row(c.style, c.shownCategory, c.style, c.message)) << "level " << c.level;
    }
}

TEST(HtmlLog, WithoutACategoryTheFirstCellShowsTheMillisecondsSinceStart)
{
    TempFolder temp;
    const std::int64_t sinceStart = 60000;
    // The start time lies 60 s back, so the shown value must be at least 60000 and, allowing for a
    // slow run, under 70000.
    HtmlLog log(temp.withLogFile(), os::wallClockMillis() - sinceStart);

    const std::vector<std::pair<int, std::string>> levels = {
        {LogLevel::plain, black}, {LogLevel::statistics, faint}, {LogLevel::processor, crimson}};
    for (const auto& [level, style] : levels)
        log.writeLine("row", level, "");

    const auto rows = rowsOf(contents(log.getFile()));
    ASSERT_EQ(rows.size(), levels.size());
    const std::regex pattern("^<div style='display:flex; flex-direction: row; font-size: 11px; font-family: sans-serif;'>"
                             "<div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; padding-right: 1em; "
                             "opacity: 0\\.33; text-align: right;' title='([0-9]+)'>([0-9]+)</div>");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(rows[i], match, pattern)) << rows[i];
        // The title and the text of the cell carry the same number.
        EXPECT_EQ(match[1].str(), match[2].str());
        const auto shown = std::stoll(match[1].str());
        EXPECT_GE(shown, sinceStart);
        EXPECT_LT(shown, sinceStart + 10000);
        EXPECT_EQ(rows[i], row(elapsed, match[1].str(), levels[i].second, "row"));
    }
}

TEST(HtmlLog, IsOffWithoutALogFileAndThenCreatesAndChangesNothing)
{
    TempFolder withoutFile;
    TempFolder withFolderNamedLog;
    withFolderNamedLog.folder.getChildFile("log.html").createDirectory();
    TempFolder missing;
    missing.folder.deleteRecursively();

    // A folder without the file, a folder where log.html is a directory, a missing folder and an
    // empty path must all stay off, and writeLine and clear must then leave each exactly as it
    // was.
    for (const auto& folder : {withoutFile.folder, withFolderNamedLog.folder, missing.folder, juce::File()}) {
        HtmlLog log(folder, os::wallClockMillis());
        EXPECT_FALSE(log.isEnabled()) << folder.getFullPathName();
        log.writeLine("row", LogLevel::error, "Bass");
        log.clear();
    }

    EXPECT_EQ(withoutFile.folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
    EXPECT_TRUE(withFolderNamedLog.folder.getChildFile("log.html").isDirectory());
    EXPECT_EQ(withFolderNamedLog.folder.getChildFile("log.html").getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
    EXPECT_FALSE(missing.folder.exists());
}

TEST(HtmlLog, ClearEmptiesTheFileAndRowsAppend)
{
    TempFolder temp;
    const auto file = temp.withLogFile().getChildFile("log.html");
    // Rows left by an earlier run are dropped by clear, which truncates to zero bytes; later rows
    // append.
    ASSERT_TRUE(file.replaceWithText("rows of an earlier processor\r\n"));
    HtmlLog log(temp.folder, os::wallClockMillis());

    log.clear();
    EXPECT_EQ(file.getSize(), 0);

    log.writeLine("one", LogLevel::plain, "A");
    log.writeLine("two", LogLevel::plain, "B");
    EXPECT_EQ(contents(file), row(black, "A", black, "one") + row(black, "B", black, "two"));
}

TEST(HtmlLog, StaysOnWhenTheFileGoesAndDropsRowsWhenTheFolderGoes)
{
    TempFolder temp;
    HtmlLog log(temp.withLogFile(), os::wallClockMillis());
    // Being on is settled at construction: with the file deleted the next row recreates it, but
    // once the folder is gone rows are dropped and the folder is not recreated.
    ASSERT_TRUE(log.getFile().deleteFile());

    log.writeLine("again", LogLevel::plain, "A");
    EXPECT_EQ(contents(log.getFile()), row(black, "A", black, "again"));

    ASSERT_TRUE(temp.folder.deleteRecursively());
    log.writeLine("lost", LogLevel::plain, "A");
    log.clear();
    EXPECT_FALSE(temp.folder.exists());
}

TEST(HtmlLog, RowsFromSeveralThreadsNeverInterleave)
{
    TempFolder temp;
    HtmlLog log(temp.withLogFile(), os::wallClockMillis());
    const int threadCount = 4;
    const int rowsPerThread = 100;
    // Long rows make a split or merged write more likely to show.
    const std::string padding(500, 'x');

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&log, &padding, t] {
            for (int n = 0; n < rowsPerThread; ++n)
                log.writeLine(std::to_string(t) + "-" + std::to_string(n) + padding, LogLevel::plain, "T");
        });
    for (auto& thread : threads)
        thread.join();

    const auto rows = rowsOf(contents(log.getFile()));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(threadCount * rowsPerThread));
    const std::string suffix = "</div></div>\r\n";
    const std::string empty = row(black, "T", black, "");
    const std::string prefix = empty.substr(0, empty.size() - suffix.size());
    std::set<std::string> messages;
    for (const auto& r : rows) {
        // Every row must be one complete row, full prefix and suffix, and all 400 messages must
        // differ, so no row was cut or joined with another.
        ASSERT_EQ(r.rfind(prefix, 0), 0u) << r;
        ASSERT_EQ(r.substr(r.size() - suffix.size()), suffix) << r;
        messages.insert(r.substr(prefix.size(), r.size() - prefix.size() - suffix.size()));
    }
    EXPECT_EQ(messages.size(), rows.size());
    EXPECT_EQ(messages.count("3-99" + padding), 1u);
}

TEST(ProcessLog, IsOnWithTheLogFileInThePerUserFolder)
{
    const auto folder = configFolder->root.getChildFile("BRISKO").getChildFile("com.veltrane.tevrandol");
    EXPECT_EQ(getAppDataFolder(), folder);
    EXPECT_EQ(getLogFile(), folder.getChildFile("log.html"));
    ASSERT_TRUE(isLoggingEnabled());

    // Empties rows left by other tests in the shared process log before comparing.
    clearLog();
    // With no category the ui level shows "UI", while logError and logStatistics pick the red and
    // faint styles themselves.
    writeLogLine("Changed param #1", LogLevel::ui, "");
    logError("Missing resource", "UI");
    logStatistics("Blocks", "Bass");
    EXPECT_EQ(contents(getLogFile()), row(green, "UI", green, "Changed param #1") + row(red, "UI", red, "Missing resource")
                                          + row(faint, "Bass", faint, "Blocks"));

    clearLog();
    EXPECT_EQ(getLogFile().getSize(), 0);
}

TEST(ProcessLog, VersionText)
{
    EXPECT_EQ(getVersionString(), "1.0.2.0");
}

TEST(UserDataFolder, FollowsXdgConfigHomeElseTheHomeFolder)
{
    struct Case {
        std::optional<std::string> configHome;
        std::optional<std::string> home;
        std::string expected;
    };
    // An absolute XDG_CONFIG_HOME is used with any trailing slash trimmed; an empty or relative
    // one is ignored in favour of HOME plus /.config, and "/" as home gives "/.config".
    const std::vector<Case> cases = {
        {"/data/config", "/home/ann", "/data/config"},
        {"/data/config/", "/home/ann", "/data/config"},
        {"", "/home/ann", "/home/ann/.config"},
        {"relative/config", "/home/ann", "/home/ann/.config"},
        {std::nullopt, "/home/ann/", "/home/ann/.config"},
        {std::nullopt, "/", "/.config"},
    };

    // The real values are saved first and restored at the end, so later tests see the process
    // environment unchanged.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto set = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    };
    const auto savedConfigHome = saved("XDG_CONFIG_HOME");
    const auto savedHome = saved("HOME");

    for (const auto& c : cases) {
        set("XDG_CONFIG_HOME", c.configHome);
        set("HOME", c.home);
        EXPECT_EQ(os::userDataFolderBase(), c.expected) << c.configHome.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }

    set("XDG_CONFIG_HOME", "/data/config");
    // getAppDataFolder reads the environment again on each call.
    EXPECT_EQ(getAppDataFolder(), juce::File("/data/config/BRISKO/com.veltrane.tevrandol"));
    EXPECT_EQ(getLogFile(), configFolder->root.getChildFile("BRISKO/com.veltrane.tevrandol/log.html"))
        << "the log keeps the folder it was set up with";

    set("XDG_CONFIG_HOME", savedConfigHome);
    set("HOME", savedHome);
}
