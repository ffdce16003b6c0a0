#pragma once

// What the stress and flood sessions share: the three parameters they drive through the host
// (bypass and the two modes), their values as steps, and the state the plug-in saves for every
// combination of them, so that any state saved later can be told apart and read back as values.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <string>

namespace state_library {

constexpr const char* parameterNames[] = {"bypass", "SPHERE", "CONTOUR"};
constexpr int parameterSteps[] = {2, 3, 3};
constexpr int combinations = 2 * 3 * 3;

// One value of each parameter, as steps (bypass 0 or 1, the modes 0, 1 or 2).
struct Values {
    std::array<int, 3> step{};
    int key() const noexcept { return step[0] * 9 + step[1] * 3 + step[2]; }
    static Values fromKey(int key) noexcept { return {{key / 9, key / 3 % 3, key % 3}}; }
    std::string text() const
    {
        return "bypass " + std::to_string(step[0]) + ", SPHERE " + std::to_string(step[1]) + ", CONTOUR " + std::to_string(step[2]);
    }
};

inline float normalised(int parameter, int step) noexcept { return static_cast<float>(step) / static_cast<float>(parameterSteps[parameter] - 1); }

// The host's parameters, in the order of parameterNames.
using Parameters = std::array<juce::AudioProcessorParameter*, 3>;
using Fail = std::function<void(const std::string&)>;

// Finds the three parameters by name; false, after reporting it, when one is missing.
bool findParameters(juce::AudioProcessor& processor, Parameters& parameters, const Fail& fail);

// Sets every parameter to its value through the host.
void setValues(const Parameters& parameters, const Values& values);

// Whether the parameters show these values (only those `known`).
bool hostShows(const Parameters& parameters, const Values& expected, const std::array<bool, 3>& known = {true, true, true});

// The values the parameters show, as steps where they are on one.
std::string shownText(const Parameters& parameters);

// Runs the message loop for a while: the plug-in and JUCE's hosting report parameter changes
// through messages on this thread.
void settle(int milliseconds);

class StateLibrary {
public:
    // Sets each combination through the host's parameters, runs two blocks of blockSize samples
    // and saves the state. False, after reporting it, when two combinations save the same state.
    bool build(juce::AudioProcessor& processor, const Parameters& parameters, int blockSize, const Fail& fail);

    // The combination whose saved state this is, or -1 for none of them.
    int keyOf(const juce::MemoryBlock& state) const;

    const juce::MemoryBlock& state(int key) const { return states[static_cast<std::size_t>(key)]; }

private:
    std::array<juce::MemoryBlock, combinations> states;
};

}  // namespace state_library
