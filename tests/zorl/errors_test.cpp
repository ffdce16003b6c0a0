/*
 * Drives fendra's argument checks into failing on purpose and compares what they report. The first
 * test provokes one failure in sph2idx, catches the thrown fendra::failure, and requires the same
 * report on standard output, with the file path taken from the caught exception. The second test
 * lists the checks as `check` rows, each with a label, an action that must throw, and the expected
 * line, function text and message. Every row goes to expectFailure under a scoped trace that names
 * it. Rows share a few fixed operands captured by reference, and the actions that modify a matrix
 * work on a local copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "expect.hpp"
#include "fendra/fftfilt.hpp"
#include "fendra/matrix.hpp"
#include "fendra/smatrix.hpp"

using fendra::ckiss;
using fendra::fftfilt;
using fendra::matrix;
using fendra::smatrix;

namespace {

TEST(fendraErrors, ReportIsWrittenToStandardOutputAndThrown)
{
    // Stays empty if nothing is thrown, so the path search below fails and reports it instead of
    // the test crashing.
    std::string file;
    // Capture starts before the call so that the report printed by the failing check lands in the
    // captured text rather than on the console.
    testing::internal::CaptureStdout();
    try {
        // A 1 × 2 row against a 2 × 1 column: the shapes differ, which is what the dimension check
        // refuses.
        fendra::sph2idx(matrix<float>{0, 0}, matrix<float>{{0}, {0}});
    } catch (const fendra::failure& f) {
        file = f.file();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // Only a suffix of the path is required here; the comparison below builds the whole expected
    // report from the path the exception carries.
    EXPECT_NE(file.find("src/matrix.cpp"), std::string::npos) << file;
    EXPECT_EQ(printed, "\nError in " + file +
                           " at line 5404 with function 'fendra::sph2idx':\n"
                           "Matrix dimensions must agree.\n\n");
}

// One expected failure: `what` labels the row in traces, `action` must throw, and `line`,
// `function` and `message` must match both the exception and the printed report.
struct check {
    const char* what;
    std::function<void()> action;
    int line;
    const char* function;
    std::string message;
};

TEST(fendraErrors, EveryCheckReportsItsLineFunctionAndMessage)
{
    // Messages shared by several rows are named once so that each row only refers to them.
    const std::string dimensions = "Matrix dimensions must agree.";
    const std::string bounds = "Index exceeds array bounds.";
    const std::string scalar =
        "Can't convert implicitly matrix to value because does not have a single element.";
    const std::string sizeDim =
        "When dimension is set, dim=0 count for all elements, dim=1 count for rows and dim=2 "
        "for column.";
    // Operands shared by the rows through reference capture; no row changes them, which is why the
    // rows that assign copy them first.
    const matrix<float> row2{1, 2};
    const matrix<float> col2{{1}, {2}};
    const matrix<float> m23(2, 3);
    const matrix<float> m32(3, 2);
    // s22 is a 2 × 2 holding values 1 and 2 at positions 0 and 3; s23 is a 2 × 3 with one value,
    // so its shape never matches s22's.
    const smatrix<double> s22(2, 2, {0, 3}, {1, 2});
    const smatrix<double> s23(2, 3, {0}, {1});

    // Each lambda runs inside expectFailure; rows that need none of the shared operands capture
    // nothing.
    const std::vector<check> checks = {
        {"float of two elements", [&] { (void)static_cast<float>(row2); }, 421,
         "fendra::matrix<float>::operator float", scalar},
        {"double of none", [] { (void)static_cast<double>(matrix<double>()); }, 421,
         "fendra::matrix<double>::operator double", scalar},
        {"size of two ints",
         [] { (void)static_cast<std::uint64_t>(matrix<std::int32_t>{1, 2}); }, 421,
         "fendra::matrix<int>::operator unsigned __int64", scalar},
        {"one element scaled by 2 × 2",
         [] {
             // A 1 × 1 scaled in place by a 2 × 2 must be refused with the dimension message.
             matrix<float> a{1};
             a *= matrix<float>(2, 2);
         },
         508, "fendra::matrix<float>::operator *=", dimensions},
        {"size(3)", [&] { (void)m23.size(3); }, 765, "fendra::matrix<float>::size", sizeDim},
        {"size(-1)", [] { (void)matrix<std::uint64_t>(1, 1).size(-1); }, 765,
         "fendra::matrix<unsigned __int64>::size", sizeDim},
        {"2 × 3 + 3 × 2", [&] { (void)(m23 + m32); }, 1280, "fendra::operator +", dimensions},
        {"1 × 2 - 2 × 1", [&] { (void)(row2 - col2); }, 1345, "fendra::operator -", dimensions},
        {"1 × 0 * 2 × 2", [] { (void)(matrix<float>(1, 0) * matrix<float>(2, 2)); }, 1394,
         "fendra::operator *", dimensions},
        {"cart2sph", [&] { (void)fendra::cart2sph(row2, row2, col2); }, 2123, "fendra::cart2sph",
         dimensions},
        {"get with a 2 × 2 position matrix",
         [&] { (void)fendra::get(m23, matrix<std::uint64_t>(2, 2), matrix<std::uint64_t>{0}); },
         3276, "fendra::get", "Array indices must be vectors."},
        {"get with no columns",
         [&] { (void)fendra::get(m23, matrix<std::uint64_t>{0}, matrix<std::uint64_t>(1, 0)); },
         3276, "fendra::get", "Array indices must be vectors."},
        {"maximum", [] { (void)fendra::maximum(matrix<double>{1, 2}, matrix<double>{1, 2, 3}); },
         4114, "fendra::maximum", dimensions},
        {"minimum", [&] { (void)fendra::minimum(row2, matrix<double>{{1}, {2}}); }, 4366,
         "fendra::minimum", dimensions},
        {"norm max", [&] { (void)fendra::norm(row2, "max"); }, 4492, "fendra::norm",
         "The only norms available are 1, 2 and inf."},
        {"sph2cart", [&] { (void)fendra::sph2cart(row2, row2, matrix<double>{1}); }, 5363,
         "fendra::sph2cart", dimensions},
        {"sph2idx", [&] { (void)fendra::sph2idx(row2, col2); }, 5404, "fendra::sph2idx",
         dimensions},
        {"mtimes 2 × 3 by 2 × 3", [&] { (void)fendra::mtimes(m23, m23); }, 5757, "fendra::tgemm",
         dimensions},
        {"tgemm into a wrong shape",
         [&] {
             // r has m23's shape, but a 2 × 3 times a 3 × 2 gives a 2 × 2, so the output shape
             // trips the same check as the mtimes row above.
             matrix<float> r(2, 3);
             fendra::tgemm(1.0f, m23, m32, 0.0f, r);
         },
         5757, "fendra::tgemm", dimensions},

        {"positions and values", [] { smatrix<double>(2, 3, {1, 2}, {1}); }, 283,
         "fendra::smatrix<double>::smatrix", dimensions},
        {"position 6 of 2 × 3", [] { smatrix<double>(2, 3, {6}, {1}); }, 294,
         "fendra::smatrix<double>::smatrix", bounds},
        {"triplet lengths", [] { smatrix<double>(2, 3, {0, 1}, {0}, {1, 2}); }, 317,
         "fendra::smatrix<double>::smatrix", dimensions},
        {"triplet column 3 of 2 × 3", [] { smatrix<double>(2, 3, {0}, {3}, {1}); }, 324,
         "fendra::smatrix<double>::smatrix", bounds},
        {"+= other shape",
         [&] {
             // A copy, because s22 is const and the compound assignment needs a mutable left side.
             smatrix<double> a = s22;
             a += s23;
         },
         431, "fendra::smatrix<double>::operator +=", dimensions},
        {"-= other shape",
         [&] {
             smatrix<double> a = s22;
             a -= s23;
         },
         470, "fendra::smatrix<double>::operator -=", dimensions},
        {"*= other shape",
         [&] {
             smatrix<double> a = s22;
             a *= s23;
         },
         499, "fendra::smatrix<double>::operator *=", dimensions},
        {"read at 4 of 2 × 2", [&] { (void)s22(4); }, 551, "fendra::smatrix<double>::operator ()",
         bounds},
        {"write at 4 of 2 × 2",
         [&] {
             smatrix<double> a = s22;
             a(4) = 1;
         },
         591, "fendra::smatrix<double>::operator ()", bounds},
        {"write at row 0, column 2 of 2 × 2",
         [&] {
             smatrix<double> a = s22;
             a(0, 2) = 1;
         },
         695, "fendra::smatrix<double>::operator ()", "Indices exceed array bounds."},
        {"check of descending positions",
         [] {
             // The fields are set directly, past the constructor's checks, so that check() itself
             // meets the descending positions 3 then 1.
             smatrix<float> a(2, 2, 2);
             a.index = {3, 1};
             a.value = {1, 1};
             a.check();
         },
         758, "fendra::smatrix<float>::check", "Sparse matrix indices are not sorted."},
        {"check of position 4 in 2 × 2",
         [] {
             // Positions of a 2 × 2 run from 0 to 3, so position 4 is the only thing check() can
             // refuse here.
             smatrix<double> a(2, 2, 1);
             a.index = {4};
             a.value = {1};
             a.check();
         },
         764, "fendra::smatrix<double>::check", bounds},
        {"sparse × dense", [&] { (void)fendra::mtimes(s23, matrix<double>(2, 2)); }, 1649,
         "fendra::mtimes", dimensions},
        {"dense × sparse", [&] { (void)fendra::mtimes(matrix<double>(2, 3), s22); }, 1670,
         "fendra::mtimes", dimensions},
        {"sparse × sparse", [&] { (void)fendra::mtimes(s23, s23); }, 1691, "fendra::mtimes",
         dimensions},
        {"sparse tgemm",
         [&] {
             // r is 3 × 3, while the product of two 2 × 2 matrices is 2 × 2.
             smatrix<double> r(3, 3, 0);
             fendra::tgemm(1.0, s22, s22, 0.0, r);
         },
         2134, "fendra::tgemm", dimensions},

        {"fft size 1000", [] { fftfilt(1000); }, 62, "fendra::fftfilt::fftfilt",
         "Audio buffer size must be of multiple 2."},
        {"fft size 0", [] { fftfilt(0); }, 62, "fendra::fftfilt::fftfilt",
         "Audio buffer size must be of multiple 2."},
        {"forward of 1025 samples",
         [] {
             // Forward takes at most as many samples as the filter size; 1025 is one over 1024.
             fftfilt f(1024);
             matrix<ckiss> out;
             f.fftforward(matrix<float>(1, 1025), out);
         },
         136, "fendra::fftfilt::fftforward", "Input buffer size must be smaller or equal to 1024"},
        {"backward of 512 bins",
         [] {
             // A 1024-point filter works with 1024 / 2 + 1 = 513 bins, so 512 bins are one short.
             fftfilt f(1024);
             matrix<float> out(1, 16);
             f.fftbackward(matrix<ckiss>(1, 512), out);
         },
         79, "fendra::fftfilt::fftbackward", "Input buffer size must be equal to 513"},
        {"backward of 2 rows into 3",
         [] {
             // The output must have as many rows as the spectrum: 3 against 2.
             fftfilt f(1024);
             matrix<float> out(3, 16);
             f.fftbackward(matrix<ckiss>(2, 513), out);
         },
         83, "fendra::fftfilt::fftbackward", "Output channel size must be equal to input."},
        {"backward into 1025 samples",
         [] {
             fftfilt f(1024);
             matrix<float> out(1, 1025);
             f.fftbackward(matrix<ckiss>(1, 513), out);
         },
         87, "fendra::fftfilt::fftbackward", "Ouput buffer size must be smaller or equal to 1024"},
    };
    // SCOPED_TRACE tags every failure raised in this pass with the row's label.
    for (const check& c : checks) {
        SCOPED_TRACE(c.what);
        expectFailure(c.action, c.line, c.function, c.message);
    }
}

}  // namespace
