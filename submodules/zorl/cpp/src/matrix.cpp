/*
 * Implements a dense row-major matrix template and the free functions over it: elementwise
 * arithmetic with one-element broadcasting, reductions and norms, products, index gathering, and
 * spherical–Cartesian conversion. The elementwise operators share broadcast, the products go
 * through tgemm, and view turns a stored index request into a matrix through one of the two get
 * overloads. Every size or index check ends in fail, which passes this file's name, a report line,
 * a function label and a message to error. Member templates are compiled here only for the element
 * types in the explicit instantiations.
 */
#include "fendra/matrix.hpp"

#include <cmath>
#include <numeric>
#include <string>

namespace fendra {

namespace {

// Report lines of the checks below. They are stable identifiers that callers
// and logs rely on, so they do not follow edits of this file. Checks without an
// entry here report their own source line.
namespace line {
constexpr int scalar = 421;
constexpr int timesAssign = 508;
constexpr int size = 765;
constexpr int plus = 1280;
constexpr int minus = 1345;
constexpr int times = 1394;
constexpr int argunique = 1914;
constexpr int cart2sph = 2123;
constexpr int get = 3276;
constexpr int maximum = 4114;
constexpr int minimum = 4366;
constexpr int norm = 4492;
constexpr int sph2cart = 5363;
constexpr int sph2idx = 5404;
constexpr int tgemm = 5757;
}  // namespace line

constexpr const char* dimensionsMessage = "Matrix dimensions must agree.";
constexpr const char* boundsMessage = "Index exceeds array bounds.";

// Marked noreturn, so size, norm and the other checks need no value after a failing branch.
[[noreturn]] void fail(int at, const std::string& function, const std::string& message)
{
    error(__FILE__, at, function, message);
}

// Gives the type spelling used in error labels; any type other than the four tested here gets the
// ckiss spelling.
template <typename T>
constexpr const char* elementName()
{
    if constexpr (std::is_same_v<T, float>)
        return "float";
    else if constexpr (std::is_same_v<T, double>)
        return "double";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "unsigned __int64";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "int";
    else
        return "fendra::ckiss";
}

template <typename T>
std::string memberText(const char* member)
{
    return std::string("fendra::matrix<") + elementName<T>() + ">::" + member;
}

bool sameShape(std::uint64_t rowsA, std::uint64_t colsA, std::uint64_t rowsB,
               std::uint64_t colsB)
{
    return rowsA == rowsB && colsA == colsB;
}

template <typename A, typename B>
bool sameShape(const matrix<A>& a, const matrix<B>& b)
{
    return sameShape(a.rows, a.cols, b.rows, b.cols);
}

// Elementwise rule with one-element broadcasting from either side.
template <typename R, typename A, typename B, typename Op>
matrix<R> broadcast(const matrix<A>& a, const matrix<B>& b, Op op, int at, const char* function)
{
    const std::uint64_t na = a.numel();
    const std::uint64_t nb = b.numel();
    // e is 0 when either side is empty, making the result 0x0. An empty operand then yields an
    // empty result against a one-element operand, but against any other shape the check below
    // still applies.
    const std::uint64_t e = (na > 0 && nb > 0) ? 1 : 0;
    // Each dimension takes the larger extent, so a 1x1 against a 2x3 gives 2x3 with entry k equal
    // to op(a[0], b[k]).
    matrix<R> result(std::max(a.rows, b.rows) * e, std::max(a.cols, b.cols) * e);
    const std::uint64_t n = result.numel();
    if (na == 1) {
        for (std::uint64_t k = 0; k < n; ++k)
            result.data[k] = op(a.data[0], b.data[k]);
    } else if (nb == 1) {
        for (std::uint64_t k = 0; k < n; ++k)
            result.data[k] = op(a.data[k], b.data[0]);
    } else if (!sameShape(a, b)) {
        fail(at, function, dimensionsMessage);
    } else {
        for (std::uint64_t k = 0; k < n; ++k)
            result.data[k] = op(a.data[k], b.data[k]);
    }
    return result;
}

struct cartesian {
    float x;
    float y;
    float z;
};

struct spherical {
    float az;
    float el;
    float r;
};

// Azimuth turns from +x toward +y and elevation rises from the x–y plane, so (0, 0, r) maps to (r,
// 0, 0).
cartesian toCartesian(float az, float el, float r)
{
    const float cosEl = std::cos(el);
    return {(std::cos(az) * r) * cosEl, (std::sin(az) * r) * cosEl, std::sin(el) * r};
}

// The squared radius is summed in double before rounding to float; atan2 puts the azimuth in [−π,
// π] and asin puts the elevation in [−π/2, π/2].
spherical toSpherical(float x, float y, float z)
{
    const double dx = x;
    const double dy = y;
    const double dz = z;
    const double s = dy * dy + dx * dx + dz * dz;
    const auto r = static_cast<float>(std::sqrt(s));
    return {std::atan2(y, x), std::asin(z / r), r};
}

// The coordinate conversions index all three inputs with one k, so they need equal row and column
// counts, not just equal lengths.
template <typename A, typename B, typename C>
void requireSameShapes(const matrix<A>& a, const matrix<B>& b, const matrix<C>& c, int at,
                       const char* function)
{
    if (!sameShape(a, b) || !sameShape(a, c))
        fail(at, function, dimensionsMessage);
}

// True for 1xN or Nx1, including 1x1; a 0xN or Nx0 matrix fails because its smaller extent is 0.
bool isVector(const matrix<std::uint64_t>& m)
{
    return std::min(m.rows, m.cols) == 1;
}

}  // namespace

namespace detail {

// Only a matrix with exactly one element converts, so empty and multi-element matrices both fail.
float scalar_of(const matrix<float>& m)
{
    if (m.numel() != 1)
        fail(line::scalar, "fendra::matrix<float>::operator float",
             "Can't convert implicitly matrix to value because does not have a single element.");
    return m.data[0];
}

double scalar_of(const matrix<double>& m)
{
    if (m.numel() != 1)
        fail(line::scalar, "fendra::matrix<double>::operator double",
             "Can't convert implicitly matrix to value because does not have a single element.");
    return m.data[0];
}

std::uint64_t scalar_of(const matrix<std::int32_t>& m)
{
    if (m.numel() != 1)
        fail(line::scalar, "fendra::matrix<int>::operator unsigned __int64",
             "Can't convert implicitly matrix to value because does not have a single element.");
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(m.data[0]));
}

}  // namespace detail

// rows counts the inner lists and cols is the first one's length; a shorter later list fails and
// extra values are dropped, so {{1, 2}, {3, 4, 5}} gives 2x2 data 1, 2, 3, 4.
template <typename T>
matrix<T>::matrix(std::initializer_list<std::initializer_list<T>> rowList)
    : rows(rowList.size()), cols(rowList.size() == 0 ? 0 : rowList.begin()->size())
{
    data.reserve(rows * cols);
    for (const auto& listed : rowList) {
        if (listed.size() < cols)
            fail(__LINE__, memberText<T>("matrix"), dimensionsMessage);
        data.insert(data.end(), listed.begin(),
                    listed.begin() + static_cast<std::ptrdiff_t>(cols));
    }
}

template <typename T>
std::uint64_t matrix<T>::size(int dim) const
{
    switch (dim) {
    case 0:
        return rows * cols;
    case 1:
        return rows;
    case 2:
        return cols;
    default:
        fail(line::size, memberText<T>("size"),
             "When dimension is set, dim=0 count for all elements, dim=1 count for rows and "
             "dim=2 for column.");
    }
}

// Only the right operand broadcasts: a one-element other scales every entry, while a one-element
// this against a larger other fails the shape check.
template <typename T>
matrix<T>& matrix<T>::operator*=(const matrix& other)
{
    if (other.numel() == 1) {
        const T s = other.data[0];
        for (T& v : data)
            v *= s;
        return *this;
    }
    if (!sameShape(*this, other))
        fail(line::timesAssign, memberText<T>("operator *="), dimensionsMessage);
    for (std::uint64_t k = 0; k < data.size(); ++k)
        data[k] *= other.data[k];
    return *this;
}

// The constructor is emitted for four element types, size for those plus ckiss, and *= only for
// float and double.
template matrix<float>::matrix(std::initializer_list<std::initializer_list<float>>);
template matrix<double>::matrix(std::initializer_list<std::initializer_list<double>>);
template matrix<std::uint64_t>::matrix(
    std::initializer_list<std::initializer_list<std::uint64_t>>);
template matrix<std::int32_t>::matrix(std::initializer_list<std::initializer_list<std::int32_t>>);
template std::uint64_t matrix<float>::size(int) const;
template std::uint64_t matrix<double>::size(int) const;
template std::uint64_t matrix<std::uint64_t>::size(int) const;
template std::uint64_t matrix<std::int32_t>::size(int) const;
template std::uint64_t matrix<ckiss>::size(int) const;
template matrix<float>& matrix<float>::operator*=(const matrix<float>&);
template matrix<double>& matrix<double>::operator*=(const matrix<double>&);

// The three operators differ only in the lambda and label passed to broadcast, so they share its
// broadcasting and empty-operand rules.
matrix<float> operator+(const matrix<float>& a, const matrix<float>& b)
{
    return broadcast<float>(a, b, [](float x, float y) { return x + y; }, line::plus,
                            "fendra::operator +");
}

matrix<float> operator-(const matrix<float>& a, const matrix<float>& b)
{
    return broadcast<float>(a, b, [](float x, float y) { return x - y; }, line::minus,
                            "fendra::operator -");
}

matrix<float> operator*(const matrix<float>& a, const matrix<float>& b)
{
    return broadcast<float>(a, b, [](float x, float y) { return x * y; }, line::times,
                            "fendra::operator *");
}

matrix<float> abs(const matrix<float>& a)
{
    matrix<float> result(a.rows, a.cols);
    for (std::uint64_t k = 0; k < a.data.size(); ++k)
        result.data[k] = std::fabs(a.data[k]);
    return result;
}

matrix<double> sqrt(const matrix<double>& a)
{
    matrix<double> result(a.rows, a.cols);
    for (std::uint64_t k = 0; k < a.data.size(); ++k)
        result.data[k] = std::sqrt(a.data[k]);
    return result;
}

matrix<double> sum(const matrix<double>& a)
{
    matrix<double> total(1, 1, 0.0);
    for (double v : a.data)
        total.data[0] += v;
    return total;
}

// Empty input returns a default-constructed matrix, not a one-element one, which is why norm's inf
// case handles empty input before calling this.
template <typename T>
matrix<T> max(const matrix<T>& a)
{
    if (a.data.empty())
        return matrix<T>();
    T largest = a.data[0];
    for (std::uint64_t k = 1; k < a.data.size(); ++k)
        if (a.data[k] > largest)
            largest = a.data[k];
    return matrix<T>(largest);
}

template matrix<float> max(const matrix<float>&);
template matrix<double> max(const matrix<double>&);
template matrix<std::uint64_t> max(const matrix<std::uint64_t>&);

// The norm is taken over all elements regardless of shape: for [3, −4], "1" gives 7, "2" gives 5
// and "inf" gives 4. Empty input gives 0 for all three.
matrix<float> norm(const matrix<float>& a, std::string_view type)
{
    if (type == "1") {
        float total = 0.0f;
        for (float v : a.data)
            total += std::fabs(v);
        return matrix<float>(total);
    }
    if (type == "2") {
        // Squares are summed in double and only the root is rounded, so entries whose squares
        // exceed the float range still give a finite result.
        double squares = 0.0;
        for (float v : a.data) {
            const double magnitude = std::fabs(static_cast<double>(v));
            squares += magnitude * magnitude;
        }
        return matrix<float>(static_cast<float>(std::sqrt(squares)));
    }
    if (type == "inf" || type == "INF" || type == "Inf") {
        if (a.data.empty())
            return matrix<float>(0.0f);
        return max(abs(a));
    }
    // Matching is exact, so a spelling such as "iNf" ends here.
    fail(line::norm, "fendra::norm", "The only norms available are 1, 2 and inf.");
}

// When y > x is false, including equal values or a NaN on either side, b's value is returned.
matrix<double> minimum(const matrix<float>& a, const matrix<double>& b)
{
    return broadcast<double>(
        a, b, [](float x, double y) { return y > static_cast<double>(x) ? x : y; },
        line::minimum, "fendra::minimum");
}

matrix<double> maximum(const matrix<double>& a, const matrix<double>& b)
{
    return broadcast<double>(a, b, [](double x, double y) { return x > y ? x : y; },
                             line::maximum, "fendra::maximum");
}

// Computes R = alpha·A·B + beta·R in place. R must already be A.rows x B.cols, since shapes are
// checked, not resized. Each entry starts from beta·R(i, j) and adds (alpha·A(i, k))·B(k, j) with
// k in ascending order.
void tgemm(float alpha, const matrix<float>& A, const matrix<float>& B, float beta,
           matrix<float>& R)
{
    if (A.cols != B.rows || R.rows != A.rows || R.cols != B.cols)
        fail(line::tgemm, "fendra::tgemm", dimensionsMessage);
    for (std::uint64_t i = 0; i < R.rows; ++i) {
        for (std::uint64_t j = 0; j < R.cols; ++j) {
            float acc = beta * R(i, j);
            for (std::uint64_t k = 0; k < A.cols; ++k)
                acc = (alpha * A(i, k)) * B(k, j) + acc;
            R(i, j) = acc;
        }
    }
}

// Sizes R to the product and calls tgemm with beta 0, so a 2x3 times a 3x4 gives 2x4.
matrix<float> mtimes(const matrix<float>& A, const matrix<float>& B)
{
    matrix<float> R(A.rows, B.cols);
    tgemm(1.0f, A, B, 0.0f, R);
    return R;
}

// colon(4) is the 1x4 row [0, 1, 2, 3], zero-based to match the get overloads.
matrix<std::uint64_t> colon(std::uint64_t n)
{
    matrix<std::uint64_t> result(1, n);
    std::iota(result.data.begin(), result.data.end(), std::uint64_t{0});
    return result;
}

// Linear gather: the result has L's shape and entry k is M's row-major flat element L[k]. For a
// 2x3 M, L = [0, 5] picks the top-left and bottom-right entries.
template <typename T>
matrix<T> get(const matrix<T>& M, const matrix<std::uint64_t>& L)
{
    matrix<T> result(L.rows, L.cols);
    const std::uint64_t available = M.data.size();
    for (std::uint64_t k = 0; k < L.data.size(); ++k) {
        if (L.data[k] >= available)
            fail(__LINE__, "fendra::get", boundsMessage);
        result.data[k] = M.data[L.data[k]];
    }
    return result;
}

// The result is |I| x |J| with (i, j) taken from M(I[i], J[j]), so I = [1] and J = colon(M.cols)
// copy row 1. Both lists must be non-empty vectors, and every index is range-checked before
// copying.
template <typename T>
matrix<T> get(const matrix<T>& M, const matrix<std::uint64_t>& I,
              const matrix<std::uint64_t>& J)
{
    if (!isVector(I) || !isVector(J))
        fail(line::get, "fendra::get", "Array indices must be vectors.");
    for (std::uint64_t i : I.data)
        if (i >= M.rows)
            fail(__LINE__, "fendra::get", boundsMessage);
    for (std::uint64_t j : J.data)
        if (j >= M.cols)
            fail(__LINE__, "fendra::get", boundsMessage);
    matrix<T> result(I.data.size(), J.data.size());
    for (std::uint64_t i = 0; i < I.data.size(); ++i)
        for (std::uint64_t j = 0; j < J.data.size(); ++j)
            result(i, j) = M.data[I.data[i] * M.cols + J.data[j]];
    return result;
}

template <typename T>
view<T>::operator matrix<T>() const
{
    switch (kind) {
    case 1:
        return get(source, I);
    case 2:
        return get(source, I, J);
    default:
        return matrix<T>();
    }
}

template matrix<float> get(const matrix<float>&, const matrix<std::uint64_t>&);
template matrix<double> get(const matrix<double>&, const matrix<std::uint64_t>&);
template matrix<std::int32_t> get(const matrix<std::int32_t>&, const matrix<std::uint64_t>&);
template matrix<std::uint64_t> get(const matrix<std::uint64_t>&, const matrix<std::uint64_t>&);
template matrix<float> get(const matrix<float>&, const matrix<std::uint64_t>&,
                           const matrix<std::uint64_t>&);
template matrix<std::int32_t> get(const matrix<std::int32_t>&, const matrix<std::uint64_t>&,
                                  const matrix<std::uint64_t>&);
template matrix<std::uint64_t> get(const matrix<std::uint64_t>&, const matrix<std::uint64_t>&,
                                   const matrix<std::uint64_t>&);
template struct view<float>;
template struct view<std::int32_t>;
template struct view<std::uint64_t>;

// stable_sort keeps equal values in position order, so [5, 3, 5] gives [1, 0, 2].
matrix<std::uint64_t> argsort(const matrix<std::uint64_t>& x)
{
    matrix<std::uint64_t> order(x.rows, x.cols);
    std::iota(order.data.begin(), order.data.end(), std::uint64_t{0});
    std::stable_sort(order.data.begin(), order.data.end(),
                     [&x](std::uint64_t p, std::uint64_t q) { return x.data[p] < x.data[q]; });
    return order;
}

// first is 1 x (distinct count) and holds, for each distinct value in ascending order, the lowest
// position holding it; group has x's shape and holds each position's rank. For [5, 3, 5], first is
// [1, 0] and group is [1, 0, 1].
std::tuple<matrix<std::uint64_t>, matrix<std::uint64_t>> argunique(
    const matrix<std::uint64_t>& x)
{
    std::vector<std::uint64_t> distinct(x.data);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    matrix<std::uint64_t> first(1, distinct.size());
    matrix<std::uint64_t> group(x.rows, x.cols);
    if (x.data.empty())
        return {first, group};

    const matrix<std::uint64_t> order = argsort(x);
    std::uint64_t g = 0;
    first.data[0] = order.data[0];
    // The stable order makes the position that raises the value past distinct[g] the earliest one
    // holding the new value.
    for (std::uint64_t p : order.data) {
        if (x.data[p] > distinct[g]) {
            ++g;
            first.data[g] = p;
        }
        if (x.data[p] < distinct[g])
            fail(line::argunique, "fendra::argunique", "Unavailable case.");
        group.data[p] = g;
    }
    return {first, group};
}

std::tuple<matrix<float>, matrix<float>, matrix<float>> sph2cart(const matrix<float>& az,
                                                                 const matrix<float>& el,
                                                                 const matrix<float>& r)
{
    requireSameShapes(az, el, r, line::sph2cart, "fendra::sph2cart");
    matrix<float> x(az.rows, az.cols);
    matrix<float> y(az.rows, az.cols);
    matrix<float> z(az.rows, az.cols);
    for (std::uint64_t k = 0; k < az.data.size(); ++k) {
        const cartesian c = toCartesian(az.data[k], el.data[k], r.data[k]);
        x.data[k] = c.x;
        y.data[k] = c.y;
        z.data[k] = c.z;
    }
    return {x, y, z};
}

// std::cos and std::sin get float angles and return float, so only the products with r are carried
// in double.
std::tuple<matrix<double>, matrix<double>, matrix<double>> sph2cart(const matrix<float>& az,
                                                                    const matrix<float>& el,
                                                                    const matrix<double>& r)
{
    requireSameShapes(az, el, r, line::sph2cart, "fendra::sph2cart");
    matrix<double> x(az.rows, az.cols);
    matrix<double> y(az.rows, az.cols);
    matrix<double> z(az.rows, az.cols);
    for (std::uint64_t k = 0; k < az.data.size(); ++k) {
        const double cosAz = std::cos(az.data[k]);
        const double sinAz = std::sin(az.data[k]);
        const double cosEl = std::cos(el.data[k]);
        const double sinEl = std::sin(el.data[k]);
        x.data[k] = (cosAz * r.data[k]) * cosEl;
        y.data[k] = (sinAz * r.data[k]) * cosEl;
        z.data[k] = sinEl * r.data[k];
    }
    return {x, y, z};
}

// Inverts the float sph2cart per element: (0, 3, 4) gives azimuth π/2, elevation asin(0.8) and r
// 5.
std::tuple<matrix<float>, matrix<float>, matrix<float>> cart2sph(const matrix<float>& x,
                                                                 const matrix<float>& y,
                                                                 const matrix<float>& z)
{
    requireSameShapes(x, y, z, line::cart2sph, "fendra::cart2sph");
    matrix<float> az(x.rows, x.cols);
    matrix<float> el(x.rows, x.cols);
    matrix<float> r(x.rows, x.cols);
    for (std::uint64_t k = 0; k < x.data.size(); ++k) {
        const spherical s = toSpherical(x.data[k], y.data[k], z.data[k]);
        az.data[k] = s.az;
        el.data[k] = s.el;
        r.data[k] = s.r;
    }
    return {az, el, r};
}

matrix<std::uint64_t> sph2idx(const matrix<float>& az, const matrix<float>& el)
{
    if (!sameShape(az, el))
        fail(line::sph2idx, "fendra::sph2idx", dimensionsMessage);

    // 2π, π/2 and π/180 rounded to float; all step arithmetic stays in float so
    // that directions on cell borders fall the same way on every platform.
    constexpr float twoPi = 6.2831855f;
    constexpr float halfPi = 1.5707964f;
    constexpr float degree = 0.017453292f;

    matrix<std::uint64_t> cells(az.rows, az.cols);
    for (std::uint64_t k = 0; k < az.data.size(); ++k) {
        const float a0 = std::isfinite(az.data[k]) ? az.data[k] : 0.0f;
        const float e0 = std::isfinite(el.data[k]) ? el.data[k] : 0.0f;
        // The round trip folds elevations beyond the poles back (turning the
        // azimuth by π) and brings every azimuth into [−π, π].
        const cartesian c = toCartesian(a0, e0, 1.0f);
        const spherical s = toSpherical(c.x, c.y, c.z);
        // Adding 2π before fmod maps [−π, π] onto [0, 2π), so −90° becomes step 270; values just
        // below 2π round to 360, which is folded onto 0.
        auto azimuthStep = static_cast<std::int32_t>(std::round(std::fmod(s.az + twoPi, twoPi) / degree));
        if (azimuthStep == 360)
            azimuthStep = 0;
        // Adding π/2 makes the lower pole step 0 and the equator step 90.
        const auto elevationStep = static_cast<std::int32_t>(std::round((s.el + halfPi) / degree));
        cells.data[k] = static_cast<std::uint64_t>(elevationStep * 360 + azimuthStep);
    }
    return cells;
}

}  // namespace fendra
