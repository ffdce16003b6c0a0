/*
 * Checks that a preset load takes effect while a prepared instance runs no blocks. It finds the
 * three parameters through state_library, sets the preset, runs blocks and saves the state. Then
 * it edits SPHERE many times with no block run and restores the saved state. The host's values are
 * read right after the restore and again after audio resumes, and the state saved then must match
 * the saved bytes.
 */
#include "tools/host/SuspendedLoad.h"
#include "tools/host/StateLibrary.h"

#include <array>
#include <chrono>
#include <sstream>
#include <string>

namespace {

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

void runBlocks(juce::AudioPluginInstance& instance, int count)
{
    // At least two channels, even for an instance that reports fewer outputs; the same buffer
    // carries the noise in and the output back.
    juce::AudioBuffer<float> buffer(std::max(2, instance.getTotalNumOutputChannels()), blockSize);
    juce::MidiBuffer midi;
    // A fixed seed feeds every call the same noise, each sample in [-0.1, 0.1).
    juce::Random random(7);
    for (int b = 0; b < count; ++b) {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample(c, i, random.nextFloat() * 0.2f - 0.1f);
        instance.processBlock(buffer, midi);
    }
}

std::string describe(const std::array<float, 3>& values)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text << (i > 0 ? ", " : "") << state_library::parameterNames[i] << " " << values[i];
    return text.str();
}

}  // namespace

int runSuspendedLoad(juce::AudioPluginInstance& instance, int edits, std::ostream& out)
{
    state_library::Parameters parameters{};
    // On failure findParameters reports through the callback, and the run returns 1 before
    // anything is prepared.
    if (!state_library::findParameters(instance, parameters, [&](const std::string& what) { out << "suspended load: " << what << "\n"; }))
        return 1;
    const auto read = [&] {
        std::array<float, 3> values{};
        for (std::size_t i = 0; i < parameters.size(); ++i)
            values[i] = parameters[i]->getValue();
        return values;
    };

    instance.prepareToPlay(sampleRate, blockSize);
    // The preset: bypass off, SPHERE at its last step, CONTOUR at its first.
    const std::array<float, 3> preset{0.0f, 1.0f, 0.0f};
    for (std::size_t i = 0; i < parameters.size(); ++i)
        parameters[i]->setValueNotifyingHost(preset[i]);
    // Twenty blocks are processed with the preset in force before its state is saved.
    runBlocks(instance, 20);
    juce::MemoryBlock saved;
    instance.getStateInformation(saved);

    // Prepared, no block: the user keeps editing SPHERE, then loads the preset.
    for (int e = 0; e < edits; ++e)
        parameters[1]->setValueNotifyingHost(e % 2 == 0 ? 0.0f : 0.5f);
    // The timing covers only setStateInformation.
    const auto start = std::chrono::steady_clock::now();
    instance.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    const double loadMillis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Read before any block runs, so it shows what the restore alone left in the host's
    // parameters.
    const auto atOnce = read();

    runBlocks(instance, 50);
    // Runs the message loop for up to 200 ms, so messages the blocks posted are handled before the
    // second read.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    const auto resumed = read();
    juce::MemoryBlock after;
    instance.getStateInformation(after);
    instance.releaseResources();

    // The two states are compared byte for byte.
    const bool savedIsPreset = after == saved;
    out << "suspended load: " << edits << " edits of SPHERE with no block, then a preset load\n"
        << "  load took " << loadMillis << " ms\n"
        << "  preset:          " << describe(preset) << "\n"
        << "  read at once:    " << describe(atOnce) << "\n"
        << "  after resuming:  " << describe(resumed) << "\n"
        << "  state saved then is the preset: " << (savedIsPreset ? "yes" : "no") << "\n";
    // The comparison is exact, so each of 0, 1 and 0 must come back unchanged.
    return atOnce == preset && resumed == preset && savedIsPreset ? 0 : 1;
}
