// What the program needs from its platform, and the message boxes it puts
// into pages:
//
//   platform_init(action)     ignore SIGPIPE for the process, bound the C library
//                             allocator's arenas and give freed memory back (unless
//                             the program runs on an allocator of its own), then run
//                             the action
//   platform_name             "linux", for the User-Agent
//   open_browser(port)        "xdg-open http://localhost:<port>/" through /bin/sh -c,
//                             not waited for; a failure is not reported
//   write_file_via_temp       replace a file whole through a temporary file and a rename
//   add_message_to_page       a coloured box in a game page (the message is not escaped)
//   get_current_version, check_version_text   the version texts offered to scripts
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// Sets SIGPIPE to be ignored; throws std::system_error when that fails.
void ignoreBrokenPipe();

// Lets the threads share a few allocator arenas rather than one each: a page's
// texts are made on one thread and freed on another, and with an arena per
// thread every arena keeps pages of freed texts, so the memory held grows
// with the number of threads a page passes through.
void boundAllocatorArenas();

// From now on, once a second, the memory freed meanwhile goes back to the
// system: the allocator keeps freed pages otherwise, and after a burst of pages
// (rows waiting for their database) the process would keep the burst's peak.
void releaseFreedMemoryEverySecond();

// The allocator the program runs on: the C library's, or one linked in that
// bounds its arenas and gives freed memory back by settings of its own.
enum class Allocator { CLibrary, OwnSettings };

// Runs the action with SIGPIPE ignored, so that writing to a socket the peer
// closed fails with an error instead of ending the process.
template <class Action>
auto platform_init(Action&& action, Allocator allocator = Allocator::CLibrary) -> decltype(action()) {
    ignoreBrokenPipe();
    if (allocator == Allocator::CLibrary) {
        boundAllocatorArenas();
        releaseFreedMemoryEverySecond();
    }
    return action();
}

inline constexpr std::string_view platform_name = "linux";

// Runs a command line through the shell.
using CommandRunner = std::function<void(const std::string& commandLine)>;

// Starts "/bin/sh -c commandLine" and returns at once. The child gets the
// standard streams only (no other descriptor of the program) and SIGPIPE at its
// default; a thread reaps it when it ends. A failure to start is not reported.
void startShellCommand(const std::string& commandLine);

void open_browser(std::int64_t port, const CommandRunner& run = startShellCommand);

// Writes text + "\n" to a new "temp-file<unique>.tmp" (mode 0600) in the
// directory, flushes it to disk and renames it over the target. A failure
// throws std::system_error; the target keeps its content and the temporary
// file is removed.
void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text);
// The same with the bytes exactly as given, no line break added.
void replace_file_via_temp(const std::string& target, const std::string& directory, std::string_view bytes);

// Puts the message in a box of the colour into the one line of the page that
// holds the main content table, or in front of the whole page.
[[nodiscard]] std::string add_message_to_page(std::string_view colour, std::string_view message,
                                              std::string_view page);
[[nodiscard]] std::string add_error_message_to_page(std::string_view message, std::string_view page);

[[nodiscard]] std::string get_current_version();
// The text without white space when it is a plain version ("v" and at most 99
// letters, digits, '.' and '-'); "?" otherwise.
[[nodiscard]] std::string check_version_text(std::string_view text);

}  // namespace tarnwick
