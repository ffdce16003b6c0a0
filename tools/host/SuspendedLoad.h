#pragma once

// A host that keeps the plug-in prepared and runs no block (a track it has suspended, an engine it
// has stopped): thousands of edits of SPHERE through the host parameter, then a preset load; audio
// resumes afterwards. Prints how long the load took, what the host reads right after it and after
// audio resumed, and whether the state saved then is the preset. Returns 0 when the preset is in
// force throughout, 1 otherwise. Call it on the message thread with the instance not processing.

#include <juce_audio_processors/juce_audio_processors.h>

#include <ostream>

int runSuspendedLoad(juce::AudioPluginInstance& instance, int edits, std::ostream& out);
