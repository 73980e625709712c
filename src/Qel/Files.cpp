#include "Qel/Files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace tarnwick {

// What the program writes holds the player's logs, reports and state: new
// files are readable by the owner only.
File::File(const std::string& path, int flags) : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ < 0) {
        fail("open");
    }
}

File::~File() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Takes the reason from errno, so call it straight after the failing system call, before anything
// else can change errno.
void File::fail(std::string_view operation) const {
    throw std::system_error(errno, std::generic_category(), std::string(operation) + " " + path_);
}

std::string File::read(std::size_t size) {
    std::string bytes;
    (void)readInto(bytes, size);
    return bytes;
}

std::size_t File::readInto(std::string& bytes, std::size_t size) {
    // Through a buffer of its own, so that a large request for a small file
    // neither allocates nor clears what it does not fill.
    std::array<char, 1 << 16> buffer;
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::read(fd_, buffer.data(), std::min(buffer.size(), size - filled));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read");
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

void File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void File::sync() {
    if (::fsync(fd_) != 0) {
        fail("fsync");
    }
}

void File::close() {
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again when
    // fail() throws.
    fd_ = -1;
    if (::close(fd) != 0) {
        fail("close");
    }
}

std::string readWholeFile(const std::string& path) {
    File file(path, O_RDONLY);
    std::string content;
    // A part read short of its size ended at the end of the file.
    constexpr std::size_t part = 1 << 16;
    while (file.readInto(content, part) == part) {
    }
    return content;
}

std::optional<std::string> readFileIfExists(const std::string& path) {
    try {
        return readWholeFile(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
}

void writeWholeFile(const std::string& path, std::string_view bytes) {
    File file(path, O_WRONLY | O_CREAT | O_TRUNC);
    file.write(bytes);
    file.close();
}

}  // namespace tarnwick
