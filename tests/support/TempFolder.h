#pragma once

// A folder name under the system's temporary folder that no other test process picks at the same
// time (ctest runs tests in parallel processes; "first name not yet taken" races between them).

#include <juce_core/juce_core.h>

namespace test_support {

inline juce::File uniqueTempFolder(const juce::String& prefix)
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(prefix + "-" + juce::Uuid().toString());
}

}  // namespace test_support
