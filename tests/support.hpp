// Small fixtures shared by the unit tests: a temporary directory, a file
// written byte for byte, an environment variable set for one scope, and the
// probe for leaked descriptors. Nothing here knows the code under test.
#pragma once

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// A fresh directory under the system's temporary one, removed with all it
// holds at the end of the scope. Its path is canonical, so it can be compared
// with what `pwd -P` prints.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "site_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw platform::SystemError("mkdtemp", errno);
        path_ = std::filesystem::canonical(pattern);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir() { std::filesystem::remove_all(path_); }

    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes the file whole and gives it exactly `mode`, whatever the umask. The
// path goes straight to the system calls, so names that are not text work;
// the directory it is in must exist.
inline void writeFile(std::string const& path, std::string_view contents, mode_t mode = 0644) {
    platform::Fd const fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) throw platform::SystemError("open " + path, errno);
    while (!contents.empty()) {
        ssize_t const written = ::write(fd.get(), contents.data(), contents.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw platform::SystemError("write " + path, errno);
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fchmod(fd.get(), mode) != 0) throw platform::SystemError("chmod " + path, errno);
}

// Sets one environment variable for the scope and puts back what was there,
// including its absence.
class ScopedEnv {
public:
    ScopedEnv(char const* name, std::string const& value) : name_(name) {
        if (char const* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    char const* name_;
    std::optional<std::string> old_;
};

// The lowest free descriptor number: the one the next open takes, and so
// the slot a descriptor left open would sit in.
inline int lowestFreeFd() {
    platform::Fd const probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return probe.get();
}

}  // namespace test_support
