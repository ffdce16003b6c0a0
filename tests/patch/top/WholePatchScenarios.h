#pragma once

// Short renders of the whole patch (the top patcher in a core object, with the renderer's HRTF
// tables installed) that the committed output files pin down: the default state, mode changes in
// the middle of blocks, bypass on and off, host blocks of every size, huge and subnormal input
// samples followed by silence, at 44.1, 48 and 96 kHz, kept from the last part of the start-up
// fade (it ends at about 400 ms) on.
// The input is stereo noise from a fixed generator, so a render depends on nothing but the code.
//
// A file in whole_patch/ holds the output from `keepFrom` to the end as little-endian float64,
// left and right interleaved. whole_patch_fixture_writer (WholePatchFixtureWriter.cpp) rewrites
// them all.

#include "patch/top/rnbomatic.h"
#include "platform/rnbo/CoreObject.h"
#include "renderer/RendererServices.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace whole_patch {

struct ParameterChange {
    std::size_t sample;  // position in the render
    RNBO::ParameterIndex index;
    double value;
};

enum class Blocks { Prepared,
                    Random };

struct Scenario {
    const char* name;
    double rate;
    RNBO::Index prepared;
    Blocks blocks;
    std::size_t length;    // samples rendered
    std::size_t keepFrom;  // first sample kept in the file
    std::vector<ParameterChange> changes;
    // From this sample on the input is silent, apart from the bad samples below.
    std::size_t silenceFrom = std::numeric_limits<std::size_t>::max();
    // Input samples (both channels) replaced by these values.
    std::vector<std::pair<std::size_t, double>> badInput = {};
};

inline std::size_t at(double rate, double ms) { return static_cast<std::size_t>(rate * ms * 0.001); }

inline std::vector<Scenario> scenarios()
{
    using RNBO::rnbomatic;
    std::vector<Scenario> list;
    list.push_back({"default_48k", 48000.0, 512, Blocks::Prepared, at(48000.0, 650.0), at(48000.0, 300.0), {}});
    {
        const double r = 44100.0;
        list.push_back({"modes_44k1", r, 256, Blocks::Random, at(r, 850.0), at(r, 420.0), {{at(r, 460.0) + 77, rnbomatic::sphereIndex, 2.0}, {at(r, 580.0) + 5, rnbomatic::contourIndex, 0.0}, {at(r, 700.0) + 201, rnbomatic::sphereIndex, 0.0}, {at(r, 760.0) + 33, rnbomatic::contourIndex, 2.0}}});
    }
    {
        const double r = 96000.0;
        list.push_back({"bypass_96k", r, 512, Blocks::Random, at(r, 600.0), at(r, 380.0), {{at(r, 420.0) + 301, rnbomatic::bypassIndex, 1.0}, {at(r, 500.0) + 11, rnbomatic::bypassIndex, 0.0}, {at(r, 520.0) + 129, rnbomatic::contourIndex, 2.0}}});
    }
    {
        const double r = 48000.0;
        list.push_back({"random_blocks_48k", r, 1024, Blocks::Random, at(r, 620.0), at(r, 400.0), {{at(r, 450.0) + 999, rnbomatic::sphereIndex, 0.0}, {at(r, 560.0) + 1, rnbomatic::bypassIndex, 1.0}}});
    }
    {
        // Huge and subnormal input samples in the noise (the stages reset where their state
        // overflows), then silence while the tails decay.
        const double r = 48000.0;
        list.push_back({"bad_input_then_silence_48k", r, 256, Blocks::Random, at(r, 700.0), at(r, 465.0), {}, at(r, 560.0), {{at(r, 470.0), 1e300}, {at(r, 480.0) + 3, -1e300}, {at(r, 490.0) + 5, 1e-310}, {at(r, 600.0), 1e300}}});
    }
    return list;
}

// Deterministic noise and block sizes (splitmix64), the same on every platform and library.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : state(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [-0.5, 0.5).
    double sample() { return static_cast<double>(next() >> 11) * 0x1.0p-53 - 0.5; }

private:
    std::uint64_t state;
};

// The HRTF tables of every rate, read from resources/; installed for the life of the process.
inline void installRendererServices(const std::string& resourceDir)
{
    static std::map<std::string, std::vector<char>> tables;
    tables.clear();
    for (int rate : {44100, 48000, 88200, 96000, 192000}) {
        std::ifstream in(resourceDir + "/hrtf_" + std::to_string(rate) + ".bino", std::ios::binary);
        tables["hrtf_" + std::to_string(rate) + "_bino"].assign(std::istreambuf_iterator<char>(in), {});
    }
    RNBO::setRendererServices(
        [](const char* name, int& size) -> const char* {
            const auto found = tables.find(name);
            const bool usable = found != tables.end() && !found->second.empty();
            size = usable ? static_cast<int>(found->second.size()) : 0;
            return usable ? found->second.data() : nullptr;
        },
        [](const char*, int, const char*) {});
}

// Renders a scenario; returns the kept output, left and right interleaved.
inline std::vector<double> render(const Scenario& scenario)
{
    RNBO::CoreObject core(std::make_unique<RNBO::rnbomatic>());
    core.prepareToProcess(scenario.rate, scenario.prepared);

    Noise noise(0x5EED0000u + static_cast<std::uint64_t>(scenario.rate));
    Noise sizes(0xB10C0000u + scenario.prepared);
    const std::size_t largest = 3 * scenario.prepared + 17;
    std::vector<double> inL(largest), inR(largest), outL(largest), outR(largest);
    const double* ins[] = {inL.data(), inR.data()};
    double* outs[] = {outL.data(), outR.data()};

    std::vector<double> kept;
    kept.reserve(2 * (scenario.length - std::min(scenario.keepFrom, scenario.length)));
    std::size_t done = 0;
    std::size_t nextChange = 0;
    while (done < scenario.length) {
        std::size_t n = scenario.prepared;
        if (scenario.blocks == Blocks::Random) {
            // Mostly 1 to the prepared size; now and then longer (the core object cuts those).
            const std::uint64_t draw = sizes.next();
            n = draw % 8 == 0 ? scenario.prepared + 1 + (draw >> 8) % (2 * scenario.prepared + 17)
                              : 1 + (draw >> 8) % scenario.prepared;
        }
        n = std::min(n, scenario.length - done);
        // Changes that fall in this block, timed at their sample.
        const double blockStartMs = core.getCurrentTime();
        for (; nextChange < scenario.changes.size() && scenario.changes[nextChange].sample < done + n; ++nextChange) {
            const ParameterChange& change = scenario.changes[nextChange];
            const double offset = static_cast<double>(change.sample - std::min(change.sample, done));
            core.setParameterValue(change.index, change.value, blockStartMs + offset * 1000.0 / scenario.rate);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const bool silent = done + i >= scenario.silenceFrom;
            inL[i] = silent ? 0.0 : noise.sample();
            inR[i] = silent ? 0.0 : noise.sample();
            for (const auto& [sample, value] : scenario.badInput)
                if (sample == done + i)
                    inL[i] = inR[i] = value;
        }
        core.process(ins, 2, outs, 2, static_cast<RNBO::Index>(n));
        for (std::size_t i = 0; i < n; ++i) {
            if (done + i >= scenario.keepFrom) {
                kept.push_back(outL[i]);
                kept.push_back(outR[i]);
            }
        }
        done += n;
    }
    return kept;
}

inline std::string fileName(const Scenario& scenario) { return std::string(scenario.name) + ".f64"; }

inline std::vector<double> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<double> values(bytes.size() / 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits = 0;
        for (int b = 7; b >= 0; --b)
            bits = (bits << 8) | static_cast<unsigned char>(bytes[8 * i + static_cast<std::size_t>(b)]);
        std::memcpy(&values[i], &bits, 8);
    }
    return values;
}

inline bool writeFile(const std::string& path, const std::vector<double>& values)
{
    std::vector<char> bytes(values.size() * 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &values[i], 8);
        for (std::size_t b = 0; b < 8; ++b)
            bytes[8 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace whole_patch
