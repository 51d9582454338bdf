// Any path without NUL, put into the script command line, reaches the real
// shells as exactly that path. Two steps, each judged by the real program:
//
// 1. /bin/sh runs the command line with chmod and bash as shell functions
//    that print their arguments: chmod must get "+x" and the path, then bash
//    "-c" and a command string, and nothing else may run or print.
// 2. That command string must be read by bash as the path as one word and
//    nothing else. Bash is run on it in restricted mode with every builtin
//    disabled and an empty PATH, so no word runs anything: a name with '/' is
//    refused, any other is not found. Tracing shows each command bash would
//    run, with its words. All it prints must equal what it prints for a
//    reference string, $'...' with every byte but the line feed as \xHH.
//
// Input: the path's bytes.
#include "main.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::Fd;

[[noreturn]] void fail(char const* what, std::string_view detail) {
    std::fprintf(stderr, "script_command_fuzz: %s:\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

[[noreturn]] void failSystem(char const* call, int error) {
    fail("system call failed", std::string(call) + ": " + std::strerror(error));
}

ssize_t readRetrying(int fd, char* buffer, std::size_t size) {
    ssize_t count;
    do
        count = ::read(fd, buffer, size);
    while (count < 0 && errno == EINTR);
    return count;
}

pid_t waitRetrying(pid_t pid, int& status) {
    pid_t waited;
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited;
}

// Everything a program did that can be seen from outside: its standard
// output and standard error in the order written, and how it ended.
struct Run {
    std::string output;
    int status = 0;  // as waitpid gives it

    bool operator==(Run const&) const = default;
};

// A scratch working directory and the environment for every program run
// here: no PATH to find anything on, the C locale, bash's start-up file that
// disables its builtins, nothing inherited.
class Sandbox {
public:
    Sandbox() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "script_command_fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) failSystem("mkdtemp", errno);
        directory_ = pattern;
        std::string const startup = directory_ + "/no-builtins";
        // The disabling itself is not traced; its output would only be noise.
        writeFile(startup,
                  "{ for b in $(compgen -b); do case $b in enable) ;; *) enable -n \"$b\" ;; esac; "
                  "done; enable -n enable; } 2>/dev/null\n");
        bashEnv_ = "BASH_ENV=" + startup;
        input_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!input_) failSystem("open /dev/null", errno);
    }
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;
    ~Sandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    Run run(std::vector<std::string> const& args) const {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) failSystem("pipe2", errno);
        Fd output(ends[0]);
        Fd writeEnd(ends[1]);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input_.get(), STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
        ::posix_spawn_file_actions_addchdir_np(&actions, directory_.c_str());
        std::vector<char*> argv;
        for (std::string const& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        char* envp[] = {const_cast<char*>("PATH=/nonexistent"), const_cast<char*>("LC_ALL=C"),
                        const_cast<char*>(bashEnv_.c_str()), nullptr};
        pid_t pid;
        int const error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0) failSystem("posix_spawn", error);
        writeEnd.reset();

        Run result;
        char buffer[4096];
        for (;;) {
            ssize_t const count = readRetrying(output.get(), buffer, sizeof buffer);
            if (count < 0) failSystem("read", errno);
            if (count == 0) break;
            result.output.append(buffer, static_cast<std::size_t>(count));
        }
        if (waitRetrying(pid, result.status) < 0) failSystem("waitpid", errno);
        return result;
    }

private:
    static void writeFile(std::string const& path, std::string_view contents) {
        Fd const file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) failSystem("open", errno);
        if (::write(file.get(), contents.data(), contents.size()) !=
            static_cast<ssize_t>(contents.size()))
            failSystem("write", errno);
    }

    std::string directory_;
    std::string bashEnv_;
    Fd input_;
};

// The shell functions that stand in for the programs: each prints its name,
// its argument count and its arguments, every one ended by a NUL.
constexpr std::string_view standIns =
    "chmod() { printf '%s\\0' chmod \"$#\" \"$@\"; }\n"
    "bash() { printf '%s\\0' bash \"$#\" \"$@\"; }\n";

std::string nulTerminated(std::initializer_list<std::string_view> fields) {
    std::string text;
    for (std::string_view const field : fields) {
        text += field;
        text += '\0';
    }
    return text;
}

constexpr std::string_view hexDigits = "0123456789abcdef";

// The path as one word of bash's text, written without single quotes.
std::string reference(std::string_view path) {
    if (path.empty()) return "''";
    std::string quoted = "$'";
    for (char const c : path) {
        // Line breaks stay as they are, so that bash counts the same lines
        // for both strings and its messages give the same line numbers.
        if (c == '\n') {
            quoted += c;
            continue;
        }
        auto const byte = static_cast<unsigned char>(c);
        quoted += "\\x";
        quoted += hexDigits[byte >> 4];
        quoted += hexDigits[byte & 0xF];
    }
    quoted += '\'';
    return quoted;
}

std::string describe(std::string_view path, std::string const& command) {
    std::string text = "path (hex):";
    for (char const c : path) {
        auto const byte = static_cast<unsigned char>(c);
        text += ' ';
        text += hexDigits[byte >> 4];
        text += hexDigits[byte & 0xF];
    }
    text += "\ncommand line: ";
    text += command;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static Sandbox const sandbox;
    std::string const path(reinterpret_cast<char const*>(data), size);
    if (path.find('\0') != path.npos) return -1;

    std::string const command = service::script_command_for(path);
    Run const shell = sandbox.run({"/bin/sh", "-c", std::string(standIns) + command});
    std::string const expected = nulTerminated({"chmod", "2", "+x", path, "bash", "2", "-c"});
    if (shell.status != 0 || shell.output.size() <= expected.size() ||
        !shell.output.starts_with(expected) || !shell.output.ends_with('\0'))
        fail("/bin/sh did not run chmod +x PATH && bash -c STRING and only that",
             describe(path, command) + "\nshell printed: " + shell.output);
    std::string const bashCommand =
        shell.output.substr(expected.size(), shell.output.size() - expected.size() - 1);
    if (bashCommand.find('\0') != bashCommand.npos)
        fail("bash was given more than the command string",
             describe(path, command) + "\nshell printed: " + shell.output);

    Run const bash = sandbox.run({"/bin/bash", "-r", "-x", "-c", bashCommand});
    Run const wanted = sandbox.run({"/bin/bash", "-r", "-x", "-c", reference(path)});
    if (bash != wanted)
        fail("bash read the command string as something other than the path alone",
             describe(path, command) + "\nbash printed: " + bash.output +
                 "\nfor the path alone: " + wanted.output);
    return 0;
}
