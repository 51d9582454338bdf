/*
 * Exercises TextFile on real temporary files: when it reports end of file, whether its descriptor
 * is close-on-exec, and what state a failed close leaves. The descriptor tests predict the
 * stream's number by probing for the lowest free one just before opening, because open takes that
 * one. Nothing may therefore open or close a descriptor between the probe and the open.
 */
#include "platform/text_file.hpp"

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "tests/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::TextFile;

class TempFile {
public:
    explicit TempFile(std::string const& contents) {
        std::string pattern = (std::filesystem::temp_directory_path() / "text_file_test.XXXXXX").string();
        // mkostemp overwrites the X's in place, so `pattern` holds the real name only after this
        // call.
        platform::Fd const fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd) throw platform::SystemError("mkostemp", errno);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << contents;
    }
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    ~TempFile() { std::filesystem::remove(path_); }
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

using test_support::lowestFreeFd;

// End of file shows only when a read runs into it. With "a\nb" the second read meets the end while
// looking for a line feed, so two reads suffice; with "a\nb\n" it stops at the line feed, and a
// third read, returning "", is needed.
TEST(TextFile, EndOfFileOnlyOnceAReadHasMetIt) {
    struct Case {
        char const* name;
        std::string contents;
        std::vector<std::string> lines;  // each read until eof() is true
    };
    std::vector<Case> const cases = {
        {"empty: exactly one read", "", {""}},
        {"final line feed: one read more", "a\nb\n", {"a\n", "b\n", ""}},
        {"no final line feed", "a\nb", {"a\n", "b"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile const temp(c.contents);
        TextFile file(temp.path(), "r");
        for (auto const& line : c.lines) {
            EXPECT_FALSE(file.eof());
            EXPECT_EQ(file.readLine(), line);
        }
        EXPECT_TRUE(file.eof());
        EXPECT_EQ(file.readLine(), "") << "reads past the end give nothing";
    }
}

TEST(TextFile, DescriptorIsCloseOnExec) {
    TempFile const temp("x\n");
    int const fd = lowestFreeFd();
    TextFile const file(temp.path(), "r");
    int const flags = ::fcntl(fd, F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST(TextFile, FailedCloseStillCountsAsClosed) {
    TempFile const temp("x\n");
    int const fd = lowestFreeFd();
    // Declared outside the block so that it outlives `file` and still holds the number when the
    // stream's destructor runs.
    std::optional<platform::Fd> other;
    {
        TextFile file(temp.path(), "r");
        // Closing the descriptor behind the stream's back makes fclose fail.
        ASSERT_EQ(::close(fd), 0);
        try {
            file.close();
            ADD_FAILURE() << "close did not fail";
        } catch (platform::FileError const& error) {
            EXPECT_EQ(error.what(), "Could not close file `" + temp.path() + "' (Bad file descriptor)");
            EXPECT_EQ(error.errorNumber(), EBADF);
        }
        EXPECT_TRUE(file.eof());
        EXPECT_NO_THROW(file.close());
        // Another file now holds the number, so closing again would take it.
        other.emplace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // The last check means something only if the number was really reused.
        ASSERT_EQ(other->get(), fd);
    }
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the destructor closed the stream again";
}

}  // namespace
