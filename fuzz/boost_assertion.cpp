// Boost's assertion handler for the fuzz build, which compiles every Boost
// header with BOOST_ENABLE_ASSERT_HANDLER: a failed BOOST_ASSERT aborts, so
// libFuzzer reports it, except for one assertion known to be wrong.
#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    // Boost 1.81's Beast asserts n >= 5 when parse_chunk_header resumes
    // after the last chunk, but "0\r\n" plus one byte (4 bytes) is a legal
    // state there and the code after the assertion handles it. Fixed
    // upstream by boostorg/beast pull request 2861 (2024); drop this once
    // the Boost in use has it.
    if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr)
        return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const* expr, char const* message, char const* function,
                          char const* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr,
                 message);
    std::abort();
}

}  // namespace boost
