// Whole-file and chunked byte I/O on plain file descriptors (scripts, cache and
// map files, log compression). Every failure throws std::system_error naming the path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

class File {
public:
    // open(2) with O_CLOEXEC added; new files get mode 0600 (the owner's only).
    File(const std::string& path, int flags);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `size` bytes, fewer only at the end of the file (an empty text there).
    [[nodiscard]] std::string read(std::size_t size);
    // The same bytes appended to `bytes`; gives how many there were.
    std::size_t readInto(std::string& bytes, std::size_t size);
    void write(std::string_view bytes);
    // Flushes the content to the disk.
    void sync();
    // Closes now, reporting a failure the destructor would have to drop.
    void close();

private:
    [[noreturn]] void fail(std::string_view operation) const;

    std::string path_;
    int fd_ = -1;
};

[[nodiscard]] std::string readWholeFile(const std::string& path);
// The same, absent when the file does not exist; other failures throw.
[[nodiscard]] std::optional<std::string> readFileIfExists(const std::string& path);
// Creates or truncates the file and writes the bytes.
void writeWholeFile(const std::string& path, std::string_view bytes);

}  // namespace tarnwick
