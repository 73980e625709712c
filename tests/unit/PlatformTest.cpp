/*
 * Exercises the platform helpers against the real system, looking at signal settings, child
 * processes under /proc and files in temporary directories. Commands started in the background are
 * followed by polling, since startShellCommand gives no result to wait for. The page and version
 * tests at the end are mostly tables of input and expected text.
 */
#include "Qel/Platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "Qel/Printed.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using tarnwick::testing::TempDir;
using ::testing::ElementsAre;

namespace {

bool brokenPipeIgnored() {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// The order of the names is unspecified, so a caller that expects several has to sort them.
std::vector<std::string> directoryEntries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Processes whose parent is this process, from /proc.
int childProcessCount() {
    // A finished child that has not been waited for still appears in /proc and is counted, which
    // is what lets a test detect missing reaping.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are no process, or that ended since the listing, give no line and are
        // skipped.
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        count += ppid == ::getpid() ? 1 : 0;
    }
    return count;
}

// Checks about every 5 ms for some 10 seconds. The condition is tested before the deadline, so it
// runs at least once; false means the time ran out.
template <class Condition>
bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(PlatformInit, IgnoresBrokenPipeThenRunsTheAction) {
    ::signal(SIGPIPE, SIG_DFL);
    // The action yields 7 only if the signal is already ignored when it runs, and the reset to the
    // default above keeps an earlier test from causing that.
    const int result = platform_init(std::function<int()>([] { return brokenPipeIgnored() ? 7 : 0; }));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(platform_init([] { return std::string("done"); }), "done");
}

TEST(PlatformName, IsLinux) { EXPECT_EQ(platform_name, "linux"); }

TEST(OpenBrowser, RunsXdgOpenOnTheLocalAddress) {
    std::vector<std::string> commands;
    open_browser(18481, [&](const std::string& command) { commands.push_back(command); });
    EXPECT_THAT(commands, ElementsAre("xdg-open http://localhost:18481/"));
}

TEST(StartShellCommand, RunsThroughTheShellWithoutOurDescriptorsAndIsReaped) {
    const TempDir tmp;
    // The parent ignores the signal here, so that a child which inherited the setting would be
    // caught by the mask check below.
    ignoreBrokenPipe();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    constexpr int inheritableFd = 100;  // a descriptor without close-on-exec
    ASSERT_EQ(::dup2(pipeFds[1], inheritableFd), inheritableFd);
    const std::string out = (tmp.path() / "out").string();
    const std::string done = (tmp.path() / "done").string();
    const int childrenBefore = childProcessCount();

    // $$ is the shell's own process id, so it inspects itself. The done file is touched after the
    // redirected group has finished, so once it exists the out file is complete.
    startShellCommand("{ if [ -e /proc/$$/fd/" + std::to_string(inheritableFd) +
                      " ]; then echo inherited; else echo closed; fi; grep SigIgn /proc/$$/status; } > " + out +
                      " && touch " + done);

    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(done); }));
    std::ifstream in(out);
    std::string fdState;
    std::string sigIgnLabel;
    std::string sigIgnMask;
    in >> fdState >> sigIgnLabel >> sigIgnMask;
    EXPECT_EQ(fdState, "closed");
    EXPECT_EQ(sigIgnLabel, "SigIgn:");
    // The mask is hexadecimal with bit n-1 for signal n: SIGPIPE is 13 on Linux, so a set bit 1000
    // would mean ignored.
    EXPECT_EQ(std::stoull(sigIgnMask, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U) << sigIgnMask;
    EXPECT_TRUE(waitUntil([&] { return childProcessCount() == childrenBefore; })) << "the shell was not reaped";
    ::close(inheritableFd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(StartShellCommand, FailingCommandIsNotReported) {
    // Neither a failing exit code nor a command that cannot be found becomes an exception.
    EXPECT_NO_THROW(startShellCommand("exit 3"));
    EXPECT_NO_THROW(startShellCommand("/nonexistent/xdg-open http://localhost:1/ 2>/dev/null"));
}

// ---------------------------------------------------------------- write_file_via_temp

TEST(WriteFileViaTemp, WritesTextAndLineBreakOwnerOnlyAndLeavesNoTempFile) {
    const TempDir tmp;
    const std::string target = (tmp.path() / "chat.txt").string();
    std::ofstream(target) << "older and longer content";
    write_file_via_temp(target, tmp.path().string(), "abc");
    EXPECT_EQ(TempDir::read(target), "abc\n");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_THAT(directoryEntries(tmp.path()), ElementsAre("chat.txt"));

    // The explicit length keeps the leading zero byte; these bytes are not valid UTF-8 and must
    // pass unchanged.
    const std::string bytes("\0\xff\xe9\n\"", 5);
    write_file_via_temp(target, tmp.dir(), bytes);
    EXPECT_EQ(TempDir::read(target), bytes + "\n");
}

TEST(WriteFileViaTemp, FailureBeforeRenameLeavesTargetAndRemovesTempFile) {
    const TempDir tmp;
    const std::string target = (tmp.path() / "kept.txt").string();
    std::ofstream(target) << "old";
    // No temp file can be created in a directory that does not exist, so the old text must
    // survive.
    EXPECT_THROW(write_file_via_temp(target, (tmp.path() / "missing").string(), "new"), std::system_error);
    EXPECT_EQ(TempDir::read(target), "old");

    // The rename itself fails: the target is a directory that is not empty.
    const std::filesystem::path busy = tmp.path() / "busy";
    std::filesystem::create_directories(busy / "inside");
    EXPECT_THROW(write_file_via_temp(busy.string(), tmp.path().string(), "new"), std::system_error);
    EXPECT_TRUE(std::filesystem::is_directory(busy / "inside"));
    auto entries = directoryEntries(tmp.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_THAT(entries, ElementsAre("busy", "kept.txt"));
}

// ---------------------------------------------------------------- page messages

TEST(AddMessageToPage, BoxInTheContentLineOrInFrontOfThePage) {
    const std::string marker = "<div style='overflow: auto'><center><table";
    const std::string box = "<center><table width=95%><tr><td><pre style=\"color: red\">m&<b></pre></td></tr></table></center>";
    const std::string front = "<pre style=\"color: red\">m&<b></pre>";
    struct Case {
        std::string page;
        std::string result;
    };
    // The box goes into the page only when a single line holds some text, then the marker, then
    // the closing body and html tags; with two markers on that line the last one counts, and a
    // carriage return after the tags is accepted. Two such lines, tags on the next line, tags
    // before the marker, a marker that opens the page or an empty page put the message in front.
    const std::vector<Case> cases = {
        {"<html>\nA" + marker + ">B</body></html>\nafter",
         "<html>\nA" + box + "<br>" + marker + ">B</body></html>\nafter"},
        {"x" + marker + "1" + marker + "2</body></html>3",
         "x" + marker + "1" + box + "<br>" + marker + "2</body></html>3"},
        {"A" + marker + ">B</body></html>\r\nC", "A" + box + "<br>" + marker + ">B</body></html>\r\nC"},
        {std::string("\0\n", 2) + "A" + marker + ">B</body></html>",
         std::string("\0\n", 2) + "A" + box + "<br>" + marker + ">B</body></html>"},
        {"A" + marker + ">B</body></html>\nC" + marker + ">D</body></html>",
         front + "A" + marker + ">B</body></html>\nC" + marker + ">D</body></html>"},
        {"A" + marker + ">B\n</body></html>", front + "A" + marker + ">B\n</body></html>"},
        {"A</body></html>" + marker + ">B", front + "A</body></html>" + marker + ">B"},
        {marker + ">B</body></html>", front + marker + ">B</body></html>"},
        {"", front},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(add_error_message_to_page("m&<b>", c.page), c.result) << printed(c.page);
    }
    EXPECT_EQ(add_message_to_page("blue", "hi", "page"), "<pre style=\"color: blue\">hi</pre>page");
}

// ---------------------------------------------------------------- versions

TEST(Versions, CurrentVersion) { EXPECT_EQ(get_current_version(), "v3.0-beta-6"); }

TEST(Versions, CheckVersionTextKeepsOnlyPlainVersions) {
    struct Case {
        std::string text;
        std::string result;
    };
    // White space, including Unicode spaces, is removed first; the rest must be v followed by at
    // least one letter, digit, dot or hyphen, at most 100 characters in all. So v with 99 nines
    // stays and with 100 gives ?, while v1 with 150 blanks is short enough after the removal. Some
    // literals are split because a hex escape would take the following digit into itself.
    const std::vector<Case> cases = {
        {"v3.0-beta-7\n", "v3.0-beta-7"},
        {"v3.0 beta 7", "v3.0beta7"},
        {"\t\v\f v1\r\n", "v1"},
        {"v1\nv2", "v1v2"},
        {"v1" + std::string(150, ' '), "v1"},
        {"v" + std::string(99, '9'), "v" + std::string(99, '9')},
        {"v" + std::string(100, '9'), "?"},
        {"v1\xc2\xa0" "2", "v12"},
        {"\xe3\x80\x80v2", "v2"},
        {"v\xe2\x80\x80" "3\xe2\x80\x8a", "v3"},
        {"v\xe2\x80\xaf" "3\xe2\x81\x9f\xe1\x9a\x80", "v3"},
        {"v\xe2\x80\x8b" "3", "?"},  // a zero-width space is not a space
        {"3.0", "?"},
        {"<html><body>Not Found</body></html>", "?"},
        {"v1_2", "?"},
        {std::string("v1\0", 3), "?"},
        {"v", "?"},
        {"", "?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_version_text(c.text), c.result) << printed(c.text);
    }
}
