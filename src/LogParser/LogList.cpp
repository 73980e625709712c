#include "LogParser/LogList.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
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
    std::string number;     // as the file name writes it
};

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
    const std::size_t firstDigit = std::min(groups[1].find_first_not_of('0'), groups[1].size() - 1);
    return ListedLog{groups[0], groups[1].substr(firstDigit), groups[2] == compressedSuffix, groups[1]};
}

bool higherAscension(const ListedLog& a, const ListedLog& b) {
    // Without leading zeros the longer number is the larger, so "12" goes before "9", which a
    // plain text comparison would turn round. Equal lengths compare digit by digit.
    if (a.ascension.size() != b.ascension.size()) {
        return a.ascension.size() > b.ascension.size();
    }
    return a.ascension > b.ascension;
}

// Every byte but the unreserved ones escaped, so that the query names the file
// exactly, blanks, '.', '&', '#' and quotes included.
std::string percentEncoded(std::string_view text) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte) != 0 || ch == '-' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0x0f];
        }
    }
    return out;
}

std::string logLink(const ListedLog& log) {
    std::string link = "<a href=\"custom-logs?which=" + percentEncoded(log.name + "-" + log.number) + "\">" +
                       log.ascension + "</a>";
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

// A name without '/' has no directory part, and a log suffix follows it, so
// every path built from it names a file directly in its own directory. A NUL
// byte would cut the path short where the system reads it.
bool isPlainLogName(std::string_view which) {
    return !which.empty() && which.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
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

// A consistent copy of a log that its worker may be writing: SQLite's online
// backup reads it under a read lock, taken again while a writer commits.
void backupInto(const std::string& path, const std::string& target) {
    // Fails as opening the file does when the log does not exist.
    { const File exists(path, O_RDONLY); }
    const auto open = [](const std::string& file, int flags) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
        Database db(raw);
        if (rc != SQLITE_OK) {
            throw std::runtime_error("SQLite open of " + file + " failed: " + sqlite3_errstr(rc));
        }
        sqlite3_busy_timeout(db.get(), 1000);
        return db;
    };
    const Database source = open(path, SQLITE_OPEN_READONLY);
    const Database copy = open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (backup == nullptr) {
        throw std::runtime_error("SQLite backup of " + path + " failed: " + sqlite3_errmsg(copy.get()));
    }
    int rc = SQLITE_OK;
    do {
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw std::runtime_error("SQLite backup of " + path + " failed: " + sqlite3_errstr(rc));
    }
}

// A page-load row's columns but its number: rows added to another log are
// numbered after that log's own, in their order.
constexpr const char* rowColumns =
    "time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, parameters, retrievedurl, "
    "pagetext";

// Adds the rows of the page-load log at source (which its worker may be
// writing) to the log database at target, but those target already held (the
// same time, session and address), so that adding a log twice adds it once.
// The rows already held are looked up through an index of a temporary table,
// not the target's own file, so that two whole logs merge in n log n.
void appendPageLoads(const std::string& target, const std::string& source) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const Database db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("SQLite open of " + target + " failed: " + sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(db.get(), 1000);
    (void)dbQueryQuiet(db.get(), "ATTACH DATABASE ? AS late;", {source});
    (void)dbQueryQuiet(db.get(), "CREATE TEMP TABLE held AS SELECT time, sessionid, requestedurl FROM main.pageloads;",
                       {});
    (void)dbQueryQuiet(db.get(), "CREATE INDEX temp.held_row ON held(time, sessionid, requestedurl);", {});
    (void)dbQueryQuiet(db.get(),
                       std::string("INSERT INTO main.pageloads(") + rowColumns + ") SELECT " + rowColumns +
                           " FROM late.pageloads AS l WHERE NOT EXISTS (SELECT 1 FROM temp.held AS h WHERE "
                           "h.time = l.time AND h.sessionid = l.sessionid AND h.requestedurl = l.requestedurl) "
                           "ORDER BY l.idx;",
                       {});
}

std::string reportPage(const std::string& which) {
    if (!isPlainLogName(which)) {
        throw UserError("Not a log name: " + printed(which));
    }
    const std::string bz = getFilePath("sqlite3 log", which + std::string(compressedSuffix));
    const std::string plain = getFilePath("sqlite3 log", which + std::string(plainSuffix));
    if (std::filesystem::exists(bz)) {
        printLine("processing compressed " + bz);
        File copy(tempCopyName, O_WRONLY | O_CREAT | O_TRUNC);
        decompressInto(bz, copy);
        copy.close();
        // Rows that came after the log was compressed, until the next compression takes them in.
        if (std::filesystem::exists(plain)) {
            try {
                appendPageLoads(tempCopyName, plain);
            } catch (...) {
                printLine("Error: the rows of " + printed(plain) + " are left out: " +
                          printedException(std::current_exception()));
            }
        }
    } else {
        printLine("processing " + plain);
        File(tempCopyName, O_WRONLY | O_CREAT | O_TRUNC).close();
        backupInto(plain, tempCopyName);
    }
    printLine("  parsing log");
    const std::vector<std::string> lines = make_log_report(tempCopyName);
    std::string text;
    for (const std::string& line : lines) {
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

// The compressed stream is written under this name beside the log and renamed
// into place once verified, so that no reader ever meets a partial ".bz2".
// The name is no log's: the list does not show it and the report never opens it.
std::string partialName(const std::string& compressed) { return compressed + ".partial"; }

// Removes the file when it goes out of scope, unless it was kept.
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(std::string path) : path_(std::move(path)) {}
    ~RemovedUnlessKept() {
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// A page-load log's write lock, held from the read that is compressed to the
// deletion, so that no row is written in between; the log's worker waits for
// it and then opens the log anew. A file SQLite cannot read as a database has
// no writer to keep out.
class LogWriteLock {
public:
    explicit LogWriteLock(const std::string& path) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        db_.reset(raw);
        if (rc != SQLITE_OK) {
            throw std::runtime_error("SQLite open of " + path + " failed: " + sqlite3_errstr(rc));
        }
        sqlite3_busy_timeout(db_.get(), 1000);
        for (;;) {
            const int begun = sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (begun == SQLITE_OK) {
                // The lock alone reads nothing: this rolls back what a writer that died left behind.
                if (sqlite3_exec(db_.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
                    SQLITE_NOTADB) {
                    db_.reset();
                }
                return;
            }
            if (begun == SQLITE_NOTADB) {
                db_.reset();
                return;
            }
            if (begun != SQLITE_BUSY && begun != SQLITE_LOCKED) {
                throw std::runtime_error("SQLite lock of " + path + " failed: " + sqlite3_errmsg(db_.get()));
            }
        }
    }

private:
    Database db_;
};

bool isPageLoadLog(const std::string& path) { return path.ends_with(plainSuffix); }

// One compression at a time, so that a leftover partial file is never another run's.
std::mutex compressionRunning;

void writeCompressed(const std::string& original, const std::string& target, const PauseFn& pause) {
    File output(target, O_WRONLY | O_CREAT | O_EXCL);
    bzip2Compress(original, compressedChunkSize, pause, [&](std::string_view chunk) { output.write(chunk); });
    // On the disk before the original can go.
    output.sync();
    output.close();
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

// The renamed file's directory entry on the disk too, before the original goes.
void syncDirectoryOf(const std::string& path) {
    const int fd = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The earlier ascensions' files of a directory whose names are prefix + the
// ascension number + suffix, by ascension number.
std::map<std::int64_t, std::string> earlierFiles(const std::string& directory, const std::string& prefix,
                                                 std::string_view suffix, std::int64_t ascension) {
    std::map<std::int64_t, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) {
            continue;
        }
        const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        const auto value = number.front() == '0' ? std::nullopt : read_as<std::int64_t>(number);
        if (value && std::to_string(*value) == number && *value >= 1 && *value < ascension) {
            found.emplace(*value, directory + name);
        }
    }
    return found;
}

// Compresses the bytes of source into the compressed file (through a partial
// file, verified against source read again), then removes the log at path.
void replaceByCompressed(const std::string& path, const std::string& source, const std::string& compressed,
                         unsigned int renameFlags, const PauseFn& pause) {
    const std::string partial = partialName(compressed);
    std::filesystem::remove(partial);  // left by a run that was cut short
    printLine("compressing " + path);
    RemovedUnlessKept written(partial);
    writeCompressed(readWholeFile(source), partial, pause);
    printLine("compressed " + path);
    if (!decompressesTo(partial, readWholeFile(source), pause)) {
        printLine("Error: compressed file is different from the original.");
        return;
    }
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, compressed.c_str(), renameFlags) != 0) {
        if (errno == EEXIST) {
            printAlreadyExists(compressed);
            return;
        }
        throw std::system_error(errno, std::generic_category(), "rename " + partial);
    }
    written.keep();
    syncDirectoryOf(compressed);
    printLine("compression ok, removing file " + path);
    std::filesystem::remove(path);
}

// A page-load log beside its compressed copy holds rows that came after the
// copy was made (or the copy was made and the log not yet removed when the
// proxy stopped): the two become one compressed copy. False, with nothing
// changed, when the copy or the log cannot be read as a page-load log.
bool mergeIntoCompressed(const std::string& path, const std::string& compressed, const PauseFn& pause) {
    const LogWriteLock lock(path);
    const std::string merged = compressed + ".merging";
    std::filesystem::remove(merged);  // left by a run that was cut short
    const RemovedUnlessKept mergedRemoved(merged);
    try {
        File copy(merged, O_WRONLY | O_CREAT | O_EXCL);
        decompressInto(compressed, copy);
        copy.close();
        appendPageLoads(merged, path);
    } catch (...) {
        return false;
    }
    replaceByCompressed(path, merged, compressed, 0, pause);
    return true;
}

}  // namespace

void pauseTenthSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

std::optional<std::string> custom_logs_which(std::string_view rawQuery) {
    const auto matches = matchGroups("which=([^.]+)", rawQuery);
    if (matches.size() != 1) {
        return std::nullopt;
    }
    // The list's links escape the name; a browser escapes what it was given typed.
    return formUnescape(matches.front().front());
}

std::string handle_custom_logs(const std::optional<std::string>& which) {
    return which ? reportPage(*which) : listPage();
}

void compress_old_logs(const std::string& name, std::int64_t ascension, const PauseFn& pause) {
    if (ascension <= 1) {
        return;
    }
    // Each directory is read once: the ascension number may be anything the game says.
    const auto detailed = earlierFiles(getDirectory("detailed log"), name + "-", "-detailed.txt", ascension);
    const auto raw = earlierFiles(getDirectory("sqlite3 log"), name + "-", plainSuffix, ascension);
    std::set<std::int64_t> numbers;
    for (const auto* files : {&detailed, &raw}) {
        for (const auto& [number, path] : *files) {
            numbers.insert(number);
        }
    }
    for (const std::int64_t number : numbers) {
        for (const auto* files : {&detailed, &raw}) {
            if (const auto found = files->find(number); found != files->end()) {
                compress_file_verified(found->second, pause);
            }
        }
    }
}

void compress_file_verified(const std::string& path, const PauseFn& pause) {
    const std::lock_guard running(compressionRunning);
    const std::string compressed = path + ".bz2";
    if (std::filesystem::exists(compressed)) {
        if (!isPageLoadLog(path) || !std::filesystem::exists(path) || !mergeIntoCompressed(path, compressed, pause)) {
            printAlreadyExists(compressed);
        }
        return;
    }
    if (!std::filesystem::exists(path)) {
        return;
    }
    std::optional<LogWriteLock> lock;
    if (isPageLoadLog(path)) {
        lock.emplace(path);
    }
    // A run before this one may have finished it while this one waited.
    if (!std::filesystem::exists(path)) {
        return;
    }
    replaceByCompressed(path, path, compressed, RENAME_NOREPLACE, pause);
}

}  // namespace tarnwick
