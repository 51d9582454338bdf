// The log on standard output: each entry is written whole, under the stream's
// lock, and never flushed explicitly (stdio keeps standard output
// line-buffered on a terminal and block-buffered otherwise). Also the
// list-to-text form of argument lists and the exit-time flush.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Writes the pieces, joined with nothing between them, and a line feed as
// one entry, under the stream's lock, so concurrent entries never mix. A
// short entry is joined before the lock is taken, so the lock is held for a
// single copy; a large one (a script's whole output) goes straight into the
// stream's buffer, never copied by us. A write that fails raises an Error
// "Enforcement failed (system text)".
//
// While the stream is block-buffered, a failing output (a full disk) first
// shows at the entry whose write reaches the file. From then on every entry
// is flushed as it is written and raises while the output still fails, so
// no entry seems to succeed into a buffer that will be dropped; once a flush
// succeeds again the stream is back to its normal buffering.
void writeEntry(std::initializer_list<std::string_view> pieces);

// One log entry: the pieces joined with nothing between them, then a line
// feed. Each piece is anything a std::string_view can be made from.
template <class... Pieces>
void writeLine(Pieces const&... pieces) {
    writeEntry({std::string_view{pieces}...});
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
