// The script command line as the shells read it: for any path, chmod gets the
// path as one argument and bash's command string names that path and nothing
// else. Real /bin/sh and bash do the reading; stand-ins on PATH report it.
#include "main.hpp"

#include "platform/shell.hpp"
#include "tests/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::writeFile;

class ScopedCwd {
public:
    explicit ScopedCwd(std::string const& path) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ScopedCwd(ScopedCwd const&) = delete;
    ScopedCwd& operator=(ScopedCwd const&) = delete;
    ~ScopedCwd() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ScopedUmask(ScopedUmask const&) = delete;
    ScopedUmask& operator=(ScopedUmask const&) = delete;
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

std::vector<std::string> splitAtNul(std::string const& text) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
        fields.push_back(text.substr(begin, end - begin));
    if (begin != text.size()) fields.push_back(text.substr(begin) + "<no NUL at the end>");
    return fields;
}

// Each stand-in reports its name, its argument count and its arguments,
// NUL-terminated, on standard output, which the shell runner captures.
constexpr char const* reportArguments = "printf '%s\\0' \"${0##*/}\" \"$#\" \"$@\"\n";

// Stand-ins that only report. This bash then lets the real bash read the
// command string as the arguments of a function that reports them: one
// word, the path, is the only right outcome. PATH holds nothing else, so a
// word that escaped its quotes finds no program to run.
void writeReportingStandIns(std::string const& bin) {
    writeFile(bin + "/chmod",
              "#!/bin/bash\n"s + reportArguments + "[[ -z $STANDIN_CHMOD_FAILS ]]\n", 0755);
    writeFile(bin + "/bash",
              "#!/bin/bash\n"s + reportArguments +
                  "exec /bin/bash -c 'words() { printf \"%s\\0\" words \"$#\" \"$@\"; }; "
                  "words '\"$2\"\n",
              0755);
}

// Stand-ins that report, then hand over to the real programs.
void writeDelegatingStandIns(std::string const& bin) {
    writeFile(bin + "/chmod", "#!/bin/bash\n"s + reportArguments + "exec /bin/chmod \"$@\"\n",
              0755);
    writeFile(bin + "/bash", "#!/bin/bash\n"s + reportArguments + "exec /bin/bash \"$@\"\n", 0755);
}

// mt19937's output is fixed by the standard, so `next() % n` makes the same
// cases on every library, unlike the distributions.
class Bytes {
public:
    explicit Bytes(std::uint32_t seed) : engine_(seed) {}

    // Half the bytes mean something to a shell, the rest are any byte from 1
    // to 255; never NUL, which no path can hold. \x01 and \x7f are bash's
    // own quoting marks inside, \x81 and up dash's.
    std::string text(std::size_t maxLength, bool slashAllowed) {
        static std::string const shellish =
            "'\"\\$`;&|<>()*?[]{}#~!%=^ \t\n\r-/.:@,+\x01\x7f\x81\xff";
        std::string result;
        std::size_t const length = next(maxLength + 1);
        while (result.size() < length) {
            char const c =
                next(2) == 0 ? shellish[next(shellish.size())] : static_cast<char>(1 + next(255));
            if (c != '/' || slashAllowed) result += c;
        }
        return result;
    }

private:
    std::size_t next(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }

    std::mt19937 engine_;
};

std::vector<std::string> handPickedPaths() {
    return {"",
            "/srv/plain/run.sh",
            "'",
            "''",
            "'\\''",
            "\\",
            "\\'",
            "\"",
            "\"'\"",
            "/a b/run.sh",
            "/a\tb/run.sh",
            "/a\nb/run.sh",
            "$(touch canary)",
            "`touch canary`",
            "';touch canary;'",
            "'\"$(touch canary)\"'",
            "a && touch canary",
            "a | touch canary",
            "> canary",
            "$HOME ${PATH} $$ $0 $1 $@ $*",
            "* ? [a-z] {a,b} ~ ~root",
            "# not a comment",
            "-rf",
            "--",
            "!!",
            "\x01\x7f\x81\x82\x88\xff",
            "\xc3\xa9t\xc3\xa9 \xe2\x98\x83"};
}

class QuotingTest : public ::testing::Test {
protected:
    QuotingTest() : bin_(root_.path().string() + "/bin"), work_(root_.path().string() + "/work") {
        std::filesystem::create_directory(bin_);
        std::filesystem::create_directory(work_);
    }

    TempDir root_;
    std::string bin_;
    std::string work_;
    ScopedUmask umask_{022};
};

TEST_F(QuotingTest, ChmodGetsThePathAndBashReadsItBackAsOneWord) {
    writeReportingStandIns(bin_);
    ScopedEnv const path("PATH", bin_);
    ScopedCwd const cwd(work_);

    std::vector<std::string> paths = handPickedPaths();
    Bytes bytes(20240601);
    for (int i = 0; i < 200; ++i)
        paths.push_back(bytes.text(24, true));

    for (std::string const& script_path : paths) {
        SCOPED_TRACE(testing::PrintToString(script_path));
        platform::ShellResult const result =
            platform::executeShell(service::script_command_for(script_path));
        std::vector<std::string> const fields = splitAtNul(result.output);
        ASSERT_EQ(fields.size(), 11u) << testing::PrintToString(fields);
        std::vector<std::string> const expected = {"chmod", "2", "+x",       script_path,
                                                   "bash",  "2", "-c",       fields[7],
                                                   "words", "1", script_path};
        EXPECT_EQ(fields, expected);
        EXPECT_EQ(result.status, 0);
        // A redirection or command that escaped its quotes would leave a file here.
        EXPECT_TRUE(std::filesystem::is_empty(work_));
    }
}

TEST_F(QuotingTest, BashRunsOnlyAfterChmodSucceeded) {
    writeReportingStandIns(bin_);
    ScopedEnv const path("PATH", bin_);
    ScopedEnv const fails("STANDIN_CHMOD_FAILS", "yes");

    platform::ShellResult const result =
        platform::executeShell(service::script_command_for("/srv/site/run.sh"));
    EXPECT_EQ(result.output,
              "chmod\0"s
              "2\0"s
              "+x\0"s
              "/srv/site/run.sh\0"s);
    EXPECT_EQ(result.status, 1);
}

// Real script paths as requests make them (directory, "/", a site name of
// any bytes but "/", "/run.sh"), with real chmod and bash: each run makes
// its own file executable and runs it, and no other.
TEST_F(QuotingTest, EveryScriptPathRunsExactlyThatFile) {
    writeDelegatingStandIns(bin_);

    std::set<std::string> names = {"a", "b", "*", "?", "[ab]", "{a,b}", "a b", "$HOME", "'", "\\"};
    Bytes bytes(19700101);
    while (names.size() < 110) {
        std::string name = bytes.text(20, false);
        if (!name.empty() && name != "." && name != "..") names.insert(std::move(name));
    }
    std::vector<std::string> paths;
    for (std::string const& name : names) {
        std::string const directory = work_ + "/" + name;
        ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << testing::PrintToString(name);
        // No "#!" line: bash reads the file itself, and $0 is the path it ran.
        writeFile(directory + "/run.sh", "printf 'ran\\0%s\\0' \"$0\"\n", 0644);
        paths.push_back(directory + "/run.sh");
    }

    ScopedEnv const path("PATH", bin_);
    ScopedCwd const cwd(work_);
    for (std::string const& script_path : paths) {
        SCOPED_TRACE(testing::PrintToString(script_path));
        platform::ShellResult const result =
            platform::executeShell(service::script_command_for(script_path));
        std::vector<std::string> const fields = splitAtNul(result.output);
        ASSERT_EQ(fields.size(), 10u) << testing::PrintToString(fields);
        std::vector<std::string> const expected = {
            "chmod", "2", "+x", script_path, "bash", "2", "-c", fields[7], "ran", script_path};
        EXPECT_EQ(fields, expected);
        EXPECT_EQ(result.status, 0);
        struct stat status {};
        ASSERT_EQ(::stat(script_path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
    }
    EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(work_),
                                                     std::filesystem::directory_iterator())),
              names.size());
}

}  // namespace
