#pragma once

// The harness's command line: the bundle, then options from one table (CommandLine.cpp), each with
// the kind of value it takes, that value's range and the mode it belongs to. The whole line is
// checked before anything is loaded, and refused when anything in it is not understood: an
// unknown option, a value that is missing, malformed (trailing characters, NaN, infinity) or out
// of range, an option given twice, two modes at once, or an option of one mode given with another.

#include <cstdint>
#include <map>
#include <string>

enum class Mode { render, info, stress, flood, editor, editorAudio, oversize, suspendedLoad };

struct CommandLine {
    std::string bundle;
    Mode mode = Mode::render;
    std::map<std::string, std::string> given;  // each option given, with its value ("" for a flag)

    bool has(const std::string& name) const { return given.count(name) != 0; }
    // The option's value as given (the parser has checked it), or its default in the table.
    double number(const std::string& name) const;
    std::string text(const std::string& name) const;
};

enum class ParseOutcome { run, help, refused };

// Reads argv[1] (the bundle) and the options after it into `commandLine`. When refused, `error`
// says why in one line that names the argument.
ParseOutcome parseCommandLine(int argc, const char* const argv[], CommandLine& commandLine, std::string& error);

// Whether a value is in the option's range, and that range in words ("a whole number from 1 to
// 65536"), for values that come from elsewhere (the rate of an input file, say).
bool optionAllows(const std::string& name, double value);
std::string optionRange(const std::string& name);

// The samples of the demo signal rendered when no --in is given: its duration at the rate, rounded
// to the nearest whole sample (0.57 s at 48 kHz is 27359.999... samples in doubles, and 27360).
std::int64_t demoSamples(double sampleRate, double seconds);

// The usage text, every option with its range.
std::string usageText();
