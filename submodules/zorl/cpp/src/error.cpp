/*
 * Reports an error by printing the file, line, function and message to standard output and then
 * throwing a failure, whose what() text repeats them and whose shared record keeps each part
 * separately.
 */
#include "fendra/error.hpp"

#include <iostream>

namespace fendra {

failure::failure(const std::string& file, int line, const std::string& function,
                 const std::string& message)
    : std::runtime_error("Error in " + file + " at line " + std::to_string(line) +
                         " with function '" + function + "': " + message),
      record(std::make_shared<const details>(details{file, line, function, message}))
{
}

void error(const std::string& file, int line, const std::string& function,
           const std::string& message)
{
    std::cout << std::endl
              << "Error in " << file << " at line " << line << " with function '" << function
              << "':" << std::endl
              << message << std::endl
              << std::endl;
    // The message is already printed before the throw, so it is shown even when a caller catches
    // the failure and says nothing.
    throw failure(file, line, function, message);
}

}  // namespace fendra
