// fendra::matrix: the dense two-dimensional array value of the fendra library,
// with its elementwise arithmetic, reductions, products, index operations and
// direction geometry.
//
// Every checked operation reports a failed check through fendra::error, which
// throws fendra::failure. Operations return new matrices with new storage;
// `resize`, `operator *=` and assignment work in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fendra/error.hpp"

namespace fendra {

static_assert(std::is_same_v<std::size_t, std::uint64_t>,
              "index matrices are used as matrices of size_t");

// One single-precision complex value; the layout (real part, then imaginary
// part) matches the complex type of common FFT libraries.
struct ckiss {
    float re;
    float im;
};
static_assert(sizeof(ckiss) == 2 * sizeof(float), "ckiss must be two packed floats");

template <typename T>
class matrix;

namespace detail {
float scalar_of(const matrix<float>& m);
double scalar_of(const matrix<double>& m);
std::uint64_t scalar_of(const matrix<std::int32_t>& m);
}  // namespace detail

// rows × cols elements stored row by row: element (i, j) is data[i * cols + j].
// A matrix is empty when rows × cols is 0; it may keep one nonzero dimension.
//
// Brace initialisation builds one row of values, as for std::vector:
// matrix<float>{2, 3} is the 1 × 2 row [2 3], matrix<float>(2, 3) is 2 × 3 zeros.
template <typename T>
class matrix {
public:
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<T> data;

    matrix() = default;

    // rowCount × colCount, every element set to fill.
    matrix(std::uint64_t rowCount, std::uint64_t colCount, T fill = T{})
        : rows(rowCount), cols(colCount), data(rowCount * colCount, fill)
    {
    }

    // 1 × 1 holding value.
    explicit matrix(T value) : rows(1), cols(1), data(1, value) {}

    // One row of the listed values; no values give 1 × 0. (A template only so
    // that a list of one-element rows, {{1}, {2}}, is read as rows.)
    template <typename U = T>
    matrix(std::initializer_list<typename std::enable_if_t<true, U>> values)
        : rows(1), cols(values.size()), data(values)
    {
    }

    // One row of the array's values.
    explicit matrix(std::vector<T> values)
        : rows(1), cols(values.size()), data(std::move(values))
    {
    }

    // One matrix row per listed row; the column count is the length of the
    // first row and every further row must have at least that many values.
    matrix(std::initializer_list<std::initializer_list<T>> rowList);

    // Conversion from a 64-bit matrix of the same shape: to float (nearest
    // 32-bit value) or to ckiss (imaginary part 0).
    template <typename U,
              typename = std::enable_if_t<std::is_same_v<U, double> &&
                                          (std::is_same_v<T, float> || std::is_same_v<T, ckiss>)>>
    matrix(const matrix<U>& other) : rows(other.rows), cols(other.cols)
    {
        data.reserve(other.data.size());
        for (double v : other.data) {
            if constexpr (std::is_same_v<T, float>)
                data.push_back(static_cast<float>(v));
            else
                data.push_back(ckiss{static_cast<float>(v), 0.0f});
        }
    }

    // The single element; fails unless the matrix holds exactly one.
    template <typename U = T, std::enable_if_t<std::is_same_v<U, float>, int> = 0>
    explicit operator float() const
    {
        return detail::scalar_of(*this);
    }
    template <typename U = T, std::enable_if_t<std::is_same_v<U, double>, int> = 0>
    explicit operator double() const
    {
        return detail::scalar_of(*this);
    }
    // Sign-extends the 32-bit element.
    template <typename U = T, std::enable_if_t<std::is_same_v<U, std::int32_t>, int> = 0>
    explicit operator std::uint64_t() const
    {
        return detail::scalar_of(*this);
    }

    // Element counts: dim 0 all elements, 1 rows, 2 columns.
    std::uint64_t size(int dim) const;

    std::uint64_t numel() const noexcept { return rows * cols; }
    bool empty() const noexcept { return rows * cols == 0; }

    // Unchecked element access, for loops that have sized their matrices.
    T& operator()(std::uint64_t i, std::uint64_t j) { return data[i * cols + j]; }
    const T& operator()(std::uint64_t i, std::uint64_t j) const { return data[i * cols + j]; }
    T& operator[](std::uint64_t k) { return data[k]; }
    const T& operator[](std::uint64_t k) const { return data[k]; }
    T* row(std::uint64_t i) { return data.data() + i * cols; }
    const T* row(std::uint64_t i) const { return data.data() + i * cols; }

    // Reshapes in place to newRows × newCols. Elements inside both the old and
    // the new shape keep their values, all others become fill. Keeping the
    // shape, or shrinking, never allocates.
    void resize(std::uint64_t newRows, std::uint64_t newCols, T fill = T{})
    {
        const bool sameLayout = data.empty() || (rows == 1 && newRows == 1) || cols == newCols;
        if (sameLayout) {
            data.resize(newRows * newCols, fill);
        } else {
            std::vector<T> reshaped(newRows * newCols, fill);
            const std::uint64_t keepRows = std::min(rows, newRows);
            const std::uint64_t keepCols = std::min(cols, newCols);
            for (std::uint64_t i = 0; i < keepRows; ++i)
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * cols), keepCols,
                            reshaped.begin() + static_cast<std::ptrdiff_t>(i * newCols));
            data.swap(reshaped);
        }
        rows = newRows;
        cols = newCols;
    }

    // Elementwise product in place. A one-element right operand scales every
    // element; otherwise both shapes must agree. Defined for float.
    matrix& operator*=(const matrix& other);
};

// Elementwise arithmetic on 32-bit matrices. A one-element operand on either
// side is applied to every element of the other; an empty operand gives an
// empty 0 × 0 result; otherwise the shapes must agree.
matrix<float> operator+(const matrix<float>& a, const matrix<float>& b);
matrix<float> operator-(const matrix<float>& a, const matrix<float>& b);
matrix<float> operator*(const matrix<float>& a, const matrix<float>& b);

inline matrix<float> operator+(const matrix<float>& a, float s) { return a + matrix<float>(s); }
inline matrix<float> operator+(float s, const matrix<float>& a) { return matrix<float>(s) + a; }
inline matrix<float> operator-(const matrix<float>& a, float s) { return a - matrix<float>(s); }
inline matrix<float> operator-(float s, const matrix<float>& a) { return matrix<float>(s) - a; }
inline matrix<float> operator*(const matrix<float>& a, float s) { return a * matrix<float>(s); }
inline matrix<float> operator*(float s, const matrix<float>& a) { return matrix<float>(s) * a; }

// Absolute value of every element.
matrix<float> abs(const matrix<float>& a);

// Square root of every element; a negative element gives NaN.
matrix<double> sqrt(const matrix<double>& a);

// 1 × 1 sum of all elements, added in storage order.
matrix<double> sum(const matrix<double>& a);

// 1 × 1 largest element. The first element is kept unless a later one is
// strictly greater, so a NaN only wins at position 0. An empty matrix gives an
// empty result. Defined for float, double and 64-bit unsigned elements.
template <typename T>
matrix<T> max(const matrix<T>& a);

// 1 × 1 entrywise norm over all elements: "1" sum of absolute values, "2"
// Euclidean, "inf" (or "INF", "Inf") largest absolute value. The norm of an
// empty matrix is 0.
matrix<float> norm(const matrix<float>& a, std::string_view type);

// Elementwise smaller / larger value in 64-bit, broadcasting as the arithmetic
// does. An equal pair, or a NaN on either side, gives the right operand.
matrix<double> minimum(const matrix<float>& a, const matrix<double>& b);
matrix<double> maximum(const matrix<double>& a, const matrix<double>& b);

// R := alpha·A·B + beta·R in place, a plain triple loop in 32-bit.
void tgemm(float alpha, const matrix<float>& A, const matrix<float>& B, float beta,
           matrix<float>& R);

// New matrix A·B.
matrix<float> mtimes(const matrix<float>& A, const matrix<float>& B);

// 1 × n row 0, 1, ..., n − 1; n = 0 gives 1 × 0.
matrix<std::uint64_t> colon(std::uint64_t n);

// Matrix of L's shape whose position k holds M.data[L[k]].
template <typename T>
matrix<T> get(const matrix<T>& M, const matrix<std::uint64_t>& L);

// (elements of I) × (elements of J) matrix with element (i, j) = M(I[i], J[j]);
// I and J must be vectors.
template <typename T>
matrix<T> get(const matrix<T>& M, const matrix<std::uint64_t>& I,
              const matrix<std::uint64_t>& J);

// Selection record: kind 1 selects source by the linear positions I, kind 2 by
// the row positions I and the column positions J. Converting it to a matrix
// performs the selection; any other kind gives an empty 0 × 0 matrix. The
// source must outlive the record. Defined for float, int and 64-bit unsigned.
template <typename T>
struct view {
    std::int32_t kind;
    matrix<std::uint64_t> I;
    matrix<std::uint64_t> J;
    const matrix<T>& source;

    operator matrix<T>() const;
};

// Positions of x in ascending order of their values; equal values keep their
// order. Same shape as x.
matrix<std::uint64_t> argsort(const matrix<std::uint64_t>& x);

// (first, group): first[g] is the lowest position holding the g-th smallest
// distinct value (1 × number of distinct values), group[p] the rank of x[p]
// among the distinct values (shape of x).
std::tuple<matrix<std::uint64_t>, matrix<std::uint64_t>> argunique(
    const matrix<std::uint64_t>& x);

// Directions in radians: azimuth in the horizontal plane from the x axis
// towards the y axis, elevation from that plane towards the z axis. All
// operands of one call must have the same shape.
//
// (x, y, z) from (azimuth, elevation, radius); with a 64-bit radius the results
// are 64-bit.
std::tuple<matrix<float>, matrix<float>, matrix<float>> sph2cart(const matrix<float>& az,
                                                                 const matrix<float>& el,
                                                                 const matrix<float>& r);
std::tuple<matrix<double>, matrix<double>, matrix<double>> sph2cart(const matrix<float>& az,
                                                                    const matrix<float>& el,
                                                                    const matrix<double>& r);

// (azimuth, elevation, radius) from (x, y, z); azimuth in [−π, π]. The origin
// gives (0, NaN, 0).
std::tuple<matrix<float>, matrix<float>, matrix<float>> cart2sph(const matrix<float>& x,
                                                                 const matrix<float>& y,
                                                                 const matrix<float>& z);

// Cell of a direction table in 1° steps: elevation step (0 for −90° to 180 for
// +90°) × 360 + azimuth step (0 to 359). A non-finite angle counts as 0.
matrix<std::uint64_t> sph2idx(const matrix<float>& az, const matrix<float>& el);

}  // namespace fendra
