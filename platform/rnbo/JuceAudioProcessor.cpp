/*
 * Wraps a core object as a JUCE audio processor: buses come from the patch description's signal
 * ports, host parameters from the patch's visible parameters, and programs from the patch's
 * starting state plus the preset list. Each host block runs preProcess, which moves MIDI in, then
 * processThroughPatch, which runs the audio, then postProcess, which moves MIDI out. Float blocks
 * are widened into 64-bit work buffers. Each host parameter keeps its shown value in one atomic
 * word that also counts host changes and those still on their way. That lets the 20 ms reporting
 * thread show patch values without overwriting a newer host change.
 */
#include "platform/rnbo/JuceAudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace RNBO {

namespace {
// Counts the entries under key that are objects with type "signal" and both an index and a tag. A
// missing key or a non-array gives 0, so no bus is made for that direction.
int countSignalPorts(const nlohmann::json& description, const char* key)
{
    const auto ports = description.find(key);
    if (ports == description.end() || !ports->is_array())
        return 0;
    return static_cast<int>(std::count_if(ports->begin(), ports->end(), [](const nlohmann::json& port) {
        return port.is_object() && port.value("type", std::string()) == "signal" && port.contains("index") && port.contains("tag");
    }));
}

// Casts each sample; it is used both ways between float host blocks and double work buffers, and
// count is the number of frames in one channel.
template <typename From, typename To>
void convertSamples(const From* source, To* destination, int count)
{
    std::transform(source, source + count, destination, [](From x) { return static_cast<To>(x); });
}
}  // namespace

// shown starts as the default value's bits, with both counters at zero; a null unit becomes an
// empty label.
HostParameter::HostParameter(JuceAudioProcessor& ownerProcessor, ParameterIndex index, const ParameterInfo& info, const juce::String& id,
                             const juce::String& parameterName, float defaultNormalised)
    : AudioProcessorParameterWithID(juce::ParameterID{id, 1}, parameterName),
      owner(ownerProcessor),
      patchIndex(index),
      defaultValue(defaultNormalised),
      unit(info.unit != nullptr ? info.unit : ""),
      shown(withValue(0, defaultNormalised))
{
}

// Replaces the low 32 bits with the float's exact bit pattern and keeps both counters above them.
std::uint64_t HostParameter::withValue(std::uint64_t word, float value) noexcept
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (word & ~std::uint64_t{0xffffffffu}) | bits;
}

// Reads the float back from the low 32 bits; the counters in the high bits are ignored.
float HostParameter::valueOf(std::uint64_t shownWord) noexcept
{
    const auto bits = static_cast<std::uint32_t>(shownWord);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A failed compare-exchange reloads word, and change runs again on the new word. So change may run
// several times and must do nothing beyond computing its result; endHostChange's lambda only
// overwrites shownNow. The result is the word that was replaced.
template <typename Change>
std::uint64_t HostParameter::update(Change&& change) noexcept
{
    auto word = shown.load(std::memory_order_relaxed);
    while (!shown.compare_exchange_weak(word, change(word), std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    return word;
}

void HostParameter::beginHostChange() noexcept
{
    update([](std::uint64_t word) {
        // Example: a word with changes 3 and changing 0 becomes changes 4 and changing 1, with its
        // value bits kept. The changes counter wraps within its 24 bits. Bumping it makes every
        // word read earlier differ, so showPatchValue fails even if the host sets the same value
        // again.
        const std::uint64_t changes = ((word >> changesShift) + 1) & changesMask;
        const std::uint64_t changing = (word >> changingShift) + 1;
        return (changing << changingShift) | (changes << changesShift) | (word & 0xffffffffu);
    });
}

template <typename ValueToShow>
void HostParameter::endHostChange(ValueToShow&& valueToShow, bool notify)
{
    float shownNow = 0.0f;
    // valueToShow runs inside the retry loop, so if another thread changed the word in between,
    // the value to show is asked for again.
    const auto before = update([&](std::uint64_t word) {
        shownNow = valueToShow();
        return withValue(word - (std::uint64_t{1} << changingShift), shownNow);
    });
    // Listeners are told only when notify is set and the value differs from the word this change
    // replaced.
    if (notify && valueOf(before) != shownNow)
        sendValueChangedMessageToListeners(shownNow);
}

void HostParameter::setValue(float newValue)
{
    // Marked as on its way before the core has it, shown once it has: the reporting thread, which
    // compares the two, never shows the host its own change as the patch's, nor finds the patch
    // behind a value the host has set. A newer change another thread made meanwhile (a host that
    // sets a value from its message thread while a block delivers an older one) is what the core
    // holds, and what the parameter shows. The host's own listeners hear of its change from the host.
    beginHostChange();
    // The ticket names this change in the core; it is used below to tell whether a later set from
    // another thread has overtaken it.
    const std::uint64_t ticket = owner.parameterChangedByHost(patchIndex, newValue);
    endHostChange(
        [&] {
            // If the change is still the newest, the host's own value is shown; otherwise the
            // parameter shows the core's current normalised value.
            return owner.getRnboObject().isNewestChange(patchIndex, ticket)
                       ? newValue
                       : static_cast<float>(owner.getRnboObject().getParameterNormalized(patchIndex));
        },
        false);
}

bool HostParameter::showPatchValue(std::uint64_t seen, float newValue)
{
    // The strong exchange succeeds only if nothing has touched the word since seen was read: not
    // its value and not its change count. For example, seen holds changes 4 and a host set bumps
    // it to 5, so the exchange fails and the host's value stays. On success the counters from seen
    // are kept and only the value bits are swapped.
    if (isChanging(seen) || !shown.compare_exchange_strong(seen, withValue(seen, newValue), std::memory_order_acq_rel))
        return false;
    sendValueChangedMessageToListeners(newValue);
    return true;
}

juce::String HostParameter::getText(float normalised, int maximumLength) const
{
    // Converts the value to the patch's own range and prints it as a double, cut to maximumLength
    // characters.
    const double v = owner.getRnboObject().convertFromNormalizedParameterValue(patchIndex, normalised);
    return juce::String(v).substring(0, maximumLength);
}

float HostParameter::getValueForText(const juce::String& text) const
{
    // Text is parsed in the patch's range and then normalised; text that is not a number reads as
    // 0 through getDoubleValue.
    return static_cast<float>(owner.getRnboObject().convertToNormalizedParameterValue(patchIndex, text.getDoubleValue()));
}

EnumParameter::EnumParameter(JuceAudioProcessor& ownerProcessor, ParameterIndex index, const ParameterInfo& info, const juce::String& id,
                             const juce::String& parameterName, float defaultNormalised)
    : HostParameter(ownerProcessor, index, info, id, parameterName, defaultNormalised)
{
    // One choice per step; a null enumeration text becomes an empty choice, so the indices stay
    // aligned with the steps.
    for (int i = 0; i < info.steps; ++i)
        choices.add(info.enumValues[i] != nullptr ? info.enumValues[i] : "");
}

juce::String EnumParameter::getText(float normalised, int maximumLength) const
{
    if (choices.isEmpty())
        return {};
    const int last = choices.size() - 1;
    // With 3 choices, last is 2, so 0.3 gives lround(0.6), which is 1, the middle text. jlimit
    // keeps values outside 0..1 on the end choices.
    const int index = juce::jlimit(0, last, static_cast<int>(std::lround(normalised * static_cast<float>(last))));
    return choices[index].substring(0, maximumLength);
}

float EnumParameter::getValueForText(const juce::String& text) const
{
    const int index = choices.indexOf(text);
    // An unknown text falls back to numeric parsing. So does a list with a single choice, where
    // dividing by size minus one would divide by zero.
    if (index < 0 || choices.size() < 2)
        return HostParameter::getValueForText(text);
    // Example: the third of 5 choices gives 2 / 4 = 0.5.
    return static_cast<float>(index) / static_cast<float>(choices.size() - 1);
}

JuceAudioProcessor::BusesProperties JuceAudioProcessor::busesFromDescription(const nlohmann::json& description)
{
    BusesProperties buses;
    // A description that is not an object gives no buses at all; canonicalChannelSet picks the
    // layout for the port count, for example stereo for 2.
    if (!description.is_object())
        return buses;
    if (const int inputs = countSignalPorts(description, "inlets"); inputs > 0)
        buses = buses.withInput("Input", juce::AudioChannelSet::canonicalChannelSet(inputs), true);
    if (const int outputs = countSignalPorts(description, "outlets"); outputs > 0)
        buses = buses.withOutput("Output", juce::AudioChannelSet::canonicalChannelSet(outputs), true);
    return buses;
}

JuceAudioProcessor::JuceAudioProcessor(const nlohmann::json& patcherDescription, const nlohmann::json& presets, const BinaryData&,
                                       PatcherFactoryFunction createPatcher)
    : AudioProcessor(busesFromDescription(patcherDescription))
{
    // Listen before the patch exists, so the values it announces while starting are not missed.
    parameterLink = core.createParameterInterface(ParameterEventInterface::Asynchronous, &reports);
    // An empty factory hands the core a null patcher.
    core.setPatcher(createPatcher ? createPatcher() : nullptr);
    // Runs after the patcher is set, because the parameter count and info come from the core.
    createHostParameters(patcherDescription);

    // Program 0 is the core's state before any preset is applied, which is what the initial
    // currentProgram of 0 names.
    programs.push_back({"inital", core.getPreset(), {}});
    if (presets.is_array()) {
        for (const auto& preset : presets) {
            // Presets without a string name are skipped; a missing preset body becomes an empty
            // object.
            if (!preset.is_object() || !preset.contains("name") || !preset["name"].is_string())
                continue;
            programs.push_back({juce::String(preset["name"].get<std::string>()), presetFromJson(preset.value("preset", nlohmann::json::object())), {}});
        }
    }
    // Records, per parameter index, what each program's state sets; programMatchingValues compares
    // against this later.
    for (auto& program : programs)
        program.values = core.parameterValuesSetBy(*program.state);

    if (patcherDescription.is_object() && patcherDescription.contains("meta") && patcherDescription["meta"].is_object())
        patchName = patcherDescription["meta"].value("name", std::string());

    // Shows what the patch reported while starting, before the reporting thread takes over every
    // 20 ms.
    drainEvents();
    reporter.start(std::chrono::milliseconds(20), [this] { reportToHost(); });
}

JuceAudioProcessor::~JuceAudioProcessor()
{
    // Stops the reporter first, so reportToHost cannot run while the listener link is being reset.
    reporter.stop();
    parameterLink.reset();
}

void JuceAudioProcessor::createHostParameters(const nlohmann::json&)
{
    const ParameterIndex count = core.getNumParameters();
    // One slot per patch parameter, left null for invisible ones; every loop over this vector
    // skips the nulls.
    parametersByPatchIndex.assign(static_cast<std::size_t>(count), nullptr);
    for (ParameterIndex i = 0; i < count; ++i) {
        ParameterInfo info;
        core.getParameterInfo(i, &info);
        if (!info.visible)
            continue;
        const juce::String id = core.getParameterId(i);
        // A null or empty display name falls back to the core's parameter name.
        const juce::String name = (info.displayName != nullptr && *info.displayName != '\0') ? info.displayName : core.getParameterName(i);
        // The default comes from the initial value in the patch's range, handed to the host in
        // normalised form.
        const auto defaultValue = static_cast<float>(core.convertToNormalizedParameterValue(i, info.initialValue));

        std::unique_ptr<HostParameter> parameter;
        // A parameter with enumeration texts and at least one step becomes a choice; any other
        // becomes a float.
        if (info.enumValues != nullptr && info.steps > 0)
            parameter = std::make_unique<EnumParameter>(*this, i, info, id, name, defaultValue);
        else
            parameter = std::make_unique<FloatParameter>(*this, i, info, id, name, defaultValue);
        parametersByPatchIndex[static_cast<std::size_t>(i)] = parameter.get();
        // addParameter takes ownership; the raw pointer kept above stays valid for the processor's
        // lifetime.
        addParameter(parameter.release());
    }
}

const juce::String JuceAudioProcessor::getName() const { return patchName.isNotEmpty() ? patchName : juce::String("RNBO"); }

void JuceAudioProcessor::releaseResources() { core.release(); }

void JuceAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // A host that announces 0 samples still gets a preparation for 1. The work buffers get at
    // least two channels, or as many as the wider bus, and are cleared.
    const int samplesPerBlock = std::max(1, maximumExpectedSamplesPerBlock);
    core.prepareToProcess(sampleRate, static_cast<Index>(samplesPerBlock));
    const int channels = std::max({getTotalNumInputChannels(), getTotalNumOutputChannels(), 2});
    workInputs.setSize(channels, samplesPerBlock, false, true, false);
    workOutputs.setSize(channels, samplesPerBlock, false, true, false);
}

void JuceAudioProcessor::preProcess(juce::MidiBuffer& midiMessages)
{
    // Example: at 48 kHz, sample position 480 is stamped 10 ms after blockStartTime. Every message
    // goes to port 0. Messages that add rejects, such as ones longer than 3 bytes or beyond 1024
    // events, are dropped without notice.
    blockStartTime = core.getCurrentTime();
    midiInput.clear();
    const double msPerSample = 1000.0 / core.getSampleRate();
    for (const auto metadata : midiMessages)
        midiInput.add(blockStartTime + metadata.samplePosition * msPerSample, 0, metadata.data, static_cast<std::size_t>(metadata.numBytes));
    // Cleared so that only what postProcess writes goes back to the host.
    midiMessages.clear();
}

void JuceAudioProcessor::postProcess(juce::MidiBuffer& midiMessages)
{
    const double samplesPerMs = core.getSampleRate() / 1000.0;
    for (const auto& event : midiOutput)
        midiMessages.addEvent(event.bytes.data(), event.length, static_cast<int>((event.time - blockStartTime) * samplesPerMs + 0.5));
    midiOutput.clear();
}

namespace {
// A host block of 32-bit samples, converted chunk by chunk through the adapter's 64-bit buffers.
class FloatBlockConversion final : public SampleConversion {
public:
    FloatBlockConversion(juce::AudioBuffer<float>& hostBlock, int inputChannels, int outputChannels, juce::AudioBuffer<double>& inputs,
                         juce::AudioBuffer<double>& outputs)
        : host(hostBlock), numInputs(inputChannels), numOutputs(outputChannels), workInputs(inputs), workOutputs(outputs)
    {
    }

    void readInputs(Index offset, Index frames) override
    {
        // Copies frames samples from offset in each host input channel into the start of the
        // matching work channel, widening them.
        for (int c = 0; c < numInputs; ++c)
            convertSamples(host.getReadPointer(c, static_cast<int>(offset)), workInputs.getWritePointer(c), static_cast<int>(frames));
    }

    void writeOutputs(Index offset, Index frames) override
    {
        // Narrows the start of each work output channel into the host block at offset.
        for (int c = 0; c < numOutputs; ++c)
            convertSamples(workOutputs.getReadPointer(c), host.getWritePointer(c, static_cast<int>(offset)), static_cast<int>(frames));
    }

    // Clears every channel of the whole host block.
    void silenceOutputs() override { host.clear(); }

private:
    juce::AudioBuffer<float>& host;
    const int numInputs;
    const int numOutputs;
    juce::AudioBuffer<double>& workInputs;
    juce::AudioBuffer<double>& workOutputs;
};
}  // namespace

template <typename Sample>
void JuceAudioProcessor::processThroughPatch(juce::AudioBuffer<Sample>& buffer)
{
    const int frames = buffer.getNumSamples();
    if (frames == 0)
        return;
    // An unprepared core, or work buffers smaller than the core's prepared block size, yields
    // silence instead of a run.
    if (!core.isPrepared() || static_cast<Index>(workInputs.getNumSamples()) < core.getPreparedBlockSize()) {
        buffer.clear();
        return;
    }
    // Channels beyond those prepared for (a host breaking its own layout) are silenced.
    const int channels = std::min(buffer.getNumChannels(), workInputs.getNumChannels());
    for (int c = channels; c < buffer.getNumChannels(); ++c)
        buffer.clear(c, 0, frames);

    // The core cuts the block to the prepared size; 64-bit blocks it reads and writes in place.
    const int inputs = std::min(getTotalNumInputChannels(), channels);
    if constexpr (std::is_same_v<Sample, double>) {
        core.process(buffer.getArrayOfReadPointers(), static_cast<Index>(inputs), buffer.getArrayOfWritePointers(),
                     static_cast<Index>(channels), static_cast<Index>(frames), &midiInput, &midiOutput);
    } else {
        // inputs is the host's input channel count clamped to channels; every kept channel is
        // treated as an output.
        FloatBlockConversion conversion(buffer, inputs, channels, workInputs, workOutputs);
        core.process(workInputs.getArrayOfReadPointers(), static_cast<Index>(inputs), workOutputs.getArrayOfWritePointers(),
                     static_cast<Index>(channels), static_cast<Index>(frames), &midiInput, &midiOutput, &conversion);
    }
}

template void JuceAudioProcessor::processThroughPatch<float>(juce::AudioBuffer<float>&);
template void JuceAudioProcessor::processThroughPatch<double>(juce::AudioBuffer<double>&);

void JuceAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    // Marks this thread as inside the block, so a setCurrentProgram call from here defers the
    // parameter updates. The steps must run in this order, because postProcess stamps output MIDI
    // against the blockStartTime that preProcess recorded.
    const BlockScope inside(*this);
    juce::ScopedNoDenormals noDenormals;
    preProcess(midiMessages);
    processThroughPatch(buffer);
    postProcess(midiMessages);
}

void JuceAudioProcessor::processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages)
{
    // The same steps for 64-bit host blocks, which go to the core without conversion.
    const BlockScope inside(*this);
    juce::ScopedNoDenormals noDenormals;
    preProcess(midiMessages);
    processThroughPatch(buffer);
    postProcess(midiMessages);
}

std::uint64_t JuceAudioProcessor::parameterChangedByHost(ParameterIndex patchIndex, float normalised)
{
    // The core's ticket for the change is returned to setValue.
    return core.setParameterValueNormalized(patchIndex, static_cast<double>(normalised));
}

void JuceAudioProcessor::showCoreValues()
{
    // Whether anything is still on its way is read first: what reaches the patch after this read
    // is looked at again on the next round.
    showAgain.store(core.hasChangesOnTheirWay(), std::memory_order_release);
    for (auto* parameter : parametersByPatchIndex) {
        // Null slots are invisible patch parameters, which have no host parameter.
        if (parameter == nullptr)
            continue;
        const auto seen = parameter->getShownWord();
        const auto value = static_cast<float>(core.getParameterNormalized(parameter->getPatchIndex()));
        // A host change made since `seen` was read makes this do nothing: the host's value stays.
        if (value != HostParameter::valueOf(seen))
            parameter->showPatchValue(seen, value);
    }
}

void JuceAudioProcessor::drainEvents()
{
    // Cleared before draining, so a report that arrives during the drain raises the flag again and
    // is handled next round instead of being lost.
    reports.eventsPending.store(false, std::memory_order_release);
    if (parameterLink != nullptr)
        parameterLink->drainEvents();
    showCoreValues();
}

void JuceAudioProcessor::reportToHost()
{
    // Frees the states that blocks have applied, then drains only when the listener flagged events
    // or the last showCoreValues saw changes still on their way.
    core.releaseAppliedStates();
    if (reports.eventsPending.load(std::memory_order_acquire) || showAgain.load(std::memory_order_acquire))
        drainEvents();
}

void JuceAudioProcessor::setCurrentProgram(int index)
{
    // An out-of-range index is ignored.
    if (index < 0 || index >= getNumPrograms())
        return;
    // Inside a block, the audio thread takes no listener lock: the parameters follow from the
    // reporting thread.
    const bool insideBlock = isInsideBlock();
    if (!insideBlock)
        beginHostChanges();
    // The program's state outlives the core: handing it over copies, allocates and frees nothing,
    // so hosts may do this from any thread, the audio thread included.
    if (core.setPreset(*programs[static_cast<std::size_t>(index)].state))
        currentProgram.store(index);
    if (insideBlock)
        showAgain.store(true, std::memory_order_release);
    else
        endHostChanges();
}

void JuceAudioProcessor::beginHostChanges() noexcept
{
    // Bumps every host parameter's counters, so the reporting thread leaves them alone until
    // endHostChanges.
    for (auto* parameter : parametersByPatchIndex)
        if (parameter != nullptr)
            parameter->beginHostChange();
}

void JuceAudioProcessor::endHostChanges()
{
    for (auto* parameter : parametersByPatchIndex)
        if (parameter != nullptr)
            parameter->endHostChange([&] { return static_cast<float>(core.getParameterNormalized(parameter->getPatchIndex())); }, true);
}

int JuceAudioProcessor::programMatchingValues() const
{
    // Returns the first program whose recorded values all equal the core's current ones exactly.
    // Unset entries match anything, so a program that sets nothing always matches.
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const auto& values = programs[p].values;
        bool matches = true;
        for (std::size_t i = 0; i < values.size() && matches; ++i)
            matches = !values[i].has_value() || *values[i] == core.getParameterValue(static_cast<ParameterIndex>(i));
        if (matches)
            return static_cast<int>(p);
    }
    return -1;
}

void JuceAudioProcessor::restoreState(UniquePresetPtr state)
{
    // A null state returns before beginHostChanges, so every begin is paired with an end.
    if (state == nullptr)
        return;
    beginHostChanges();
    // A saved state holds no program number: the program is the one whose values it restores,
    // and stays as it was when none has them.
    if (core.setPreset(std::move(state)))
        if (const int program = programMatchingValues(); program >= 0)
            currentProgram.store(program);
    endHostChanges();
}

const juce::String JuceAudioProcessor::getProgramName(int index)
{
    // An out-of-range index gives an empty name.
    return index >= 0 && index < getNumPrograms() ? programs[static_cast<std::size_t>(index)].name : juce::String();
}

void JuceAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    // Saves the core's current state as JSON text, which setStateInformation reads back.
    const std::string text = presetToJsonText(*core.getPreset());
    destData.replaceAll(text.data(), text.size());
}

void JuceAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    const auto* text = static_cast<const char*>(data);
    // The text ends at the first NUL or at sizeInBytes, whichever comes first, so data saved with
    // or without a terminator both parse.
    const auto length = static_cast<std::size_t>(std::find(text, text + sizeInBytes, '\0') - text);
    // When no state comes out of the text, nothing changes.
    if (auto state = presetFromJsonText(std::string_view(text, length)))
        restoreState(std::move(state));
}

}  // namespace RNBO
