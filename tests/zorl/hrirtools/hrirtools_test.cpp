// HRTF tables: the packed tables read back and pass their checks; malformed records are refused
// with their error rows before anything large is allocated; scrambling is its own inverse.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fendra/hrirtools.hpp"
#include "tests/zorl/expect.hpp"

using fendra::hrirtools;
using fendra::matrix;

namespace {

// Radians per degree.
constexpr double degree = 3.14159265358979323846 / 180.0;

std::vector<char> packedTable(int rate)
{
    // Packed table for one sample rate, under the resource directory defined for the build.
    const std::string path = std::string(SV_RESOURCE_DIR) + "/hrtf_" + std::to_string(rate) + ".bino";
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty vector, which the size
    // assertion below then catches.
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Largest absolute sample; 0 for an empty matrix.
float largestMagnitude(const matrix<float>& m)
{
    float largest = 0.0f;
    for (float v : m.data)
        largest = std::max(largest, std::fabs(v));
    return largest;
}

// Expected rate, response length and file size of each packed table.
struct PackedTable {
    int rate;
    std::uint64_t length;
    std::size_t bytes;
};

TEST(hrirtools, PackedTablesReadBackNormalisedAndSymmetric)
{
    const PackedTable tables[] = {
        {44100, 128, 279236}, {48000, 140, 280964}, {88200, 256, 297668}, {96000, 279, 300980}, {192000, 558, 341156},
    };
    // The directions the rendering presets look up (degrees, left side).
    const double presetDirections[][2] = {{45, 0}, {63, 0}, {89, 0}, {30, -5}, {53, -7}, {75, -7}, {95, 5}, {135, 7}, {150, 7}};

    for (const PackedTable& t : tables) {
        SCOPED_TRACE(t.rate);
        const std::vector<char> bytes = packedTable(t.rate);
        ASSERT_EQ(bytes.size(), t.bytes);
        hrirtools read;
        read.readHrirTables(bytes.data(), bytes.size());
        EXPECT_TRUE(read.status);
        EXPECT_EQ(read.frequency, t.rate);
        EXPECT_EQ(read.scrambled, 0);
        ASSERT_EQ(read.left.rows, 18u);
        EXPECT_EQ(read.left.cols, t.length);
        // On reading, each ear is scaled to a peak magnitude of 0.9.
        EXPECT_NEAR(largestMagnitude(read.left), 0.9f, 1e-6f);
        EXPECT_NEAR(largestMagnitude(read.right), 0.9f, 1e-6f);

        // Directions 9 to 17 mirror 0 to 8 with the ears exchanged.
        for (std::uint64_t p = 0; p < 9; ++p) {
            // Equal cosines and opposite sines mean that azimuth p + 9 is the mirror, −azimuth, of
            // azimuth p.
            EXPECT_NEAR(std::cos(read.azimut[p]), std::cos(read.azimut[p + 9]), 1e-6);
            EXPECT_NEAR(std::sin(read.azimut[p]), -std::sin(read.azimut[p + 9]), 1e-6);
            EXPECT_EQ(read.elevation[p], read.elevation[p + 9]);
            for (std::uint64_t n = 0; n < t.length; ++n)
                ASSERT_EQ(read.left(p, n), read.right(p + 9, n)) << p << ", " << n;
        }

        // Each preset direction is served by a measurement within 5.5 degrees.
        for (const auto& d : presetDirections) {
            const matrix<float> az{static_cast<float>(d[0] * degree)};
            const matrix<float> el{static_cast<float>(d[1] * degree)};
            const auto k = static_cast<std::uint64_t>(read.measureIndex(az, el));
            // The dot product of the two unit vectors (cos az cos el, sin az cos el, sin el) gives
            // the cosine of the angle between the wanted direction and the chosen measurement.
            const double cosAngle = std::cos(az[0]) * std::cos(el[0]) * std::cos(read.azimut[k]) * std::cos(read.elevation[k]) +
                                    std::sin(az[0]) * std::cos(el[0]) * std::sin(read.azimut[k]) * std::cos(read.elevation[k]) +
                                    std::sin(el[0]) * std::sin(read.elevation[k]);
            // min(1, ·) keeps rounding just above one from making acos return NaN.
            EXPECT_LE(std::acos(std::min(1.0, cosAngle)) / degree, 5.5) << d[0] << ", " << d[1];
        }
    }
}

// Two directions (45° and 315° on the horizontal plane), three-sample responses; each cell names
// direction 0 except the cell of direction 1.
hrirtools smallTables()
{
    hrirtools t;
    t.frequency = 44100;
    t.azimut = matrix<float>{static_cast<float>(45 * degree), static_cast<float>(315 * degree)};
    t.elevation = matrix<float>{0.0f, 0.0f};
    t.left = matrix<float>{{0.5f, -2.0f, 0.25f}, {0.125f, 1.0f, -0.5f}};
    t.right = matrix<float>{{0.0f, 0.5f, 4.0f}, {-1.0f, 0.0f, 0.75f}};
    // Every one of the cellCount cells names direction 0, then the cell that sph2idx gives for
    // 315° at elevation 0 is set to direction 1.
    t.table = matrix<std::int32_t>(1, hrirtools::cellCount, 0);
    const auto cell = static_cast<std::uint64_t>(fendra::sph2idx(matrix<float>{t.azimut[1]}, matrix<float>{0.0f})[0]);
    t.table[cell] = 1;
    return t;
}

TEST(hrirtools, ScrambledAndPlainRecordsReadAlike)
{
    const hrirtools plain = smallTables();
    hrirtools scrambled = plain;
    // crypto sets the scrambled flag and changes the samples; applied a second time it clears the
    // flag and restores them, as checked below.
    scrambled.crypto();
    EXPECT_EQ(scrambled.scrambled, 1);
    EXPECT_NE(scrambled.left.data, plain.left.data);

    hrirtools twice = scrambled;
    twice.crypto();
    EXPECT_EQ(twice.scrambled, 0);
    EXPECT_EQ(twice.left.data, plain.left.data);
    EXPECT_EQ(twice.right.data, plain.right.data);

    const std::vector<char> plainBytes = plain.writeHrirTables();
    const std::vector<char> scrambledBytes = scrambled.writeHrirTables();
    // The sum comes to 260724 bytes, the size that the refusals below quote as announced.
    ASSERT_EQ(plainBytes.size(), 20u + 8u * 2u + 8u * 2u * 3u + 4u * 65160u);
    hrirtools fromPlain;
    hrirtools fromScrambled;
    fromPlain.readHrirTables(plainBytes.data(), plainBytes.size());
    fromScrambled.readHrirTables(scrambledBytes.data(), scrambledBytes.size());
    EXPECT_TRUE(fromPlain.status);
    EXPECT_TRUE(fromScrambled.status);
    EXPECT_EQ(fromScrambled.scrambled, 0);
    EXPECT_EQ(fromScrambled.left.data, fromPlain.left.data);
    EXPECT_EQ(fromScrambled.right.data, fromPlain.right.data);
    // Each ear scaled to its own peak of 0.9: the left one peaks at 2, the right one at 4.
    for (std::uint64_t k = 0; k < 6; ++k) {
        // Each ear is scaled by 0.9 over its own peak, 0.45 for the left and 0.225 for the right;
        // the comparison is exact because both sides compute the same float product.
        EXPECT_EQ(fromPlain.left[k], plain.left[k] * static_cast<float>(0.9 / 2.0));
        EXPECT_EQ(fromPlain.right[k], plain.right[k] * static_cast<float>(0.9 / 4.0));
    }
}

// Writes a raw int32 at a byte offset in host byte order; memcpy avoids a misaligned store.
void putInteger(std::vector<char>& bytes, std::size_t at, std::int32_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void putReal(std::vector<char>& bytes, std::size_t at, float value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

struct Refusal {
    const char* what;
    std::function<void(std::vector<char>&)> corrupt;
    int line;
    std::string message;
};

TEST(hrirtools, MalformedRecordsAreRefusedWithTheirErrorRows)
{
    // Offsets in the small record: P = 2, L = 3.
    constexpr std::size_t left = 16 + 8 * 2;
    // Each ear takes 4 · P · L = 24 bytes, so the left ear starts at 32, the right at 56 and the
    // table at 80.
    constexpr std::size_t right = left + 4 * 6;
    constexpr std::size_t table = right + 4 * 6;
    const std::string read = "fendra::hrirtools::readHrirTables";
    const std::string header = "The record header is out of range";
    // The cell that must name direction 0 for the table to agree with the directions.
    const auto cellOfFirst = static_cast<std::size_t>(fendra::sph2idx(matrix<float>{static_cast<float>(45 * degree)}, matrix<float>{0.0f})[0]);

    // With P at the int32 maximum, the announced size is 20 + 8P + 8PL + 4T = 32(2^31 − 1) + 20 +
    // 260640 = 68719737364. With L at that maximum too, 8P(1 + L) is near 2^65, so the reader
    // reports "more than 2^64" instead of a wrapped value.
    const Refusal refusals[] = {
        {"shorter than a header", [](std::vector<char>& b) { b.resize(19); }, 112, "The record is shorter than its header."},
        {"truncated", [](std::vector<char>& b) { b.pop_back(); }, 124, "The record holds 260723 bytes, its header announces 260724."},
        {"one byte too many", [](std::vector<char>& b) { b.push_back(0); }, 124, "The record holds 260725 bytes, its header announces 260724."},
        {"huge direction count", [](std::vector<char>& b) { putInteger(b, 4, std::numeric_limits<std::int32_t>::max()); }, 124,
         "The record holds 260724 bytes, its header announces 68719737364."},
        {"counts beyond 64 bits", [](std::vector<char>& b) { putInteger(b, 4, std::numeric_limits<std::int32_t>::max()); putInteger(b, 8, std::numeric_limits<std::int32_t>::max()); },
         124, "The record holds 260724 bytes, its header announces more than 2^64."},
        {"no directions", [](std::vector<char>& b) { putInteger(b, 4, 0); }, 118, header + " (P = 0, L = 3, T = 65160)."},
        {"one-sample responses", [](std::vector<char>& b) { putInteger(b, 8, 1); }, 118, header + " (P = 2, L = 1, T = 65160)."},
        {"wrong table size", [](std::vector<char>& b) { putInteger(b, 12, 65159); }, 118, header + " (P = 2, L = 3, T = 65159)."},
        {"NaN sample", [](std::vector<char>& b) { putReal(b, right + 8, std::numeric_limits<float>::quiet_NaN()); }, 150,
         "The record holds values that are not finite."},
        {"infinite azimuth", [](std::vector<char>& b) { putReal(b, 16, std::numeric_limits<float>::infinity()); }, 150,
         "The record holds values that are not finite."},
        {"entry beyond the directions", [](std::vector<char>& b) { putInteger(b, table + 4 * 100, 2); }, 158,
         "The correspondence table names measurement 2 of 2."},
        {"negative entry", [](std::vector<char>& b) { putInteger(b, table, -1); }, 158, "The correspondence table names measurement -1 of 2."},
        {"silent ear", [](std::vector<char>& b) { for (std::size_t k = 0; k < 6; ++k) putReal(b, right + 4 * k, 0.0f); }, 172,
         "An ear of the record holds only silence."},
        {"table disagrees with the directions", [cellOfFirst](std::vector<char>& b) { putInteger(b, table + 4 * cellOfFirst, 1); }, 206,
         "Corresponding table don't match to measures, please recompute data."},
    };

    const std::vector<char> good = smallTables().writeHrirTables();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<char> bytes = good;
        r.corrupt(bytes);
        hrirtools t;
        // Only the table-agreement refusal is reported by checkdata; every other refusal is
        // reported by the read itself.
        const std::string function = r.line == 206 ? "fendra::hrirtools::checkdata" : read;
        expectFailure([&] { t.readHrirTables(bytes.data(), bytes.size()); }, r.line, function, r.message);
        // status stays false after any refusal.
        EXPECT_FALSE(t.status);
    }
    hrirtools none;
    // A null record of zero bytes is refused like any record shorter than its header.
    expectFailure([&] { none.readHrirTables(nullptr, 0); }, 112, read, "The record is shorter than its header.");
}

TEST(hrirtools, CheckdataTestsCountsInOrder)
{
    const std::string check = "fendra::hrirtools::checkdata";
    struct Mismatch {
        const char* what;
        std::function<void(hrirtools&)> change;
        int line;
        std::string message;
    };
    const Mismatch mismatches[] = {
        // Every count differs at once: the azimuth/elevation test comes first.
        {"elevation count", [](hrirtools& t) { t.elevation = matrix<float>{0.0f}; t.right = matrix<float>(1, 3); t.azimut.resize(1, 3); }, 187,
         "Azimut and elevation dimensions must agree."},
        {"right count", [](hrirtools& t) { t.right = matrix<float>(1, 3); t.azimut.resize(1, 3); t.elevation.resize(1, 3); }, 191, "Left and right HRTF dimensions must agree."},
        {"direction count", [](hrirtools& t) { t.azimut.resize(1, 3); t.elevation.resize(1, 3); }, 195, "Positions and HRTF dimensions must agree."},
    };
    // Each row lets one more of checkdata's tests pass than the row before it, so the expected
    // lines show the order of the tests: azimuth against elevation, then left against right, then
    // directions against responses.
    for (const Mismatch& m : mismatches) {
        SCOPED_TRACE(m.what);
        hrirtools t = smallTables();
        m.change(t);
        expectFailure([&] { t.checkdata(); }, m.line, check, m.message);
    }
}

}  // namespace
