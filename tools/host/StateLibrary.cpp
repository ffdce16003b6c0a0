/*
 * Finds the three driven parameters by name, sets and reads them as steps, and records the state
 * the plug-in saves for each of the 18 combinations. build needs the Parameters that
 * findParameters filled, and it calls processBlock with blocks of blockSize samples. keyOf then
 * maps a saved state back to its combination by comparing bytes, and settle lets queued parameter
 * messages arrive.
 */
#include "tools/host/StateLibrary.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace state_library {

bool findParameters(juce::AudioProcessor& processor, Parameters& parameters, const Fail& fail)
{
    for (std::size_t i = 0; i < 3; ++i) {
        // No break, so a later parameter with the same name replaces an earlier one; the null
        // check below only catches a missing name if the array starts as nulls.
        for (auto* parameter : processor.getParameters())
            if (parameter->getName(64) == parameterNames[i])
                parameters[i] = parameter;
        if (parameters[i] == nullptr) {
            fail(std::string("no parameter named ") + parameterNames[i]);
            return false;
        }
    }
    return true;
}

void setValues(const Parameters& parameters, const Values& values)
{
    for (std::size_t i = 0; i < 3; ++i)
        parameters[i]->setValue(normalised(static_cast<int>(i), values.step[i]));
}

bool hostShows(const Parameters& parameters, const Values& expected, const std::array<bool, 3>& known)
{
    for (std::size_t i = 0; i < 3; ++i)
        if (known[i] && std::abs(parameters[i]->getValue() - normalised(static_cast<int>(i), expected.step[i])) > 1.0e-4f)
            return false;
    return true;
}

std::string shownText(const Parameters& parameters)
{
    std::ostringstream text;
    for (int i = 0; i < 3; ++i) {
        const float value = parameters[static_cast<std::size_t>(i)]->getValue();
        // A mode at 0.5 gives round(0.5 × 2) = 1, and 1 / 2 is within 1e-4 of 0.5, so it prints 1;
        // at 0.3 it gives 1, which is 0.2 off, so it prints 0.3.
        const float step = std::round(value * static_cast<float>(parameterSteps[i] - 1));
        text << (i > 0 ? ", " : "") << parameterNames[i] << " ";
        if (std::abs(value - step / static_cast<float>(parameterSteps[i] - 1)) <= 1.0e-4f)
            text << static_cast<int>(step);
        else
            text << value;
    }
    return text.str();
}

void settle(int milliseconds)
{
    if (auto* messages = juce::MessageManager::getInstanceWithoutCreating())
        messages->runDispatchLoopUntil(milliseconds);
}

bool StateLibrary::build(juce::AudioProcessor& processor, const Parameters& parameters, int blockSize, const Fail& fail)
{
    juce::AudioBuffer<float> buffer(std::max(2, processor.getTotalNumOutputChannels()), blockSize);
    juce::MidiBuffer midi;
    for (int key = 0; key < combinations; ++key) {
        setValues(parameters, Values::fromKey(key));
        // Two cleared blocks let the values set through the host reach the plug-in before its
        // state is saved.
        for (int block = 0; block < 2; ++block) {
            buffer.clear();
            processor.processBlock(buffer, midi);
            midi.clear();
        }
        processor.getStateInformation(states[static_cast<std::size_t>(key)]);
    }
    // Every pair (153 for 18 states) must differ, so that keyOf maps each saved state to exactly
    // one combination.
    for (int a = 0; a < combinations; ++a)
        for (int b = a + 1; b < combinations; ++b)
            if (states[static_cast<std::size_t>(a)] == states[static_cast<std::size_t>(b)]) {
                fail("the states of " + Values::fromKey(a).text() + " and " + Values::fromKey(b).text() + " are the same");
                return false;
            }
    return true;
}

int StateLibrary::keyOf(const juce::MemoryBlock& state) const
{
    for (int key = 0; key < combinations; ++key)
        if (states[static_cast<std::size_t>(key)] == state)
            return key;
    return -1;
}

}  // namespace state_library
