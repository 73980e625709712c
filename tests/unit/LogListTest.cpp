/*
 * Tests the listing page, the reports and the compression of stored logs against real files on
 * disk. The fixture's tests put log files in place, call handle_custom_logs,
 * compress_file_verified or compress_old_logs, and then check the returned text or exception, the
 * printed lines and the files left behind. Compression takes a callback that runs between chunks,
 * and several tests use it as a hook to change a file, throw or queue a write at a known moment.
 * Where a log has a live writer, DbWorkers runs the queued database actions, and drain marks the
 * point after which their rows can be relied on.
 */
#include "LogParser/LogList.hpp"

#include <bzlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogParser/Bzip2.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"
#include "TarnwickServer.hpp"
#include "support/PageloadLog.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using namespace tarnwick::testing;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// The head ends with a line feed and each row brings its own, so the expected page is plain
// concatenation: head, rows, tail. With no rows the tail follows the head directly.
const std::string listHead =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
    "still being developed.<table>\n";
const std::string listTail = "</table></body></html>";

// Replaces whatever the file held. The stream is a temporary that closes at the end of its
// statement, so the bytes are on disk when the function returns; binary mode keeps line feeds as
// they are.
void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bunzip2(const std::string& compressed) {
    // The output is limited to 1 MiB, enough for the largest input here, 200000 bytes. On the way
    // in, size is the capacity of the buffer; on the way out, it is the number of bytes
    // decompressed. A longer result does not give BZ_OK and so throws.
    std::string out(1 << 20, '\0');
    auto size = static_cast<unsigned int>(out.size());
    // The library takes a non-const source pointer but only reads from it, hence the cast. It
    // stops at the end of the first stream, so this helper says nothing about bytes that follow;
    // the Bzip2 test below covers those.
    if (BZ2_bzBuffToBuffDecompress(out.data(), &size, const_cast<char*>(compressed.data()),
                                   static_cast<unsigned int>(compressed.size()), 0, 0) != BZ_OK) {
        throw std::runtime_error("not a bzip2 file");
    }
    out.resize(size);
    return out;
}

// A row of its own requested address.
PageloadRow rowFor(const std::string& url) {
    PageloadRow row = rowOf(Load{});
    row.requestedUrl = url;
    return row;
}

// Bytes that bzip2 cannot shrink, so that the compressed file spans several chunks.
std::string noise(std::size_t size) {
    // The seed is constant and the standard defines the generator's sequence, so each run
    // compresses the same bytes and the chunk counts expected below stay the same.
    std::mt19937 random(42);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// Stands in for the callback between chunks where a test has no use for it.
void noPause() {}

// Reads the addresses in idx order, which is how the tests see both which rows a log holds and in
// what order a merge put them. Opening read-only without the create flag means that asking for a
// missing log does not make one.
std::vector<DbRow> requestedUrls(const std::string& sqlitePath) {
    Database db;
    sqlite3* raw = nullptr;
    sqlite3_open_v2(sqlitePath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db.reset(raw);
    return dbQuery(db.get(), "SELECT requestedurl FROM pageloads ORDER BY idx;", {});
}


// Holds the directories and builds paths in them. The directory strings are joined to file names
// without a separator, so they must end in one. Reports leave their files in the current
// directory, which the tests treat as the same place as dirs_.work(): the copy of a log is written
// by one path and read back by the other.
class LogListTest : public ::testing::Test {
protected:
    [[nodiscard]] std::string raw(const std::string& name) const { return dirs_.raw() + name; }
    [[nodiscard]] std::string detailed(const std::string& name) const { return dirs_.detailed() + name; }
    // Takes the name used in links and requests, a character and an ascension number: log("Bob-3")
    // is the path of Bob-3.ascension-log.sqlite3 in the raw directory.
    [[nodiscard]] std::string log(const std::string& which) const { return raw(which + ".ascension-log.sqlite3"); }

    // Writes a log of one fight that takes the turn count from 6 to 7. The report numbers turns
    // from one, so the line expected for it is turn 7.
    void writeLog(const std::string& path, const std::string& monster) const {
        fs::create_directories(fs::path(path).parent_path());
        writePageloadLog(path, rowsOf({{.turnsBefore = 6, .turnsAfter = 7, .pageText = fighting(monster)}}));
    }

    // The order of directory iteration is unspecified, so a caller that expects several names has
    // to sort them or compare without order. The callers here expect one name or none.
    [[nodiscard]] std::vector<std::string> workFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dirs_.work())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // GoogleTest builds a new fixture object for each test, so the directories are set up anew for
    // each one.
    LogDirectories dirs_;
};

TEST_F(LogListTest, ListsEachCharactersLogsNewestFirstWithCompressedOnesSmall) {
    // The last six names must be left out: an X where a dot belongs, text after the ending, a
    // number that is no number, an empty character name, and an unrelated file. Mary-Jane-2 shows
    // that the name is split at its last hyphen, and Alice's logs show that numbers are compared
    // as numbers, since as text 9 would come before 10.
    for (const std::string name :
         {"Bob-1.ascension-log.sqlite3", "Bob-2.ascension-log.sqlite3.bz2", "Bob-3.ascension-log.sqlite3",
          "Alice-9.ascension-log.sqlite3", "Alice-10.ascension-log.sqlite3", "Mary-Jane-2.ascension-log.sqlite3",
          "Bob-4Xascension-log.sqlite3", "Bob-5.ascension-logXsqlite3", "Bob-6.ascension-log.sqlite3.bz2.old",
          "Bob-x.ascension-log.sqlite3", "-7.ascension-log.sqlite3", "notes.txt"}) {
        // Empty files are enough, because the list is made from names alone.
        writeFile(raw(name), "");
    }
    EXPECT_EQ(handle_custom_logs(std::nullopt),
              listHead +
                  "<tr><td>Alice</td><td><a href=\"custom-logs?which=Alice-10\">10</a>, "
                  "<a href=\"custom-logs?which=Alice-9\">9</a></td></tr>\n"
                  "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-3\">3</a>, "
                  "<small><a href=\"custom-logs?which=Bob-2\">2</a></small>, "
                  "<a href=\"custom-logs?which=Bob-1\">1</a></td></tr>\n"
                  "<tr><td>Mary-Jane</td><td><a href=\"custom-logs?which=Mary-Jane-2\">2</a></td></tr>\n" +
                  listTail);
}

TEST_F(LogListTest, EachLinkNamesItsFileExactlyWithTheNameEscaped) {
    // Gen1-007 must keep its zeros in the link, since that is the file's name, though the number
    // shown is 7. The other two names need percent escapes in the link while the table cell shows
    // them as they are.
    for (const std::string name :
         {"Test Char-3.ascension-log.sqlite3", "Gen1-007.ascension-log.sqlite3", "A&B#\"C-1.ascension-log.sqlite3"}) {
        writeFile(raw(name), "");
    }
    EXPECT_EQ(handle_custom_logs(std::nullopt),
              listHead + "<tr><td>A&B#\"C</td><td><a href=\"custom-logs?which=A%26B%23%22C-1\">1</a></td></tr>\n" +
                  "<tr><td>Gen1</td><td><a href=\"custom-logs?which=Gen1-007\">7</a></td></tr>\n" +
                  "<tr><td>Test Char</td><td><a href=\"custom-logs?which=Test%20Char-3\">3</a></td></tr>\n" +
                  listTail);
    // The query the browser sends for each link names the log again.
    for (const auto& [query, which] : {std::pair{"which=A%26B%23%22C-1", "A&B#\"C-1"},
                                       std::pair{"which=Test%20Char-3", "Test Char-3"}}) {
        // Closes the circle: the value decoded from a link's query is again the name in front of
        // the file's ending.
        EXPECT_EQ(custom_logs_which(query), which);
    }
}

TEST_F(LogListTest, ReportsOfALogBeingWrittenAllSucceed) {
    DbWorkers logs(DbWorkers::Kind::Log);
    const std::string file = "Bob-3.ascension-log.sqlite3";
    const PageloadRow row = rowOf({.turnsBefore = 6, .turnsAfter = 7, .pageText = fighting("a goblin")});
    const ScopedOutputCapture output;
    // The action does nothing, but it is handed an open database, so once drain succeeds the
    // worker has opened this log. Without that the first report could run before there is a log.
    queueDbAction(logs, file, [](sqlite3*) {});
    ASSERT_TRUE(logs.drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    // Read by the writer thread and cleared by the test thread, so it has to be atomic.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        while (writing) {
            // The action holds a reference to row and runs later than this call. That is why the
            // test drains once more at its end, before row goes out of scope. The 5000 extra
            // characters make each row larger than SQLite's default page of 4096 bytes, so an
            // insert changes several pages.
            queueDbAction(logs, file, [&](sqlite3* db) {
                dbExec(db, pageloadInsert,
                       {"t", row.statusBefore, row.statusAfter, "[]", "[]", "k", row.requestedUrl, std::nullopt,
                        row.retrievedUrl, std::string(5000, 'x') + *row.pageText});
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 10; ++i) {
        EXPECT_NO_THROW((void)handle_custom_logs("Bob-3")) << i;
    }
    // The order matters: after the join no further action can be queued, so the drain that follows
    // waits for a queue that can only shrink.
    writing = false;
    writer.join();
    ASSERT_TRUE(logs.drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST_F(LogListTest, WithoutLogsTheListHasNoRowsAndTheDirectoryIsMade) {
    EXPECT_EQ(handle_custom_logs(std::nullopt), listHead + listTail);
    // Asking for the list creates the raw directory, so a first visit is no error.
    EXPECT_TRUE(fs::is_directory(dirs_.raw()));
}

// The value runs from "which=" to the first dot, and an ampersand does not end it. Escapes are
// decoded after the cut, so %2E yields a dot inside the name: Mr%2E+X-3 becomes "Mr. X-3". An
// empty value gives nothing, and so do two values. A path such as /etc/passwd passes here, because
// handle_custom_logs is what refuses it.
TEST(CustomLogsWhich, TakesTheOneValueUpToTheFirstDot) {
    const struct {
        std::string query;
        std::optional<std::string> which;
    } cases[] = {
        {"which=Bob-3", "Bob-3"},
        {"which=Bob-3&x=1", "Bob-3&x=1"},
        {"x=1&which=Bob-3", "Bob-3"},
        {"which=Bob-3.5", "Bob-3"},
        {"which=Bob%20Smith-3", "Bob Smith-3"},
        {"which=Mr%2E+X-3", "Mr. X-3"},
        {"which=Gen1-007", "Gen1-007"},
        {"which=/etc/passwd", "/etc/passwd"},
        {"which=.", std::nullopt},
        {"which=", std::nullopt},
        {"", std::nullopt},
        {"which=a.which=b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(custom_logs_which(c.query), c.which) << c.query;
    }
}

TEST_F(LogListTest, AReportIsMadeFromACopyOfThePlainLogAndWrittenToItsFile) {
    writeLog(log("Bob-3"), "a goblin");
    const ScopedOutputCapture output;
    const std::string text = handle_custom_logs("Bob-3");
    // The "length" line names the copy, not the log: parsing works on the copy, so the log itself
    // is only read for copying.
    EXPECT_THAT(output.lines(), ElementsAre("processing " + log("Bob-3"), "  parsing log",
                                            "temp-logparse-file.sqlite3 length rsgood: 1", "log parsing done!"));
    EXPECT_THAT(text, StartsWith("<html>\n<head>\n  <style>\n"));
    EXPECT_THAT(text, EndsWith("\n<body>\n" + turnLine("7", "a goblin") + "\n</body>\n</html>"));
    // The file and the returned text must agree to the last byte, including the lack of a final
    // line feed.
    EXPECT_EQ(TempDir::read("parsed-log-Bob-3.html"), text);
    EXPECT_EQ(requestedUrls("temp-logparse-file.sqlite3"), requestedUrls(log("Bob-3")));
}

TEST_F(LogListTest, TheCompressedLogIsPreferredToAPlainOne) {
    writeLog(log("Bob-2"), "the compressed one");
    // Read before compressing, because a successful compression removes the plain log.
    const std::string compressedLog = TempDir::read(log("Bob-2"));
    {
        // Ends with its block, so that the lines printed by the compression are not among those
        // checked for the report.
        const ScopedOutputCapture quiet;
        compress_file_verified(log("Bob-2"), noPause);
    }
    // This row is built from the same arguments as the compressed one except for the monster. The
    // copy must stay byte for byte the decompressed log, whereas a later test adds a row with a
    // new address and expects it in the copy.
    writeLog(log("Bob-2"), "the plain one");
    const ScopedOutputCapture output;
    const std::string text = handle_custom_logs("Bob-2");
    EXPECT_THAT(output.lines(), ElementsAre("processing compressed " + log("Bob-2") + ".bz2", "  parsing log",
                                            "temp-logparse-file.sqlite3 length rsgood: 1", "log parsing done!"));
    EXPECT_THAT(text, HasSubstr(turnLine("7", "the compressed one")));
    EXPECT_THAT(text, Not(HasSubstr("the plain one")));
    EXPECT_EQ(TempDir::read("temp-logparse-file.sqlite3"), compressedLog);
}

TEST_F(LogListTest, AMissingLogFailsAfterEmptyingTheCopyAndWritesNoReport) {
    // An earlier copy is in place to show that it is emptied before the missing log is noticed. An
    // old copy therefore cannot pass for the log that was asked for.
    writeFile(dirs_.work() + "temp-logparse-file.sqlite3", "an earlier copy");
    const ScopedOutputCapture output;
    EXPECT_THROW((void)handle_custom_logs("Nobody-1"), std::system_error);
    EXPECT_THAT(output.lines(), ElementsAre("processing " + log("Nobody-1")));
    EXPECT_EQ(TempDir::read("temp-logparse-file.sqlite3"), "");
    EXPECT_THAT(workFiles(), ElementsAre("temp-logparse-file.sqlite3"));
}

TEST_F(LogListTest, AReportThatFailsWritesNoReportFile) {
    PageloadRow row = rowOf({.turnsBefore = 0, .turnsAfter = 1, .pageText = fighting("x")});
    // A status that is not JSON fails while the log is parsed, and bytes that are not bzip2 fail
    // earlier, while the copy is made. Neither may leave a report file, whole or partial.
    row.statusBefore = "<html>The game is down for maintenance.</html>";
    fs::create_directories(dirs_.raw());
    writePageloadLog(log("Bob-1"), {row});
    writeFile(raw("Bob-2.ascension-log.sqlite3.bz2"), "not bzip2 at all");
    const ScopedOutputCapture output;
    EXPECT_THROW((void)handle_custom_logs("Bob-1"), InternalError);
    EXPECT_THROW((void)handle_custom_logs("Bob-2"), std::runtime_error);
    EXPECT_FALSE(fs::exists("parsed-log-Bob-1.html"));
    EXPECT_FALSE(fs::exists("parsed-log-Bob-2.html"));
}

TEST_F(LogListTest, ANameThatCouldLeaveTheLogDirectoryIsRefusedBeforeAnyFileIsTouched) {
    // Logs are created for a/b and ../c to lead to, so a refusal cannot be mistaken for a missing
    // file.
    writeLog(raw("a/b.ascension-log.sqlite3"), "hidden");
    writeLog(dirs_.data() + "logs/c.ascension-log.sqlite3", "outside");
    // The explicit length of 7 keeps the zero byte and the x in the name; built from the literal
    // alone, the string would end at "Bob-1". An empty name is refused as well, unlike no name at
    // all, which asks for the list.
    for (const std::optional<std::string>& which :
         {custom_logs_which("which=/etc/passwd"), custom_logs_which("which=a/b"), std::optional<std::string>("../c"),
          std::optional<std::string>(std::string("Bob-1\0x", 7)), std::optional<std::string>("")}) {
        SCOPED_TRACE(printed(*which));
        const ScopedOutputCapture output;
        try {
            (void)handle_custom_logs(which);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << "a report was made";
        } catch (const UserError& e) {
            EXPECT_EQ(e.message(), "Not a log name: " + printed(*which));
        }
        // No "processing" line and an empty work directory show that the refusal comes before the
        // copy is opened for writing.
        EXPECT_THAT(output.lines(), IsEmpty());
        EXPECT_THAT(workFiles(), IsEmpty());
    }
}

TEST_F(LogListTest, CompressionReplacesAFileByAVerifiedBzip2Copy) {
    const std::string original = noise(40000);
    const std::string file = log("Bob-1");
    writeFile(file, original);
    int pauses = 0;
    const ScopedOutputCapture output;
    compress_file_verified(file, [&] { ++pauses; });
    EXPECT_THAT(output.lines(),
                ElementsAre("compressing " + file, "compressed " + file, "compression ok, removing file " + file));
    EXPECT_FALSE(fs::exists(file));
    const std::string compressed = TempDir::read(file + ".bz2");
    EXPECT_EQ(bunzip2(compressed), original);
    // One pause before each chunk written (16376 bytes at most) and each chunk read back (32760).
    const auto chunks = [&](std::size_t chunkSize) {
        // Division rounded up. A file of about 40000 bytes takes 3 chunks of 16376 and 2 of 32760,
        // hence 5 pauses.
        return static_cast<int>((compressed.size() + chunkSize - 1) / chunkSize);
    };
    // Makes sure the noise really gives several chunks; with a single chunk the count of pauses
    // would prove little.
    EXPECT_EQ(chunks(16376), 3);
    EXPECT_EQ(pauses, chunks(16376) + chunks(32760));
}

TEST_F(LogListTest, AnEmptyFileCompressesToo) {
    const std::string file = detailed("Bob-1-detailed.txt");
    writeFile(file, "");
    const ScopedOutputCapture output;
    // Even no input gives a complete bzip2 stream, so a compressed file exists afterwards and
    // unpacks to nothing.
    compress_file_verified(file, noPause);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(bunzip2(TempDir::read(file + ".bz2")), "");
}

TEST_F(LogListTest, AnExistingCompressedFileStopsCompressionWithNothingChanged) {
    // The quotes in the name show that the message prints the path in escaped form. Neither file
    // is a SQLite database here, unlike in the merging tests further down.
    const std::string file = log("Bob-\"1\"");
    writeFile(file, "log");
    writeFile(file + ".bz2", "older");
    const ScopedOutputCapture output;
    compress_file_verified(file, noPause);
    EXPECT_THAT(output.lines(), ElementsAre("Error: \"" + dirs_.raw() + "Bob-\\\"1\\\".ascension-log.sqlite3.bz2\" already exists."));
    EXPECT_EQ(TempDir::read(file), "log");
    EXPECT_EQ(TempDir::read(file + ".bz2"), "older");
}

TEST_F(LogListTest, ACompressedCopyThatDiffersFromTheFileIsRemovedAndTheFileKept) {
    const std::string file = log("Bob-1");
    writeFile(file, "the log, as it was read");
    bool changed = false;
    const ScopedOutputCapture output;
    // The first pause comes when the old contents have been read but before they are compared with
    // the file. Both texts are 23 characters long, so the difference cannot be found from the size
    // alone. The flag keeps later pauses from writing again.
    compress_file_verified(file, [&] {
        if (!changed) {
            writeFile(file, "the log, as it is now!!");
            changed = true;
        }
    });
    EXPECT_THAT(output.lines(), ElementsAre("compressing " + file, "compressed " + file,
                                            "Error: compressed file is different from the original."));
    EXPECT_EQ(TempDir::read(file), "the log, as it is now!!");
    EXPECT_FALSE(std::filesystem::exists(file + ".bz2"));
}

TEST_F(LogListTest, AFailureWhileWritingLeavesTheFileAndNoCompressedCopy) {
    const std::string file = log("Bob-1");
    const std::string original = noise(40000);
    writeFile(file, original);
    int pauses = 0;
    const ScopedOutputCapture output;
    EXPECT_THROW(compress_file_verified(file,
                                        [&] {
                                            // The second pause falls between the first and second
                                            // chunk written, so one chunk is already on disk when
                                            // the failure strikes. The incomplete file has to be
                                            // removed while the exception passes through.
                                            if (++pauses == 2) {
                                                throw std::runtime_error("disk full");
                                            }
                                        }),
                 std::runtime_error);
    EXPECT_THAT(output.lines(), ElementsAre("compressing " + file));
    EXPECT_EQ(TempDir::read(file), original);
    EXPECT_FALSE(fs::exists(file + ".bz2"));
}

TEST(Bzip2, OnlyAWholeStreamWithNothingAfterItDecompresses) {
    // Noise that does not shrink followed by a long run of one letter, so the stream covers both
    // extremes and still fills several chunks.
    const std::string original = noise(100000) + std::string(100000, 'a');
    std::string compressed;
    bzip2Compress(original, 16376, noPause, [&](std::string_view chunk) {
        EXPECT_LE(chunk.size(), 16376U);
        compressed += chunk;
    });
    EXPECT_EQ(bunzip2(compressed), original);

    // Feeds the stream in pieces of a chosen size, the last one possibly shorter, to a new
    // decompressor. A stream that is cut short shows itself only in finish, because until then
    // more bytes could still arrive.
    const auto decompress = [](std::string_view stream, std::size_t pieceSize) {
        Bzip2Decompressor decompressor;
        std::string out;
        for (std::size_t at = 0; at < stream.size(); at += pieceSize) {
            decompressor.feed(stream.substr(at, pieceSize), [&](std::string_view bytes) { out += bytes; });
        }
        decompressor.finish();
        return out;
    };
    // One byte at a time and the whole stream at once must give the same result, so the size of
    // the pieces does not matter.
    EXPECT_EQ(decompress(compressed, 1), original);
    EXPECT_EQ(decompress(compressed, 1 << 20), original);
    // The stream lacks its last byte here; next it has one byte too many; last, a second complete
    // stream follows the first. The bunzip2 tool accepts joined streams, but this decompressor
    // must refuse them.
    EXPECT_THROW((void)decompress(std::string_view(compressed).substr(0, compressed.size() - 1), 4096),
                 std::runtime_error);
    EXPECT_THROW((void)decompress(compressed + "x", 4096), std::runtime_error);
    EXPECT_THROW((void)decompress(compressed + compressed, 4096), std::runtime_error);
}

TEST_F(LogListTest, OldLogsOfEarlierAscensionsAreCompressedInOrder) {
    for (const std::string name : {"Bob-1.ascension-log.sqlite3", "Bob-2.ascension-log.sqlite3",
                                   "Bob-3.ascension-log.sqlite3", "Bob-3.ascension-log.sqlite3.bz2",
                                   "Bob-4.ascension-log.sqlite3", "Bobby-1.ascension-log.sqlite3"}) {
        // Each file holds its own name, so the unpacked contents later show which file they came
        // from.
        writeFile(raw(name), name);
    }
    writeFile(detailed("Bob-2-detailed.txt"), "details");
    const ScopedOutputCapture output;
    // With 4 as the current ascension, logs numbered 1 to 3 are candidates. Bob-4 is still
    // current, and Bobby-1 belongs to another character although its name begins the same way.
    compress_old_logs("Bob", 4, noPause);
    const auto compressedLines = [](const std::string& f) {
        return std::vector<std::string>{"compressing " + f, "compressed " + f, "compression ok, removing file " + f};
    };
    std::vector<std::string> expected = compressedLines(log("Bob-1"));
    // Within one ascension the detailed file comes before the log. Bob-3 has a compressed file
    // already and yields only the error line, which does not stop the run.
    for (const std::string& f : {detailed("Bob-2-detailed.txt"), log("Bob-2")}) {
        const auto lines = compressedLines(f);
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    expected.push_back("Error: " + printed(log("Bob-3") + ".bz2") + " already exists.");
    EXPECT_EQ(output.lines(), expected);
    EXPECT_EQ(bunzip2(TempDir::read(log("Bob-2") + ".bz2")), "Bob-2.ascension-log.sqlite3");
    EXPECT_EQ(bunzip2(TempDir::read(detailed("Bob-2-detailed.txt.bz2"))), "details");
    for (const std::string& kept : {log("Bob-3"), log("Bob-4"), log("Bobby-1")}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    EXPECT_FALSE(fs::exists(log("Bob-4") + ".bz2"));
}

TEST_F(LogListTest, NothingIsCompressedInTheFirstAscension) {
    writeFile(log("Bob-1"), "log");
    const ScopedOutputCapture output;
    // No ascension comes before the first, so the log numbered 1 stays as it is for both 1 and 0.
    compress_old_logs("Bob", 1, noPause);
    compress_old_logs("Bob", 0, noPause);
    EXPECT_THAT(output.lines(), IsEmpty());
    EXPECT_TRUE(fs::exists(log("Bob-1")));
}

TEST_F(LogListTest, ARowWrittenWhileItsLogIsCompressedIsKeptAndNoReaderSeesAPartialCopy) {
    DbWorkers logs(DbWorkers::Kind::Log);
    const std::string file = "Bob-1.ascension-log.sqlite3";
    const std::string path = raw(file);
    const std::string insert =
        "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', '{}', 'k', ?);";
    const ScopedOutputCapture output;
    for (const std::string url : {"/one", "/two"}) {
        // The address is captured by value because the loop variable may be gone when the worker
        // runs the action; insert lives until the end of the test.
        queueDbAction(logs, file, [&, url](sqlite3* db) { dbExec(db, insert, {url}); });
    }
    ASSERT_TRUE(logs.drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));

    bool queued = false;
    bool compressedSeen = false;
    // Each pause looks for the final name, which must not appear before the copy is complete. The
    // first pause also queues a row, so the write falls in the middle of the compression.
    compress_file_verified(path, [&] {
        compressedSeen = compressedSeen || fs::exists(path + ".bz2");
        if (!queued) {
            queued = true;
            queueDbAction(logs, file, [&](sqlite3* db) { dbExec(db, insert, {"/while compressing"}); });
        }
    });
    ASSERT_TRUE(logs.drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(compressedSeen);
    EXPECT_FALSE(fs::exists(path + ".bz2.partial"));

    const std::string copy = dirs_.work() + "copy.sqlite3";
    // SQLite needs a file to open, so the unpacked bytes are written out first.
    writeFile(copy, bunzip2(TempDir::read(path + ".bz2")));
    EXPECT_EQ(requestedUrls(copy), (std::vector<DbRow>{{"/one"}, {"/two"}}));
    // The late row went into the log opened anew, not into the deleted file.
    EXPECT_EQ(requestedUrls(path), (std::vector<DbRow>{{"/while compressing"}}));
}

// A row that came after its log was compressed sits in a new log beside the
// ".bz2": the report reads both, and the next compression adds it to the ".bz2".
TEST_F(LogListTest, ALogBesideItsCompressedCopyIsReportedWithItAndMergedIntoItByTheNextCompression) {
    const std::string path = raw("Bob-1.ascension-log.sqlite3");
    fs::create_directories(dirs_.raw());
    writePageloadLog(path, {rowFor("/one"), rowFor("/two")});
    {
        const ScopedOutputCapture output;
        compress_file_verified(path, noPause);
    }
    ASSERT_FALSE(fs::exists(path));
    // Compression removed the old log, so this starts a new database whose own numbering begins
    // again. After a merge, /late must still come after /two, although in its own log it was the
    // first row.
    writePageloadLog(path, {rowFor("/late")});

    {
        const ScopedOutputCapture output;
        (void)handle_custom_logs("Bob-1");
    }
    EXPECT_EQ(requestedUrls("temp-logparse-file.sqlite3"), (std::vector<DbRow>{{"/one"}, {"/two"}, {"/late"}}));

    const ScopedOutputCapture output;
    compress_file_verified(path, noPause);
    EXPECT_THAT(output.lines(), ElementsAre("compressing " + path, "compressed " + path,
                                            "compression ok, removing file " + path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".bz2.partial"));
    const std::string copy = dirs_.work() + "merged.sqlite3";
    writeFile(copy, bunzip2(TempDir::read(path + ".bz2")));
    EXPECT_EQ(requestedUrls(copy), (std::vector<DbRow>{{"/one"}, {"/two"}, {"/late"}}));
}

// A stop between the rename of the ".bz2" and the removal of the log leaves
// both holding the same rows: the next compression keeps each row once, and
// the log's own rows that share a time, session and address stay apart.
TEST_F(LogListTest, ALogLeftBesideItsFinishedCompressedCopyIsMergedWithEachRowOnce) {
    const std::string path = raw("Bob-1.ascension-log.sqlite3");
    fs::create_directories(dirs_.raw());
    writePageloadLog(path, {rowFor("/one"), rowFor("/two")});
    // Keeps the log's bytes, so that it can be put back beside its compressed copy as if the
    // removal had not happened.
    const std::string whole = TempDir::read(path);
    {
        const ScopedOutputCapture output;
        compress_file_verified(path, noPause);
    }
    writeFile(path, whole);
    // Adds to the two rows put back, so the log has four rows and the compressed copy two. The
    // merge must give four: six would repeat the old rows, and three would join the two equal
    // /late rows.
    writePageloadLog(path, {rowFor("/late"), rowFor("/late")});

    const ScopedOutputCapture output;
    compress_file_verified(path, noPause);
    EXPECT_FALSE(fs::exists(path));
    const std::string copy = dirs_.work() + "merged.sqlite3";
    writeFile(copy, bunzip2(TempDir::read(path + ".bz2")));
    EXPECT_EQ(requestedUrls(copy), (std::vector<DbRow>{{"/one"}, {"/two"}, {"/late"}, {"/late"}}));
}

TEST_F(LogListTest, APartialCopyLeftByAStopIsReplacedByTheNextCompression) {
    const std::string file = log("Bob-1");
    writeLog(file, "a monster");
    const std::string original = TempDir::read(file);
    // What an interrupted run leaves behind is no valid stream. It must be overwritten, not
    // continued and not taken for a finished copy.
    writeFile(file + ".bz2.partial", "cut short");
    const ScopedOutputCapture output;
    compress_file_verified(file, noPause);
    EXPECT_THAT(output.lines(),
                ElementsAre("compressing " + file, "compressed " + file, "compression ok, removing file " + file));
    EXPECT_EQ(bunzip2(TempDir::read(file + ".bz2")), original);
    EXPECT_FALSE(fs::exists(file + ".bz2.partial"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(LogListTest, OldLogsAreFoundByReadingTheDirectoryWhateverTheAscensionNumber) {
    // 07 is not how the number 7 is written, so that log is left alone. 999999999999 does not fit
    // in 32 bits, and counting up to such a number would take far too long; the files present
    // decide what is compressed.
    for (const std::string name : {"Bob-7.ascension-log.sqlite3", "Bob-07.ascension-log.sqlite3",
                                   "Bob-999999999999.ascension-log.sqlite3", "Bob-1000000000000.ascension-log.sqlite3",
                                   "Bob-x.ascension-log.sqlite3"}) {
        writeFile(raw(name), name);
    }
    writeFile(detailed("Bob-7-detailed.txt"), "details");
    const ScopedOutputCapture output;
    compress_old_logs("Bob", 1000000000000, noPause);
    // Keeps only the line that opens each compression, which gives the order of the files. The
    // space in the prefix matters little, since "compressed" and "compression" already differ
    // before it.
    const std::vector<std::string> started = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : output.lines()) {
            if (line.starts_with("compressing ")) {
                lines.push_back(line);
            }
        }
        return lines;
    }();
    EXPECT_THAT(started, ElementsAre("compressing " + detailed("Bob-7-detailed.txt"), "compressing " + log("Bob-7"),
                                     "compressing " + log("Bob-999999999999")));
    EXPECT_TRUE(fs::exists(log("Bob-1000000000000")));
    EXPECT_TRUE(fs::exists(log("Bob-07")));
}

}  // namespace
