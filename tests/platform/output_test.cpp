#include "platform/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace {

using namespace std::string_literals;

TEST(ListToText, QuotesEscapesOrListsBytes) {
    struct Case {
        char const* name;
        std::vector<std::string> items;
        std::string expected;
    };
    Case const cases[] = {
        {"empty list", {}, "[]"},
        {"empty item", {""}, R"([""])"},
        {"plain ASCII with blanks",
         {"./main", "--listen", "http://localhost:9000", "a b"},
         R"(["./main", "--listen", "http://localhost:9000", "a b"])"},
        {"quote and backslash", {R"(say "hi" \ bye)"}, R"(["say \"hi\" \\ bye"])"},
        {"named escapes", {"\n\r\t\a\b\f\v\0"s}, R"(["\n\r\t\a\b\f\v\0"])"},
        {"other ASCII controls", {"\x01\x1B\x7F"}, R"(["\x01\x1B\x7F"])"},
        // U+0085 is a control, U+00AD a format character: both escaped as
        // their code point, not as their two UTF-8 bytes.
        {"Latin-1 non-graphic", {"\u0085|\u00AD"}, R"(["\x85|\xAD"])"},
        {"Latin-1 graphic stays", {"é\u00A0ÿ"}, "[\"é\u00A0ÿ\"]"},
        {"BMP non-graphic",
         {"\u200B\u2028\u2029\uFEFF\uE000\u0378\uFDD0"},
         R"(["\u200B\u2028\u2029\uFEFF\uE000\u0378\uFDD0"])"},
        {"above the BMP non-graphic",
         {"\U000E0001\U0010FFFD\U0001FFFE\U0003FFFD\U0010FFFF"},
         R"(["\U000E0001\U0010FFFD\U0001FFFE\U0003FFFD\U0010FFFF"])"},
        {"graphic non-ASCII stays",
         {"ʕノ•ᴥ•ʔノ ︵ ┻━┻", "😀", "e\u0301", "٣", "\u3000"},
         "[\"ʕノ•ᴥ•ʔノ ︵ ┻━┻\", \"😀\", \"e\u0301\", \"٣\", \"\u3000\"]"},
        {"lead byte without its continuation",
         {"\xC3\x28"},
         "[[cast(char) 0xC3, cast(char) 0x28]]"},
        {"overlong", {"\xC0\xAF"}, "[[cast(char) 0xC0, cast(char) 0xAF]]"},
        {"overlong three bytes",
         {"\xE0\x80\xAF"},
         "[[cast(char) 0xE0, cast(char) 0x80, cast(char) 0xAF]]"},
        {"encoded surrogate",
         {"\xED\xA0\x80"},
         "[[cast(char) 0xED, cast(char) 0xA0, cast(char) 0x80]]"},
        {"above U+10FFFF",
         {"\xF4\x90\x80\x80"},
         "[[cast(char) 0xF4, cast(char) 0x90, cast(char) 0x80, cast(char) 0x80]]"},
        {"cut short at the end",
         {"a\xE2\x82"},
         "[[cast(char) 0x61, cast(char) 0xE2, cast(char) 0x82]]"},
        {"lone continuation byte", {"\x80"}, "[[cast(char) 0x80]]"},
        {"bytes without leading zeros",
         {"\0\x05\xFF"s},
         "[[cast(char) 0x0, cast(char) 0x5, cast(char) 0xFF]]"},
        {"U+FFFE", {"\uFFFE"}, "[[cast(char) 0xEF, cast(char) 0xBF, cast(char) 0xBE]]"},
        {"U+FFFF",
         {"a\uFFFF"},
         "[[cast(char) 0x61, cast(char) 0xEF, cast(char) 0xBF, cast(char) 0xBF]]"},
        {"mixed list",
         {"a\tb", "\xC3\x28", ""},
         R"(["a\tb", [cast(char) 0xC3, cast(char) 0x28], ""])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::listToText(c.items), c.expected);
    }
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t const n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw platform::SystemError("read", errno);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Pipe {
    platform::Fd read;
    platform::Fd write;
};

Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw platform::SystemError("pipe2", errno);
    return {platform::Fd(ends[0]), platform::Fd(ends[1])};
}

struct ChildOutcome {
    std::string output;  // standard output, when it went to a pipe
    std::string report;  // standard error: what the child printed, then its report
};

// Runs `body` in a forked child and returns what it wrote. The child's
// standard output is reopened, on `stdoutPath` or else on a pipe, before its
// first use there, so stdio picks the buffering it would pick for the
// service: block-buffered, as nothing here is a terminal. `configure` may
// change that before the first write. The child ends with _exit, which
// flushes nothing: what reaches the output was flushed by the code under test.
template <class Body, class Configure>
ChildOutcome inChild(char const* stdoutPath, Configure configure, Body body) {
    Pipe output = makePipe();
    Pipe errors = makePipe();
    // Whatever the parent has buffered would otherwise be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t const pid = ::fork();
    if (pid < 0) throw platform::SystemError("fork", errno);
    if (pid == 0) {
        ::dup2(errors.write.get(), STDERR_FILENO);
        if (stdoutPath != nullptr) {
            if (std::freopen(stdoutPath, "w", stdout) == nullptr) ::_exit(2);
        } else {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(2);
            ::dup2(output.write.get(), ::fileno(stdout));
        }
        configure();
        std::string report;
        try {
            report = body();
        } catch (std::exception const& error) {
            report = "unexpected " + platform::exceptionText(error);
        }
        // The parent reads the output to its end before the report, so the
        // output must end first or a long report would wait on it forever.
        ::close(::fileno(stdout));
        output.write.reset();
        writeAll(STDERR_FILENO, report);
        ::_exit(0);
    }
    output.write.reset();
    errors.write.reset();
    ChildOutcome outcome{readAll(output.read.get()), readAll(errors.read.get())};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    return outcome;
}

void keepBuffering() {}

// Writes `count` entries of `length` bytes and reports one line per entry:
// "ok" or the message of the Error it raised.
std::string writeEntries(int count, std::size_t length) {
    std::string const entry(length - 1, 'x');
    std::string report;
    for (int i = 0; i < count; ++i) {
        try {
            platform::writeEntry({entry});
            report += "ok\n";
        } catch (platform::Error const& error) {
            report += error.what();
            report += '\n';
        }
    }
    return report;
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> result;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', begin)) {
        result.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (begin != text.size()) result.push_back(text.substr(begin));
    return result;
}

constexpr char const* diskFull = "Enforcement failed (No space left on device)";

TEST(WriteEntry, RaisesAtOnceWhenTheWriteReachesAFullDevice) {
    struct Case {
        char const* name;
        void (*configure)();
        std::size_t length;
    };
    Case const cases[] = {
        {"line-buffered", [] { std::setvbuf(stdout, nullptr, _IOLBF, 0); }, 100},
        {"unbuffered", [] { std::setvbuf(stdout, nullptr, _IONBF, 0); }, 100},
        {"unbuffered, entry written piece by piece",
         [] { std::setvbuf(stdout, nullptr, _IONBF, 0); }, 8192},
        // Larger than any stdio buffer: written past the buffer at once.
        {"block-buffered, entry longer than the buffer", keepBuffering, 1 << 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const outcome =
            inChild("/dev/full", c.configure, [&c] { return writeEntries(3, c.length); });
        // Each later entry is tried afresh and fails on its own.
        EXPECT_EQ(outcome.report, std::string(diskFull) + '\n' + diskFull + '\n' + diskFull + '\n');
    }
}

// What the service sees with its log redirected to a full disk: small
// entries fill the buffer and seem to succeed; the entry whose write
// overflows it raises, and from then on every entry raises while the disk
// stays full, none seeming to succeed into a buffer that would be dropped.
// Once the output works again, so do the entries.
TEST(WriteEntry, FailureOnABlockBufferedFullDeviceStaysUntilTheOutputRecovers) {
    auto const outcome = inChild("/dev/full", keepBuffering, [] {
        std::string report = writeEntries(3000, 100);
        int const working = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(working, ::fileno(stdout));
        ::close(working);
        return report + writeEntries(3, 100);
    });
    auto const reported = lines(outcome.report);
    ASSERT_EQ(reported.size(), 3003U) << outcome.report.substr(0, 200);
    auto const firstFailure = std::find_if(reported.begin(), reported.end(),
                                           [](std::string const& line) { return line != "ok"; });
    ASSERT_NE(firstFailure, reported.begin() + 3000) << "the full device never showed";
    EXPECT_NE(firstFailure, reported.begin()) << "the first entries fit the buffer";
    EXPECT_TRUE(std::all_of(firstFailure, reported.begin() + 3000,
                            [](std::string const& line) { return line == diskFull; }));
    EXPECT_TRUE(std::all_of(reported.begin() + 3000, reported.end(),
                            [](std::string const& line) { return line == "ok"; }));
}

// Entries just under, at and just over the length up to which an entry is
// joined before it is written (4 KiB with its line feed), and an empty one,
// arrive byte for byte.
TEST(WriteLine, EntriesAroundTheJoiningLimitArriveWhole) {
    std::vector<std::string> texts;
    for (std::size_t const length : {4094U, 4095U, 4096U, 0U, 9000U}) {
        std::string text(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        texts.push_back(text);
    }
    auto const outcome = inChild(nullptr, keepBuffering, [&texts] {
        for (auto const& text : texts) {
            std::string_view const whole = text;
            platform::writeLine(whole.substr(0, 1000), "",
                                whole.substr(std::min<std::size_t>(1000, whole.size())));
        }
        return "status " + std::to_string(platform::flushStandardOutput(0));
    });
    EXPECT_EQ(outcome.report, "status 0");
    std::string expected;
    for (auto const& text : texts)
        expected += text + '\n';
    EXPECT_TRUE(outcome.output == expected) << "written " << outcome.output.size() << " bytes";
}

TEST(WriteLine, ConcurrentLinesArriveWhole) {
    constexpr int threads = 8;
    constexpr int linesPerThread = 500;
    auto const line = [](int thread, int index) {
        // Lengths vary so that the stdio buffer fills at varying offsets;
        // every 25th entry is long enough to be written piece by piece
        // rather than joined first.
        auto const padding = static_cast<std::size_t>((thread * 131 + index * 17) % 300) +
                             (index % 25 == 0 ? 6000 : 0);
        return std::to_string(thread) + ":" + std::to_string(index) + ":" +
               std::string(padding, 'x');
    };
    auto const outcome = inChild(nullptr, keepBuffering, [&line] {
        std::latch start(threads);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&start, &line, t] {
                start.arrive_and_wait();
                for (int i = 0; i < linesPerThread; ++i) {
                    auto const text = line(t, i);
                    auto const cut = text.size() / 2;
                    platform::writeLine(std::string_view(text).substr(0, cut), text.substr(cut));
                }
            });
        }
        for (auto& writer : writers)
            writer.join();
        return "status " + std::to_string(platform::flushStandardOutput(0));
    });
    EXPECT_EQ(outcome.report, "status 0");
    std::vector<std::string> expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < linesPerThread; ++i)
            expected.push_back(line(t, i));
    auto written = lines(outcome.output);
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    EXPECT_TRUE(written == expected) << "lines written: " << written.size();
    EXPECT_TRUE(outcome.output.ends_with('\n'));
}

TEST(FlushStandardOutput, FlushesOrReportsAndReturnsOne) {
    struct Case {
        char const* name;
        char const* stdoutPath;
        std::string output;
        std::string report;
    };
    Case const cases[] = {
        {"pipe", nullptr, "pending\n", "status 7"},
        {"full device", "/dev/full", "",
         "Failed to flush stdout: No space left on device\nstatus 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const outcome = inChild(c.stdoutPath, keepBuffering, [] {
            platform::writeLine("pending");
            return "status " + std::to_string(platform::flushStandardOutput(7));
        });
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.report, c.report);
    }
}

}  // namespace
