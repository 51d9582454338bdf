/*
 * Runs real shell commands through executeShell and compares the returned status and output with
 * what the command must produce. Other tests look at what the shell takes over from the caller,
 * such as signals, standard input, directory, umask and environment, and at what is left in the
 * process afterwards. Several of them change state shared by the whole process, so they put it
 * back through a scoped object or by hand before the final checks.
 */
#include "platform/shell.hpp"

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "tests/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

using platform::executeShell;
using platform::Fd;

using test_support::lowestFreeFd;
using test_support::ScopedEnv;
using test_support::TempDir;

// Sets a signal's disposition for the lifetime of the object and then restores the one found at
// construction.
class ScopedSignal {
public:
    ScopedSignal(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        ::sigaction(signal, &action, &old_);
    }
    ~ScopedSignal() { ::sigaction(signal_, &old_, nullptr); }

private:
    int signal_;
    struct sigaction old_ {};
};

TEST(ExecuteShell, StatusIsExitCodeOrNegatedSignal) {
    struct Case {
        char const* command;
        int status;
    };
    // Exit codes run from 0 to 255, so a negative status can only mean a signal: SIGKILL is 9 and
    // gives -9. $$ is the shell itself, so it is the shell that dies here, not a child of it.
    Case const cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", -SIGKILL},
        {"kill -TERM $$", -SIGTERM},
        // A program that cannot be found is the shell's status, not an error.
        {"/nonexistent/run.sh", 127},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(executeShell(c.command).status, c.status);
    }
}

TEST(ExecuteShell, CapturesOutputByteForByte) {
    using namespace std::string_literals;
    struct Case {
        char const* name;
        char const* command;
        std::string output;
    };
    // "abcde" comes out in order only if both streams feed the same pipe. In the binary case the
    // octal \377 and \200 are the bytes 0xFF and 0x80, and the s suffix keeps the NULs in the
    // expected text.
    Case const cases[] = {
        {"nothing", "true", ""},
        {"standard error alone", "echo err >&2", "err\n"},
        {"both streams in write order", "printf a; printf b >&2; printf c; printf d >&2; printf e",
         "abcde"},
        {"invalid UTF-8 and NUL bytes", R"(printf '\377\000\200x\n\000')", "\xff\0\x80x\n\0"s},
        {"kept when the status is not zero", "printf kept; exit 4", "kept"},
        {"the shell's own arguments", R"(printf '%s %s' "$0" "$#")", "/bin/sh 0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(executeShell(c.command).output, c.output);
    }
}

TEST(ExecuteShell, GathersLargeOutputWhole) {
    // One byte either side of 4 KiB, and one byte more than a Linux pipe holds by default.
    for (std::size_t const size : {4095u, 4096u, 4097u, 65537u}) {
        SCOPED_TRACE(size);
        auto const result = executeShell("head -c " + std::to_string(size) + " /dev/zero");
        EXPECT_EQ(result.output, std::string(size, '\0'));
    }
    // Several MiB of distinct lines: any block dropped, doubled or reordered
    // shows. Far more than a pipe holds, so the shell only ends if the
    // output is read before it is waited for.
    std::string expected;
    // The numbers with their line feeds come to 3,388,895 bytes.
    for (int i = 1; i <= 500000; ++i) expected += std::to_string(i) + '\n';
    auto const result = executeShell("seq 1 500000; echo end >&2");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output == expected + "end\n") << "size " << result.output.size();
}

TEST(ExecuteShell, WaitsUntilABackgroundProcessClosesTheOutput) {
    // The background writer waits until the shell has ended (is a zombie, or
    // reaped), so "late" is written only after the shell's exit.
    auto const result = executeShell(
        "shell=$$\n"
        "( while read -r _ _ state _ < /proc/$shell/stat && [ \"$state\" != Z ]; do :; done\n"
        "  echo late ) 2>/dev/null &\n"
        "echo early");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "early\nlate\n");
}

TEST(ExecuteShell, DoesNotWaitForABackgroundProcessWithOutputElsewhere) {
    TempDir const dir;
    std::string const gate = (dir.path() / "gate").string();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The background cat cannot end before the test opens the gate, so the
    // call can only return if it does not wait for that process.
    auto call = std::async(std::launch::async, [&gate] {
        return executeShell("cat '" + gate + "' >/dev/null 2>&1 & echo started");
    });
    // Kept in a variable rather than asserted at once, since leaving the test here would strand
    // cat on a gate nobody opens.
    bool const returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Opening a FIFO for writing waits for a reader, here cat, and lets cat's own open return. cat
    // then ends when this descriptor is closed.
    Fd const writer(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    EXPECT_TRUE(returned);
    EXPECT_EQ(call.get().output, "started\n");
}

TEST(ExecuteShell, ShellGetsOnlyDescriptorsZeroToTwo) {
    // Deliberately without close-on-exec: the shell must not get them anyway.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd const readEnd(ends[0]), writeEnd(ends[1]);
    Fd const file(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(file);

    // ls runs as the shell's child, so its own directory descriptor is not
    // among the shell's.
    EXPECT_EQ(executeShell("ls /proc/$$/fd").output, "0\n1\n2\n");
}

TEST(ExecuteShell, SigpipeDispositionPassesToPrograms) {
    struct Case {
        char const* name;
        void (*handler)(int);
        char const* status;
    };
    // yes ends with 1 on a write error, or is killed by SIGPIPE (128 + 13).
    Case const cases[] = {
        {"ignored", SIG_IGN, "1\n"},
        {"default", SIG_DFL, "141\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Ignored and default dispositions both survive exec, so what is set here reaches yes
        // through the shell.
        ScopedSignal const disposition(SIGPIPE, c.handler);
        // true exits without reading, so yes soon writes to a pipe with no reader. Its status goes
        // to standard error because standard output is that pipe.
        EXPECT_EQ(executeShell("(yes 2>/dev/null; echo $? >&2) | true").output, c.status);
    }
}

TEST(ExecuteShell, SignalMaskPassesToTheShell) {
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    // exec: the shell clears the mask of the commands it forks, so only a
    // program that replaces the shell shows what the shell was started with.
    auto const result = executeShell("exec sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status");
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Must hold before the parse below, as std::stoull throws on empty output.
    ASSERT_EQ(result.status, 0);
    std::uint64_t const mask = std::stoull(result.output, nullptr, 16);
    // Signal n is bit n - 1 of the mask: where SIGUSR1 is 10, that is bit 9, or 0x200.
    EXPECT_TRUE(mask & (std::uint64_t{1} << (SIGUSR1 - 1))) << result.output;
}

TEST(ExecuteShell, ReadsTheCallersStandardInput) {
    // Copied to 3 or above to stay clear of the standard streams. If standard input was closed,
    // saved is empty and descriptor 0 is closed again below.
    Fd const saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    {
        // Both ends must be closed before the call: with a write end still open, cat would never
        // see the end of its input.
        Fd const readEnd(ends[0]), writeEnd(ends[1]);
        ASSERT_EQ(::dup2(readEnd.get(), STDIN_FILENO), STDIN_FILENO);
        // The 11 bytes fit in the pipe, so this does not block although nobody reads yet.
        ASSERT_EQ(::write(writeEnd.get(), "from stdin\n", 11), 11);
    }
    auto const result = executeShell("cat");
    if (saved) ::dup2(saved.get(), STDIN_FILENO);
    else ::close(STDIN_FILENO);
    EXPECT_EQ(result.output, "from stdin\n");
}

TEST(ExecuteShell, RunsWithTheCallersStateAtTheCall) {
    TempDir const dir;
    Fd const oldDir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(oldDir);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    mode_t const oldMask = ::umask(027);

    // The fifth field of the stat file is the process group, expected to equal the caller's own.
    std::string const command =
        "pwd -P; umask; read -r _ _ _ _ group _ < /proc/$$/stat; echo $group; "
        "printf %s \"$SHELL_TEST_VALUE\"";
    std::string const common =
        dir.path().string() + "\n0027\n" + std::to_string(::getpgrp()) + "\n";
    std::vector<std::string> outputs;
    // Two values in one process show that the environment is taken at each call. The quotes and
    // $HOME in the second must arrive unexpanded.
    for (char const* value : {"first", "second 'value' $HOME"}) {
        ScopedEnv const variable("SHELL_TEST_VALUE", value);
        outputs.push_back(executeShell(command).output);
    }

    ::umask(oldMask);
    ::fchdir(oldDir.get());
    EXPECT_EQ(outputs.at(0), common + "first");
    EXPECT_EQ(outputs.at(1), common + "second 'value' $HOME");
}

TEST(ExecuteShell, ShellIsNotChosenByTheEnvironment) {
    // echo and exit are built into the shell, so the command works without a usable PATH.
    ScopedEnv const path("PATH", "/nonexistent");
    ScopedEnv const shell("SHELL", "/bin/false");
    auto const result = executeShell("echo \"$0\"; exit 7");
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.output, "/bin/sh\n");
}

// Lowers the soft descriptor limit to the lowest free slot, so that the
// output pipe cannot be made.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        // The limit is one above the highest number allowed: if 5 is the lowest free slot, a limit
        // of 5 allows 0 to 4, all taken, and the next request fails with EMFILE. The hard limit is
        // unchanged, so the destructor may raise the soft one again.
        lowered.rlim_cur = static_cast<rlim_t>(lowestFreeFd());
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};

TEST(ExecuteShell, FailedPipeRaisesNamingTheCall) {
    NoFreeDescriptor const limit;
    try {
        executeShell("true");
        ADD_FAILURE() << "no exception";
    } catch (platform::SystemError const& error) {
        EXPECT_EQ(error.errorNumber(), EMFILE);
        EXPECT_STREQ(error.what(), "pipe2: Too many open files");
    }
}

TEST(ExecuteShell, LeavesNoDescriptorOrChildBehind) {
    int const freeBefore = lowestFreeFd();
    for (char const* command : {"echo out", "echo err >&2; exit 5", "kill -KILL $$",
                                "exec 1>&- 2>&-; exit 0", "", "ls /nonexistent"}) {
        SCOPED_TRACE(command);
        executeShell(command);
        int status;
        // With WNOHANG a running child would give 0 and an unreaped one its pid; -1 with ECHILD
        // means that no child is left.
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(lowestFreeFd(), freeBefore);
    }
    {
        NoFreeDescriptor const limit;
        EXPECT_THROW(executeShell("true"), platform::SystemError);
    }
    EXPECT_EQ(lowestFreeFd(), freeBefore);
}

TEST(ExecuteShell, ConcurrentCallsKeepTheirOutputsApart) {
    constexpr int threads = 8;
    constexpr int callsPerThread = 20;
    std::vector<std::future<int>> mismatches;
    for (int t = 0; t < threads; ++t) {
        mismatches.push_back(std::async(std::launch::async, [t] {
            int wrong = 0;
            for (int i = 0; i < callsPerThread; ++i) {
                // The tag, such as "3.17", is unique to one call, so output that strays into
                // another call is counted as wrong.
                std::string const tag = std::to_string(t) + "." + std::to_string(i);
                auto const result = executeShell("echo " + tag + "; exit " + std::to_string(i));
                if (result.output != tag + "\n" || result.status != i) ++wrong;
            }
            return wrong;
        }));
    }
    for (auto& m : mismatches) EXPECT_EQ(m.get(), 0);
}

}  // namespace
