// The base of the project's ordinary exceptions, which records where each one
// was raised, and the exception text: the one form in which any exception is
// shown in the log or on standard error. Fatal errors (std::bad_alloc,
// std::logic_error) deliberately do not derive from this base.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class Error : public std::runtime_error {
public:
    // The origin is taken from the call site; std::source_location would be
    // the modern spelling but does not compile under clang 14 with
    // libstdc++ 12, which the fuzz build uses.
    explicit Error(std::string const& message, char const* file = __builtin_FILE(),
                   unsigned line = __builtin_LINE());

    char const* file() const noexcept { return file_; }
    unsigned line() const noexcept { return line_; }

private:
    char const* file_;
    unsigned line_;
};

// A failed system call: "operation: system text", e.g.
// "Unable to bind socket: Address already in use". The operation may be
// empty, then the message is the system's text alone.
class SystemError : public Error {
public:
    SystemError(std::string_view operation, int errorNumber, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE());

    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

// The system's text for an error number, as strerror gives it.
std::string systemText(int errorNumber);

// "qualified::Type@file(line): message" for the project's exceptions, and
// "qualified::Type: message" for others, whose origin is unknown. The ": "
// and message are left out when the message is empty.
std::string exceptionText(std::exception const& error);

}  // namespace platform
