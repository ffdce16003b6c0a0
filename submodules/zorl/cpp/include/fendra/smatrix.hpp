// fendra::smatrix: sparse matrix value of the fendra library. Only elements that
// differ from 0 are stored, each with its linear position row × cols + column.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "fendra/matrix.hpp"

namespace fendra {

// After `check`: `index` and `value` have the same length, `index` ascends,
// every position lies below rows × cols and no stored value is 0 (a stored NaN
// stays). Positions that are not stored hold 0.
//
// Defined for double; float supports the conversion from double, the
// placeholder construction, `check` and the products with dense matrices.
template <typename T>
class smatrix {
public:
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<std::uint64_t> index;
    std::vector<T> value;

    smatrix() = default;

    // n placeholder entries (position 0, value 0) for the caller to overwrite
    // with ascending positions and nonzero values.
    smatrix(std::uint64_t rowCount, std::uint64_t colCount, std::uint64_t n);

    // From linear positions and their values: sorted, repeated positions summed
    // in list order, zero sums dropped.
    smatrix(std::uint64_t rowCount, std::uint64_t colCount,
            const std::vector<std::uint64_t>& positions, const std::vector<T>& values);

    // From row positions, column positions and values, as above.
    smatrix(std::uint64_t rowCount, std::uint64_t colCount,
            const std::vector<std::uint64_t>& rowList, const std::vector<std::uint64_t>& colList,
            const std::vector<T>& values);

    // 32-bit copy of a 64-bit matrix; values that become 0 are dropped.
    template <typename U,
              typename = std::enable_if_t<std::is_same_v<U, double> && std::is_same_v<T, float>>>
    smatrix(const smatrix<U>& other) : rows(other.rows), cols(other.cols), index(other.index)
    {
        value.reserve(other.value.size());
        for (double v : other.value)
            value.push_back(static_cast<float>(v));
        check();
    }

    // Drops stored zeros, then verifies the ordering and the bounds.
    void check();

    // Element at linear position k (read through a const matrix).
    T operator()(std::uint64_t k) const;

    // Stored value at linear position k, inserted as 0 when absent.
    T& operator()(std::uint64_t k);

    // Stored value at (row, col), inserted as 0 when absent.
    T& operator()(std::uint64_t row, std::uint64_t col);

    // Elementwise in place. A one-element right operand applies its value to
    // every element of this matrix; otherwise both shapes must agree.
    smatrix& operator+=(const smatrix& other);
    smatrix& operator-=(const smatrix& other);
    smatrix& operator*=(const smatrix& other);

private:
    void assign(const std::vector<std::uint64_t>& positions, const std::vector<T>& values);
};

// −B.
template <typename T>
smatrix<T> operator-(const smatrix<T>& b);

// A − B; a one-element A is subtracted from elementwise.
template <typename T>
smatrix<T> operator-(const smatrix<T>& a, const smatrix<T>& b);

// R := alpha·A·B + beta·R in place.
template <typename T>
void tgemm(T alpha, const smatrix<T>& A, const smatrix<T>& B, T beta, smatrix<T>& R);

// Products: sparse × sparse gives a sparse matrix, a product with a dense
// matrix gives a dense one.
template <typename T>
smatrix<T> mtimes(const smatrix<T>& A, const smatrix<T>& B);
template <typename T>
matrix<T> mtimes(const smatrix<T>& A, const matrix<T>& B);
template <typename T>
matrix<T> mtimes(const matrix<T>& A, const smatrix<T>& B);

// rows × cols identity (1 on the main diagonal); a negative cols means rows.
smatrix<double> speye(std::uint64_t rows, std::int32_t cols = -1);

}  // namespace fendra
