// Line reading over stdio; see text_file.hpp. getdelim rather than fgets:
// it returns the length, so NUL bytes inside a line survive, and it grows
// its buffer to the longest line instead of splitting lines at a fixed size.
#include "platform/text_file.hpp"

#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace platform {

FileError::FileError(std::string const& message, int errorNumber, char const* file,
                     unsigned line)
    : Error(message, file, line), errorNumber_(errorNumber) {}

namespace {

std::FILE* openStream(std::string const& path, char const* mode) {
    // The kernel takes a path up to its first NUL; a longer path names no
    // file at all, rather than the file its prefix names.
    if (path.find('\0') != path.npos) {
        errno = ENOENT;
        return nullptr;
    }
    // "e" is glibc's O_CLOEXEC, so the descriptor never leaks into a child.
    std::string const closeOnExec = std::string(mode) + "e";
    return std::fopen(path.c_str(), closeOnExec.c_str());
}

}  // namespace

TextFile::TextFile(std::string path, char const* mode)
    : path_(std::move(path)), stream_(openStream(path_, mode)) {
    if (stream_ == nullptr) {
        int const errorNumber = errno;
        throw FileError("Cannot open file `" + path_ + "' in mode `" + mode + "' (" +
                            systemText(errorNumber) + ")",
                        errorNumber);
    }
}

TextFile::~TextFile() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(buffer_);
}

bool TextFile::eof() const { return stream_ == nullptr || std::feof(stream_) != 0; }

std::string TextFile::readLine() {
    if (stream_ == nullptr) throw std::logic_error("readLine on a closed TextFile");
    std::string line;
    for (;;) {
        errno = 0;
        ssize_t const length = ::getdelim(&buffer_, &capacity_, '\n', stream_);
        int const errorNumber = errno;
        // glibc 2.36 reports a buffer it cannot grow by ENOMEM alone, without
        // marking the stream; running out of memory is never an ordinary
        // failure.
        if (length < 0 && errorNumber == ENOMEM) throw std::bad_alloc();
        // A failure after part of a line has been read still returns that
        // part, with the error flag set: it is checked after every call.
        if (length > 0) line.append(buffer_, static_cast<std::size_t>(length));
        if (std::ferror(stream_) != 0) {
            if (errorNumber != EINTR) throw FileError(systemText(errorNumber), errorNumber);
            // A signal cut short a read from a pipe at the path; what came
            // before it is in `line` already, so reading on loses nothing.
            std::clearerr(stream_);
            continue;
        }
        if (length < 0 && std::feof(stream_) == 0)
            throw FileError(systemText(errorNumber), errorNumber);
        return line;
    }
}

void TextFile::close() {
    std::FILE* const stream = std::exchange(stream_, nullptr);
    if (stream == nullptr) return;
    // Never retried: fclose releases the stream and its descriptor even when
    // it reports a failure.
    if (std::fclose(stream) != 0) {
        int const errorNumber = errno;
        throw FileError("Could not close file `" + path_ + "' (" + systemText(errorNumber) + ")",
                        errorNumber);
    }
}

}  // namespace platform
