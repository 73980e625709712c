/*
 * Answers the log page and shrinks the logs of finished ascensions. The name that
 * custom_logs_which finds in a raw query is what handle_custom_logs takes: with one it builds the
 * report of that log from a temporary copy, without one the list of the logs present. Compression
 * writes a new file beside the original, decompresses it again to compare, and removes the
 * original only when both agree. The two halves meet in the file names: a report looks for the
 * compressed file first and falls back to the plain one.
 */
#include "LogParser/LogList.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "LogParser/Bzip2.hpp"
#include "Qel/Files.hpp"
#include "LogParser/Report.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

namespace {

// The compressed suffix has to stay the plain one plus ".bz2": compress_file_verified names its
// output that way, and reportPage looks for it under this suffix.
constexpr std::string_view plainSuffix = ".ascension-log.sqlite3";
constexpr std::string_view compressedSuffix = ".ascension-log.sqlite3.bz2";
const std::string tempCopyName = "temp-logparse-file.sqlite3";

// One pause goes with each chunk, so these sizes set how long a run takes. A compressed file of
// 1637600 bytes is written in 100 chunks and, if the reads come full, read back in 50; at 0.1 s
// each that is about 15 s of pauses.
constexpr std::size_t compressedChunkSize = 16376;
constexpr std::size_t verifyChunkSize = 32760;

// ---- the list ----

struct ListedLog {
    std::string name;
    std::string ascension;  // decimal digits without leading zeros, so that any length compares
    bool compressed = false;
};

// Splits a file name into its parts, or gives nothing for a file that is not a log. The first
// group is greedy, so the ascension is the last number before the suffix:
// "a-3-12.ascension-log.sqlite3" gives the name "a-3" and the ascension "12".
std::optional<ListedLog> listedLog(const std::string& fileName) {
    const auto matches =
        matchGroups("^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$", fileName);
    if (matches.size() != 1) {
        return std::nullopt;
    }
    const auto& groups = matches.front();
    // The dots of the pattern match any character: only the exact suffixes are logs.
    if (groups[2] != plainSuffix && groups[2] != compressedSuffix) {
        return std::nullopt;
    }
    // Strips leading zeros but keeps one digit. "007" gives index 2 and so "7"; in "000" nothing
    // is found, and the minimum with size - 1 leaves "0".
    const std::size_t firstDigit = std::min(groups[1].find_first_not_of('0'), groups[1].size() - 1);
    return ListedLog{groups[0], groups[1].substr(firstDigit), groups[2] == compressedSuffix};
}

bool higherAscension(const ListedLog& a, const ListedLog& b) {
    // Without leading zeros the longer number is the larger, so "12" goes before "9", which a
    // plain text comparison would turn round. Equal lengths compare digit by digit.
    if (a.ascension.size() != b.ascension.size()) {
        return a.ascension.size() > b.ascension.size();
    }
    return a.ascension > b.ascension;
}

// The link joins name and ascension with '-', the form to which reportPage appends a suffix. Small
// type marks a compressed log.
std::string logLink(const ListedLog& log) {
    std::string link = "<a href=\"custom-logs?which=" + log.name + "-" + log.ascension + "\">" + log.ascension + "</a>";
    return log.compressed ? "<small>" + link + "</small>" : link;
}

std::string listPage() {
    std::vector<ListedLog> logs;
    for (const auto& entry : std::filesystem::directory_iterator(getDirectory("sqlite3 log"))) {
        if (auto log = listedLog(entry.path().filename().string())) {
            logs.push_back(std::move(*log));
        }
    }
    // Puts the logs of one name side by side, which the loop below needs, with the highest
    // ascension first. A log present both plain and compressed compares equal to itself and is
    // listed twice.
    std::stable_sort(logs.begin(), logs.end(), [](const ListedLog& a, const ListedLog& b) {
        return a.name != b.name ? a.name < b.name : higherAscension(a, b);
    });
    std::string page =
        "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
        "are still being developed.<table>\n";
    // Each pass turns one run of equal names into a table row. The first log of a run matches its
    // own name, so runEnd lies beyond run and the loop advances.
    for (auto run = logs.begin(); run != logs.end();) {
        const auto runEnd =
            std::find_if(run, logs.end(), [&](const ListedLog& log) { return log.name != run->name; });
        page += "<tr><td>" + run->name + "</td><td>";
        for (auto log = run; log != runEnd; ++log) {
            page += (log == run ? "" : ", ") + logLink(*log);
        }
        page += "</td></tr>\n";
        run = runEnd;
    }
    return page + "</table></body></html>";
}

// ---- one report ----

// A name without '.' has no ".." part, and without '/' no directory part, so
// every path built from it names a file directly in its own directory. A NUL
// byte would cut the path short where the system reads it.
bool isPlainLogName(std::string_view which) {
    // The length 3 is given because the literal holds a NUL, where a view made from the pointer
    // alone would end.
    return !which.empty() && which.find_first_of(std::string_view("./\0", 3)) == std::string_view::npos;
}

// Works in blocks of up to 65536 bytes, so that neither form of the log is in memory whole. An
// empty block ends the loop, and finish then throws if the stream was cut short.
void decompressInto(const std::string& compressed, File& target) {
    File source(compressed, O_RDONLY);
    Bzip2Decompressor decompressor;
    for (std::string block = source.read(1 << 16); !block.empty(); block = source.read(1 << 16)) {
        decompressor.feed(block, [&](std::string_view bytes) { target.write(bytes); });
    }
    decompressor.finish();
}

void copyInto(const std::string& path, File& target) {
    File source(path, O_RDONLY);
    for (std::string block = source.read(1 << 16); !block.empty(); block = source.read(1 << 16)) {
        target.write(block);
    }
}

std::string reportPage(const std::string& which) {
    // Checked before any path is built, since the name goes into both the file read and the report
    // written.
    if (!isPlainLogName(which)) {
        throw UserError("Not a log name: " + printed(which));
    }
    const std::string bz = getFilePath("sqlite3 log", which + std::string(compressedSuffix));
    if (std::filesystem::exists(bz)) {
        printLine("processing compressed " + bz);
        // The copy is filled and closed before make_log_report opens it by name.
        File copy(tempCopyName, O_WRONLY | O_CREAT | O_TRUNC);
        decompressInto(bz, copy);
        copy.close();
    } else {
        const std::string plain = getFilePath("sqlite3 log", which + std::string(plainSuffix));
        printLine("processing " + plain);
        File copy(tempCopyName, O_WRONLY | O_CREAT | O_TRUNC);
        copyInto(plain, copy);
        copy.close();
    }
    printLine("  parsing log");
    const std::vector<std::string> lines = make_log_report(tempCopyName);
    std::string text;
    for (const std::string& line : lines) {
        // Comparing addresses singles out the first line, so newlines stand between the lines and
        // none follows the last.
        text += (&line == &lines.front() ? "" : "\n") + line;
    }
    File report("parsed-log-" + which + ".html", O_WRONLY | O_CREAT | O_TRUNC);
    report.write(text);
    report.close();
    printLine("log parsing done!");
    return text;
}

// ---- compression ----

void printAlreadyExists(const std::string& compressed) {
    printLine("Error: " + printed(compressed) + " already exists.");
}

// The compressed file this run is creating; removed again unless it was
// completed, so that a cut-short copy is neither read by a report nor taken for
// an existing compressed log by a later run.
class NewCompressedFile {
public:
    // To be constructed only once this run has created the file; any earlier, the destructor could
    // delete a file that was there before.
    explicit NewCompressedFile(std::string path) : path_(std::move(path)) {}
    ~NewCompressedFile() {
        if (!complete_) {
            ::unlink(path_.c_str());
        }
    }
    // A copy would carry its own flag and could delete the file after the first object was marked
    // complete.
    NewCompressedFile(const NewCompressedFile&) = delete;
    NewCompressedFile& operator=(const NewCompressedFile&) = delete;
    void completed() { complete_ = true; }

private:
    std::string path_;
    bool complete_ = false;
};

// False when the file exists already (also when it appeared since the check).
bool writeCompressed(const std::string& original, const std::string& compressed, const PauseFn& pause) {
    std::unique_ptr<File> output;
    try {
        // O_EXCL checks and creates in one step, so an existing file is not truncated. Only that
        // failure becomes false; others go on to the caller.
        output = std::make_unique<File>(compressed, O_WRONLY | O_CREAT | O_EXCL);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::file_exists) {
            return false;
        }
        throw;
    }
    NewCompressedFile created(compressed);
    bzip2Compress(original, compressedChunkSize, pause, [&](std::string_view chunk) { output->write(chunk); });
    // On the disk before the original can go.
    output->sync();
    output->close();
    created.completed();
    return true;
}

bool decompressesTo(const std::string& compressed, std::string_view expected, const PauseFn& pause) {
    File source(compressed, O_RDONLY);
    Bzip2Decompressor decompressor;
    std::size_t matched = 0;
    bool same = true;
    while (same) {
        const std::string chunk = source.read(verifyChunkSize);
        if (chunk.empty()) {
            break;
        }
        pause();
        decompressor.feed(chunk, [&](std::string_view bytes) {
            // While same holds, matched is at most expected.size(), so substr does not throw;
            // after a mismatch the short circuit keeps it from being called again. With 10 bytes
            // expected and 8 matched, a piece of 4 is held against the last 2 and differs.
            same = same && expected.substr(matched, bytes.size()) == bytes;
            matched += bytes.size();
        });
    }
    if (!same) {
        return false;
    }
    // A stream that ends early throws here; the length check catches a complete stream that holds
    // only the beginning of the text.
    decompressor.finish();
    return matched == expected.size();
}

}  // namespace

void pauseTenthSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

std::optional<std::string> custom_logs_which(std::string_view rawQuery) {
    // The capture runs to the first '.' or the end of the query, so "which=Bob-7&x=1" yields
    // "Bob-7&x=1".
    const auto matches = matchGroups("which=([^.]+)", rawQuery);
    if (matches.size() != 1) {
        return std::nullopt;
    }
    return matches.front().front();
}

std::string handle_custom_logs(const std::optional<std::string>& which) {
    return which ? reportPage(*which) : listPage();
}

void compress_old_logs(const std::string& name, std::int64_t ascension, const PauseFn& pause) {
    // For ascension 3 this handles 1 and 2, for 1 or less nothing. Missing files are passed over,
    // so numbers whose originals are already gone cost only the checks.
    for (std::int64_t i = 1; i < ascension; ++i) {
        const std::string number = std::to_string(i);
        const std::string detailed = getFilePath("detailed log", name + "-" + number + "-detailed.txt");
        if (std::filesystem::exists(detailed)) {
            compress_file_verified(detailed, pause);
        }
        const std::string raw = getFilePath("sqlite3 log", name + "-" + number + std::string(plainSuffix));
        if (std::filesystem::exists(raw)) {
            compress_file_verified(raw, pause);
        }
    }
}

void compress_file_verified(const std::string& path, const PauseFn& pause) {
    const std::string compressed = path + ".bz2";
    if (std::filesystem::exists(compressed)) {
        printAlreadyExists(compressed);
        return;
    }
    printLine("compressing " + path);
    if (!writeCompressed(readWholeFile(path), compressed, pause)) {
        printAlreadyExists(compressed);
        return;
    }
    printLine("compressed " + path);
    // The original is read a second time, so a change made to it during the compression counts as
    // a difference and the original stays.
    if (decompressesTo(compressed, readWholeFile(path), pause)) {
        printLine("compression ok, removing file " + path);
        std::filesystem::remove(path);
    } else {
        printLine("Error: compressed file is different from the original.");
        // A copy that does not match would be preferred over the good log by the report.
        std::filesystem::remove(compressed);
    }
}

}  // namespace tarnwick
