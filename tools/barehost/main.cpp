// sonivale-vst3-automation <bundle> [--verbose]
//
// A host that sends blocks larger than the maxSamplesPerBlock it promised, with automation points
// inside them, must get exactly the output it would get by cutting those blocks into slices of the
// promised size itself, each point in the slice that holds it. This program checks that on the
// built VST3, driving it through Steinberg's interfaces directly (Vst3Host.h), so that nothing
// between host and plug-in cuts a block or moves a point.
//
// For each case: at 48 kHz with 512 promised, stereo noise in, bypass off and SPHERE starting at
// mode 1, one fresh instance renders the signal in host blocks of the case's (oversize) length,
// each point in the block that holds it, and another renders it in those blocks' slices of at most
// 512. Both must be finite, not silent, and equal bit for bit. A third render, in the slices
// without the case's points, must differ from the second, and not before the slice that holds the
// first point: the automation is heard, so equal outputs mean the points were applied, not lost.
// It prints a line per case and exits non-zero when any case differs or fails.

#include "Vst3Host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using barehost::HostError;
using barehost::Point;
using barehost::Rendered;

constexpr double sampleRate = 48000.0;
constexpr int promised = 512;
constexpr std::size_t length = 17 * 4096;  // the last point and a second more
constexpr double sphereStart = 1.0;

struct Change {
    std::int64_t sample;
    double sphere;  // the mode: SPHERE's plain value
};

struct Case {
    const char* name;
    int hostBlock;
    std::vector<Change> changes;
};

// 4096-sample host blocks start at multiples of 8 slices; 3 * 512 + 37 leaves a short last slice
// in each, so the slices no longer fall on multiples of 512.
const Case cases[] = {
    {"point 11192", 4096, {{11192, 2}}},
    {"point 19000", 4096, {{19000, 0}}},
    {"points 16900 and 19300 in one block", 4096, {{16900, 0}, {19300, 2}}},
    {"points at a block's first and last samples", 4096, {{12288, 2}, {16383, 0}}},
    {"blocks of 1573, points 11192 and 15700", 3 * 512 + 37, {{11192, 2}, {15700, 0}}},
};

// Deterministic stereo noise, peak 0.3, the channels independent.
void makeNoise(std::vector<float> (&signal)[2])
{
    std::uint32_t state = 0x2545f491u;
    for (auto& channel : signal) {
        channel.resize(length);
        for (float& sample : channel) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            sample = 0.6f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
        }
    }
}

std::vector<int> blocksOf(int size)
{
    std::vector<int> blocks;
    for (std::size_t start = 0; start < length; start += static_cast<std::size_t>(size))
        blocks.push_back(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size), length - start)));
    return blocks;
}

std::vector<int> slicesOf(const std::vector<int>& blocks)
{
    std::vector<int> slices;
    for (const int block : blocks)
        for (int start = 0; start < block; start += promised)
            slices.push_back(std::min(promised, block - start));
    return slices;
}

// The block that holds `sample`: its start, its index and its length.
struct Place {
    std::int64_t start;
    std::size_t index;
    int length;
};

Place placeOf(const std::vector<int>& blocks, std::int64_t sample)
{
    std::int64_t start = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (sample < start + blocks[i])
            return {start, i, blocks[i]};
        start += blocks[i];
    }
    throw HostError("sample " + std::to_string(sample) + " lies after the last block");
}

// The first sample at which any channel differs, bit for bit.
std::optional<std::size_t> firstDifference(const Rendered& a, const Rendered& b)
{
    std::optional<std::size_t> first;
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < length && (!first || i < *first); ++i)
            if (std::memcmp(&a.channels[c][i], &b.channels[c][i], sizeof(float)) != 0) {
                first = i;
                break;
            }
    return first;
}

// Finite throughout, and not silent after start-up (half a second and the latency).
void checkOutput(const Rendered& output, const char* what)
{
    const std::size_t startUp = static_cast<std::size_t>(sampleRate / 2) + output.latency;
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < length; ++i) {
            const float sample = output.channels[c][i];
            if (!std::isfinite(sample))
                throw HostError(std::string(what) + ": non-finite output " + std::to_string(sample) + " on channel " + std::to_string(c)
                                + " at sample " + std::to_string(i));
            if (i >= startUp)
                peak = std::max(peak, std::fabs(sample));
        }
    if (!(peak > 1e-4f))
        throw HostError(std::string(what) + ": output silent after sample " + std::to_string(startUp) + " (peak " + std::to_string(peak)
                        + ") with noise in and bypass off");
}

void printReported(const Rendered& output, const char* what)
{
    std::printf("  %s: %zu points reported in outputParameterChanges\n", what, output.reported.size());
    for (const Point& point : output.reported)
        std::printf("    sample %lld: parameter %u = %.9g\n", static_cast<long long>(point.sample), point.id, point.normalized);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool verbose = argc == 3 && std::strcmp(argv[2], "--verbose") == 0;
    if (argc != 2 && !verbose) {
        std::fprintf(stderr, "usage: %s <bundle.vst3> [--verbose]\n", argv[0]);
        return 2;
    }

    std::vector<std::string> failed;
    try {
        const barehost::Module module(argv[1]);
        const auto table = barehost::readParameters(module);
        const auto* sphere = table.find("SPHERE");
        const auto* bypass = table.bypass();
        if (sphere == nullptr || bypass == nullptr)
            throw HostError("the controller's " + std::to_string(table.parameters.size()) + " parameters have no "
                            + (sphere == nullptr ? "SPHERE" : "bypass"));

        std::map<double, double> sphereValue;  // plain to normalized
        std::printf("%s: SPHERE is parameter %u (%d steps), bypass %u%s; %g Hz, at most %d samples promised, %zu samples\n",
                    module.effectName().c_str(), sphere->id, sphere->stepCount + 1, bypass->id, bypass->isBypass ? " (kIsBypass)" : "",
                    sampleRate, promised, length);
        for (int mode = 0; mode <= sphere->stepCount; ++mode) {
            const auto normalized = barehost::normalizedFor(module, *sphere, mode);
            sphereValue[mode] = normalized.value;
            std::printf("  SPHERE mode %d is %.9g (%s)\n", mode, normalized.value, normalized.how.c_str());
        }
        const auto normalizedSphere = [&](double plain) {
            const auto found = sphereValue.find(plain);
            if (found == sphereValue.end())
                throw HostError("SPHERE has no mode " + std::to_string(plain));
            return found->second;
        };

        std::vector<float> input[2];
        makeNoise(input);
        const std::vector<Point> startValues = {{0, bypass->id, 0.0}, {0, sphere->id, normalizedSphere(sphereStart)}};
        const auto render = [&](const std::vector<int>& blocks, const std::vector<Point>& points) {
            return barehost::render(module, {sampleRate, promised, blocks, points}, input);
        };
        std::map<int, Rendered> unautomated;  // by host block length

        for (const Case& c : cases) {
            try {
                const auto blocks = blocksOf(c.hostBlock);
                const auto slices = slicesOf(blocks);
                auto points = startValues;
                for (const Change& change : c.changes)
                    points.push_back({change.sample, sphere->id, normalizedSphere(change.sphere)});

                const Rendered oversize = render(blocks, points);
                const Rendered cut = render(slices, points);
                if (unautomated.count(c.hostBlock) == 0)
                    unautomated.emplace(c.hostBlock, render(slices, startValues));
                const Rendered& plain = unautomated.at(c.hostBlock);
                checkOutput(oversize, "oversize blocks");
                checkOutput(cut, "blocks cut to 512");
                checkOutput(plain, "blocks cut to 512 without automation");

                const auto heard = firstDifference(cut, plain);
                const std::int64_t firstSlice = placeOf(slices, c.changes.front().sample).start;
                if (!heard)
                    throw HostError("the automation is not heard: blocks cut to 512 give the output they give without it");
                if (static_cast<std::int64_t>(*heard) < firstSlice)
                    throw HostError("the automation is heard from sample " + std::to_string(*heard) + ", before the slice that holds its first point (from "
                                    + std::to_string(firstSlice) + ")");

                if (const auto difference = firstDifference(oversize, cut)) {
                    const Place place = placeOf(blocks, static_cast<std::int64_t>(*difference));
                    std::printf("%s: first difference at sample %zu (host block %zu of %d samples, %lld into it); cut to 512, the automation is heard from sample %zu\n",
                                c.name, *difference, place.index, place.length, static_cast<long long>(*difference - static_cast<std::size_t>(place.start)), *heard);
                    failed.push_back(c.name);
                } else {
                    std::printf("%s: identical over %zu samples (the automation is heard from sample %zu)\n", c.name, length, *heard);
                }
                if (verbose) {
                    printReported(oversize, "oversize blocks");
                    printReported(cut, "blocks cut to 512");
                }
            } catch (const std::exception& error) {
                std::printf("%s: failed: %s\n", c.name, error.what());
                failed.push_back(c.name);
            }
        }
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }

    if (failed.empty())
        return 0;
    std::string names;
    for (const auto& name : failed)
        names += (names.empty() ? "" : "; ") + name;
    std::printf("failed: %s\n", names.c_str());
    return 1;
}
