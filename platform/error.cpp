// Exception base and exception text; see error.hpp.
#include "platform/error.hpp"

#include <boost/core/demangle.hpp>

#include <cstring>
#include <typeinfo>

namespace platform {

// Messages are composed in full when an exception is constructed, while the type name and origin
// are added only when exceptionText formats it. The file name is kept as a bare pointer, so it
// must outlive the exception, as the __builtin_FILE() default does.
Error::Error(std::string const& message, char const* file, unsigned line)
    : std::runtime_error(message), file_(file), line_(line) {}

namespace {

// With an empty operation, as ConnectionError passes, no stray ": " leads the message.
std::string joinOperation(std::string_view operation, int errorNumber) {
    if (operation.empty()) return systemText(errorNumber);
    std::string message{operation};
    message += ": ";
    message += systemText(errorNumber);
    return message;
}

}  // namespace

SystemError::SystemError(std::string_view operation, int errorNumber, char const* file,
                         unsigned line)
    : Error(joinOperation(operation, errorNumber), file, line), errorNumber_(errorNumber) {}

std::string systemText(int errorNumber) {
    // Local to the call, so threads share no buffer; the returned string copies the text before it
    // goes.
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
    return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

std::string exceptionText(std::exception const& error) {
    // typeid on the reference gives the dynamic type, so an http::ConnectionError caught as
    // std::runtime_error still shows its own name.
    std::string text = boost::core::demangle(typeid(error).name());
    if (auto const* located = dynamic_cast<Error const*>(&error)) {
        text += '@';
        text += located->file();
        text += '(';
        text += std::to_string(located->line());
        text += ')';
    }
    std::string_view message = error.what();
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    return text;
}

}  // namespace platform
