/*
 * Wraps the Linux calls the program needs: signal and allocator settings, starting a shell
 * command, and replacing a file through a temporary one, and it also edits page and version texts.
 * Failures are treated in two ways: the file functions and the signal setting throw with errno,
 * while starting a command gives up silently. Files and spawn settings are held by objects whose
 * destructors clean up, so an early return or a throw leaves nothing open.
 */
#include "Qel/Platform.hpp"

#include <malloc.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Qel/Concurrent.hpp"
#include "Qel/Util.hpp"

extern char** environ;

namespace tarnwick {

namespace {

// A posix_spawn settings object, destroyed when its initialisation succeeded.
template <class T, int (*initialise)(T*), int (*destroy)(T*)>
struct SpawnSettings {
    T settings{};
    // Must be declared after settings: members are initialised in order of declaration, and this
    // initialiser fills the object above.
    bool ready = initialise(&settings) == 0;
    SpawnSettings() = default;
    // A copy would destroy the same settings twice.
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        if (ready) {
            destroy(&settings);
        }
    }
};
using SpawnActions =
    SpawnSettings<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSettings<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A temporary file that is closed and removed unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string directory) {
        path_ = (std::filesystem::path(directory) / "temp-fileXXXXXX.tmp").string();
        // Replaces the six X in path_ itself, so path_ then holds the real name; 4 is the length
        // of ".tmp". O_CLOEXEC closes the descriptor in programs started meanwhile.
        fd_ = ::mkostemps(path_.data(), 4, O_CLOEXEC);
        if (fd_ < 0) {
            // Throwing from the constructor means the destructor does not run, so no file is
            // unlinked that was not created.
            throwErrno("write_file_via_temp: cannot create a temporary file in " + directory);
        }
    }
    ~TempFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!renamed_) {
            ::unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // May accept only part of the bytes: if 4 of 10 are written, the loop goes on with the
            // remaining 6.
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0) {
                // A signal arrived before anything was written, so the same bytes are tried again.
                if (errno == EINTR) {
                    continue;
                }
                throwErrno("write_file_via_temp: cannot write " + path_);
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    void commit(const std::string& target) {
        // Flushed before the rename, so that after a crash the target's name does not stand for
        // content that had not reached the disk.
        if (::fsync(fd_) != 0) {
            throwErrno("write_file_via_temp: cannot flush " + path_);
        }
        const int fd = fd_;
        // Cleared before the close, whatever its result: a second close in the destructor could
        // hit a descriptor that another thread has since been given the same number for.
        fd_ = -1;
        if (::close(fd) != 0) {
            throwErrno("write_file_via_temp: cannot close " + path_);
        }
        // Replaces the target in one step, which works only within one file system; the directory
        // must be on the target's.
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            throwErrno("write_file_via_temp: cannot rename " + path_ + " to " + target);
        }
        // From here the temporary name no longer exists, and the destructor must not unlink it.
        renamed_ = true;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// The UTF-8 forms of the Unicode space separators beyond ASCII (U+00A0,
// U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000); the length of the one
// that starts the text, or 0.
std::size_t unicodeSpaceLength(std::string_view text) {
    // Positions past the end read as 0, so a sequence cut off by the end of the text matches none
    // of the patterns.
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U; };
    const unsigned first = byte(0);
    const unsigned second = byte(1);
    const unsigned third = byte(2);
    if (first == 0xC2 && second == 0xA0) {
        return 2;
    }
    // For example U+2009 is E2 80 89, U+202F is E2 80 AF and U+205F is E2 81 9F.
    const bool generalPunctuationSpace =
        first == 0xE2 && ((second == 0x80 && ((third >= 0x80 && third <= 0x8A) || third == 0xAF)) ||
                          (second == 0x81 && third == 0x9F));
    const bool otherSpace = (first == 0xE1 && second == 0x9A && third == 0x80) ||
                            (first == 0xE3 && second == 0x80 && third == 0x80);
    return generalPunctuationSpace || otherSpace ? 3 : 0;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void ignoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
        throwErrno("platform_init: cannot ignore SIGPIPE");
    }
}

void boundAllocatorArenas() {
    // Four keep the threads of a page from waiting for each other's arena.
    constexpr int arenas = 4;
    (void)::mallopt(M_ARENA_MAX, arenas);
}

void releaseFreedMemoryEverySecond() {
    // The thread is detached and loops without end, so a second call would add a second thread.
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            (void)::malloc_trim(0);
        }
    }).detach();
}

void startShellCommand(const std::string& commandLine) {
    SpawnActions actions;
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal ignored by the parent stays ignored in a started program, so without this the
    // shell's pipelines would inherit the setting of ignoreBrokenPipe.
    sigaddset(&defaults, SIGPIPE);
    // The child must not hold the program's sockets (a browser that inherited
    // the listening socket would keep the port taken after the program ends).
    if (!actions.ready || !attributes.ready ||
        posix_spawn_file_actions_addclosefrom_np(&actions.settings, STDERR_FILENO + 1) != 0 ||
        posix_spawnattr_setsigdefault(&attributes.settings, &defaults) != 0 ||
        posix_spawnattr_setflags(&attributes.settings, POSIX_SPAWN_SETSIGDEF) != 0) {
        return;
    }
    // argv takes pointers to writable characters, hence these local copies, which live until
    // posix_spawn has returned.
    std::string shell = "sh";
    std::string option = "-c";
    std::string command = commandLine;
    std::array<char*, 4> argv{shell.data(), option.data(), command.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", &actions.settings, &attributes.settings, argv.data(), environ) != 0) {
        return;
    }
    // An ended child stays in the process table until it is waited for. The pid is captured by
    // value, as this function returns first.
    spawn("reaper of " + commandLine, [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

void open_browser(std::int64_t port, const CommandRunner& run) {
    run("xdg-open http://localhost:" + std::to_string(port) + "/");
}

void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text) {
    TempFile temp(directory);
    temp.write(text);
    temp.write("\n");
    temp.commit(target);
}

void replace_file_via_temp(const std::string& target, const std::string& directory, std::string_view bytes) {
    TempFile temp(directory);
    temp.write(bytes);
    temp.commit(target);
}

std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page) {
    // The groups are the text before the table, the table's start, its contents, the closing tags
    // and the rest of the line. With no match or several, the box goes in front of the page.
    const auto matches = matchGroups(
        "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$", page);
    if (matches.size() != 1) {
        std::string result = "<pre style=\"color: ";
        result += colour;
        result += "\">";
        result += message;
        result += "</pre>";
        result += page;
        return result;
    }
    const auto& g = matches.front();
    // The match is one whole line. Its first occurrence in the page is that line:
    // an earlier line holding the same text would have matched as well.
    const std::string line = g[0] + g[1] + g[2] + g[3] + g[4];
    const std::size_t at = page.find(line);
    std::string result(page.substr(0, at));
    result += g[0];
    result += "<center><table width=95%><tr><td><pre style=\"color: ";
    result += colour;
    result += "\">";
    result += message;
    result += "</pre></td></tr></table></center><br>";
    result += g[1];
    result += g[2];
    result += g[3];
    result += g[4];
    result += page.substr(at + line.size());
    return result;
}

std::string add_error_message_to_page(std::string_view message, std::string_view page) {
    return add_message_to_page("red", message, page);
}

std::string get_current_version() { return "v" + std::string(versionString); }

// White space is dropped inside the text as well as around it: " v1 .2\n" becomes "v1.2".
std::string check_version_text(std::string_view text) {
    std::string compact;
    while (!text.empty()) {
        if (isAsciiSpace(text.front())) {
            text.remove_prefix(1);
        } else if (const std::size_t length = unicodeSpaceLength(text); length > 0) {
            text.remove_prefix(length);
        } else {
            compact += text.front();
            text.remove_prefix(1);
        }
    }
    // The length is tested first, so the pattern does not run on a long page.
    if (compact.size() <= 100 && regexMatches("^v[0-9A-Za-z.-]+$", compact)) {
        return compact;
    }
    return "?";
}

}  // namespace tarnwick
