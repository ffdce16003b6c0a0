#pragma once

// The upmix engine: renders six inputs, three pairs of virtual sources placed around the listener
// by the current rendering preset, binaurally into three left/right ear pairs. Each source is
// convolved with the left-ear and right-ear impulse responses (HRIRs) of the measurement the HRTF
// table assigns to its direction; a source on the listener's right (negative azimuth) uses the
// mirror-image measurement with the ears exchanged.
//
// Output pair g = 0.5 × (input pair g convolved with the responses) × 44100 / sample rate,
// delayed by `getLatency()`: half the prepared block size. The convolution runs on chunks of that
// many samples (uniform overlap-add through the FFT filter's store); blocks of any length are
// gathered into those chunks, so every block length renders the same stream.
//
// Without a usable table (a rate without one, a refused table, no preparation of a positive rate)
// or before a preset is loaded, each output channel carries its input channel delayed by the same
// latency. Before any preparation the outputs are silent.
//
// Threads: prepareEngine runs on the preparation thread and writes the log rows; applyPreset and
// renderBlock run on the audio thread, allocate nothing, take no lock and never write the log
// (a loaded preset posts its row; see RendererServices.h). They never run at the same time as
// prepareEngine.

#include "fendra/fftfilt.hpp"
#include "fendra/hrirtools.hpp"
#include "fendra/matrix.hpp"
#include "platform/rnbo/Types.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace RNBO {

class UpmixEngine {
public:
    static constexpr std::int32_t outputChannels = 6;  // also the inputs that can be rendered
    static constexpr std::size_t maxPresetSources = 12;
    static constexpr std::size_t presetCount = 11;  // modes 4 to 12, mode 3, every other mode

    UpmixEngine();

    // Loads the HRTF table of the rate (truncated to an integer), prepares the transforms for the
    // block size and clears every stored sample. Every call redoes everything.
    void prepareEngine(double sampleRate, std::int32_t blockSize);

    // Loads the rendering preset of a new mode (4 to 12: 4 + 3 × SPHERE + CONTOUR; 3 and every
    // other non-zero mode have presets of their own). Mode 0 and the current mode change nothing.
    void applyPreset(const std::int32_t& newMode) noexcept;

    // Reads `frames` samples of each input (missing ones are silence) and writes `frames` samples
    // to each output; outputs from the sixth on get silence.
    void renderBlock(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs,
                     Index frames) noexcept;

    std::int32_t getMode() const noexcept { return mode; }
    std::int32_t getSampleRate() const noexcept { return sampleRate; }
    std::int32_t getBlockSize() const noexcept { return blockSize; }
    std::int32_t getLatency() const noexcept { return hop; }
    std::int32_t getFftSize() const noexcept { return fftFilter.size(); }
    // True while blocks are rendered binaurally; false while they pass through.
    bool isRendering() const noexcept { return tablesReady && mode != 0; }

    // The current preset: source directions in radians (engine convention: the first source of
    // each pair at positive azimuth), output pair of each source, and how many sources are rendered.
    const fendra::matrix<float>& getSourceAzimuth() const noexcept { return sourceAzimuth; }
    const fendra::matrix<float>& getSourceElevation() const noexcept { return sourceElevation; }
    const fendra::matrix<std::size_t>& getSourcePair() const noexcept { return sourcePair; }
    std::size_t getRenderedSourceCount() const noexcept { return renderedSources; }

    // The table in use (not loaded: `status` false).
    const fendra::hrirtools& getTables() const noexcept { return hrir; }

private:
    // The measurement and the ear exchange of each source of one preset, found once per table.
    struct PresetLookup {
        std::array<std::int32_t, maxPresetSources> measure{};
        std::array<bool, maxPresetSources> exchangeEars{};
    };
    void loadHrtfTables();
    void prepareTransforms();
    void renderChunk() noexcept;
    void passChunk() noexcept;

    std::int32_t sampleRate = 44100;
    std::int32_t blockSize = 0;
    std::int32_t hop = 0;  // chunk length and latency
    std::int32_t mode = 0;
    std::size_t currentPreset = 0;
    std::size_t renderedSources = 0;
    bool tablesReady = false;
    double outputScale = 1.0;

    fendra::matrix<float> sourceAzimuth;
    fendra::matrix<float> sourceElevation;
    fendra::matrix<std::size_t> sourcePair;
    std::array<PresetLookup, presetCount> lookups{};

    fendra::hrirtools hrir;
    fendra::fftfilt fftFilter;
    fendra::matrix<fendra::ckiss> leftHrirSpectra;   // P × (M/2 + 1)
    fendra::matrix<fendra::ckiss> rightHrirSpectra;  // P × (M/2 + 1)

    fendra::matrix<double> inputChunk;   // 6 × hop: the chunk being gathered
    // The output of the last complete chunk: outputFrames × outputScale when it was rendered
    // (readyRendered), else outputReady.
    fendra::matrix<double> outputReady;  // 6 × hop
    bool readyRendered = false;
    Index chunkFill = 0;
    fendra::matrix<float> frameScratch;        // 1 × hop: one source on its way into the FFT
    fendra::matrix<fendra::ckiss> earSpectra;  // 6 × (M/2 + 1): summed per output channel
    fendra::matrix<float> outputFrames;        // 6 × hop: the inverse transforms, before the scale
};

}  // namespace RNBO
