// The page fragments: whole files read byte for byte, and the exact messages
// of each failure.
#include "main.hpp"

#include "platform/error.hpp"
#include "platform/text_file.hpp"
#include "tests/support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

using test_support::lowestFreeFd;
using test_support::TempDir;
using test_support::writeFile;

// Passes only if the call throws platform::FileError with exactly this text and errno value.
// Another exception type is not caught here and is left for GoogleTest to report as a failure.
void expectFileError(std::function<void()> const& call, std::string const& message,
                     int errorNumber) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (platform::FileError const& error) {
        // what() is a C string: a path holding a NUL shows only up to it.
        EXPECT_STREQ(error.what(), message.c_str());
        EXPECT_EQ(error.errorNumber(), errorNumber);
    }
}

// Multi-MiB results are compared without printing them whole.
void expectSameBytes(std::string const& actual, std::string const& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    // With both ends given, std::mismatch stops at the end of the shorter string: "ab" against
    // "abc" leaves e at index 2. Equal contents therefore need both iterators at their ends.
    auto const [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    EXPECT_TRUE(a == actual.end() && e == expected.end())
        << "first difference at byte " << (a - actual.begin());
}

// Lines far longer than any stdio buffer, with every byte value but '\n'.
std::string largeContents() {
    std::string contents;
    auto appendLine = [&contents](std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            // 7 and 251 share no factor, so the values run through 0 to 250 before repeating. At i
            // = 109, 763 % 251 is 10, the line feed, which the next line turns into NUL so that it
            // cannot split the line.
            auto const byte = static_cast<char>(i * 7 % 251);
            contents += byte == '\n' ? '\0' : byte;
        }
    };
    appendLine(std::size_t{3} << 20);
    contents += '\n';
    for (std::size_t i = 0; i < 1000; ++i) {
        appendLine(i);
        contents += '\n';
    }
    // 1 MiB and one byte with no line feed after it, so the contents end inside a line.
    appendLine((std::size_t{1} << 20) + 1);
    return contents;
}

TEST(FileToString, ReturnsEveryByteAsStored) {
    struct Case {
        char const* name;
        std::string contents;
    };
    // The s suffix on the NUL case keeps the bytes after the first NUL, which a plain literal
    // would lose.
    std::vector<Case> const cases = {
        {"empty", ""},
        {"no final line feed", "one\ntwo"},
        {"final line feed", "one\ntwo\n"},
        {"only line feeds", "\n\n\n"},
        {"CR LF and a lone CR", "one\r\ntwo\r\nthree\rfour\r"},
        {"NUL bytes", "\0lead\nmid\0dle\n\0\n\0"s},
        {"invalid UTF-8", "\xC3\x28\n\xFF\xFE\n\xED\xA0\x80\n\xE2\x82"},
        {"larger than any buffer", largeContents()},
    };
    TempDir const dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir.path() / "file";
        writeFile(path, c.contents);
        expectSameBytes(service::fileToString(path.string()), c.contents);
    }
}

TEST(FileToString, OpenFailureNamesThePathAsPassed) {
    TempDir const dir;
    // This file has to exist: "regular/inner" then fails with ENOTDIR, and a path cut at its NUL
    // would open it instead of failing.
    writeFile(dir.path() / "regular", "not to be read\n");
    struct Case {
        char const* name;
        std::string path;
        int errorNumber;
        char const* text;
    };
    std::vector<Case> cases = {
        {"no file", "missing", ENOENT, "No such file or directory"},
        {"a directory on the way missing", "missing/inner", ENOENT, "No such file or directory"},
        {"a file on the way", "regular/inner", ENOTDIR, "Not a directory"},
        // The kernel would see only "regular"; the path as given names nothing.
        {"NUL inside the path", "regular\0suffix"s, ENOENT, "No such file or directory"},
    };
    // Root may read a file whatever its mode, so the open would succeed and the case is left out.
    if (::geteuid() != 0) {
        writeFile(dir.path() / "unreadable", "secret\n");
        std::filesystem::permissions(dir.path() / "unreadable", std::filesystem::perms::none);
        cases.push_back({"no read permission", "unreadable", EACCES, "Permission denied"});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Joined as plain strings so the path stays as given, NUL included. For that case
        // expectFileError compares the texts only up to "/regular", and the error number carries
        // the rest of the check.
        std::string const path = dir.path().string() + "/" + c.path;
        expectFileError([&] { service::fileToString(path); },
                        "Cannot open file `" + path + "' in mode `r' (" + c.text + ")",
                        c.errorNumber);
    }
}

TEST(FileToString, DirectoryFailsOnFirstReadAndIsClosed) {
    TempDir const dir;
    // A new descriptor gets the lowest free number, so a leaked one would move this value up.
    int const freeBefore = lowestFreeFd();
    // Opening a directory for reading succeeds on Linux and the first read fails with EISDIR, so
    // the message has no "Cannot open" part.
    expectFileError([&] { service::fileToString(dir.path().string()); }, "Is a directory", EISDIR);
    EXPECT_EQ(lowestFreeFd(), freeBefore) << "the stream was left open";
}

// chdir is process-wide: every test that changes the working directory runs
// in this fixture, which puts it back.
class PageFragments : public ::testing::Test {
protected:
    // The destructor body runs before the members are destroyed, so the process has left dir_ by
    // the time dir_ goes. This holds after a failed ASSERT too.
    ~PageFragments() override { std::filesystem::current_path(saved_); }

    std::filesystem::path const saved_ = std::filesystem::current_path();
    TempDir const dir_;
};

TEST_F(PageFragments, ReadAgainstTheWorkingDirectoryOfEachCall) {
    for (char const* site : {"a", "b"}) {
        std::filesystem::create_directories(dir_.path() / site / "public");
        writeFile(dir_.path() / site / "public/header.html", "<header>"s + site + "</header>\n");
        writeFile(dir_.path() / site / "public/footer.html", "<footer>"s + site + "</footer>");
    }
    // Contents or a directory remembered from an earlier call would give the wrong name in the
    // second or third round.
    for (std::string const site : {"a", "b", "a"}) {
        SCOPED_TRACE(site);
        std::filesystem::current_path(dir_.path() / site);
        EXPECT_EQ(service::get_header(), "<header>" + site + "</header>\n");
        EXPECT_EQ(service::get_footer(), "<footer>" + site + "</footer>");
    }
}

TEST_F(PageFragments, MissingPublicNamesTheRelativePath) {
    std::filesystem::current_path(dir_.path());
    expectFileError([] { service::get_header(); },
                    "Cannot open file `public/header.html' in mode `r' (No such file or directory)",
                    ENOENT);
    expectFileError([] { service::get_footer(); },
                    "Cannot open file `public/footer.html' in mode `r' (No such file or directory)",
                    ENOENT);
}

}  // namespace
