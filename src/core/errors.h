// User-facing file, format and argument-value errors. Unlike internal failures they describe a problem with the caller's input
// or environment; the Python layer raises them as OSError and ValueError with the message unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace tandrel {

/// A file could not be created, opened or read ("Failed to ..."); raised in Python as OSError.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Content could not be written or parsed ("Failed to ..."); raised in Python as ValueError.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// An argument the caller gave is refused for its value (for example a gate matrix that is not unitary); raised
/// in Python as ValueError.
struct InvalidValue : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

/// The operating system's text for an errno value, with its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace tandrel
