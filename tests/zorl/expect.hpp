// Comparisons shared by the fendra tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fendra/error.hpp"
#include "fendra/matrix.hpp"

// Shape and elements, exactly.
template <typename T>
void expectMatrix(const fendra::matrix<T>& m, std::uint64_t rows, std::uint64_t cols,
                  const std::vector<T>& data)
{
    EXPECT_EQ(m.rows, rows);
    EXPECT_EQ(m.cols, cols);
    EXPECT_EQ(m.data, data);
}

// `action` must fail its check with this line, function text and message, and
// print the matching report.
inline void expectFailure(const std::function<void()>& action, int line,
                          const std::string& function, const std::string& message)
{
    std::optional<fendra::failure> caught;
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (const fendra::failure& f) {
        caught = f;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!caught) {
        ADD_FAILURE() << "no failure for " << function << ": " << message;
        return;
    }
    EXPECT_EQ(caught->line(), line) << function;
    EXPECT_EQ(caught->function(), function);
    EXPECT_EQ(caught->message(), message);
    EXPECT_EQ(printed, "\nError in " + caught->file() + " at line " + std::to_string(line) +
                           " with function '" + function + "':\n" + message + "\n\n");
}
