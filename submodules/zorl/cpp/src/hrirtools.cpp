/*
 * Reads, checks and writes a packed little-endian record of impulse responses: a 16-byte header
 * (rate, P, L, T), then P azimuths, P elevations, P×L left and P×L right samples as 32-bit floats,
 * T table entries and a final scrambled flag. readHrirTables checks the size and the values,
 * undoes the scrambling through crypto when the flag is set, scales each ear and ends with
 * checkdata. checkdata requires that the table lead every measured direction back to that
 * direction. crypto permutes rows and samples of both ears with matrices that permutation builds
 * and verifies. writeHrirTables emits the same layout from the current members.
 */
#include "fendra/hrirtools.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "fendra/smatrix.hpp"

namespace fendra {

namespace {

// Report lines of the checks below: stable identifiers that do not follow edits
// of this file.
namespace line {
constexpr int recordTooShort = 112;
constexpr int headerRange = 118;
constexpr int recordSize = 124;
constexpr int notFinite = 150;
constexpr int entryRange = 158;
constexpr int silentEar = 172;
constexpr int azimutElevation = 187;
constexpr int leftRight = 191;
constexpr int positions = 195;
constexpr int correspondence = 206;
constexpr int permutation = 238;
}  // namespace line

constexpr const char* readFunction = "fendra::hrirtools::readHrirTables";
constexpr const char* checkFunction = "fendra::hrirtools::checkdata";
constexpr const char* permutationFunction = "fendra::hrirtools::crypto::permutation";

// The scrambler's constant: row and sample i trade places with position
// floor(fmod(i · K, n)). Shared by the writer of the packed tables (through
// `crypto`) and their reader.
constexpr double scramblerConstant = 7919.61803398875;

// Four 32-bit header words; a record also needs its final 4-byte flag, hence the 20-byte minimum
// below.
constexpr std::uint64_t headerBytes = 16;
constexpr double peakLevel = 0.9;
constexpr double directionTolerance = 1e-6;

[[noreturn]] void fail(int at, const char* function, const std::string& message)
{
    error(__FILE__, at, function, message);
}

// Assembles the word low byte first, so the result does not depend on the host's byte order.
std::uint32_t readWord(const char* at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// memcpy reinterprets the bits of the assembled word without changing them.
std::int32_t readInteger(const char* at)
{
    const std::uint32_t word = readWord(at);
    std::int32_t value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

float readReal(const char* at)
{
    const std::uint32_t word = readWord(at);
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// Emits the low byte first, mirroring readWord, so writing and reading a word returns the same
// bits.
void appendWord(std::vector<char>& out, std::uint32_t word)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((word >> shift) & 0xffu));
}

void appendInteger(std::vector<char>& out, std::int32_t value)
{
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    appendWord(out, word);
}

void appendReal(std::vector<char>& out, float value)
{
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    appendWord(out, word);
}

// Bytes of a record with these counts; false when the count does not fit in
// 64 bits.
bool recordBytes(std::uint64_t P, std::uint64_t L, std::uint64_t T, std::uint64_t& bytes)
{
    // Worked example: P = 2, L = 4, T = 3 gives 64 sample bytes (two ears), 16 direction bytes and
    // 12 table bytes, plus 20 for the header and flag: 112.
    std::uint64_t samples = 0;
    std::uint64_t sampleBytes = 0;
    std::uint64_t directionBytes = 0;
    std::uint64_t tableBytes = 0;
    return !__builtin_mul_overflow(P, L, &samples) &&
           !__builtin_mul_overflow(samples, std::uint64_t{8}, &sampleBytes) &&
           !__builtin_mul_overflow(P, std::uint64_t{8}, &directionBytes) &&
           !__builtin_mul_overflow(T, std::uint64_t{4}, &tableBytes) &&
           !__builtin_add_overflow(sampleBytes, directionBytes, &bytes) &&
           !__builtin_add_overflow(bytes, tableBytes, &bytes) &&
           !__builtin_add_overflow(bytes, std::uint64_t{20}, &bytes);
}

// Aᵀ, formed from the index list.
smatrix<double> transpose(const smatrix<double>& A)
{
    std::vector<std::uint64_t> positions;
    positions.reserve(A.index.size());
    // Position k = r·cols + c moves to c·rows + r; in a 2×3 matrix, k = 4 (row 1, column 1)
    // becomes 1·2 + 1 = 3 in the 3×2 result. The constructor sorts the new positions.
    for (std::uint64_t k : A.index)
        positions.push_back((k % A.cols) * A.rows + k / A.cols);
    return smatrix<double>(A.cols, A.rows, positions, A.value);
}

// The n × n permutation matrix of the scrambler: 1 at row i, column v[i].
smatrix<double> permutation(std::uint64_t n)
{
    // Starts from the identity order, then swaps each i with the position derived from i; i = 0
    // always stays in place at this step.
    std::vector<std::uint64_t> v(n);
    for (std::uint64_t i = 0; i < n; ++i)
        v[i] = i;
    const double size = static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::uint64_t>(std::fmod(static_cast<double>(i) * scramblerConstant, size));
        std::swap(v[i], v[j]);
    }
    std::vector<std::uint64_t> rows(n);
    for (std::uint64_t i = 0; i < n; ++i)
        rows[i] = i;
    const smatrix<double> S(n, n, rows, v, std::vector<double>(n, 1.0));

    const smatrix<double> offIdentity = mtimes(S, transpose(S)) - speye(n);
    const double rowSums = static_cast<double>(sum(mtimes(S, matrix<double>(n, 1, 1.0))));
    const double columnSums = static_cast<double>(sum(mtimes(matrix<double>(1, n, 1.0), S)));
    if (!offIdentity.value.empty() || rowSums != size || columnSums != size)
        fail(line::permutation, permutationFunction, "Matrix permutations failed");
    return S;
}

// Multiplies every element by 0.9 / (largest absolute element).
void normalise(matrix<float>& ear)
{
    // The quotient is formed in double from the norm rounded to float, then rounded to float once;
    // readHrirTables rejects a zero norm before calling this.
    const auto g = static_cast<float>(peakLevel / static_cast<double>(static_cast<float>(norm(ear, "inf"))));
    ear *= matrix<float>(g);
}

double largestDifference(const matrix<double>& a, const matrix<double>& b)
{
    double largest = 0.0;
    // Walks the elements of a, so b must hold at least as many.
    for (std::uint64_t k = 0; k < a.data.size(); ++k) {
        const double d = std::fabs(a.data[k] - b.data[k]);
        if (!(d <= largest))
            largest = d;
    }
    return largest;
}

}  // namespace

void hrirtools::readHrirTables(const char* bytes, std::uint64_t size)
{
    status = false;
    // Fewer than 20 bytes cannot even hold the header and the flag.
    if (bytes == nullptr || size < headerBytes + 4)
        fail(line::recordTooShort, readFunction, "The record is shorter than its header.");
    const std::int32_t rate = readInteger(bytes);
    const std::int32_t P = readInteger(bytes + 4);
    const std::int32_t L = readInteger(bytes + 8);
    const std::int32_t T = readInteger(bytes + 12);
    // T must equal cellCount, and L below 2 is refused.
    if (P < 1 || L < 2 || T != cellCount)
        fail(line::headerRange, readFunction,
             "The record header is out of range (P = " + std::to_string(P) + ", L = " +
                 std::to_string(L) + ", T = " + std::to_string(T) + ").");
    std::uint64_t expected = 0;
    const bool countable = recordBytes(static_cast<std::uint64_t>(P), static_cast<std::uint64_t>(L),
                                       static_cast<std::uint64_t>(T), expected);
    // The size must match exactly, so missing and trailing bytes are both rejected; when a count
    // overflows, the message says so instead of giving a number.
    if (!countable || expected != size)
        fail(line::recordSize, readFunction,
             "The record holds " + std::to_string(size) + " bytes, its header announces " +
                 (countable ? std::to_string(expected) : std::string("more than 2^64")) + ".");

    const auto directions = static_cast<std::uint64_t>(P);
    const auto length = static_cast<std::uint64_t>(L);
    const char* at = bytes + headerBytes;
    // Every read advances the shared cursor, so the order of the calls below is the order of the
    // record.
    auto readReals = [&at](matrix<float>& m, std::uint64_t rows, std::uint64_t cols) {
        m = matrix<float>(rows, cols);
        for (float& v : m.data) {
            v = readReal(at);
            at += 4;
        }
    };
    frequency = rate;
    readReals(azimut, 1, directions);
    readReals(elevation, 1, directions);
    readReals(left, directions, length);
    readReals(right, directions, length);
    table = matrix<std::int32_t>(1, static_cast<std::uint64_t>(T));
    for (std::int32_t& entry : table.data) {
        entry = readInteger(at);
        at += 4;
    }
    // After the exact size check, the flag is the last word and the cursor ends at bytes + size.
    scrambled = readInteger(at);

    for (const matrix<float>* m : {&azimut, &elevation, &left, &right})
        for (float v : m->data)
            if (!std::isfinite(v))
                fail(line::notFinite, readFunction, "The record holds values that are not finite.");
    // Entries must lie in [0, P), because measureDirections uses them as measurement positions.
    for (std::int32_t entry : table.data)
        if (entry < 0 || entry >= P)
            fail(line::entryRange, readFunction,
                 "The correspondence table names measurement " + std::to_string(entry) +
                     " of " + std::to_string(P) + ".");

    // With the flag set, crypto applies the inverse permutations and clears the flag.
    if (scrambled != 0)
        crypto();

    for (matrix<float>* ear : {&left, &right}) {
        // A silent ear is refused here, because its norm of 0 would make the gain in normalise
        // infinite.
        if (static_cast<float>(norm(*ear, "inf")) == 0.0f)
            fail(line::silentEar, readFunction, "An ear of the record holds only silence.");
        normalise(*ear);
    }
    checkdata();
    // Every failure above throws with status still false, though members read before that check
    // already hold the new record.
    status = true;
}

std::vector<char> hrirtools::writeHrirTables() const
{
    std::vector<char> out;
    // The reserved size is the same count as recordBytes: 20 bytes plus 4 per element.
    out.reserve(20 + 4 * (azimut.numel() + elevation.numel() + left.numel() + right.numel() +
                          table.numel()));
    appendInteger(out, frequency);
    // P is written as the number of azimuths and L as the sample count of the left ear.
    appendInteger(out, static_cast<std::int32_t>(azimut.numel()));
    appendInteger(out, static_cast<std::int32_t>(left.cols));
    appendInteger(out, static_cast<std::int32_t>(table.numel()));
    for (const matrix<float>* m : {&azimut, &elevation, &left, &right})
        for (float v : m->data)
            appendReal(out, v);
    for (std::int32_t entry : table.data)
        appendInteger(out, entry);
    appendInteger(out, scrambled);
    return out;
}

// Rows are permuted with an n×n matrix for the directions and samples with one for the sample
// count. With the flag set, Aᵀ·X·Bᵀ undoes A·X·B, because the transpose of a permutation matrix is
// its inverse, so calls that alternate restore the data. The flag toggles each time.
void hrirtools::crypto()
{
    const smatrix<double> A = permutation(left.rows);
    const smatrix<double> B = permutation(left.cols);
    if (scrambled != 0) {
        // Converted to float so that the products pair with the float ear matrices.
        const smatrix<float> At(transpose(A));
        const smatrix<float> Bt(transpose(B));
        left = mtimes(mtimes(At, left), Bt);
        right = mtimes(mtimes(At, right), Bt);
        scrambled = 0;
    } else {
        const smatrix<float> Af(A);
        const smatrix<float> Bf(B);
        left = mtimes(mtimes(Af, left), Bf);
        right = mtimes(mtimes(Af, right), Bf);
        scrambled = 1;
    }
}

// The dimensions are checked first, because the round trip below indexes azimut and elevation with
// table entries.
void hrirtools::checkdata() const
{
    if (azimut.numel() != elevation.numel())
        fail(line::azimutElevation, checkFunction, "Azimut and elevation dimensions must agree.");
    if (left.numel() != right.numel())
        fail(line::leftRight, checkFunction, "Left and right HRTF dimensions must agree.");
    if (azimut.numel() != left.rows)
        fail(line::positions, checkFunction, "Positions and HRTF dimensions must agree.");

    // Each measured direction is mapped to a table cell by sph2idx, then to a measurement through
    // the table, then back to that measurement's direction.
    const auto [az2, el2] = measureDirections(measureIndex(azimut, elevation));
    const matrix<double> unit(azimut.rows, azimut.cols, 1.0);
    const auto [x1, y1, z1] = sph2cart(azimut, elevation, unit);
    const auto [x2, y2, z2] = sph2cart(az2, el2, unit);
    // The directions are compared as points from sph2cart at radius 1, within 1e-6 in each
    // coordinate.
    if (largestDifference(x1, x2) > directionTolerance ||
        largestDifference(y1, y2) > directionTolerance ||
        largestDifference(z1, z2) > directionTolerance)
        fail(line::correspondence, checkFunction,
             "Corresponding table don't match to measures, please recompute data.");
}

matrix<std::int32_t> hrirtools::measureIndex(const matrix<float>& az, const matrix<float>& el) const
{
    return get(table, sph2idx(az, el));
}

std::tuple<matrix<float>, matrix<float>> hrirtools::measureDirections(
    const matrix<std::int32_t>& index) const
{
    matrix<std::uint64_t> positions(index.rows, index.cols);
    for (std::uint64_t k = 0; k < index.data.size(); ++k)
        positions.data[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(index.data[k]));
    return {get(azimut, positions), get(elevation, positions)};
}

}  // namespace fendra
