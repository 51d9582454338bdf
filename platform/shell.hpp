// Runs one command line through the system shell, "/bin/sh -c", and gathers
// everything it writes to standard output and standard error. It neither
// times out nor limits the output: the caller waits as long as the command,
// or anything it left holding the output open, runs.
#pragma once

#include <string>

namespace platform {

struct ShellResult {
    // The shell's exit code (0 to 255), or the negated number of the signal
    // that ended it.
    int status;
    // Standard output and standard error interleaved in the order written,
    // byte for byte.
    std::string output;
};

// The child inherits the caller's standard input, environment, working
// directory, umask and signal dispositions (an ignored SIGPIPE stays
// ignored); descriptors from 3 up never reach it. A shell that cannot be
// started, or any failing system call on the way, raises an Error.
ShellResult executeShell(std::string const& command);

}  // namespace platform
