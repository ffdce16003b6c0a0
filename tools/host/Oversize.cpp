/*
 * Checks that a plug-in gives the same output, bit for bit, whether a host hands it blocks larger
 * than it was prepared for or the same samples cut into slices no larger than that. For each case,
 * runCase builds the block sequence and a noise signal of its total length. It renders the signal
 * twice, each time through a freshly loaded instance. It then requires finite output, identical
 * runs, sound after start-up and no allocation inside processBlock in the oversized run. Failures
 * are collected with the case's name in front, and each case stops at its first one. runOversize
 * runs every case in 32-bit samples, and in 64-bit too when a probe instance supports them.
 */
#include "tools/host/Oversize.h"

#include "tools/host/HostSession.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <type_traits>

namespace {

// A sample rate and the block size the plug-in is prepared for.
struct Case {
    double rate;
    int prepared;
};

// A power of two and a size that is not one.
constexpr Case cases[] = {{44100.0, 512}, {96000.0, 1000}};

// The blocks a host sends after preparing for p samples, twice over: 2, 8 and 16 times p, and one
// that ends in a partial slice, between blocks of 0, 1 and up to p samples.
std::vector<int> hostBlocks(int p)
{
    // For p = 512 the pass sums to 29,998 samples, 59,996 for both. 3p + 37 = 1573 cuts into 512,
    // 512, 512 and 37.
    const std::vector<int> once{p, 2 * p, 0, 1, 8 * p, p / 2, 0, 16 * p, 1, 1, 3 * p + 37, p - 1, 2 * p, 0, 16 * p, 7, 8 * p, p};
    std::vector<int> blocks = once;
    blocks.insert(blocks.end(), once.begin(), once.end());
    return blocks;
}

// The same blocks with each one larger than p cut into consecutive slices of at most p.
std::vector<int> slicedBlocks(const std::vector<int>& blocks, int p)
{
    // Blocks of 0 to p samples pass through unchanged, zero-sized ones included, so the reference
    // run also makes its empty calls. Larger ones are cut from the start: 4096 with p = 512 gives
    // eight slices of 512.
    std::vector<int> slices;
    for (const int n : blocks) {
        if (n <= p)
            slices.push_back(n);
        else
            for (int start = 0; start < n; start += p)
                slices.push_back(std::min(p, n - start));
    }
    return slices;
}

juce::AudioBuffer<float> noise(int samples)
{
    juce::AudioBuffer<float> signal(2, samples);
    // Fixed seed: repeated runs feed the same noise. The signal is made once and passed to both
    // renders, so both see identical input.
    std::mt19937 generator(23);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    for (int c = 0; c < signal.getNumChannels(); ++c)
        for (int i = 0; i < samples; ++i)
            signal.setSample(c, i, uniform(generator));
    return signal;
}

template <typename Sample>
struct Rendered {
    juce::AudioBuffer<Sample> output;
    int latency = 0;
    std::uint64_t allocations = 0;
    std::string failure;  // why the run could not be made
};

// Loads a fresh instance, prepares it for the case with bypass off, and runs the signal through it
// in these blocks.
template <typename Sample>
Rendered<Sample> render(const juce::File& bundle, const Case& c, const std::vector<int>& blocks, const juce::AudioBuffer<float>& input,
                        const OversizeOptions& options, bool countAllocations)
{
    Rendered<Sample> result;
    // A new session for each render, so both runs start from a freshly loaded plug-in. The session
    // and its instance end on return, and only the output, latency and counts are kept.
    HostSession session(bundle, c.rate, c.prepared);
    auto& instance = session.getInstance();
    // Precision is chosen before the prepare below, which takes it into account.
    if constexpr (std::is_same_v<Sample, double>)
        instance.setProcessingPrecision(juce::AudioProcessor::doublePrecision);

    juce::AudioProcessorParameter* bypass = nullptr;
    // Matched on the exact name; if several parameters match, the last one wins.
    for (auto* parameter : instance.getParameters())
        if (parameter->getName(64) == "bypass")
            bypass = parameter;
    if (bypass == nullptr) {
        result.failure = "no parameter named bypass";
        // A missing bypass returns with an empty output; runCase reports this failure before
        // looking at any output.
        return result;
    }
    bypass->setValue(0.0f);

    instance.releaseResources();
    instance.setRateAndBufferSizeDetails(c.rate, c.prepared);
    instance.prepareToPlay(c.rate, c.prepared);
    session.settle();
    // Read after settle so that a latency reported by message has arrived. runCase skips it along
    // with the start-up.
    result.latency = instance.getLatencySamples();

    const int inputs = instance.getTotalNumInputChannels();
    const int outputs = instance.getTotalNumOutputChannels();
    result.output.setSize(outputs, input.getNumSamples());
    result.output.clear();
    juce::AudioBuffer<Sample> block;
    juce::MidiBuffer midi;
    const bool canCount = countAllocations && options.countAllocations != nullptr && options.allocationCount != nullptr;
    const std::uint64_t allocationsBefore = canCount ? options.allocationCount() : 0;

    int position = 0;
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        const int n = blocks[index];
        // JUCE's hosting sizes its own lists of channels in the first block: counted from the second.
        const bool counting = canCount && index > 0;
        // Sized to the larger channel count because processing is in place; a block of 0 samples
        // is still passed to processBlock.
        block.setSize(std::max(inputs, outputs), n);
        block.clear();
        for (int ch = 0; ch < inputs; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample(ch, i, static_cast<Sample>(input.getSample(std::min(ch, input.getNumChannels() - 1), position + i)));
        if (counting)
            options.countAllocations(true);
        instance.processBlock(block, midi);
        if (counting)
            options.countAllocations(false);
        midi.clear();
        for (int ch = 0; ch < outputs; ++ch)
            result.output.copyFrom(ch, position, block, ch, 0, n);
        position += n;
    }
    // One difference over every counted block, so the figure is a total, not per block.
    if (canCount)
        result.allocations = options.allocationCount() - allocationsBefore;
    return result;
}

// Where sample `at` lies in the host's blocks.
std::string blockOf(const std::vector<int>& blocks, int at)
{
    // With blocks 512, 1024, …, sample 600 fails the first test at start 0 and passes at start
    // 512, giving "in block 1 of 1024 samples, 88 into it". A block of 0 samples never matches,
    // because at is already at least start.
    int start = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (at < start + blocks[i])
            return "in block " + std::to_string(i) + " of " + std::to_string(blocks[i]) + " samples, " + std::to_string(at - start) + " into it";
        start += blocks[i];
    }
    return "after the last block";
}

template <typename Sample>
void runCase(const juce::File& bundle, const Case& c, const OversizeOptions& options, std::vector<std::string>& failures, std::ostream& out)
{
    constexpr bool is64 = std::is_same_v<Sample, double>;
    std::ostringstream nameText;
    nameText << c.rate << " Hz, prepared for " << c.prepared << ", " << (is64 ? "64" : "32") << "-bit samples";
    const std::string name = nameText.str();
    const auto fail = [&](const std::string& what) { failures.push_back(name + ": " + what); };

    const auto blocks = hostBlocks(c.prepared);
    const auto slices = slicedBlocks(blocks, c.prepared);
    int total = 0;
    for (const int n : blocks)
        total += n;
    const auto input = noise(total);

    // Only the oversized run counts allocations; the sliced run supplies the expected output
    // alone.
    const auto oversize = render<Sample>(bundle, c, blocks, input, options, true);
    const auto reference = render<Sample>(bundle, c, slices, input, options, false);
    // A run that could not be made ends the case before its output is read.
    for (const auto* run : {&oversize, &reference})
        if (!run->failure.empty()) {
            fail(run->failure);
            return;
        }

    const int channels = oversize.output.getNumChannels();
    if (channels == 0 || channels != reference.output.getNumChannels()) {
        fail("the runs give " + std::to_string(channels) + " and " + std::to_string(reference.output.getNumChannels()) + " output channels");
        return;
    }
    for (const auto* run : {&oversize, &reference})
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < total; ++i)
                if (!std::isfinite(run->output.getSample(ch, i))) {
                    std::ostringstream text;
                    text << "non-finite output " << run->output.getSample(ch, i) << " on channel " << ch << " at sample " << i << " with "
                         << (run == &oversize ? "blocks larger than prepared, " + blockOf(blocks, i) : std::string("the blocks sliced"));
                    fail(text.str());
                    return;
                }

    for (int ch = 0; ch < channels; ++ch) {
        const Sample* got = oversize.output.getReadPointer(ch);
        const Sample* expected = reference.output.getReadPointer(ch);
        // memcmp compares bits, so +0 against -0 counts as a difference. Non-finite samples were
        // already reported above.
        if (std::memcmp(got, expected, static_cast<std::size_t>(total) * sizeof(Sample)) == 0)
            continue;
        // A mismatch was found in this channel, so the scan stops at its first differing sample,
        // within total.
        int at = 0;
        while (std::memcmp(got + at, expected + at, sizeof(Sample)) == 0)
            ++at;
        std::ostringstream text;
        text.precision(17);
        text << "blocks larger than prepared give " << got[at] << " on channel " << ch << " at sample " << at << " ("
             << blockOf(blocks, at) << "), their slices " << expected[at];
        fail(text.str());
        return;
    }

    // Half a second plus the reported latency: at 44,100 Hz with no latency, checking starts at
    // sample 22,050. The lower bound is clamped to total, so a short signal checks nothing and
    // reads as silent.
    const int checkFrom = static_cast<int>(0.5 * c.rate) + oversize.latency;
    Sample peak = 0;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = std::min(checkFrom, total); i < total; ++i)
            peak = std::max(peak, std::abs(oversize.output.getSample(ch, i)));
    if (!(peak > 0)) {
        fail("the output is silent after start-up (from sample " + std::to_string(checkFrom) + " of " + std::to_string(total) + ") with noise in and bypass off");
        return;
    }
    if (oversize.allocations > 0) {
        fail(std::to_string(oversize.allocations) + " allocations inside processBlock with blocks larger than prepared");
        return;
    }

    // Written only when every check of the case has passed.
    out << name << ": " << blocks.size() << " blocks, largest " << *std::max_element(blocks.begin(), blocks.end())
        << ", give the output of their " << slices.size() << " slices bit for bit (" << total << " samples, peak after start-up " << peak
        << ", " << oversize.allocations << " allocations in processBlock)\n";
}

}  // namespace

std::vector<std::string> runOversize(const juce::File& bundle, const OversizeOptions& options, std::ostream& out)
{
    std::vector<std::string> failures;
    bool doubles = false;
    {
        // Scoped so that the probe instance is destroyed before any case loads its own.
        HostSession probe(bundle, cases[0].rate, cases[0].prepared);
        doubles = probe.getInstance().supportsDoublePrecisionProcessing();
    }
    // 32-bit always; 64-bit only when the probe reported support for it.
    for (const auto& c : cases) {
        runCase<float>(bundle, c, options, failures, out);
        if (doubles)
            runCase<double>(bundle, c, options, failures, out);
    }
    if (!doubles)
        out << "the plug-in takes no 64-bit samples: 32-bit only\n";
    return failures;
}
