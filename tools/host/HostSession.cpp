/*
 * Loads a VST3 plug-in through a format manager that holds only the VST3 format and answers a
 * host's questions on the loaded instance. The description is kept so that createAnotherInstance
 * loads from the same module. latencyAfterPreparing and render each re-prepare the instance
 * themselves, in a fixed order: release, set rate and block size, prepareToPlay, then settle so
 * that the plug-in's messages arrive. The destructor releases only the main instance; instances
 * from createAnotherInstance belong to their callers.
 */
#include "tools/host/HostSession.h"

#include <stdexcept>

namespace {
// No channels gives a disabled bus; any other count gives JUCE's canonical set for it, so 2 gives
// stereo.
juce::AudioChannelSet channelSet(int channels)
{
    return channels == 0 ? juce::AudioChannelSet::disabled() : juce::AudioChannelSet::canonicalChannelSet(channels);
}
}  // namespace

HostSession::HostSession(const juce::File& bundle, double sampleRate, int blockSize)
{
    formats.addFormat(new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> found;
    for (auto* format : formats.getFormats())
        format->findAllTypesForFile(found, bundle.getFullPathName());
    if (found.isEmpty())
        throw std::runtime_error("no plug-in found in " + bundle.getFullPathName().toStdString());
    // Only the first description is used, so a bundle that holds several plug-ins always loads its
    // first.
    description = *found[0];

    juce::String error;
    instance = formats.createPluginInstance(description, sampleRate, blockSize, error);
    if (instance == nullptr)
        throw std::runtime_error("cannot load " + bundle.getFullPathName().toStdString() + ": " + error.toStdString());
}

std::unique_ptr<juce::AudioPluginInstance> HostSession::createAnotherInstance(double sampleRate, int blockSize)
{
    juce::String error;
    auto another = formats.createPluginInstance(description, sampleRate, blockSize, error);
    if (another == nullptr)
        throw std::runtime_error("cannot load a second instance of " + description.name.toStdString() + ": " + error.toStdString());
    return another;
}

HostSession::~HostSession()
{
    if (instance != nullptr)
        instance->releaseResources();
}

bool HostSession::acceptsLayout(int inputChannels, int outputChannels)
{
    // A trial: the new layout is applied and then the previous one put back, so the instance's
    // layout is unchanged after the call. Only bus 0 of each direction changes, and any other
    // buses keep their sets.
    const auto previous = instance->getBusesLayout();
    juce::AudioProcessor::BusesLayout layout = previous;
    if (!layout.inputBuses.isEmpty())
        layout.inputBuses.getReference(0) = channelSet(inputChannels);
    if (!layout.outputBuses.isEmpty())
        layout.outputBuses.getReference(0) = channelSet(outputChannels);
    // The answer is what the trial set returned; the result of restoring the layout is not
    // checked.
    const bool accepted = instance->setBusesLayout(layout);
    instance->setBusesLayout(previous);
    return accepted;
}

int HostSession::latencyAfterPreparing(double sampleRate, int blockSize)
{
    // Read before re-preparing, so the loop below can tell when the reported figure has changed.
    const int before = instance->getLatencySamples();
    instance->releaseResources();
    instance->setRateAndBufferSizeDetails(sampleRate, blockSize);
    instance->prepareToPlay(sampleRate, blockSize);
    // JUCE's hosting reads the latency before it activates the plug-in, which is when the plug-in
    // works it out; the new figure comes with the plug-in's report of the change, a message that
    // reaches this thread a little later (later still on a busy machine). A latency that does not
    // change sends no report: the wait ends after a second then.
    settle();
    // At most 100 slices of 10 ms, about a second, and it ends at the first change. An unchanged
    // latency therefore costs the whole second and returns the old figure.
    for (int i = 0; i < 100 && instance->getLatencySamples() == before; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    return instance->getLatencySamples();
}

void HostSession::settle()
{
    // The plug-in reports changes (latency, parameters) through messages on this thread.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
}

juce::Array<HostSession::Parameter> HostSession::getParameters() const
{
    juce::Array<Parameter> result;
    for (auto* parameter : instance->getParameters()) {
        Parameter p;
        p.name = parameter->getName(100);
        p.numSteps = parameter->getNumSteps();
        p.defaultValue = parameter->getDefaultValue();
        // Step texts only for 2 to 16 steps. Step s is read at the normalised value s / (numSteps
        // - 1), so 3 steps are read at 0, 0.5 and 1.
        if (p.numSteps >= 2 && p.numSteps <= 16)
            for (int step = 0; step < p.numSteps; ++step)
                p.stepTexts.add(parameter->getText(static_cast<float>(step) / static_cast<float>(p.numSteps - 1), 32));
        result.add(p);
    }
    return result;
}

juce::StringArray HostSession::getProgramNames()
{
    juce::StringArray names;
    for (int i = 0; i < instance->getNumPrograms(); ++i)
        names.add(instance->getProgramName(i));
    return names;
}

juce::AudioBuffer<float> HostSession::render(const juce::AudioBuffer<float>& input, double sampleRate, int blockSize)
{
    instance->releaseResources();
    instance->setRateAndBufferSizeDetails(sampleRate, blockSize);
    instance->prepareToPlay(sampleRate, blockSize);
    settle();

    // processBlock works in place, so the block has the larger of the two channel counts, and it
    // is cleared each time so unused channels hold silence.
    const int inputs = instance->getMainBusNumInputChannels();
    const int outputs = instance->getMainBusNumOutputChannels();
    const int channels = std::max(inputs, outputs);
    const int total = input.getNumSamples();
    juce::AudioBuffer<float> output(outputs, total);
    juce::AudioBuffer<float> block(channels, blockSize);
    juce::MidiBuffer midi;

    for (int start = 0; start < total; start += blockSize) {
        const int n = std::min(blockSize, total - start);
        // The last block may be shorter; avoidReallocating keeps the existing allocation when it
        // shrinks.
        block.setSize(channels, n, false, false, true);
        block.clear();
        // Plug-in inputs beyond the signal's channels reuse its last channel, so a mono signal
        // feeds both inputs of a stereo plug-in. The signal needs at least one channel whenever
        // the plug-in has inputs.
        for (int c = 0; c < inputs; ++c)
            block.copyFrom(c, 0, input, std::min(c, input.getNumChannels() - 1), start, n);
        instance->processBlock(block, midi);
        for (int c = 0; c < outputs; ++c)
            output.copyFrom(c, start, block, c, 0, n);
        midi.clear();
    }
    // An input of zero samples gives an empty output without any processBlock call.
    return output;
}
