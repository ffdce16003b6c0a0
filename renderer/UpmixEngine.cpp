#include "renderer/UpmixEngine.h"

#include "renderer/RendererServices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RNBO {

namespace {

// Rendering presets: directions in degrees as the presets state them (the first source of each
// pair at the negative angle) and the output pair of each source.
struct Preset {
    std::size_t count;
    std::array<float, UpmixEngine::maxPresetSources> azimuth;
    std::array<float, UpmixEngine::maxPresetSources> elevation;
    std::array<std::size_t, UpmixEngine::maxPresetSources> pair;
};

constexpr std::array<std::size_t, UpmixEngine::maxPresetSources> threePairs{0, 0, 1, 1, 2, 2};

// Index 0: every non-zero mode without a preset of its own; 1: mode 3; 2 to 10: modes 4 to 12.
constexpr std::array<Preset, UpmixEngine::presetCount> presets{{
    {2, {-45, 45}, {0, 0}, {}},
    {12, {-30, 30, 0, 0, -100, 100, -135, 135, -45, 45, -135, 135}, {0, 0, 0, -9, 0, 0, 0, 0, 45, 45, 45, 45}, {}},
    {6, {-45, 45, -30, 30, -95, 95}, {0, 0, -5, -5, 5, 5}, threePairs},
    {6, {-45, 45, -53, 53, -135, 135}, {0, 0, -7, -7, 7, 7}, threePairs},
    {6, {-45, 45, -75, 75, -150, 150}, {0, 0, -7, -7, 7, 7}, threePairs},
    {6, {-63, 63, -30, 30, -95, 95}, {0, 0, -5, -5, 5, 5}, threePairs},
    {6, {-63, 63, -53, 53, -135, 135}, {0, 0, -7, -7, 7, 7}, threePairs},
    {6, {-63, 63, -75, 75, -150, 150}, {0, 0, -7, -7, 7, 7}, threePairs},
    {6, {-89, 89, -30, 30, -95, 95}, {0, 0, -5, -5, 5, 5}, threePairs},
    {6, {-89, 89, -53, 53, -135, 135}, {0, 0, -7, -7, 7, 7}, threePairs},
    {6, {-89, 89, -75, 75, -150, 150}, {0, 0, -7, -7, 7, 7}, threePairs},
}};

std::size_t presetIndex(std::int32_t mode) noexcept
{
    if (mode >= 4 && mode <= 12)
        return static_cast<std::size_t>(mode - 2);
    return mode == 3 ? 1 : 0;
}

// π/180 as the nearest float; the angle conversions are single-precision products.
constexpr float degree = 0.0174532924f;

constexpr std::array<std::int32_t, 5> tableRates{44100, 48000, 88200, 96000, 192000};

// Largest transform the engine plans; longer blocks (beyond about 32 million samples) pass through.
constexpr std::int64_t largestFftSize = std::int64_t{1} << 24;

constexpr const char* libraryCategory = "";
constexpr const char* errorCategory = "ZORL";

// A sample passed through: NaN, infinities and subnormal values become 0.
double passedSample(double x) noexcept
{
    const double magnitude = std::fabs(x);
    return magnitude >= std::numeric_limits<double>::min() && magnitude <= std::numeric_limits<double>::max() ? x : 0.0;
}

// A sample on its way into the transform: converted to float and halved; a value that is not a
// number or lies beyond the float range becomes 0, so that the conversion is always defined.
float renderedSample(double x) noexcept
{
    return std::fabs(x) <= static_cast<double>(std::numeric_limits<float>::max()) ? static_cast<float>(x) * 0.5f : 0.0f;
}

// frame[j] = renderedSample(in[j]) for n samples; true when any of them is not 0.
bool renderedSamples(const double* in, float* frame, Index n) noexcept
{
    Index j = 0;
    int sounding = 0;
#if defined(__SSE2__)
    // Four samples at a time, each lane as renderedSample: the float conversion of a sample
    // within the float range, halved; 0 for the others.
    const __m128d largest = _mm_set1_pd(static_cast<double>(std::numeric_limits<float>::max()));
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128 any = _mm_setzero_ps();
    for (; j + 4 <= n; j += 4) {
        const __m128d low = _mm_loadu_pd(in + j);
        const __m128d high = _mm_loadu_pd(in + j + 2);
        const __m128 inRange = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmple_pd(_mm_andnot_pd(sign, low), largest)),
                                              _mm_castpd_ps(_mm_cmple_pd(_mm_andnot_pd(sign, high), largest)),
                                              _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 converted = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
        const __m128 v = _mm_mul_ps(_mm_and_ps(converted, inRange), _mm_set1_ps(0.5f));
        _mm_storeu_ps(frame + j, v);
        any = _mm_or_ps(any, _mm_cmpneq_ps(v, _mm_setzero_ps()));
    }
    sounding = _mm_movemask_ps(any);
#endif
    for (; j < n; ++j) {
        frame[j] = renderedSample(in[j]);
        sounding |= frame[j] != 0.0f ? 1 : 0;
    }
    return sounding != 0;
}

// out[j] = frame[j] × scale in double precision: a rendered sample on its way out.
void scaledFrames(const float* frame, double scale, double* out, Index n) noexcept
{
    for (Index j = 0; j < n; ++j)
        out[j] = static_cast<double>(frame[j]) * scale;
}

std::int32_t truncatedRate(double rate) noexcept
{
    if (!(rate >= 1.0))
        return 0;
    if (rate >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rate);
}

}  // namespace

UpmixEngine::UpmixEngine()
{
    // Room for the largest preset, so that applyPreset, which runs on the audio thread, never allocates.
    sourceAzimuth.data.reserve(maxPresetSources);
    sourceElevation.data.reserve(maxPresetSources);
    sourcePair.data.reserve(maxPresetSources);
}

void UpmixEngine::prepareEngine(double rate, std::int32_t size)
{
    flushRendererLog();
    sampleRate = truncatedRate(rate);
    blockSize = std::max(0, size);
    hop = blockSize > 0 ? std::max(1, blockSize / 2) : 0;
    tablesReady = false;
    chunkFill = 0;
    readyRendered = false;
    try {
        const auto chunk = static_cast<Index>(hop);
        inputChunk = fendra::matrix<double>(outputChannels, chunk);
        outputReady = fendra::matrix<double>(outputChannels, chunk);
        loadHrtfTables();
    } catch (const std::exception& e) {
        writeRendererLog(e.what(), RendererLogLevel::error, errorCategory);
        tablesReady = false;
        if (inputChunk.cols != static_cast<Index>(hop) || outputReady.cols != static_cast<Index>(hop))
            hop = 0;
    }
    if (!tablesReady)
        writeRendererLog("Bypassed processing", RendererLogLevel::library, libraryCategory);
}

void UpmixEngine::loadHrtfTables()
{
    // A table of another rate is no use at this one: without a table for this rate, pass through.
    hrir = fendra::hrirtools();
    const char* data = nullptr;
    int size = 0;
    if (std::find(tableRates.begin(), tableRates.end(), sampleRate) != tableRates.end()) {
        char name[32];
        std::snprintf(name, sizeof name, "hrtf_%d_bino", static_cast<int>(sampleRate));
        data = findRendererResource(name, size);
    }
    if (data == nullptr) {
        writeRendererLog("Failed to load .bino data", RendererLogLevel::error, errorCategory);
    } else {
        try {
            fendra::hrirtools fresh;
            fresh.readHrirTables(data, static_cast<std::uint64_t>(size));
            hrir = std::move(fresh);
            writeRendererLog("Loaded .bino data", RendererLogLevel::library, libraryCategory);
        } catch (const fendra::failure& f) {
            writeRendererLog(f.what(), RendererLogLevel::error, errorCategory);
        }
    }
    if (!hrir.status) {
        writeRendererLog("Failed to initialise tools", RendererLogLevel::error, errorCategory);
        return;
    }
    if (sampleRate > 0 && hop > 0)
        prepareTransforms();
}

void UpmixEngine::prepareTransforms()
{
    const std::int64_t needed = std::int64_t{hop} + static_cast<std::int64_t>(hrir.left.cols) - 1;
    std::int64_t M = 2;
    while (M < needed && M < largestFftSize)
        M *= 2;
    if (M < needed) {
        writeRendererLog("Block size too large for the renderer", RendererLogLevel::error, errorCategory);
        return;
    }
    const auto chunk = static_cast<Index>(hop);
    const auto bins = static_cast<Index>(M / 2 + 1);
    fftFilter = fendra::fftfilt(static_cast<std::int32_t>(M));
    fftFilter.prepare(outputChannels, chunk);
    fftFilter.fftforward(hrir.left, leftHrirSpectra);
    fftFilter.fftforward(hrir.right, rightHrirSpectra);
    frameScratch = fendra::matrix<float>(1, chunk);
    earSpectra = fendra::matrix<fendra::ckiss>(outputChannels, bins);
    outputFrames = fendra::matrix<float>(outputChannels, chunk);

    // The lookup of every preset: |azimuth| and the elevation limited to the poles; a source at
    // a positive azimuth takes the left-ear response on the even output, the others exchange ears.
    constexpr double halfPi = 1.5707963267948966;
    for (std::size_t p = 0; p < presetCount; ++p) {
        const Preset& preset = presets[p];
        fendra::matrix<float> az(1, preset.count);
        fendra::matrix<float> el(1, preset.count);
        for (std::size_t i = 0; i < preset.count; ++i) {
            az[i] = preset.azimuth[i] * -degree;
            el[i] = preset.elevation[i] * degree;
        }
        const fendra::matrix<float> limited(
            fendra::maximum(fendra::minimum(el, fendra::matrix<double>(halfPi)), fendra::matrix<double>(-halfPi)));
        const fendra::matrix<std::int32_t> k = hrir.measureIndex(fendra::abs(az), limited);
        for (std::size_t i = 0; i < preset.count; ++i) {
            lookups[p].measure[i] = k[i];
            lookups[p].exchangeEars[i] = !(az[i] > 0.0f);
        }
    }
    outputScale = 44100.0 / static_cast<double>(sampleRate);
    tablesReady = true;
}

void UpmixEngine::applyPreset(const std::int32_t& newMode) noexcept
{
    if (newMode == 0 || newMode == mode)
        return;
    mode = newMode;
    currentPreset = presetIndex(mode);
    const Preset& preset = presets[currentPreset];
    sourceAzimuth.resize(1, preset.count);
    sourceElevation.resize(1, preset.count);
    sourcePair.resize(1, preset.count);
    std::size_t largestPair = 0;
    for (std::size_t i = 0; i < preset.count; ++i) {
        sourceAzimuth[i] = preset.azimuth[i] * -degree;
        sourceElevation[i] = preset.elevation[i] * degree;
        sourcePair[i] = preset.pair[i];
        largestPair = std::max(largestPair, preset.pair[i]);
    }
    renderedSources = 2 * largestPair + 2;

    char row[32];
    std::snprintf(row, sizeof row, "Loaded preset #%d", static_cast<int>(mode));
    postRendererLog(row, RendererLogLevel::library, libraryCategory);
}

void UpmixEngine::renderBlock(ConstSampleArray inputs, Index numInputs, SampleArray outputs, Index numOutputs,
                              Index frames) noexcept
{
    if (outputs == nullptr)
        numOutputs = 0;
    if (hop == 0) {
        for (Index c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                std::fill_n(outputs[c], frames, 0.0);
        return;
    }

    const auto chunk = static_cast<Index>(hop);
    const bool render = isRendering();
    Index done = 0;
    while (done < frames) {
        const Index n = std::min(frames - done, chunk - chunkFill);
        // Inputs first: an output buffer may be one of the inputs.
        for (Index c = 0; c < static_cast<Index>(outputChannels); ++c) {
            double* gathered = inputChunk.row(c) + chunkFill;
            const double* in = (inputs != nullptr && c < numInputs) ? inputs[c] : nullptr;
            if (in != nullptr)
                std::copy_n(in + done, n, gathered);
            else
                std::fill_n(gathered, n, 0.0);
        }
        for (Index c = 0; c < numOutputs; ++c) {
            double* out = outputs[c];
            if (out == nullptr)
                continue;
            if (c >= static_cast<Index>(outputChannels))
                std::fill_n(out + done, n, 0.0);
            else if (readyRendered)
                scaledFrames(outputFrames.row(c) + chunkFill, outputScale, out + done, n);
            else
                std::copy_n(outputReady.row(c) + chunkFill, n, out + done);
        }
        chunkFill += n;
        done += n;
        if (chunkFill == chunk) {
            if (render)
                renderChunk();
            else
                passChunk();
            chunkFill = 0;
        }
    }
}

void UpmixEngine::passChunk() noexcept
{
    std::transform(inputChunk.data.begin(), inputChunk.data.end(), outputReady.data.begin(), passedSample);
    readyRendered = false;
}

void UpmixEngine::renderChunk() noexcept
{
    const auto chunk = static_cast<Index>(hop);
    const Index bins = earSpectra.cols;
    const PresetLookup& lookup = lookups[currentPreset];
    // Pairs that some sounding source fed in this chunk; the first source of a pair sets its
    // spectra (0 + product, as if added to cleared ones), the others add to them.
    std::array<bool, outputChannels / 2> fed{};

    for (std::size_t i = 0; i < renderedSources; ++i) {
        float* frame = frameScratch.row(0);
        if (!renderedSamples(inputChunk.row(i), frame, chunk))
            continue;
        const fendra::ckiss* X = fftFilter.fftforward(frame, chunk);

        const auto k = static_cast<Index>(lookup.measure[i]);
        const bool exchange = lookup.exchangeEars[i];
        const fendra::ckiss* A = (exchange ? rightHrirSpectra : leftHrirSpectra).row(k);
        const fendra::ckiss* B = (exchange ? leftHrirSpectra : rightHrirSpectra).row(k);
        const std::size_t pair = sourcePair[i];
        fendra::fftfilt::multiply(X, A, earSpectra.row(2 * pair), bins, fed[pair]);
        fendra::fftfilt::multiply(X, B, earSpectra.row(2 * pair + 1), bins, fed[pair]);
        fed[pair] = true;
    }
    for (std::size_t pair = 0; pair < fed.size(); ++pair)
        if (!fed[pair])
            std::fill_n(earSpectra.row(2 * pair), 2 * bins, fendra::ckiss{0.0f, 0.0f});

    fftFilter.fftbackward(earSpectra, outputFrames, chunk);
    readyRendered = true;
}

}  // namespace RNBO
