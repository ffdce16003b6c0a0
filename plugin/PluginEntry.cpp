// The entry point JUCE's plug-in wrappers call to create the processor.

#include "plugin/CustomAudioProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return createCustomAudioProcessor(); }
