/*
 * Checks fendra's sparse matrix by example. It stores only nonzero entries: ascending linear
 * row-major positions in index, with matching numbers in value. expectStored compares those two
 * arrays directly, and dense expands a matrix through the const call operator so results can go
 * through expectMatrix. The tests cover building from position lists or row, column and value
 * triplets, read and write access, check, identity and narrowing, elementwise operators, and
 * products against hand-worked results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "expect.hpp"
#include "fendra/smatrix.hpp"

using fendra::matrix;
using fendra::smatrix;

namespace {

void expectStored(const smatrix<double>& m, const std::vector<std::uint64_t>& index,
                  const std::vector<double>& value)
{
    EXPECT_EQ(m.index, index);
    EXPECT_EQ(m.value, value);
}

// Dense copy, read through the const access.
matrix<double> dense(const smatrix<double>& m)
{
    matrix<double> d(m.rows, m.cols);
    // The const operator gives 0 where nothing is stored and adds no entry, so expanding leaves m
    // unchanged.
    for (std::uint64_t k = 0; k < m.rows * m.cols; ++k)
        d.data[k] = std::as_const(m)(k);
    return d;
}

TEST(fendraSparse, ListConstructionSortsSumsRepeatsAndDropsZeros)
{
    // Positions {5, 2, 5} are sorted to 2 and 5, and the two values at 5 are summed, 1 + 3 = 4.
    expectStored(smatrix<double>(2, 3, {5, 2, 5}, {1, 2, 3}), {2, 5}, {2, 4});
    expectStored(smatrix<double>(2, 3, {1, 1}, {2, -2}), {}, {});
    // Position 4 sums to 1 − 1 = 0 and is dropped, which leaves 5 at position 0 and 7 at position
    // 3.
    expectStored(smatrix<double>(2, 3, {4, 0, 4, 3}, {1, 5, -1, 7}), {0, 3}, {5, 7});
    // (1, 2) appears twice, 1.5 + 0.5 = 2, at linear position 1 · 3 + 2 = 5; (0, 1) lands at
    // position 1.
    const smatrix<double> fromTriplets(2, 3, {1, 0, 1}, {2, 1, 2}, {1.5, 2, 0.5});
    expectStored(fromTriplets, {1, 5}, {2, 2});
    expectMatrix(dense(fromTriplets), 2, 3, {0, 2, 0, 0, 0, 2});
}

TEST(fendraSparse, ReadAndWriteAccess)
{
    smatrix<double> m(3, 3, {1, 4, 7}, {10, 40, 70});
    EXPECT_EQ(std::as_const(m)(4), 40.0);
    EXPECT_EQ(std::as_const(m)(5), 0.0);
    EXPECT_EQ(std::as_const(m)(0), 0.0);
    EXPECT_EQ(std::as_const(m)(8), 0.0);
    expectStored(m, {1, 4, 7}, {10, 40, 70});

    // Writes insert new positions in sorted order. (2, 2) is position 8 and starts from 0; (1, 1)
    // is position 4 and adds 4 to the stored 40.
    m(5) = 50;
    m(0) = 1;
    m(2, 2) += 2;
    m(1, 1) += 4;
    expectStored(m, {0, 1, 4, 5, 7, 8}, {1, 10, 44, 50, 70, 2});
    // A write access that stores nothing leaves a 0 until the next check.
    m(3);
    // check removes the zero that m(3) left, so the arrays match the ones before that call.
    m.check();
    expectStored(m, {0, 1, 4, 5, 7, 8}, {1, 10, 44, 50, 70, 2});
}

TEST(fendraSparse, CheckAcceptsRepeatedButNotDescendingPositions)
{
    smatrix<double> m(2, 2, 2);
    m.index = {1, 1};
    m.value = {1, 2};
    // Equal neighbours pass, and only a decrease such as 3 then 1 is refused.
    EXPECT_NO_THROW(m.check());
    m.index = {3, 1};
    EXPECT_THROW(m.check(), fendra::failure);
    // Arrays of different lengths are refused rather than read past their end.
    m.index = {0, 1, 2};
    EXPECT_THROW(m.check(), fendra::failure);
}

TEST(fendraSparse, IdentityAndConversion)
{
    const smatrix<double> eye = fendra::speye(3);
    expectMatrix(dense(eye), 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    // Ones sit on the diagonal of a 2 × 3 matrix, at positions 0 and 1 · 3 + 1 = 4.
    const smatrix<double> wide = fendra::speye(2, 3);
    expectStored(wide, {0, 4}, {1, 1});
    EXPECT_EQ(wide.cols, 3u);

    // 1e−50 underflows to 0 in float and is dropped, and −1e300 becomes infinite.
    const smatrix<float> narrowed = smatrix<double>(1, 3, {0, 1, 2}, {1e-50, 0.5, -1e300});
    EXPECT_EQ(narrowed.index, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(narrowed.value[0], 0.5f);
    EXPECT_TRUE(std::isinf(narrowed.value[1]));
}

TEST(fendraSparse, ElementwiseOperations)
{
    const smatrix<double> a(2, 2, {0, 3}, {1, -2});
    const smatrix<double> two(1, 1, {0}, {2});

    smatrix<double> plus = a;
    // The 1 × 1 operand 2 reaches every position. At position 3, −2 + 2 cancels and is not stored.
    plus += two;
    expectMatrix(dense(plus), 2, 2, {3, 2, 2, 0});
    expectStored(plus, {0, 1, 2}, {3, 2, 2});

    smatrix<double> minus = a;
    minus -= smatrix<double>(2, 2, {0, 1}, {1, 5});
    expectStored(minus, {1, 3}, {-5, -2});

    smatrix<double> times = a;
    // Only positions stored in both operands survive the product: 1 · 4 at position 0.
    times *= smatrix<double>(2, 2, {0, 1}, {4, 5});
    expectStored(times, {0}, {4});

    expectStored(-a, {0, 3}, {-1, 2});
    // The 1 × 1 left side broadcasts: 1 − [1 0; 0 −2] = [0 1; 1 3].
    expectMatrix(dense(smatrix<double>(1, 1, {0}, {1}) - a), 2, 2, {0, 1, 1, 3});
    expectMatrix(dense(a - a), 2, 2, {0, 0, 0, 0});
    expectStored(a - a, {}, {});

    // A one-element operand that stores nothing holds 0.
    smatrix<double> unchanged = a;
    unchanged += smatrix<double>(1, 1, 0);
    expectStored(unchanged, {0, 3}, {1, -2});
    unchanged *= smatrix<double>(1, 1, 0);
    expectStored(unchanged, {}, {});
}

TEST(fendraSparse, ProductsAgainstHandComputedResults)
{
    expectMatrix(dense(fendra::mtimes(fendra::speye(3), fendra::speye(3))), 3, 3,
                 {1, 0, 0, 0, 1, 0, 0, 0, 1});

    // [1 0 2; 0 3 0] · [0 1; 4 0; 5 6] = [10 13; 12 0]
    const smatrix<double> a(2, 3, {0, 2, 4}, {1, 2, 3});
    const smatrix<double> b(3, 2, {1, 2, 4, 5}, {1, 4, 5, 6});
    const smatrix<double> ab = fendra::mtimes(a, b);
    // Entry (1, 1) of the product is 0, so only three entries are stored.
    expectStored(ab, {0, 1, 2}, {10, 13, 12});
    EXPECT_EQ(ab.rows, 2u);
    EXPECT_EQ(ab.cols, 2u);

    expectMatrix(fendra::mtimes(a, matrix<double>{{0, 1}, {4, 0}, {5, 6}}), 2, 2,
                 {10, 13, 12, 0});
    expectMatrix(fendra::mtimes(matrix<double>{{1, 0, 2}, {0, 3, 0}}, b), 2, 2, {10, 13, 12, 0});

    const smatrix<float> af = a;
    expectMatrix(fendra::mtimes(af, matrix<float>{{0, 1}, {4, 0}, {5, 6}}), 2, 2,
                 {10, 13, 12, 0});
    // [1 1] · [1 0 2; 0 3 0] = [1 3 2].
    expectMatrix(fendra::mtimes(matrix<float>{{1, 1}}, af), 1, 3, {1, 3, 2});

    // R := 2·A·B + 2·R, with an entry of R that cancels.
    smatrix<double> r(2, 2, {0, 3}, {-10, 1});
    // 2·[10 13; 12 0] + 2·[−10 0; 0 1]: entry (0, 0) gives 20 − 20 = 0 and is dropped.
    fendra::tgemm(2.0, a, b, 2.0, r);
    expectStored(r, {1, 2, 3}, {26, 24, 2});
}

}  // namespace
