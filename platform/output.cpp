// Whole-entry writes to standard output, the list-to-text form and the
// exit-time flush; see output.hpp. Character classes and UTF-8 decoding come
// from ICU, so they follow its Unicode version rather than a table of ours.
#include "platform/output.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/error.hpp"

namespace platform {

namespace {

// An entry up to this size is put together before the lock is taken and
// copied into the stream's buffer in one piece, so the lock is held for one
// copy. A larger one (a script's whole output) goes piece by piece straight
// into the stream, so it is never copied twice and no buffer of ours grows
// to hold it. The service's own entries are a line or two; 4 KiB covers
// them and short script outputs with room to spare, and stays a small part
// of a thread's stack.
constexpr std::size_t composedEntryLimit = 4096;

// Tells the processor that this is a wait loop: it stops issuing the loop's
// instructions for a moment, leaving the core to its sibling thread, and
// spares the pipeline flush when the loop ends. Where there is no such hint
// the bounded number of attempts alone limits the wait.
void pauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The lock is held only while an entry is copied into the stream's buffer,
// well under a microsecond, so a writer that finds it taken asks again for a
// while before it sleeps: sleeping costs both sides a system call and the
// sleeper a wake-up, which on a busy server costs more than the log itself.
// A writer that finds the stream in a long write (the buffer going out to a
// slow terminal, a large entry) falls back to sleeping. 200 attempts with
// a pause between them last a few microseconds on current x86 processors:
// several copies of an entry, far less than a sleep and a wake-up.
void lockStandardOutput() {
    constexpr int attemptsBeforeSleeping = 200;
    for (int attempt = 0; attempt < attemptsBeforeSleeping; ++attempt) {
        if (::ftrylockfile(stdout) == 0) return;
        pauseProcessor();
    }
    ::flockfile(stdout);
}

bool writeUnlocked(std::string_view text) {
    return ::fwrite_unlocked(text.data(), 1, text.size(), stdout) == text.size();
}

}  // namespace

void writeEntry(std::initializer_list<std::string_view> pieces) {
    std::size_t length = 1;
    for (std::string_view const piece : pieces)
        length += piece.size();
    char composed[composedEntryLimit];
    bool const compose = length <= composedEntryLimit;
    if (compose) {
        char* end = composed;
        for (std::string_view const piece : pieces)
            end = std::copy(piece.begin(), piece.end(), end);
        *end = '\n';
    }

    // One locked stretch covers the writes and the error check, so the error
    // seen is this entry's own and no other thread's entry lands in between.
    lockStandardOutput();
    // The flag stays set after a failure: stdio has dropped what it had
    // buffered, and an entry buffered now would seem written but be lost
    // the same way. So such an entry goes out at once, and tells.
    bool const outputFailedBefore = ::ferror_unlocked(stdout) != 0;
    ::clearerr_unlocked(stdout);
    bool written = true;
    if (compose) {
        written = writeUnlocked({composed, length});
    } else {
        for (std::string_view const piece : pieces)
            written = written && writeUnlocked(piece);
        // Not fputc_unlocked: that is an inline macro on the FILE's buffer,
        // which ThreadSanitizer sees as a race, not knowing flockfile as a
        // lock.
        written = written && writeUnlocked("\n");
    }
    if (written && outputFailedBefore) written = ::fflush_unlocked(stdout) == 0;
    int const errorNumber = errno;
    bool const failed = !written || ::ferror_unlocked(stdout) != 0;
    ::funlockfile(stdout);
    if (failed) throw Error("Enforcement failed (" + systemText(errorNumber) + ")");
}

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// ICU's macros are plain arithmetic on the offset, so a size_t offset serves
// items of any length, not only those that fit in int32_t.
template <class Visit>
bool forEachCodePoint(std::string_view item, Visit visit) {
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(item.data());
    std::size_t const length = item.size();
    std::size_t i = 0;
    while (i < length) {
        std::size_t const start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (!visit(c, item.substr(start, i - start))) return false;
    }
    return true;
}

// U8_NEXT rejects overlong forms, encoded surrogates, values above U+10FFFF
// and truncated sequences; U+FFFE and U+FFFF are refused on top of that.
bool quotable(std::string_view item) {
    return forEachCodePoint(
        item, [](UChar32 c, std::string_view) { return c >= 0 && c != 0xFFFE && c != 0xFFFF; });
}

bool graphic(UChar32 c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    constexpr std::uint32_t graphicCategories =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK;
    return (U_GET_GC_MASK(c) & graphicCategories) != 0;
}

void appendHex(std::string& text, std::uint32_t value, int width) {
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
        text += hexDigits[(value >> shift) & 0xF];
}

// The controls that have a one-letter escape, and their letters.
constexpr std::string_view namedControls{"\n\r\t\a\b\f\v\0", 8};
constexpr std::string_view escapeLetters{"nrtabfv0"};

void appendEscape(std::string& text, UChar32 c) {
    text += '\\';
    auto const value = static_cast<std::uint32_t>(c);
    auto const named =
        value < 0x80 ? namedControls.find(static_cast<char>(value)) : std::string_view::npos;
    if (named != std::string_view::npos) {
        text += escapeLetters[named];
    } else if (value <= 0xFF) {
        text += 'x';
        appendHex(text, value, 2);
    } else if (value <= 0xFFFF) {
        text += 'u';
        appendHex(text, value, 4);
    } else {
        text += 'U';
        appendHex(text, value, 8);
    }
}

void appendQuoted(std::string& text, std::string_view item) {
    text += '"';
    forEachCodePoint(item, [&text](UChar32 c, std::string_view encoded) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (graphic(c)) {
            text += encoded;
        } else {
            appendEscape(text, c);
        }
        return true;
    });
    text += '"';
}

void appendBytes(std::string& text, std::string_view item) {
    text += '[';
    bool first = true;
    for (char const byte : item) {
        if (!first) text += ", ";
        first = false;
        text += "cast(char) 0x";
        auto const value = static_cast<std::uint8_t>(byte);
        if (value >= 0x10) text += hexDigits[value >> 4];
        text += hexDigits[value & 0xF];
    }
    text += ']';
}

}  // namespace

std::string listToText(std::span<std::string const> items) {
    std::size_t estimate = 2;
    for (auto const& item : items)
        estimate += item.size() + 4;
    std::string text;
    text.reserve(estimate);
    text += '[';
    bool first = true;
    for (auto const& item : items) {
        if (!first) text += ", ";
        first = false;
        if (quotable(item)) {
            appendQuoted(text, item);
        } else {
            appendBytes(text, item);
        }
    }
    text += ']';
    return text;
}

int flushStandardOutput(int status) {
    if (std::fflush(stdout) != 0) {
        int const errorNumber = errno;
        std::fprintf(stderr, "Failed to flush stdout: %s\n", systemText(errorNumber).c_str());
        return 1;
    }
    return status;
}

}  // namespace platform
