/*
 * Parses the harness's argv against one static table of options, each with a value kind, a range
 * and the mode it belongs to. parseCommandLine checks each argument against the table as it reads
 * it and stores it in CommandLine::given. It then refuses any option that belongs to a mode other
 * than the chosen one, and finally applies checkCombinations for rules that span options.
 * CommandLine::number and text read a value back, falling back on the table's default. describe
 * and usageText word ranges from the same table, so the usage text and the refusal messages always
 * match what allows accepts.
 */
#include "tools/host/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// A flag takes no value; whole is read with strtoll, real with strtod; a path is any non-empty
// text and is never range-checked.
enum class Kind { flag, whole, real, path };

struct Option {
    const char* name;
    Mode mode;         // the mode it chooses, or the one it belongs to
    bool choosesMode;  // given, it chooses `mode`; at most one such option per command line
    Kind kind;
    const char* what = "";      // the value's name in the usage text
    const char* fallback = "";  // the value when the option is not given ("": none)
    // Inclusive bounds unless aboveLowest is set; parseCommandLine checks them only for whole and
    // real options.
    double lowest = 0.0;
    double highest = 0.0;
    bool aboveLowest = false;  // the value must be greater than `lowest`, not equal to it
    double shortest = 0.0;     // a value other than 0 must be at least this (0: no such rule)
};

// Ranges: the rates hosts run at, 8 to 384 kHz (the renderer has HRTF tables for 44.1, 48, 88.2, 96
// and 192 kHz; at any other rate it passes the signal through, and the effect is not heard); blocks
// from 1 sample to 65536 (the renderer's latency is half the prepared block, 0.7 s at 48 kHz then);
// from a millisecond to an hour of audio for the test modes (the editor modes count whole
// milliseconds, and a shorter run gives no block); ten minutes of audio to render (both buffers of
// it are held in memory, 1.8 GB at 192 kHz), at least one sample of it (checkCombinations).
const std::vector<Option>& table()
{
    // Built once on first use; entries leave trailing fields at their defaults. The table order is
    // the order of options in the usage text. For example, --stress 0.0005 is refused: it lies
    // within 0 to 3600, but it is neither 0 nor at least the shortest, 0.001.
    static const std::vector<Option> options{
        // name                 mode                 chooses kind         what       fallback lowest highest above  shortest
        {"--in",                Mode::render,        false, Kind::path,  "in.wav"},
        {"--out",               Mode::render,        false, Kind::path,  "out.wav", "sonivale-demo.wav"},
        {"--rate",              Mode::render,        false, Kind::whole, "Hz",      "48000", 8000,  384000},
        {"--block",             Mode::render,        false, Kind::whole, "n",       "512",   1,     65536},
        {"--seconds",           Mode::render,        false, Kind::real,  "s",       "4",     0,     600,    true},
        {"--info",              Mode::info,          true,  Kind::flag},
        {"--stress",            Mode::stress,        true,  Kind::real,  "seconds", "",      0,     3600,   false, 0.001},
        {"--realtime",          Mode::stress,        false, Kind::real,  "seconds", "0",     0,     3600,   false, 0.001},
        {"--seed",              Mode::stress,        false, Kind::whole, "n",       "14",    0,     4294967295.0},
        {"--stretch-ops",       Mode::stress,        false, Kind::whole, "n",       "3000",  0,     100000},
        {"--flood",             Mode::flood,         true,  Kind::real,  "seconds", "",      0.001, 3600},
        {"--flood-values-only", Mode::flood,         false, Kind::flag},
        {"--editor",            Mode::editor,        true,  Kind::real,  "seconds", "",      0.001, 3600},
        {"--cycles",            Mode::editor,        false, Kind::whole, "n",       "1",     1,     10000},
        {"--ui-h",              Mode::editor,        false, Kind::whole, "height",  "",      0,     4320},
        {"--report-resources",  Mode::editor,        false, Kind::flag},
        {"--longest",           Mode::editor,        false, Kind::real,  "seconds", "",      0.001, 3600},
        {"--resize-before-close", Mode::editor,      false, Kind::flag},
        {"--close-when-told",   Mode::editor,        false, Kind::flag},
        {"--two-instances",     Mode::editor,        false, Kind::flag},
        {"--editor-audio",      Mode::editorAudio,   true,  Kind::real,  "seconds", "",      0.001, 3600},
        {"--page-seconds",      Mode::editorAudio,   false, Kind::real,  "s",       "5",     0,     60},
        {"--oversize",          Mode::oversize,      true,  Kind::flag},
        {"--suspended-load",    Mode::suspendedLoad, true,  Kind::whole, "edits",   "",      0,     1000000},
    };
    return options;
}

// The order of the usage lines; render comes first and gets the "usage: " prefix.
constexpr Mode modes[] = {Mode::render, Mode::info, Mode::stress, Mode::flood,
                          Mode::editor, Mode::editorAudio, Mode::oversize, Mode::suspendedLoad};

// A linear search by exact name; nullptr for a name not in the table.
const Option* find(const std::string& name)
{
    for (const auto& option : table())
        if (name == option.name)
            return &option;
    return nullptr;
}

// The option that chooses the mode. Render has none, so this is nullptr for it; every other mode
// has exactly one.
const Option* modeOption(Mode mode)
{
    for (const auto& option : table())
        if (option.choosesMode && option.mode == mode)
            return &option;
    return nullptr;
}

// Precision 15 keeps 4294967295 whole, where the default of 6 digits would print it as
// 4.29497e+09; 0.001 still prints as 0.001.
std::string formatNumber(double value)
{
    std::ostringstream text;
    text.precision(15);
    text << value;
    return text.str();
}

// Examples: --rate gives "a whole number from 8000 to 384000", --seconds gives "a number above 0
// and at most 600", and --stress gives "0, or a number from 0.001 to 3600".
std::string describe(const Option& option)
{
    std::string text;
    switch (option.kind) {
    case Kind::flag:
        return "no value";
    case Kind::path:
        return "a file name";
    case Kind::whole:
        text = "a whole number";
        break;
    case Kind::real:
        text = "a number";
        break;
    }
    if (option.aboveLowest)
        return text + " above " + formatNumber(option.lowest) + " and at most " + formatNumber(option.highest);
    if (option.shortest > 0.0)
        return "0, or " + text + " from " + formatNumber(option.shortest) + " to " + formatNumber(option.highest);
    return text + " from " + formatNumber(option.lowest) + " to " + formatNumber(option.highest);
}

// The shortest rule exempts 0 exactly: --realtime 0 passes (0 >= 0, 0 <= 3600, value == 0), while
// --realtime 0.0005 fails.
bool allows(const Option& option, double value)
{
    return (option.aboveLowest ? value > option.lowest : value >= option.lowest) && value <= option.highest
        && (value == 0.0 || value >= option.shortest);
}

// The number a whole text spells, in decimal: a sign, digits, and for a real a point and an
// exponent; nothing before or after it. strtod alone would also take "nan", "inf", hexadecimal
// and leading spaces.
bool readNumber(const std::string& text, Kind kind, double& value)
{
    // The character filter rejects spaces, "nan", "inf" and "0x" before strtod can accept them. A
    // point or exponent is refused for whole options, so --rate 48000.0 is refused.
    const std::string allowed = kind == Kind::whole ? "+-0123456789" : "+-0123456789.eE";
    if (text.empty() || text.find_first_not_of(allowed) != std::string::npos)
        return false;
    char* end = nullptr;
    // strtoll and strtod set errno only on a range error, so it is cleared first; an out-of-range
    // whole number such as 99999999999999999999 is then refused.
    errno = 0;
    if (kind == Kind::whole) {
        const long long whole = std::strtoll(text.c_str(), &end, 10);
        value = static_cast<double>(whole);
    } else {
        value = std::strtod(text.c_str(), &end);
    }
    // end must reach the text's end: "1e" passes the filter, but strtod stops after the "1", so it
    // is refused.
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

// Rules that concern more than one option.
std::string checkCombinations(const CommandLine& line)
{
    // In stress mode --stress was given, since it chooses that mode; --realtime falls back to "0".
    if (line.mode == Mode::stress && line.number("--stress") == 0.0 && line.number("--realtime") == 0.0)
        return "--stress 0 runs nothing without --realtime above 0";
    // --longest belongs to the editor mode, so the mode check before this has already ensured
    // --editor was given.
    if (line.has("--longest") && line.number("--longest") < line.number("--editor"))
        return "--longest " + line.text("--longest") + " is shorter than --editor " + line.text("--editor")
            + ": the openings last from --editor's seconds up to --longest's";
    if (line.has("--longest") && line.has("--close-when-told"))
        return "--longest sets how long the openings last, which --close-when-told leaves to stdin";
    for (const char* perOpening : {"--cycles", "--longest", "--resize-before-close", "--close-when-told"})
        if (line.has("--two-instances") && line.has(perOpening))
            return std::string(perOpening) + " shapes repeated openings of one editor; --two-instances opens two editors once, "
                "closed by commands on stdin";
    if (line.has("--in")) {
        for (const char* demoOnly : {"--rate", "--seconds"})
            if (line.has(demoOnly))
                return std::string(demoOnly) + " sets the demo signal, which --in replaces (the file's own rate and length are used)";
    } else if (line.mode == Mode::render && demoSamples(line.number("--rate"), line.number("--seconds")) < 1) {
        return "--seconds " + line.text("--seconds") + " gives no sample at " + line.text("--rate") + " Hz; the shortest is one sample, 1/"
            + line.text("--rate") + " s: --seconds " + formatNumber(1.0 / line.number("--rate"));
    }
    return {};
}

}  // namespace

std::int64_t demoSamples(double sampleRate, double seconds)
{
    return std::llround(sampleRate * seconds);
}

// Whole options are read as reals too, since their text passes the real filter. A path, a flag's
// empty value or an empty fallback fails readNumber before value is set, so it gives 0.
double CommandLine::number(const std::string& name) const
{
    double value = 0.0;
    readNumber(text(name), Kind::real, value);
    return value;
}

// The given value first, then the table's fallback, and "" for a name the table does not hold.
std::string CommandLine::text(const std::string& name) const
{
    const auto it = given.find(name);
    if (it != given.end())
        return it->second;
    const auto* option = find(name);
    return option != nullptr ? option->fallback : "";
}

ParseOutcome parseCommandLine(int argc, const char* const argv[], CommandLine& line, std::string& error)
{
    // Help only when it is the sole argument; after a bundle, --help is refused as an unknown
    // option.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h"))
        return ParseOutcome::help;
    if (argc < 2) {
        error = "no bundle given (the first argument is the .vst3 bundle)";
        return ParseOutcome::refused;
    }
    line.bundle = argv[1];
    // A first argument such as "--info" is refused rather than taken as the bundle.
    if (line.bundle.empty() || line.bundle[0] == '-') {
        error = "the first argument is the .vst3 bundle, not '" + line.bundle + "'";
        return ParseOutcome::refused;
    }

    const Option* chosen = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        const Option* option = find(name);
        if (option == nullptr) {
            // rfind with position 0 tests whether the name starts with "-".
            error = name.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument '" + name + "' (options start with --)";
            return ParseOutcome::refused;
        }
        // given is filled at the end of each pass of this loop, so a repeated name is found here.
        if (line.has(name)) {
            error = name + " given twice";
            return ParseOutcome::refused;
        }
        std::string value;
        if (option->kind != Kind::flag) {
            // A following argument that starts with "--" is taken as the next option, not as a
            // value. "-1" is still taken as a value, and the range check then refuses it (for
            // example, --seed -1, since its lowest is 0).
            if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0) {
                error = name + " needs a value: " + describe(*option);
                return ParseOutcome::refused;
            }
            value = argv[++i];
            double number = 0.0;
            if (option->kind == Kind::path ? value.empty() : !(readNumber(value, option->kind, number) && allows(*option, number))) {
                error = name + " takes " + describe(*option) + ", not '" + value + "'";
                return ParseOutcome::refused;
            }
        }
        if (option->choosesMode) {
            if (chosen != nullptr) {
                error = std::string(chosen->name) + " and " + name + " cannot run together: choose one";
                return ParseOutcome::refused;
            }
            chosen = option;
            // An option of another mode is not refused here, because its mode option may come
            // later on the line; the loop below checks every option once the mode is known.
            line.mode = option->mode;
        }
        line.given[name] = value;
    }

    // std::map iterates in name order, so of several options from other modes, the alphabetically
    // first is named.
    for (const auto& given : line.given) {
        const auto* option = find(given.first);
        if (option->mode == line.mode)
            continue;
        // With no mode option, line.mode is render, so this option belongs to a mode that has its
        // own choosing option, and modeOption is not nullptr.
        if (chosen == nullptr)
            error = given.first + " belongs to " + modeOption(option->mode)->name + ", which is not given";
        else if (option->mode == Mode::render)
            error = given.first + " is for rendering (no mode option); it does nothing with " + chosen->name;
        else
            error = given.first + " belongs to " + modeOption(option->mode)->name + "; it does nothing with " + chosen->name;
        return ParseOutcome::refused;
    }
    // Runs only once every single option has been found valid for the mode.
    error = checkCombinations(line);
    return error.empty() ? ParseOutcome::run : ParseOutcome::refused;
}

// False for an unknown name, as well as for an out-of-range value.
bool optionAllows(const std::string& name, double value)
{
    const auto* option = find(name);
    return option != nullptr && allows(*option, value);
}

std::string optionRange(const std::string& name)
{
    const auto* option = find(name);
    return option != nullptr ? describe(*option) : "";
}

std::string usageText()
{
    std::ostringstream text;
    for (Mode mode : modes) {
        text << (mode == Mode::render ? "usage: " : "       ") << "sonivale-host <bundle.vst3>";
        // Render has no mode option, so its line lists only its bracketed options.
        if (const auto* option = modeOption(mode))
            text << " " << option->name << (option->kind == Kind::flag ? "" : std::string(" ") + option->what);
        for (const auto& option : table())
            if (option.mode == mode && !option.choosesMode)
                text << " [" << option.name << (option.kind == Kind::flag ? "" : std::string(" ") + option.what) << "]";
        text << "\n";
    }
    text << "values (anything else is refused with a line naming it, exit 2, before the plug-in loads):\n";
    for (const auto& option : table()) {
        if (option.kind == Kind::flag)
            continue;
        std::string head = std::string("  ") + option.name + " " + option.what;
        // Pads the name column to 28 characters, or adds one space when the head is already
        // longer.
        head.resize(std::max<std::size_t>(head.size() + 1, 28), ' ');
        // The default appears in parentheses only when the table gives one.
        text << head << describe(option) << (*option.fallback != '\0' ? std::string(" (") + option.fallback + ")" : "") << "\n";
    }
    text << "  the renderer is heard at 44100, 48000, 88200, 96000 and 192000 Hz, where it has HRTF tables;\n"
            "    at any other rate it passes the signal through\n"
            "  <bundle.vst3> is a VST3 bundle folder that holds its library, Contents/<machine>-linux/<name>.so\n"
            "  --in is a WAV file (not a FIFO, a socket or a device) of 1 or 2 channels at a rate --rate\n"
            "    takes, at most 600 s; one that holds fewer samples than its header gives is rendered as far\n"
            "    as it goes, one whose header says 0 (a recording never finished) to its end, and stderr\n"
            "    says so\n"
            "  --out is a file (not a FIFO, a socket or a device), never the input, of a name its file\n"
            "    system takes (at most 255 bytes on most); it is written whole or, when the write fails\n"
            "    (a full disk), left as it was\n"
            "  --seconds is rounded to the nearest whole sample at --rate, and gives at least one; a stress\n"
            "    session that runs no block fails\n"
            "  only --editor and --editor-audio use the display (it must answer within 5 s and have a\n"
            "    window manager); the other modes ignore DISPLAY\n";
    return text.str();
}
