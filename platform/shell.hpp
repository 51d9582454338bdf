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

// executeShell("echo out; echo err >&2; exit 3") gives {3, "out\nerr\n"}.
//
// The child inherits the caller's standard input, environment (as it is at
// the call), working directory, umask, process group, signal mask and
// ignored signals (an ignored SIGPIPE stays ignored); descriptors from 3 up
// never reach it. A command that fails, or a shell killed by a signal, is a
// status, not an exception. A shell that cannot be started, or any failing
// system call on the way, raises a SystemError naming the call. A started
// shell is always waited for, even when reading its output fails, and is
// never sent a signal. Safe to call from several threads at once.
ShellResult executeShell(std::string const& command);

}  // namespace platform
