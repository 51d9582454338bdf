// The log on standard output: each entry is written whole, under the stream's
// lock, and never flushed explicitly (stdio keeps standard output
// line-buffered on a terminal and block-buffered otherwise). Also the
// list-to-text form of argument lists and the exit-time flush.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform {

// Writes `entry`, which must already end with its line feed, in one stdio
// write under the stream's lock, so that concurrent entries never mix. A
// write that fails raises an Error "Enforcement failed (system text)". While
// the stream is block-buffered, a failing output shows at the entry whose
// write reaches the file, not at the first entry lost; the stream's error
// flag is cleared, so each later entry is tried afresh.
void writeEntry(std::string_view entry);

// One log entry: the pieces joined with nothing between them, then a line
// feed. The entry is composed in a per-thread buffer, so logging allocates
// nothing once that buffer has grown to the longest entry seen.
template <class... Pieces>
void writeLine(Pieces const&... pieces) {
    thread_local std::string entry;
    entry.clear();
    (entry.append(std::string_view{pieces}), ...);
    entry.push_back('\n');
    writeEntry(entry);
}

// "[", the items in double quotes separated by ", ", "]". Inside the quotes
// a Unicode graphic character (categories L, M, N, P, S, Zs) stands for
// itself, '"' and '\\' get a backslash; others are escaped as \n \r \t \a \b
// \f \v \0, \xHH, \uHHHH or \UHHHHHHHH (upper-case hex). An item that is not
// valid UTF-8, or holds U+FFFE or U+FFFF, is written unquoted as its bytes:
// ["a\tb", [cast(char) 0xC3, cast(char) 0x28]]
std::string listToText(std::span<std::string const> items);

// Flushes standard output at a normal end of the process. When that fails
// it writes "Failed to flush stdout: <system text>\n" to standard error and
// returns 1; otherwise returns `status` unchanged.
int flushStandardOutput(int status);

}  // namespace platform
