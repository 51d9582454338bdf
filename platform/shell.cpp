// Starts "/bin/sh -c" with posix_spawn, gathers its output to the end and
// reaps it. It never signals the shell and never gives up on it: a started
// shell is always waited for, whatever fails after the start.
#include "platform/shell.hpp"

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

extern char** environ;

namespace platform {

namespace {

constexpr char const* shellPath = "/bin/sh";
constexpr std::size_t readBlock = 4096;

ssize_t readRetrying(int fd, char* buffer, std::size_t size) {
    ssize_t count;
    do count = ::read(fd, buffer, size);
    while (count < 0 && errno == EINTR);
    return count;
}

pid_t waitRetrying(pid_t pid, int& status) {
    pid_t waited;
    do waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited;
}

class SpawnActions {
public:
    SpawnActions() {
        if (int const error = ::posix_spawn_file_actions_init(&actions_))
            throw SystemError("posix_spawn_file_actions_init", error);
    }
    SpawnActions(SpawnActions const&) = delete;
    SpawnActions& operator=(SpawnActions const&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }

    // Standard output and standard error both become the one descriptor, so
    // the two streams reach the reader in the order they were written. Even
    // when the descriptor is 1 or 2 itself (the caller had closed those),
    // dup2 onto itself clears its close-on-exec flag, as it must.
    void sendOutputTo(int fd) {
        if (int const error = ::posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO))
            throw SystemError("posix_spawn_file_actions_adddup2", error);
        if (int const error = ::posix_spawn_file_actions_adddup2(&actions_, fd, STDERR_FILENO))
            throw SystemError("posix_spawn_file_actions_adddup2", error);
        // Close-on-exec covers our own descriptors, but not those made by
        // libraries or by code that forgot the flag; a script must never
        // hold a listening socket, a client connection or another run's pipe.
        if (int const error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3))
            throw SystemError("posix_spawn_file_actions_addclosefrom_np", error);
    }

    posix_spawn_file_actions_t const* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A started shell and the read end of its output. Destroying it closes the
// output before waiting, so that a shell left writing into a full pipe after
// a failed read meets a broken pipe instead of blocking the wait forever.
class Shell {
public:
    explicit Shell(std::string const& command) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError("pipe2", errno);
        output_.reset(ends[0]);
        Fd writeEnd(ends[1]);

        SpawnActions actions;
        actions.sendOutputTo(writeEnd.get());
        // posix_spawn, not posix_spawnp: the shell is never looked up along
        // PATH. No attributes: the signal mask and ignored signals pass to the
        // shell unchanged (caught signals revert to their defaults at exec),
        // and the process group stays the caller's. glibc starts the child
        // with a vfork-style clone, so no page tables are copied.
        char* const argv[] = {const_cast<char*>(shellPath), const_cast<char*>("-c"),
                              const_cast<char*>(command.c_str()), nullptr};
        // glibc reports a failed exec here, having already reaped the child.
        pid_t pid;
        if (int const error = ::posix_spawn(&pid, shellPath, actions.get(), nullptr, argv, environ))
            throw SystemError("Unable to start /bin/sh", error);
        pid_ = pid;
        // From here on only the shell and what it starts hold the write end,
        // so the end of the output is the moment the last of them lets go.
    }
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;

    ~Shell() {
        output_.reset();
        if (pid_ > 0) {
            int status;
            waitRetrying(pid_, status);
        }
    }

    void readOutput(std::string& output) {
        std::size_t size = output.size();
        for (;;) {
            // Reading straight into the string's tail saves a copy per block;
            // resize grows the capacity geometrically, so the zero-fill of
            // one block is the only cost added to each read.
            output.resize(size + readBlock);
            ssize_t const count = readRetrying(output_.get(), output.data() + size, readBlock);
            if (count < 0) {
                int const error = errno;
                output.resize(size);
                throw SystemError("read from shell output", error);
            }
            if (count == 0) break;
            size += static_cast<std::size_t>(count);
        }
        output.resize(size);
        output_.reset();
    }

    // Without WUNTRACED a stopped shell is not reported: the wait lasts until
    // it has ended.
    int wait() {
        int status;
        pid_t const pid = std::exchange(pid_, -1);
        if (waitRetrying(pid, status) < 0) throw SystemError("waitpid", errno);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    Fd output_;
    pid_t pid_ = -1;
};

}  // namespace

ShellResult executeShell(std::string const& command) {
    ShellResult result{0, {}};
    Shell shell(command);
    shell.readOutput(result.output);
    result.status = shell.wait();
    return result;
}

}  // namespace platform
