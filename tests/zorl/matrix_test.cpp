/*
 * Pins down fendra's dense matrix behaviour by example: elementwise arithmetic with one-element
 * broadcasting, NaN handling in minimum, maximum and max, norms and reductions, resizing,
 * construction and conversions, products, index lookups, sorting, and the spherical grid. Each
 * test builds small matrices by hand and compares their shape and contents through expectMatrix,
 * or single values through gtest. Contents are listed row by row, so {{1, 2}, {3, 4}} holds 1, 2,
 * 3, 4 in that order; the resize and linear get cases rely on this order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "expect.hpp"
#include "fendra/matrix.hpp"

using fendra::matrix;

namespace {

// Quiet NaN for the tests that check which operand or element wins when one of them is not a
// number.
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(fendraMatrix, ElementwiseArithmeticBroadcastsOneElementFromEitherSide)
{
    const matrix<float> square{{1, 2}, {3, 4}};
    // A 1 × 1 operand is spread over the other operand's shape, on either side: 1 + [1 2; 3 4]
    // gives [2 3; 4 5].
    expectMatrix(matrix<float>{1} + square, 2, 2, {2, 3, 4, 5});
    expectMatrix(square - matrix<float>{1}, 2, 2, {0, 1, 2, 3});
    // Broadcasting also works against a row: 5 − {1, 2} is {4, 3}.
    expectMatrix(matrix<float>{5} - matrix<float>{1, 2}, 1, 2, {4, 3});
    expectMatrix(matrix<float>{2} * matrix<float>{3}, 1, 1, {6});
    // Between equal shapes, * is elementwise rather than a matrix product, so each entry is
    // squared.
    expectMatrix(square * square, 2, 2, {1, 4, 9, 16});
    // A plain scalar on either side acts like a 1 × 1 matrix.
    expectMatrix(0.5f * square, 2, 2, {0.5f, 1, 1.5f, 2});
    expectMatrix(square + 1.0f, 2, 2, {2, 3, 4, 5});
    // Empty operands give an empty 0 × 0 result.
    expectMatrix(matrix<float>() + matrix<float>{1}, 0, 0, {});
    expectMatrix(matrix<float>(1, 0) - matrix<float>(1, 0), 0, 0, {});
}

TEST(fendraMatrix, MinimumAndMaximumGiveTheRightOperandOnTiesAndNaN)
{
    // Float and double operands combine. The double 2 broadcasts across the row, and the NaN on
    // the left gives way to it, so {1, NaN} becomes {1, 2}.
    expectMatrix(fendra::minimum(matrix<float>{1, nan}, matrix<double>(2.0)), 1, 2, {1.0, 2.0});
    // With NaN on the left, maximum again yields the right operand, −1.
    expectMatrix(fendra::maximum(matrix<double>(std::nan("")), matrix<double>(-1.0)), 1, 1,
                 {-1.0});
    // The renderer's elevation clamp, unpacked back into 32-bit.
    const matrix<float> clamped = fendra::maximum(
        fendra::minimum(matrix<float>{-2.0f, 0.25f, 2.0f}, matrix<double>(M_PI / 2)),
        matrix<double>(-M_PI / 2));
    // −2 is raised to −π/2, 2 is lowered to π/2, and 0.25 passes unchanged. The expected bounds
    // are π/2 rounded to float, because the double results narrow on assignment.
    expectMatrix(clamped, 1, 3,
                 {static_cast<float>(-M_PI / 2), 0.25f, static_cast<float>(M_PI / 2)});
}

TEST(fendraMatrix, ReductionsAndNorms)
{
    const matrix<float> v{3, -4};
    // The 2-norm of {3, −4} is √(9 + 16) = 5. The 1-norm adds magnitudes, 3 + 4 = 7. The infinity
    // norm takes the largest magnitude, 4.
    EXPECT_EQ(static_cast<float>(fendra::norm(v, "2")), 5.0f);
    EXPECT_EQ(static_cast<float>(fendra::norm(v, "1")), 7.0f);
    EXPECT_EQ(static_cast<float>(fendra::norm(v, "inf")), 4.0f);
    // Both spellings "inf" and "Inf" are accepted.
    EXPECT_EQ(static_cast<float>(fendra::norm(v, "Inf")), 4.0f);
    // A matrix is one vector to the norms: "1" is not a largest column sum.
    EXPECT_EQ(static_cast<float>(fendra::norm(matrix<float>{{1, -2}, {3, 4}}, "1")), 10.0f);
    // An empty matrix gives an infinity norm of 0.
    EXPECT_EQ(static_cast<float>(fendra::norm(matrix<float>(), "inf")), 0.0f);

    // A NaN after a number is skipped, so the result is 3. A leading NaN is returned as the result
    // (next line), so the outcome depends on where the NaN sits.
    EXPECT_EQ(static_cast<float>(fendra::max(matrix<float>{1, nan, 3})), 3.0f);
    EXPECT_TRUE(std::isnan(static_cast<float>(fendra::max(matrix<float>{nan, 5}))));
    // sum folds every entry of the 2 × 2 into one value: 1 + 2 + 3 + 4.5 = 10.5.
    EXPECT_EQ(static_cast<double>(fendra::sum(matrix<double>{{1, 2}, {3, 4.5}})), 10.5);
    expectMatrix(fendra::abs(matrix<float>{-1.5f, 2}), 1, 2, {1.5f, 2});
    // A negative entry gives NaN in its own place; the other entries are unaffected.
    const matrix<double> roots = fendra::sqrt(matrix<double>{4, -1});
    EXPECT_EQ(roots.data[0], 2.0);
    EXPECT_TRUE(std::isnan(roots.data[1]));
}

TEST(fendraMatrix, ResizeKeepsTheOverlappingBlock)
{
    // A target shape, with the contents expected after resizing [1 2; 3 4] to it using the fill
    // value 9.
    struct shape {
        std::uint64_t rows;
        std::uint64_t cols;
        std::vector<float> expected;
    };
    // Entries whose row and column both lie inside the old 2 × 2 keep their values, and the rest
    // take 9. So 3 × 3 gives rows {1, 2, 9}, {3, 4, 9} and {9, 9, 9}. The 2 × 1 case keeps column
    // 0, {1, 3}. With zero rows nothing is left.
    const shape cases[] = {
        {3, 3, {1, 2, 9, 3, 4, 9, 9, 9, 9}},
        {2, 1, {1, 3}},
        {1, 1, {1}},
        {1, 4, {1, 2, 9, 9}},
        {3, 2, {1, 2, 3, 4, 9, 9}},
        {0, 2, {}},
    };
    for (const shape& c : cases) {
        // A fresh matrix for each case, because resize changes it in place.
        matrix<float> m{{1, 2}, {3, 4}};
        m.resize(c.rows, c.cols, 9.0f);
        expectMatrix(m, c.rows, c.cols, c.expected);
    }
    matrix<float> empty;
    // Growing an empty matrix fills every entry with the given value.
    empty.resize(2, 2, 7.0f);
    expectMatrix(empty, 2, 2, {7, 7, 7, 7});
}

TEST(fendraMatrix, ConstructionAndConversions)
{
    // A flat list makes a row, so an empty one gives 1 × 0.
    expectMatrix(matrix<float>(std::initializer_list<float>{}), 1, 0, {});
    expectMatrix(matrix<std::uint64_t>(std::vector<std::uint64_t>{4, 5}), 1, 2, {4, 5});
    // The arguments are rows, columns and the fill value for all six entries.
    expectMatrix(matrix<float>(2, 3, 1.5f), 2, 3, {1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f});
    // A further row gives only as many values as the first one has.
    expectMatrix(matrix<float>{{1, 2}, {3, 4, 5}}, 2, 2, {1, 2, 3, 4});

    // Converting from double narrows each entry: 1e300 lies beyond float's range and becomes
    // +infinity.
    const matrix<float> narrowed = matrix<double>{0.1, 1e300};
    expectMatrix(narrowed, 1, 2, {0.1f, std::numeric_limits<float>::infinity()});
    // A real value converts to a ckiss element with the value in re and 0 in im.
    const matrix<fendra::ckiss> complexRow = matrix<double>{2.5};
    EXPECT_EQ(complexRow.data[0].re, 2.5f);
    EXPECT_EQ(complexRow.data[0].im, 0.0f);

    // A 1 × 1 matrix converts to its single element.
    EXPECT_EQ(static_cast<float>(matrix<float>{7}), 7.0f);
    // The conversion acts like an integer cast: int32 −1 becomes 2^64 − 1 as uint64.
    EXPECT_EQ(static_cast<std::uint64_t>(matrix<std::int32_t>(-1)),
              std::numeric_limits<std::uint64_t>::max());

    const matrix<float> m(2, 3);
    // size(0) is the element count, 2 · 3 = 6; size(1) is the row count and size(2) the column
    // count.
    EXPECT_EQ(m.size(0), 6u);
    EXPECT_EQ(m.size(1), 2u);
    EXPECT_EQ(m.size(2), 3u);
}

TEST(fendraMatrix, ScaleInPlace)
{
    matrix<float> a{{1, 2}, {3, 4}};
    // A 1 × 1 right side scales every entry by 3.
    a *= matrix<float>{3};
    expectMatrix(a, 2, 2, {3, 6, 9, 12});
    // An equal-shaped right side multiplies entry by entry: {3, 6, 9, 12} times {1, 0, −1, 2}
    // gives {3, 0, −9, 24}.
    a *= matrix<float>{{1, 0}, {-1, 2}};
    expectMatrix(a, 2, 2, {3, 0, -9, 24});
}

TEST(fendraProducts, AgainstHandComputedResults)
{
    // mtimes is the true matrix product: [1 2; 3 4] · [5; 6] = [1·5 + 2·6; 3·5 + 4·6] = [17; 39].
    expectMatrix(fendra::mtimes(matrix<float>{{1, 2}, {3, 4}}, matrix<float>{{5}, {6}}), 2, 1,
                 {17, 39});
    // [1 2 3] times a 3 × 2 matrix gives 1·1 + 3·2 = 7 and 2·1 + 3·(−1) = −1.
    expectMatrix(fendra::mtimes(matrix<float>{{1, 2, 3}}, matrix<float>{{1, 0}, {0, 1}, {2, -1}}),
                 1, 2, {7, -1});
    matrix<float> r{1};
    // tgemm(alpha, A, B, beta, R) leaves alpha·A·B + beta·R in R: 2·1·3 + 1·1 = 7.
    fendra::tgemm(2.0f, matrix<float>{1}, matrix<float>{3}, 1.0f, r);
    expectMatrix(r, 1, 1, {7});
    matrix<float> acc{{1, 1}, {1, 1}};
    // −1 · [1 2; 3 4] · I + 2 · ones gives 2 − 1, 2 − 2, 2 − 3 and 2 − 4.
    fendra::tgemm(-1.0f, matrix<float>{{1, 2}, {3, 4}}, matrix<float>{{1, 0}, {0, 1}}, 2.0f, acc);
    expectMatrix(acc, 2, 2, {1, 0, -1, -2});
}

TEST(fendraIndex, ColonGetAndView)
{
    // colon(n) lists 0 to n − 1 as a row, so colon(0) is an empty 1 × 0 row.
    expectMatrix(fendra::colon(1), 1, 1, {0});
    expectMatrix(fendra::colon(4), 1, 4, {0, 1, 2, 3});
    expectMatrix(fendra::colon(0), 1, 0, {});

    const matrix<float> m{{1, 2, 3}, {4, 5, 6}};
    // A row list and a column list select every pairing of the two. Rows 0 and 1 of column 2 give
    // 3 and 6, in a result shaped rows by columns, 2 × 1.
    expectMatrix(fendra::get(m, matrix<std::uint64_t>{0, 1}, matrix<std::uint64_t>{2}), 2, 1,
                 {3, 6});
    // A single list reads linear row-major positions and keeps the list's shape: position 5 holds
    // 6 and position 0 holds 1.
    expectMatrix(fendra::get(m, matrix<std::uint64_t>{{5}, {0}}), 2, 1, {6, 1});

    const matrix<float> source{5, 6, 7};
    // Converted to a matrix, this view holds source entries 2 and 0, {7, 5}. With 3 as the first
    // field and the same list, the result is an empty 0 × 0 matrix.
    const matrix<float> picked = fendra::view<float>{1, {2, 0}, {}, source};
    expectMatrix(picked, 1, 2, {7, 5});
    const matrix<float> none = fendra::view<float>{3, {2, 0}, {}, source};
    expectMatrix(none, 0, 0, {});
    const matrix<std::int32_t> table{10, 20, 30};
    const matrix<std::int32_t> rows = fendra::view<std::int32_t>{2, {0}, {1, 2}, table};
    expectMatrix(rows, 1, 2, {20, 30});
}

TEST(fendraIndex, PositionsOutsideTheSourceAreRefused)
{
    const matrix<float> m{{1, 2, 3}, {4, 5, 6}};
    // A linear position must be below the element count; 6 is one past the last entry of the 2 × 3
    // matrix.
    EXPECT_THROW(fendra::get(m, matrix<std::uint64_t>{6}), fendra::failure);
    // Column 3 of row 0 would land on element (1, 0) if it were not refused.
    EXPECT_THROW(fendra::get(m, matrix<std::uint64_t>{0}, matrix<std::uint64_t>{3}),
                 fendra::failure);
    // Row 2 does not exist in a two-row matrix.
    EXPECT_THROW(fendra::get(m, matrix<std::uint64_t>{2}, matrix<std::uint64_t>{0}),
                 fendra::failure);
}

TEST(fendraIndex, ArgsortIsStableAndArguniqueTakesTheLowestPositionOfATie)
{
    // Positions come out in ascending order of value, and equal values keep their input order: the
    // 3s at positions 0 and 2 come out as 0, then 2.
    expectMatrix(fendra::argsort(matrix<std::uint64_t>{3, 1, 3, 0}), 1, 4, {3, 1, 0, 2});
    // A matrix is sorted as its row-major sequence 2, 2, 1, 2, and the result keeps the 2 × 2
    // shape.
    expectMatrix(fendra::argsort(matrix<std::uint64_t>{{2, 2}, {1, 2}}), 2, 2, {2, 0, 1, 3});

    // first lists each distinct value's lowest position in ascending value order: 2 at 1, 5 at 0,
    // 7 at 3. group gives each element the rank of its value among the distinct values.
    const auto [first, group] = fendra::argunique(matrix<std::uint64_t>{5, 2, 5, 7});
    expectMatrix(first, 1, 3, {1, 0, 3});
    expectMatrix(group, 1, 4, {1, 0, 1, 2});

    // When all values are equal there is one group, first seen at position 0.
    const auto [onlyFirst, onlyGroup] = fendra::argunique(matrix<std::uint64_t>{4, 4, 4});
    expectMatrix(onlyFirst, 1, 1, {0});
    expectMatrix(onlyGroup, 1, 3, {0, 0, 0});

    // An empty input gives empty results of the same 1 × 0 shape.
    const auto [noFirst, noGroup] = fendra::argunique(matrix<std::uint64_t>(1, 0));
    expectMatrix(noFirst, 1, 0, {});
    expectMatrix(noGroup, 1, 0, {});
}

TEST(fendraGeometry, SphericalAndCartesianConversions)
{
    // Azimuths 0 and π/2 at elevation 0, with radii 1 and 2, put the points on the x and y axes.
    // cos(π/2) in float is not exactly 0, so that x is checked with a tolerance.
    const auto [x, y, z] = fendra::sph2cart(matrix<float>{0, static_cast<float>(M_PI / 2)},
                                            matrix<float>{0, 0}, matrix<float>{1, 2});
    EXPECT_EQ(x.data[0], 1.0f);
    EXPECT_EQ(y.data[0], 0.0f);
    EXPECT_EQ(z.data[0], 0.0f);
    EXPECT_NEAR(x.data[1], 0.0f, 1e-6f);
    EXPECT_EQ(y.data[1], 2.0f);
    EXPECT_EQ(z.data[1], 0.0f);

    // With a 64-bit radius the results are 64-bit; unpacking narrows them.
    matrix<float> xs;
    matrix<float> ys;
    matrix<float> zs;
    // Elevation π/2 with radius 3 points up the z axis.
    std::tie(xs, ys, zs) = fendra::sph2cart(matrix<float>{0}, matrix<float>{static_cast<float>(M_PI / 2)},
                                            matrix<double>(3.0));
    EXPECT_NEAR(xs.data[0], 0.0f, 1e-6f);
    EXPECT_EQ(zs.data[0], 3.0f);

    // The origin comes back with azimuth 0, a NaN elevation and radius 0. The point (0, 1, 0)
    // gives azimuth π/2, elevation 0 and radius 1.
    const auto [az, el, r] =
        fendra::cart2sph(matrix<float>{0, 0}, matrix<float>{0, 1}, matrix<float>{0, 0});
    EXPECT_EQ(az.data[0], 0.0f);
    EXPECT_TRUE(std::isnan(el.data[0]));
    EXPECT_EQ(r.data[0], 0.0f);
    EXPECT_EQ(az.data[1], static_cast<float>(M_PI / 2));
    EXPECT_EQ(el.data[1], 0.0f);
    EXPECT_EQ(r.data[1], 1.0f);
}

// Directions of the rendering presets, in degrees, converted as the renderer
// does (single-precision products with π/180) and looked up by |azimuth|.
TEST(fendraGeometry, Sph2idxFindsTheCellOfEveryPresetDirection)
{
    struct direction {
        int azimuth;
        int elevation;
    };
    // The expected cell is (90 + elevation) · 360 + azimuth, one row of 360 azimuth degrees per
    // elevation degree, with −90° as row 0. For example, {30, −5} gives 85 · 360 + 30 = 30630.
    const direction presets[] = {
        {45, 0},   {63, 0},   {89, 0},  {30, -5},  {53, -7}, {75, -7},  {95, 5},  {135, 7},
        {150, 7},  {30, 0},   {0, 0},   {0, -9},   {100, 0}, {135, 0},  {45, 45}, {135, 45},
    };
    const float degree = static_cast<float>(M_PI / 180);
    for (const direction& d : presets) {
        const float azimuth = static_cast<float>(d.azimuth) * degree;
        const float elevation = static_cast<float>(d.elevation) * degree;
        const matrix<std::uint64_t> cell =
            fendra::sph2idx(matrix<float>{azimuth}, matrix<float>{elevation});
        EXPECT_EQ(cell.data[0], static_cast<std::uint64_t>((90 + d.elevation) * 360 + d.azimuth))
            << d.azimuth << "°, " << d.elevation << "°";
    }
}

TEST(fendraGeometry, Sph2idxAtTheEdgesOfTheGrid)
{
    const float degree = static_cast<float>(M_PI / 180);
    struct edge {
        float azimuth;
        float elevation;
        std::uint64_t cell;
    };
    // Radians in, expected cell out. −π/2 of azimuth wraps to 270°, and 0.5236 rad (about π/6)
    // lands in elevation row 120. π, −π and 7π all reduce to 180°, and 359°, −89° lands in row 1.
    const edge cases[] = {
        {0.0f, 0.0f, 90 * 360},
        {static_cast<float>(-M_PI / 2), 0.0f, 90 * 360 + 270},
        {static_cast<float>(M_PI / 2), 0.5236f, 120 * 360 + 90},
        // Just below a full turn: the azimuth step rounds to 360, which is 0.
        {-0.001f, 0.0f, 90 * 360},
        {static_cast<float>(M_PI), 0.0f, 90 * 360 + 180},
        {static_cast<float>(-M_PI), 0.0f, 90 * 360 + 180},
        {359 * degree, -89 * degree, 1 * 360 + 359},
        // The single-precision π/2 lies just beyond the poles: the azimuth turns by π.
        {0.0f, 1.5707964f, 180 * 360 + 180},
        {0.0f, -1.5707964f, 0 * 360 + 180},
        // Beyond the pole the elevation folds back.
        {0.0f, 100 * degree, 170 * 360 + 180},
        {7 * static_cast<float>(M_PI), 0.0f, 90 * 360 + 180},
        // Angles that are not finite count as 0.
        {nan, 0.0f, 90 * 360},
        {10 * degree, std::numeric_limits<float>::infinity(), 90 * 360 + 10},
    };
    for (const edge& e : cases) {
        const matrix<std::uint64_t> cell =
            fendra::sph2idx(matrix<float>{e.azimuth}, matrix<float>{e.elevation});
        EXPECT_EQ(cell.data[0], e.cell) << e.azimuth << ", " << e.elevation;
    }
    // Every cell a lookup can produce lies inside the 181 × 360 table.
    matrix<float> az(1, 721);
    matrix<float> el(1, 721);
    // k from 0 to 720 sweeps azimuth from −π to π in half degrees and elevation from −π/2 to π/2
    // in quarter degrees, with both ends included.
    for (std::uint64_t k = 0; k < 721; ++k) {
        az.data[k] = static_cast<float>(k) * 0.5f * degree - static_cast<float>(M_PI);
        el.data[k] = static_cast<float>(k) * 0.25f * degree - static_cast<float>(M_PI / 2);
    }
    // The largest cell over the sweep must stay below 181 · 360 = 65160.
    EXPECT_LT(fendra::max(fendra::sph2idx(az, el)).data[0], 181u * 360u);
}

}  // namespace
