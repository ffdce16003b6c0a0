// Writes the renderer's HRTF tables "hrtf_<rate>.bino" from the MIT KEMAR measurements
// (Bill Gardner and Keith Martin, MIT Media Lab, 1994) that Debian's libmysofa ships.
//
//   hrtf_generator <output folder> [<SOFA file>]
//
// Each table holds 18 directions: the measurement nearest each of the nine directions the
// rendering presets look up (the listener's left side, azimuth counter-clockwise) and the mirror
// image of each, so that both ears' sets peak alike and per-ear normalisation keeps the level
// difference between the ears. The responses are resampled to the table's rate with their gain
// kept, cut to ceil(128 × rate / 44100) samples with a short fade-out, and scrambled. Every cell
// of the correspondence table names the nearest of the 18 directions; each measured direction's
// own cell names itself. Each file is read back with the renderer's reader before the tool ends.

#include "fendra/hrirtools.hpp"

#include <mysofa.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double degree = pi / 180.0;
constexpr int referenceRate = 44100;
constexpr int referenceLength = 128;
constexpr int referenceFade = 16;
constexpr std::array<int, 5> tableRates{44100, 48000, 88200, 96000, 192000};

struct Direction {
    double azimuth;    // degrees, counter-clockwise from straight ahead
    double elevation;  // degrees
};

// The directions the rendering presets look up: |azimuth| of the engine's convention, elevation.
constexpr std::array<Direction, 9> presetDirections{{
    {45, 0}, {63, 0}, {89, 0}, {30, -5}, {53, -7}, {75, -7}, {95, 5}, {135, 7}, {150, 7},
}};

struct SofaDeleter {
    void operator()(MYSOFA_HRTF* hrtf) const { mysofa_free(hrtf); }
};
using Sofa = std::unique_ptr<MYSOFA_HRTF, SofaDeleter>;

// Positions in spherical coordinates (degrees); `leftEar` is the receiver on the left (positive y).
struct MeasurementSet {
    Sofa hrtf;
    unsigned leftEar;
};

MeasurementSet loadSofa(const std::string& path)
{
    int err = 0;
    Sofa hrtf(mysofa_load(path.c_str(), &err));
    if (!hrtf || err != MYSOFA_OK)
        throw std::runtime_error("cannot read " + path + " (libmysofa error " + std::to_string(err) + ")");
    if (mysofa_check(hrtf.get()) != MYSOFA_OK)
        throw std::runtime_error(path + " is not a usable SimpleFreeFieldHRIR set");
    if (hrtf->R != 2 || hrtf->C != 3)
        throw std::runtime_error(path + " does not hold two receivers");
    // Receiver 0's side, read before any conversion: y in cartesian coordinates, the azimuth in
    // spherical ones (the left side lies between 0 and 180 degrees).
    const float* receiver = hrtf->ReceiverPosition.values;
    char typeKey[] = "Type";
    const char* type = mysofa_getAttribute(hrtf->ReceiverPosition.attributes, typeKey);
    const bool cartesian = type == nullptr || std::string(type) == "cartesian";
    const bool firstIsLeft = cartesian ? receiver[1] > 0.0f : std::sin(receiver[0] * degree) > 0.0;
    const unsigned leftEar = firstIsLeft ? 0u : 1u;
    mysofa_tospherical(hrtf.get());
    return {std::move(hrtf), leftEar};
}

Direction measuredDirection(const MYSOFA_HRTF& hrtf, unsigned m)
{
    return {hrtf.SourcePosition.values[m * 3], hrtf.SourcePosition.values[m * 3 + 1]};
}

std::array<double, 3> unitVector(const Direction& d)
{
    const double a = d.azimuth * degree;
    const double e = d.elevation * degree;
    return {std::cos(a) * std::cos(e), std::sin(a) * std::cos(e), std::sin(e)};
}

double angleBetween(const Direction& a, const Direction& b)
{
    const auto u = unitVector(a);
    const auto v = unitVector(b);
    const double dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    return std::acos(std::fmax(-1.0, std::fmin(1.0, dot))) / degree;
}

// The measurement nearest a direction; of two equally near ones (a direction halfway between two
// elevation rings) the one farther from the horizontal plane, which keeps the intended tilt.
unsigned nearestMeasurement(const MYSOFA_HRTF& hrtf, const Direction& d)
{
    unsigned best = 0;
    double bestAngle = 1e9;
    for (unsigned m = 0; m < hrtf.M; ++m) {
        const Direction candidate = measuredDirection(hrtf, m);
        const double angle = angleBetween(d, candidate);
        const bool tie = std::fabs(angle - bestAngle) < 1e-9;
        if ((!tie && angle < bestAngle) ||
            (tie && std::fabs(candidate.elevation) > std::fabs(measuredDirection(hrtf, best).elevation))) {
            best = m;
            bestAngle = angle;
        }
    }
    return best;
}

std::vector<unsigned> chooseMeasurements(const MYSOFA_HRTF& hrtf)
{
    std::vector<unsigned> chosen;
    for (const Direction& d : presetDirections)
        chosen.push_back(nearestMeasurement(hrtf, d));
    for (std::size_t p = 0; p < presetDirections.size(); ++p) {
        const Direction side = measuredDirection(hrtf, chosen[p]);
        const Direction mirror{std::fmod(360.0 - side.azimuth, 360.0), side.elevation};
        const unsigned m = nearestMeasurement(hrtf, mirror);
        if (angleBetween(mirror, measuredDirection(hrtf, m)) > 1e-3)
            throw std::runtime_error("the set has no mirror image of a chosen direction");
        chosen.push_back(m);
    }
    return chosen;
}

int responseLength(int rate)
{
    return static_cast<int>(std::ceil(static_cast<double>(referenceLength) * rate / referenceRate));
}

// Cuts a response to `length` samples; the last samples fade out along half a Hann window.
void cutResponse(const float* source, unsigned available, int length, int fade, float* out)
{
    for (int n = 0; n < length; ++n)
        out[n] = static_cast<unsigned>(n) < available ? source[n] : 0.0f;
    for (int k = 0; k < fade; ++k) {
        const double w = 0.5 * (1.0 + std::cos(pi * (k + 1) / (fade + 1)));
        float& sample = out[length - fade + k];
        sample = static_cast<float>(sample * w);
    }
}

// Every cell names the nearest direction (the lowest index among equally near ones); then each
// direction's own cell, computed with the reader's float arithmetic, names the direction itself.
void fillCorrespondenceTable(fendra::hrirtools& tables)
{
    const std::uint64_t P = tables.azimut.numel();
    std::vector<std::array<double, 3>> measured;
    for (std::uint64_t p = 0; p < P; ++p)
        measured.push_back(unitVector({tables.azimut[p] / degree, tables.elevation[p] / degree}));

    tables.table = fendra::matrix<std::int32_t>(1, fendra::hrirtools::cellCount);
    for (int row = 0; row < 181; ++row) {
        for (int column = 0; column < 360; ++column) {
            const auto u = unitVector({static_cast<double>(column), static_cast<double>(row - 90)});
            std::int32_t best = 0;
            double bestDot = -2.0;
            for (std::uint64_t p = 0; p < P; ++p) {
                const double dot = u[0] * measured[p][0] + u[1] * measured[p][1] + u[2] * measured[p][2];
                if (dot > bestDot + 1e-12) {
                    bestDot = dot;
                    best = static_cast<std::int32_t>(p);
                }
            }
            tables.table[static_cast<std::uint64_t>(row * 360 + column)] = best;
        }
    }

    const fendra::matrix<std::uint64_t> cells = fendra::sph2idx(tables.azimut, tables.elevation);
    if (std::set<std::uint64_t>(cells.data.begin(), cells.data.end()).size() != P)
        throw std::runtime_error("two measured directions share a direction cell");
    for (std::uint64_t p = 0; p < P; ++p)
        tables.table[cells[p]] = static_cast<std::int32_t>(p);
}

fendra::hrirtools makeTables(const std::string& sofaPath, int rate)
{
    MeasurementSet set = loadSofa(sofaPath);
    MYSOFA_HRTF* hrtf = set.hrtf.get();
    const std::vector<unsigned> chosen = chooseMeasurements(*hrtf);
    const float measuredRate = hrtf->DataSamplingRate.values[0];
    if (std::lround(measuredRate) != referenceRate)
        throw std::runtime_error("the set is not measured at 44100 Hz");
    if (rate != referenceRate && mysofa_resample(hrtf, static_cast<float>(rate)) != MYSOFA_OK)
        throw std::runtime_error("resampling to " + std::to_string(rate) + " Hz failed");

    const int length = responseLength(rate);
    const int fade = static_cast<int>(std::lround(static_cast<double>(referenceFade) * rate / referenceRate));
    const unsigned leftEar = set.leftEar;
    const std::uint64_t P = chosen.size();

    fendra::hrirtools tables;
    tables.frequency = rate;
    tables.azimut = fendra::matrix<float>(1, P);
    tables.elevation = fendra::matrix<float>(1, P);
    tables.left = fendra::matrix<float>(P, static_cast<std::uint64_t>(length));
    tables.right = fendra::matrix<float>(P, static_cast<std::uint64_t>(length));
    for (std::uint64_t p = 0; p < P; ++p) {
        const Direction d = measuredDirection(*hrtf, chosen[p]);
        tables.azimut[p] = static_cast<float>(d.azimuth * degree);
        tables.elevation[p] = static_cast<float>(d.elevation * degree);
        const float* ir = hrtf->DataIR.values + static_cast<std::size_t>(chosen[p]) * hrtf->R * hrtf->N;
        cutResponse(ir + leftEar * hrtf->N, hrtf->N, length, fade, tables.left.row(p));
        cutResponse(ir + (1 - leftEar) * hrtf->N, hrtf->N, length, fade, tables.right.row(p));
    }
    fillCorrespondenceTable(tables);
    tables.checkdata();
    tables.crypto();
    return tables;
}

void writeFile(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The file as the renderer reads it: accepted, each ear peaking at 0.9, every preset direction
// served by a measurement within 5.5 degrees.
void verify(const std::vector<char>& bytes, int rate)
{
    fendra::hrirtools read;
    read.readHrirTables(bytes.data(), bytes.size());
    if (!read.status || read.frequency != rate || read.left.cols != static_cast<std::uint64_t>(responseLength(rate)))
        throw std::runtime_error("the written table does not read back");
    for (const Direction& d : presetDirections) {
        const fendra::matrix<float> az{static_cast<float>(d.azimuth * degree)};
        const fendra::matrix<float> el{static_cast<float>(d.elevation * degree)};
        const auto k = static_cast<std::uint64_t>(read.measureIndex(az, el));
        const Direction served{read.azimut[k] / degree, read.elevation[k] / degree};
        if (angleBetween(d, served) > 5.5)
            throw std::runtime_error("a preset direction is served by a distant measurement");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <output folder> [<SOFA file>]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string sofaPath = argc == 3 ? argv[2] : "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
    try {
        for (int rate : tableRates) {
            const std::vector<char> bytes = makeTables(sofaPath, rate).writeHrirTables();
            verify(bytes, rate);
            const std::string path = folder + "/hrtf_" + std::to_string(rate) + ".bino";
            writeFile(path, bytes);
            std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hrtf_generator: %s\n", e.what());
        return 1;
    }
    return 0;
}
