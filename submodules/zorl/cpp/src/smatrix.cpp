/*
 * Implements a sparse matrix stored as parallel vectors of row-major positions and values, kept
 * sorted with zeros removed, plus its arithmetic and its products with dense matrices.
 * Construction and the additive operators pass position and value lists to assign, which sums
 * repeats through argunique and calls check to drop zeros and verify order and bounds. Writes
 * through the non-const call operator insert zero entries that stay until the next check; tgemm
 * accumulates through them and checks at its end.
 */
#include "fendra/smatrix.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace fendra {

namespace {

// Report lines of the checks below: stable identifiers that do not follow edits
// of this file. Checks without an entry here report their own source line.
namespace line {
constexpr int listLengths = 283;
constexpr int listBounds = 294;
constexpr int tripletLengths = 317;
constexpr int tripletBounds = 324;
constexpr int plusAssign = 431;
constexpr int minusAssign = 470;
constexpr int timesAssign = 499;
constexpr int read = 551;
constexpr int write = 591;
constexpr int writeRowCol = 695;
constexpr int unsorted = 758;
constexpr int checkBounds = 764;
constexpr int sparseDense = 1649;
constexpr int denseSparse = 1670;
constexpr int sparseSparse = 1691;
constexpr int tgemm = 2134;
}  // namespace line

constexpr const char* dimensionsMessage = "Matrix dimensions must agree.";
constexpr const char* boundsMessage = "Index exceeds array bounds.";

[[noreturn]] void fail(int at, const std::string& function, const std::string& message)
{
    error(__FILE__, at, function, message);
}

template <typename T>
std::string memberText(const char* member)
{
    return std::string("fendra::smatrix<") + (std::is_same_v<T, float> ? "float" : "double") +
           ">::" + member;
}

template <typename T>
std::uint64_t numel(const smatrix<T>& m)
{
    return m.rows * m.cols;
}

template <typename T>
bool sameShape(const smatrix<T>& a, const smatrix<T>& b)
{
    return a.rows == b.rows && a.cols == b.cols;
}

// Value of a one-element operand; one that stores nothing holds 0.
template <typename T>
T singleValue(const smatrix<T>& m)
{
    return m.value.empty() ? T{0} : m.value[0];
}

// Operands whose arrays were filled by hand are not necessarily checked; the
// products derive rows and columns from the positions and must not read or
// write outside the matrices.
template <typename T>
void requireConsistent(const smatrix<T>& m, const char* function)
{
    if (m.index.size() != m.value.size())
        fail(__LINE__, function, dimensionsMessage);
    const std::uint64_t n = numel(m);
    for (std::uint64_t k : m.index)
        if (k >= n)
            fail(__LINE__, function, boundsMessage);
}

}  // namespace

// Creates n entries all at position 0 with value 0, bypassing assign and check; mtimes passes 0
// for an empty matrix.
template <typename T>
smatrix<T>::smatrix(std::uint64_t rowCount, std::uint64_t colCount, std::uint64_t n)
    : rows(rowCount), cols(colCount), index(n, 0), value(n, T{0})
{
}

template <typename T>
smatrix<T>::smatrix(std::uint64_t rowCount, std::uint64_t colCount,
                    const std::vector<std::uint64_t>& positions, const std::vector<T>& values)
    : rows(rowCount), cols(colCount)
{
    assign(positions, values);
}

// Triplet (row, col) becomes col + cols·row, so (1, 1) in a 3x4 matrix is 5; each pair is
// range-checked before assign sums repeats.
template <typename T>
smatrix<T>::smatrix(std::uint64_t rowCount, std::uint64_t colCount,
                    const std::vector<std::uint64_t>& rowList,
                    const std::vector<std::uint64_t>& colList, const std::vector<T>& values)
    : rows(rowCount), cols(colCount)
{
    if (rowList.size() != colList.size() || rowList.size() != values.size())
        fail(line::tripletLengths, memberText<T>("smatrix"), dimensionsMessage);
    std::vector<std::uint64_t> positions(rowList.size());
    for (std::uint64_t i = 0; i < rowList.size(); ++i) {
        if (rowList[i] >= rows || colList[i] >= cols)
            fail(line::tripletBounds, memberText<T>("smatrix"), boundsMessage);
        positions[i] = colList[i] + cols * rowList[i];
    }
    assign(positions, values);
}

// Positions [4, 1, 4] with values [2, 5, −2] give positions [1, 4] with sums [5, 0], and check
// keeps only 1 → 5. argunique's first entries follow ascending value, so the gathered positions
// are sorted and only the last needs a bounds test.
template <typename T>
void smatrix<T>::assign(const std::vector<std::uint64_t>& positions, const std::vector<T>& values)
{
    if (positions.size() != values.size())
        fail(line::listLengths, memberText<T>("smatrix"), dimensionsMessage);
    index.clear();
    value.clear();
    // Returning here also keeps back() below from reading an empty vector.
    if (positions.empty())
        return;

    const matrix<std::uint64_t> listed(positions);
    const auto [first, group] = argunique(listed);
    matrix<std::uint64_t> distinct = view<std::uint64_t>{1, first, {}, listed};
    if (distinct.data.back() >= rows * cols)
        fail(line::listBounds, memberText<T>("smatrix"), boundsMessage);

    std::vector<T> sums(distinct.data.size(), T{0});
    for (std::uint64_t i = 0; i < values.size(); ++i)
        sums[group.data[i]] = values[i] + sums[group.data[i]];
    index = std::move(distinct.data);
    value = std::move(sums);
    check();
}

// Compacts nonzero entries forward in their existing order, then verifies that positions do not
// decrease and the largest lies below rows·cols.
template <typename T>
void smatrix<T>::check()
{
    if (index.size() != value.size())
        fail(__LINE__, memberText<T>("check"), dimensionsMessage);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < value.size(); ++i) {
        if (value[i] != T{0}) {
            index[kept] = index[i];
            value[kept] = value[i];
            ++kept;
        }
    }
    index.resize(kept);
    value.resize(kept);
    for (std::uint64_t i = 1; i < kept; ++i)
        if (index[i] < index[i - 1])
            fail(line::unsorted, memberText<T>("check"), "Sparse matrix indices are not sorted.");
    if (kept > 0 && index.back() >= rows * cols)
        fail(line::checkBounds, memberText<T>("check"), boundsMessage);
}

// Binary search over the sorted positions; an unlisted position reads as 0 without changing the
// matrix.
template <typename T>
T smatrix<T>::operator()(std::uint64_t k) const
{
    if (k >= rows * cols)
        fail(line::read, memberText<T>("operator ()"), boundsMessage);
    const auto at = std::lower_bound(index.begin(), index.end(), k);
    if (at == index.end() || *at != k)
        return T{0};
    return value[static_cast<std::uint64_t>(at - index.begin())];
}

// An absent k gets a zero entry inserted at its sorted place, kept until check runs. The reference
// points into value, so a later insertion can move it.
template <typename T>
T& smatrix<T>::operator()(std::uint64_t k)
{
    if (k >= rows * cols)
        fail(line::write, memberText<T>("operator ()"), boundsMessage);
    const auto at = std::lower_bound(index.begin(), index.end(), k);
    const auto place = at - index.begin();
    if (at == index.end() || *at != k) {
        index.insert(at, k);
        value.insert(value.begin() + place, T{0});
    }
    return value[static_cast<std::uint64_t>(place)];
}

template <typename T>
T& smatrix<T>::operator()(std::uint64_t row, std::uint64_t col)
{
    if (row >= rows || col >= cols)
        fail(line::writeRowCol, memberText<T>("operator ()"), "Indices exceed array bounds.");
    return (*this)(row * cols + col);
}

// Appends other's entries to a copy of this one and lets assign add matching positions. A nonzero
// one-element other is appended at every position, storing the result fully; a one-element this
// against a larger other fails.
template <typename T>
smatrix<T>& smatrix<T>::operator+=(const smatrix& other)
{
    std::vector<std::uint64_t> positions(index);
    std::vector<T> values(value);
    if (numel(other) == 1) {
        const T b = singleValue(other);
        if (b != T{0}) {
            for (std::uint64_t k = 0; k < rows * cols; ++k) {
                positions.push_back(k);
                values.push_back(b);
            }
        }
    } else if (!sameShape(*this, other)) {
        fail(line::plusAssign, memberText<T>("operator +="), dimensionsMessage);
    } else {
        positions.insert(positions.end(), other.index.begin(), other.index.end());
        values.insert(values.end(), other.value.begin(), other.value.end());
    }
    assign(positions, values);
    check();
    return *this;
}

// As operator+= with the appended values negated, so equal entries cancel and check removes them.
template <typename T>
smatrix<T>& smatrix<T>::operator-=(const smatrix& other)
{
    std::vector<std::uint64_t> positions(index);
    std::vector<T> values(value);
    if (numel(other) == 1) {
        const T b = singleValue(other);
        if (b != T{0}) {
            for (std::uint64_t k = 0; k < rows * cols; ++k) {
                positions.push_back(k);
                values.push_back(-b);
            }
        }
    } else if (!sameShape(*this, other)) {
        fail(line::minusAssign, memberText<T>("operator -="), dimensionsMessage);
    } else {
        positions.insert(positions.end(), other.index.begin(), other.index.end());
        for (T v : other.value)
            values.push_back(-v);
    }
    assign(positions, values);
    check();
    return *this;
}

// Only stored positions can be nonzero in the product; other is read through the const call
// operator, so its missing positions give 0 and check drops those entries.
template <typename T>
smatrix<T>& smatrix<T>::operator*=(const smatrix& other)
{
    if (numel(other) == 1) {
        const T b = singleValue(other);
        for (T& v : value)
            v *= b;
    } else if (!sameShape(*this, other)) {
        fail(line::timesAssign, memberText<T>("operator *="), dimensionsMessage);
    } else {
        for (std::uint64_t i = 0; i < value.size(); ++i)
            value[i] *= other(index[i]);
    }
    check();
    return *this;
}

template <typename T>
smatrix<T> operator-(const smatrix<T>& b)
{
    smatrix<T> negated(b);
    negated *= smatrix<T>(1, 1, {0}, {T{-1}});
    return negated;
}

// A one-element a is broadcast through operator+='s scalar branch on −b, so 1 − B stores 1 − B(k)
// at every position.
template <typename T>
smatrix<T> operator-(const smatrix<T>& a, const smatrix<T>& b)
{
    if (numel(a) == 1) {
        smatrix<T> result = -b;
        result += a;
        return result;
    }
    smatrix<T> result(a);
    result -= b;
    return result;
}

// Scales R's stored values by beta, pairs each stored A(r, k) with the stored entries of B's row
// k, and adds each product into R(r, c), creating missing entries. The final check drops zeros,
// including those left by beta 0 or cancelling sums.
template <typename T>
void tgemm(T alpha, const smatrix<T>& A, const smatrix<T>& B, T beta, smatrix<T>& R)
{
    if (A.cols != B.rows || A.rows != R.rows || R.cols != B.cols)
        fail(line::tgemm, "fendra::tgemm", dimensionsMessage);
    requireConsistent(A, "fendra::tgemm");
    requireConsistent(B, "fendra::tgemm");

    for (T& v : R.value)
        v *= beta;

    // B's entries grouped by row, each group in storage order.
    std::vector<std::uint64_t> rowStart(A.cols + 1, 0);
    // Counts B's entries per row into rowStart[r + 1], and the prefix sum turns them into row
    // offsets: a 2x3 B with positions [1, 3, 5] counts [0, 1, 2], giving [0, 1, 3].
    for (std::uint64_t k : B.index)
        ++rowStart[k / B.cols + 1];
    for (std::uint64_t r = 0; r < A.cols; ++r)
        rowStart[r + 1] += rowStart[r];
    std::vector<std::uint64_t> byRow(B.index.size());
    // fill is each row's write cursor; visiting e in ascending order keeps each row in storage
    // order, giving byRow [0, 1, 2] in that example.
    std::vector<std::uint64_t> fill(rowStart.begin(), rowStart.end() - 1);
    for (std::uint64_t e = 0; e < B.index.size(); ++e)
        byRow[fill[B.index[e] / B.cols]++] = e;

    for (std::uint64_t a = 0; a < A.index.size(); ++a) {
        const std::uint64_t r = A.index[a] / A.cols;
        const std::uint64_t k = A.index[a] % A.cols;
        for (std::uint64_t slot = rowStart[k]; slot < rowStart[k + 1]; ++slot) {
            const std::uint64_t e = byRow[slot];
            T& target = R(r, B.index[e] % B.cols);
            target = (alpha * A.value[a]) * B.value[e] + target;
        }
    }
    R.check();
}

template <typename T>
smatrix<T> mtimes(const smatrix<T>& A, const smatrix<T>& B)
{
    if (A.cols != B.rows)
        fail(line::sparseSparse, "fendra::mtimes", dimensionsMessage);
    smatrix<T> R(A.rows, B.cols, 0);
    tgemm(T{1}, A, B, T{0}, R);
    return R;
}

// Each stored A(r, k) adds A(r, k) times row k of B into row r of R.
template <typename T>
matrix<T> mtimes(const smatrix<T>& A, const matrix<T>& B)
{
    if (A.cols != B.rows)
        fail(line::sparseDense, "fendra::mtimes", dimensionsMessage);
    requireConsistent(A, "fendra::mtimes");
    matrix<T> R(A.rows, B.cols);
    for (std::uint64_t a = 0; a < A.index.size(); ++a) {
        const std::uint64_t r = A.index[a] / A.cols;
        const std::uint64_t k = A.index[a] % A.cols;
        for (std::uint64_t j = 0; j < B.cols; ++j)
            R(r, j) = B(k, j) * A.value[a] + R(r, j);
    }
    return R;
}

// Each stored B(k, c) adds column k of A, scaled by B(k, c), into column c of R.
template <typename T>
matrix<T> mtimes(const matrix<T>& A, const smatrix<T>& B)
{
    if (A.cols != B.rows)
        fail(line::denseSparse, "fendra::mtimes", dimensionsMessage);
    requireConsistent(B, "fendra::mtimes");
    matrix<T> R(A.rows, B.cols);
    for (std::uint64_t b = 0; b < B.index.size(); ++b) {
        const std::uint64_t k = B.index[b] / B.cols;
        const std::uint64_t c = B.index[b] % B.cols;
        for (std::uint64_t j = 0; j < A.rows; ++j)
            R(j, c) = A(j, k) * B.value[b] + R(j, c);
    }
    return R;
}

// A negative cols gives a square matrix; ones fill the diagonal up to the smaller extent, so
// speye(2, 4) stores 1 at positions 0 and 5.
smatrix<double> speye(std::uint64_t rows, std::int32_t cols)
{
    const std::uint64_t columns = cols < 0 ? rows : static_cast<std::uint64_t>(cols);
    const std::uint64_t n = std::min(rows, columns);
    std::vector<std::uint64_t> diagonal(n);
    for (std::uint64_t i = 0; i < n; ++i)
        diagonal[i] = i;
    return smatrix<double>(rows, columns, diagonal, diagonal, std::vector<double>(n, 1.0));
}

template class smatrix<double>;
template class smatrix<float>;
template smatrix<double> operator-(const smatrix<double>&);
template smatrix<double> operator-(const smatrix<double>&, const smatrix<double>&);
template void tgemm(double, const smatrix<double>&, const smatrix<double>&, double,
                    smatrix<double>&);
template smatrix<double> mtimes(const smatrix<double>&, const smatrix<double>&);
template matrix<double> mtimes(const smatrix<double>&, const matrix<double>&);
template matrix<double> mtimes(const matrix<double>&, const smatrix<double>&);
template matrix<float> mtimes(const smatrix<float>&, const matrix<float>&);
template matrix<float> mtimes(const matrix<float>&, const smatrix<float>&);

}  // namespace fendra
