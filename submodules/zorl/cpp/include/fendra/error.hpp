// Argument checks of the fendra library and how a failed one surfaces.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace fendra {

// Thrown by `error` after the report is written. Catch it where a caller of the
// library can fall back to a safe state (set-up paths, block boundaries).
class failure : public std::runtime_error {
public:
    failure(const std::string& file, int line, const std::string& function,
            const std::string& message);

    const std::string& file() const noexcept { return record->file; }
    int line() const noexcept { return record->line; }
    const std::string& function() const noexcept { return record->function; }
    const std::string& message() const noexcept { return record->message; }

private:
    struct details {
        std::string file;
        int line;
        std::string function;
        std::string message;
    };
    // Shared so that copying the exception cannot throw.
    std::shared_ptr<const details> record;
};

// Writes the report of a failed check to standard output:
//
//   <empty line>
//   Error in <file> at line <line> with function '<function>':
//   <message>
//   <empty line>
//
// each line end flushing the stream, then throws `failure`. Never returns.
[[noreturn]] void error(const std::string& file, int line, const std::string& function,
                        const std::string& message);

}  // namespace fendra
