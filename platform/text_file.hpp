// A text file read line by line, with the exact end-of-file behaviour and
// error messages the page fragments rely on. It only reads: there is no
// writing, seeking or decoding, and bytes come back exactly as stored.
#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// A failure of a text file; the message is complete as it stands, e.g.
// "Cannot open file `public/header.html' in mode `r' (No such file or
// directory)", or the system's text alone for a failed read.
class FileError : public Error {
public:
    FileError(std::string const& message, int errorNumber, char const* file = __builtin_FILE(),
              unsigned line = __builtin_LINE());

    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

// Owns one open stream and closes it exactly once: by close(), or, when an
// exception or an early return passes, by the destructor.
class TextFile {
public:
    // Opens `path` with the stdio `mode`; the descriptor is close-on-exec
    // whatever the mode says. Opening a directory succeeds; its first read
    // fails with EISDIR. Raises FileError
    // "Cannot open file `PATH' in mode `MODE' (system text)".
    TextFile(std::string path, char const* mode);
    TextFile(TextFile const&) = delete;
    TextFile& operator=(TextFile const&) = delete;
    ~TextFile();

    // True only once a read has met the end of the file: false before the
    // first read, also for an empty file. True after close(): nothing more
    // can be read.
    bool eof() const;

    // The bytes up to and including the next '\n'; at the end of the file
    // the bytes up to it with nothing added; "" when nothing is left. A read
    // error raises FileError with the system's text alone. Lines of any
    // length are read whole. Not to be called after close().
    std::string readLine();

    // Afterwards the stream counts as closed, also when closing failed
    // (raising FileError "Could not close file `PATH' (system text)"), so
    // it is never closed twice. Does nothing on a closed stream.
    void close();

private:
    std::string path_;
    std::FILE* stream_;
    // getdelim's buffer, kept across reads so that a file of short lines
    // costs one allocation rather than one per line.
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace platform
