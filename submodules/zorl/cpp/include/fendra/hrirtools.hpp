// fendra::hrirtools: one table of head-related impulse responses (HRIRs) for
// one sample rate: the measured directions, a left-ear and a right-ear response
// per direction, and a correspondence table that names, for every direction
// cell of `sph2idx`, the measurement to use.
//
// Record of a table (little-endian, 32-bit fields, no padding):
//
//   frequency, P, L, T                      integers
//   azimut[P], elevation[P]                 floats, radians
//   left[P × L], right[P × L]               floats, row by row
//   table[T]                                integers, T = 181 × 360
//   scrambled                               integer
//
// The record is 20 + 8P + 8PL + 4T bytes. While `scrambled` is non-zero, the
// rows and the samples of `left` and `right` are in the scrambled order of
// `crypto`.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "fendra/matrix.hpp"

namespace fendra {

class hrirtools {
public:
    // One entry per direction cell of `sph2idx`: 181 elevation rows × 360
    // azimuth columns.
    static constexpr std::int32_t cellCount = 181 * 360;

    bool status = false;          // a record was read and passed every check
    std::int32_t frequency = 0;   // sample rate the record states; not used otherwise
    matrix<float> azimut;         // 1 × P, radians
    matrix<float> elevation;      // 1 × P, radians
    matrix<float> left;           // P × L, left-ear response of direction p in row p
    matrix<float> right;          // P × L
    matrix<std::int32_t> table;   // 1 × T, measurement index of each direction cell
    std::int32_t scrambled = 0;   // non-zero while left and right are scrambled

    // Reads one record of `size` bytes: validates it before anything is
    // allocated (exact size for its header, T = cellCount, P ≥ 1, L ≥ 2,
    // finite values, table entries in [0, P), neither ear silent),
    // unscrambles, normalises each ear so that its largest absolute sample is
    // 0.9, runs `checkdata` and sets `status`. A refused record is reported
    // through fendra::error; the object is then to be discarded.
    void readHrirTables(const char* bytes, std::uint64_t size);

    // The record of the current fields, as they are (scrambled or not).
    std::vector<char> writeHrirTables() const;

    // Toggles `left` and `right` between plain and scrambled order (rows and
    // the samples within each row permuted) and toggles `scrambled`. Applying
    // it twice gives the same data and flag back.
    void crypto();

    // Consistency of the fields: matching counts, and every measured
    // direction finds, through its own cell, a measurement pointing the same
    // way.
    void checkdata() const;

    // The table entries at the cells of the directions (radians; matrices of
    // one shape); an integer matrix of that shape.
    matrix<std::int32_t> measureIndex(const matrix<float>& az, const matrix<float>& el) const;

    // Azimuths and elevations of the measurements with these indices.
    std::tuple<matrix<float>, matrix<float>> measureDirections(
        const matrix<std::int32_t>& index) const;
};

}  // namespace fendra
