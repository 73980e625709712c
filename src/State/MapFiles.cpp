#include "State/MapFiles.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "Qel/Concurrent.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The whole content of the file, or absent when it does not exist. The file is
// closed before this returns; any other failure throws.
std::optional<std::string> readWholeFile(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    std::string content;
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        content.append(buffer, n);
    }
    if (std::ferror(file.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    return content;
}

}  // namespace

TextMap readMapFromFile(std::string_view f) {
    const std::string name(f);
    const auto content = readWholeFile(getFilePath("state", name));
    if (!content) {
        printLine("State file " + name + " does not already exist.");
        return {};
    }
    std::string_view text = *content;
    // One final newline belongs to the file format; anything else after the map does not.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    auto map = parsePrinted<TextMap>(text);
    if (!map) {
        throw InternalError("Error parsing file: " + name);
    }
    return std::move(*map);
}

void writeMapToFile(std::string_view f, const TextMap& m) {
    write_file_via_temp(getFilePath("state", f), getDirectory("state"), printed(m));
}

}  // namespace tarnwick
