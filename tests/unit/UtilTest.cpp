#include "Qel/Util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <chrono>

#include "Qel/Concurrent.hpp"
#include "Qel/Files.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Groups = std::vector<std::vector<std::string>>;

// Gives the message of the InternalError thrown by f, or a marker text when f returns normally, so
// a plain string comparison covers both outcomes. Exceptions of other types pass through and fail
// the test.
template <class F>
std::string internalErrorMessage(F&& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.message();
    }
    return "<no InternalError>";
}

}  // namespace

// Files are read in parts of 64 KiB: the sizes around a part's end all come back whole.
TEST(ReadWholeFile, ReadsEveryByteWhateverTheSize) {
    const TempDir tmp;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{3 * 65536 + 7}}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>('a' + i % 23);
        }
        const std::string path = tmp.dir() + "f" + std::to_string(size);
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(readWholeFile(path), bytes) << size;
    }
    EXPECT_EQ(readFileIfExists(tmp.dir() + "none"), std::nullopt);
}

TEST(UtilTexts, ClientIdIsPrefixAndVersion) {
    EXPECT_EQ(clientIdString, "tarnwick/3.0-beta-6");
}

TEST(GetEnvMaybe, SetEmptyAndUnset) {
    {
        // The blocks limit each setting to its own check. The final check for an unset variable
        // relies on both guards having undone their change, and on the variable not being set in
        // the surrounding environment.
        const ScopedEnv env("TARNWICK_UTIL_TEST", "a b");
        EXPECT_EQ(getEnvMaybe("TARNWICK_UTIL_TEST"), "a b");
    }
    {
        const ScopedEnv env("TARNWICK_UTIL_TEST", "");
        EXPECT_EQ(getEnvMaybe("TARNWICK_UTIL_TEST"), "");
    }
    EXPECT_EQ(getEnvMaybe("TARNWICK_UTIL_TEST"), std::nullopt);
}

// ---------------------------------------------------------------- session key

TEST(GetSessionId, TakesExactlyOneLowerCaseSessionId) {
    struct Case {
        std::optional<std::string> cookie;
        std::optional<std::string> key;
    };
    // A missing cookie, an empty one and one without a usable session id all give no key. Two
    // PHPSESSID entries also give none, instead of the first or the last being picked. The cookie
    // name is matched with its case, and other cookies around it do not change the key.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"a=1; PHPSESSID=abc123; b=2", "e99a18c428cb38d5f260853678922e03"},
        {"PHPSESSID=abc123", "e99a18c428cb38d5f260853678922e03"},
        {"PHPSESSID=abcDEF", "900150983cd24fb0d6963f7d28e17f72"},  // the value stops at the first other char
        {"PHPSESSID=ABCDEF", std::nullopt},
        {"PHPSESSID=abc; PHPSESSID=abc123", std::nullopt},
        {"phpsessid=abc123", std::nullopt},
        {"other=abc123", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getSessionId(c.cookie), c.key) << c.cookie.value_or("<none>");
    }
}

TEST(Md5Hex, DigestsBytesAsLowerCaseHex) {
    EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    // The literal is split before the letter a because a hex escape takes every hex digit that
    // follows, so it would otherwise read as \x80a. The length of 4 keeps the leading NUL in the
    // digested bytes.
    EXPECT_EQ(md5hex(std::string("\x00\xff\x80" "a", 4)), "e8a37916d8663b7ced242d0fb34028d6");
}

// ---------------------------------------------------------------- data directory

TEST(GetDirectory, EveryKindUnderTarnwickDirectoryIsCreated) {
    const TempDir tmp;
    const ScopedEnv env("TARNWICK_DIRECTORY", tmp.path().string());  // no trailing '/'
    // The first kind lies two levels down, so missing parent directories have to be created along
    // with it. Each result ends in a slash even though the variable was set without one, which
    // lets getFilePath append the file name directly.
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"detailed log", "logs/detailed/"}, {"log", "logs/"}, {"sqlite3 log", "logs/raw/"}, {"state", "state/"}};
    for (const auto& [kind, sub] : kinds) {
        const std::string dir = getDirectory(kind);
        EXPECT_EQ(dir, tmp.dir() + sub) << kind;
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << kind;
    }
    EXPECT_EQ(getFilePath("sqlite3 log", "x.sqlite3"), tmp.dir() + "logs/raw/x.sqlite3");
}

TEST(GetDirectory, WithoutTarnwickDirectoryUsesHiddenDirectoryInHome) {
    // An unset variable and an empty one must behave alike, both falling back to HOME. HOME itself
    // is redirected too, so the test does not write into the real home directory.
    for (const auto& setting : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const TempDir home;
        const ScopedEnv unset("TARNWICK_DIRECTORY", setting);
        const ScopedEnv env("HOME", home.path().string());
        EXPECT_EQ(getDirectory("state"), home.dir() + ".tarnwick/state/");
        EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".tarnwick" / "state"));
    }
}

TEST(GetDirectory, IsCreatedAgainOnEveryCall) {
    const TempDir tmp;
    const ScopedEnv env("TARNWICK_DIRECTORY", tmp.dir());
    const std::string dir = getDirectory("log");
    // Deleting the tree between two calls shows that getDirectory does not remember having created
    // it; a directory removed while the program runs comes back on the next call.
    std::filesystem::remove_all(tmp.path() / "logs");
    EXPECT_EQ(getDirectory("log"), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// Sets the process's file mode mask for the scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

std::filesystem::perms permissionsOf(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions();
}

constexpr auto ownerOnlyDirectory = std::filesystem::perms::owner_all;
constexpr auto ownerOnlyFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

TEST(GetDirectory, WhatItCreatesIsTheOwnersOnly) {
    const TempDir tmp;
    const ScopedUmask open(0);
    const ScopedEnv env("TARNWICK_DIRECTORY", (tmp.path() / "new" / "data").string());
    EXPECT_EQ(getDirectory("sqlite3 log"), tmp.dir() + "new/data/logs/raw/");
    for (const char* created : {"new", "new/data", "new/data/logs", "new/data/logs/raw"}) {
        EXPECT_EQ(permissionsOf(tmp.path() / created), ownerOnlyDirectory) << created;
    }
    // A directory that was there before keeps its mode.
    std::filesystem::permissions(tmp.path() / "new", std::filesystem::perms::all);
    (void)getDirectory("state");
    EXPECT_EQ(permissionsOf(tmp.path() / "new"), std::filesystem::perms::all);
    EXPECT_EQ(permissionsOf(tmp.path() / "new/data/state"), ownerOnlyDirectory);
}

TEST(GetDirectory, UnknownKindFailsAndCreatesNothing) {
    const TempDir tmp;
    // Names a directory that does not exist yet, so the last check can tell whether even the root
    // was created. The kind has to be rejected before anything is made on disk.
    const ScopedEnv env("TARNWICK_DIRECTORY", (tmp.path() / "data").string());
    EXPECT_EQ(internalErrorMessage([] { (void)getDirectory("states"); }), "Invalid directory path type: states");
    EXPECT_EQ(internalErrorMessage([] { (void)getFilePath("", "f"); }), "Invalid directory path type: ");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

// ---------------------------------------------------------------- SQLite

class DbQueryTest : public ::testing::Test {
protected:
    // Member order matters here. The directory must exist before the variable names it, and the
    // variable must be set before openDatabase uses it. Destruction runs in reverse, so the
    // database handle goes before its directory is removed.
    TempDir tmp;
    ScopedEnv env{"TARNWICK_DIRECTORY", tmp.dir()};
    Database db = openDatabase("state", "test.sqlite3");

    // Statements still open on the handle (RAII must leave none behind).
    [[nodiscard]] bool noOpenStatements() const { return sqlite3_next_stmt(db.get(), nullptr) == nullptr; }
};

TEST_F(DbQueryTest, OpensTheFileInTheDirectoryOfTheKind) {
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "state" / "test.sqlite3"));
}

TEST_F(DbQueryTest, BindsTextAndNullAndReadsIntegerTextAndNull) {
    dbExec(db.get(), "CREATE TABLE t (a TEXT, b TEXT, n INTEGER)", {});
    // Holds a NUL and a byte that is not valid UTF-8 here, so it survives only if text is bound
    // and read by length and without conversion.
    const std::string withNul("x\0y\xe9", 4);
    // Parameters are text or null. The column's INTEGER affinity turns "-12" into a number on
    // insert, and the query gives it back as text. The extra column b IS NULL proves that a real
    // NULL was stored and not an empty string.
    dbExec(db.get(), "INSERT INTO t VALUES (?, ?, ?)", {withNul, std::nullopt, "-12"});
    dbExec(db.get(), "INSERT INTO t VALUES (?, ?, NULL)", {"second", "b"});
    const auto rows = dbQuery(db.get(), "SELECT a, b, n, b IS NULL FROM t ORDER BY rowid", {});
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_THAT(rows[0], ElementsAre(withNul, std::nullopt, "-12", "1"));
    EXPECT_THAT(rows[1], ElementsAre("second", "b", std::nullopt, "0"));
    EXPECT_THAT(dbQuery(db.get(), "SELECT a FROM t WHERE a = ?", {"none"}), IsEmpty());
    EXPECT_TRUE(noOpenStatements());
}

TEST_F(DbQueryTest, FloatOrBlobColumnIsUnexpectedContents) {
    // The first query fails on its second column, after an integer was already read, and the
    // second fails at once on a blob. Either way the statement has to be released while the
    // exception is on its way out.
    for (const std::string sql : {"SELECT 1, 1.5", "SELECT x'00'"}) {
        const ScopedOutputCapture capture;
        EXPECT_EQ(internalErrorMessage([&] { (void)dbQuery(db.get(), sql, {}); }), "Unexpected database contents");
        EXPECT_THAT(capture.lines(), ElementsAre("db exception: InternalError \"Unexpected database contents\"",
                                                 "  for query: " + sql));
        EXPECT_TRUE(noOpenStatements()) << sql;
    }
}

TEST_F(DbQueryTest, FailingStatementPrintsItAndRethrows) {
    dbExec(db.get(), "CREATE TABLE k (id TEXT PRIMARY KEY)", {});
    dbExec(db.get(), "INSERT INTO k VALUES (?)", {"a"});
    struct Case {
        std::string sql;
        DbParams params;
        std::string failure;
    };
    // One case for each stage at which a statement can fail: preparing, stepping and binding. The
    // insert breaks the primary key because "a" is already stored, and "SELECT ?" has one
    // placeholder for two values, so binding index 2 is out of range.
    const std::vector<Case> cases = {
        {"SELEC 1", {}, "SQLite prepare failed: near \"SELEC\": syntax error"},
        {"INSERT INTO k VALUES (?)", {"a"}, "SQLite step failed: UNIQUE constraint failed: k.id"},
        {"SELECT ?", {"a", "b"}, "SQLite bind failed: column index out of range"},
    };
    for (const auto& c : cases) {
        const ScopedOutputCapture capture;
        try {
            dbExec(db.get(), c.sql, c.params);
            ADD_FAILURE() << "no failure for " << c.sql;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
        EXPECT_THAT(capture.lines(), ElementsAre("db exception: " + c.failure, "  for query: " + c.sql));
        EXPECT_TRUE(noOpenStatements()) << c.sql;
    }
    // Only the row from the setup is left, so the rejected insert changed nothing.
    EXPECT_THAT(dbQuery(db.get(), "SELECT count(*) FROM k", {}), ElementsAre(ElementsAre("1")));
}

TEST_F(DbQueryTest, ARowStatementIsPreparedOncePerConnectionAndRunsCleanAfterAFailure) {
    dbExec(db.get(), "CREATE TABLE k (id TEXT PRIMARY KEY, v TEXT)", {});
    const std::string insert = "INSERT INTO k VALUES (?, ?);";
    dbExecBorrowing(db.get(), insert, {"a", "1"});
    sqlite3_stmt* const kept = sqlite3_next_stmt(db.get(), nullptr);
    ASSERT_NE(kept, nullptr);
    {
        const ScopedOutputCapture capture;
        EXPECT_THROW(dbExecBorrowing(db.get(), insert, {"a", "2"}), std::runtime_error);
        EXPECT_THAT(capture.lines(), ElementsAre("db exception: SQLite step failed: UNIQUE constraint failed: k.id",
                                                 "  for query: " + insert));
    }
    // The second value is left unbound: it is NULL, not the one bound before.
    dbExecBorrowing(db.get(), insert, {"b"});
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), kept);
    EXPECT_EQ(sqlite3_next_stmt(db.get(), kept), nullptr);
    EXPECT_THAT(dbQuery(db.get(), "SELECT id, v FROM k ORDER BY id", {}),
                ElementsAre(ElementsAre("a", "1"), ElementsAre("b", std::nullopt)));
}

TEST_F(DbQueryTest, AKeptControlStatementReturnsWhatExecWouldAndRunsAgain) {
    EXPECT_EQ(dbRunKept(db.get(), "BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_EQ(dbRunKept(db.get(), "BEGIN IMMEDIATE"), SQLITE_ERROR);
    EXPECT_STREQ(sqlite3_errmsg(db.get()), "cannot start a transaction within a transaction");
    EXPECT_EQ(dbRunKept(db.get(), "COMMIT"), SQLITE_OK);
    EXPECT_EQ(dbRunKept(db.get(), "BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_EQ(dbRunKept(db.get(), "ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(dbRunKept(db.get(), "SELEC"), SQLITE_ERROR);
    EXPECT_STREQ(sqlite3_errmsg(db.get()), "near \"SELEC\": syntax error");
    int statements = 0;
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.get(), nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(db.get(), stmt)) {
        ++statements;
    }
    EXPECT_EQ(statements, 3);  // BEGIN IMMEDIATE, COMMIT and ROLLBACK, each prepared once
}

TEST(OpenDatabase, AKeptStatementEndsWithItsConnection) {
    const TempDir tmp;
    const ScopedEnv env("TARNWICK_DIRECTORY", tmp.dir());
    { const Database first = openDatabase("state", "first.sqlite3"); }  // SQLite's own first allocations
    const sqlite3_int64 before = sqlite3_memory_used();
    {
        const Database db = openDatabase("state", "x.sqlite3");
        dbExec(db.get(), "CREATE TABLE t(v TEXT)", {});
        dbExecBorrowing(db.get(), "INSERT INTO t VALUES (?);", {"kept"});
        ASSERT_NE(sqlite3_next_stmt(db.get(), nullptr), nullptr);
    }
    // Closed, not left behind waiting for its statement.
    EXPECT_EQ(sqlite3_memory_used(), before);
}

TEST(OpenDatabase, ANewDatabaseAndItsJournalAreTheOwnersOnly) {
    const TempDir tmp;
    const ScopedUmask open(0);
    const ScopedEnv env("TARNWICK_DIRECTORY", tmp.dir());
    const Database db = openDatabase("state", "x.sqlite3");
    dbExec(db.get(), "CREATE TABLE t(v TEXT)", {});
    dbExec(db.get(), "BEGIN", {});
    dbExec(db.get(), "INSERT INTO t VALUES('a')", {});
    EXPECT_EQ(permissionsOf(tmp.path() / "state" / "x.sqlite3-journal"), ownerOnlyFile);
    dbExec(db.get(), "COMMIT", {});
    EXPECT_EQ(permissionsOf(tmp.path() / "state" / "x.sqlite3"), ownerOnlyFile);
}

TEST(OpenDatabase, DirectoryThatCannotBeCreatedPropagates) {
    const TempDir tmp;
    const ScopedEnv env("TARNWICK_DIRECTORY", tmp.dir());
    // An ordinary file takes the name the directory needs. The temporary stream is closed at the
    // end of this statement, so the file is in place before openDatabase runs.
    std::ofstream(tmp.path() / "state") << "a file, not a directory";
    EXPECT_THROW((void)openDatabase("state", "x.sqlite3"), std::filesystem::filesystem_error);
}

TEST(OpenDatabase, AWriteWaitsForAnotherProgramsLockInsteadOfFailing) {
    const TempDir tmp;
    const ScopedEnv env("TARNWICK_DIRECTORY", tmp.dir());
    const Database db = openDatabase("state", "x.sqlite3");
    dbExec(db.get(), "CREATE TABLE t(v TEXT)", {});
    // Another program (say, a database viewer) holds the file locked for a moment.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(getFilePath("state", "x.sqlite3").c_str(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once; a plain BEGIN would wait for the first read or write, and
    // the insert below would meet no lock.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Releases the lock after 200 ms from a second thread, because this one is blocked inside
    // dbExec by then. The insert succeeds only if the connection keeps retrying for longer than
    // that.
    std::thread releaser([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    const ScopedOutputCapture capture;
    EXPECT_NO_THROW(dbExec(db.get(), "INSERT INTO t VALUES(?)", {std::string("kept")}));
    // The thread still uses the other connection until its COMMIT returns, so it has to be joined
    // before that connection is closed.
    releaser.join();
    sqlite3_close(other);
    EXPECT_THAT(dbQuery(db.get(), "SELECT v FROM t", {}), ElementsAre(ElementsAre("kept")));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

// ---------------------------------------------------------------- regular expressions

TEST(MatchGroups, EveryMatchWithItsGroups) {
    struct Case {
        std::string regex;
        std::string text;
        // Holds one inner list per match with the groups only, not the whole match. A pattern
        // without groups therefore gives an empty list for each match.
        Groups groups;
    };
    // The anchors work on every line, and neither '.' nor a negated class crosses a newline, so
    // "([^;]*);" over "a\nb;" gives just "b". A NUL is an ordinary character. Among alternatives
    // the longest match wins: (a|ab) takes "ab". A group that took no part gives an empty string.
    // Empty matches count: "b*" over "abb" matches nothing before the a, then "bb", then nothing
    // at the end, which makes three.
    const std::vector<Case> cases = {
        {"([a-z]+)=([0-9]*)", "a=1&bb=22&c=", {{"a", "1"}, {"bb", "22"}, {"c", ""}}},
        {"k=([0-9])", std::string("k=1\0k=2\0\0k=3", 13), {{"1"}, {"2"}, {"3"}}},
        {"([^x]+)", std::string("a\0b", 3), {{std::string("a\0b", 3)}}},
        {"^([a-z]+)$", "ab\ncd\n", {{"ab"}, {"cd"}}},
        {"a(.*)", "ax\nay", {{"x"}, {"y"}}},
        {"([^;]*);", "a\nb;", {{"b"}}},
        {"^(a)", "aa", {{"a"}}},
        {"(a|ab)", "ab", {{"ab"}}},
        {"(a)|(b)", "ab", {{"a", ""}, {"", "b"}}},
        {"(x*)", "ab", {{""}, {""}, {""}}},
        {"b*", "abb", {{}, {}, {}}},
        {"A", "a", {}},
        {"q", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchGroups(c.regex, c.text), c.groups) << c.regex << " over " << printed(c.text);
    }
}

// A default view has a null data pointer, unlike "", and still has to be searched as an empty
// text.
TEST(MatchGroups, EmptyViewHasOneEmptyMatch) { EXPECT_EQ(matchGroups("(a*)", std::string_view{}), Groups{{""}}); }

TEST(MatchGroups, BadExpressionIsUserError) {
    // An unclosed group and a repeat range with its bounds reversed are errors in the expression
    // itself, reported as UserError whatever the text is.
    EXPECT_THROW((void)matchGroups("(", "x"), UserError);
    EXPECT_THROW((void)regexMatches("a{2,1}", "x"), UserError);
}

TEST(RegexMatches, SameEngineAndOptions) {
    struct Case {
        std::string regex;
        std::string text;
        bool matches;
    };
    // A match anywhere in the text is enough. As in matchGroups, "^b$" can match a middle line,
    // '.' stops at a newline, and the search goes on past a NUL to find the final c.
    const std::vector<Case> cases = {
        {"Safari", "Mozilla/5.0 Safari/605", true},
        {"Chrome", "Mozilla/5.0 Safari/605", false},
        {"^b$", "a\nb\nc", true},
        {"a.b", "a\nb", false},
        {"c$", std::string("a\0c", 3), true},
        {"^$", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regexMatches(c.regex, c.text), c.matches) << c.regex << " in " << printed(c.text);
    }
}

// ---------------------------------------------------------------- URIs and parameters

TEST(Mkuri, ParsesReferencesAndRejectsOtherTexts) {
    const Uri uri = mkuri("http://h:8/p?q=1#f");
    EXPECT_EQ(uri.scheme, "http:");
    EXPECT_EQ(uri.path, "/p");
    EXPECT_EQ(uri.query, "?q=1");
    // Relative references are accepted and their dot segments stay, since nothing is resolved at
    // this point.
    EXPECT_EQ(mkuri("../a?b").path, "../a");
    try {
        (void)mkuri("http://a b/");
        ADD_FAILURE() << "no failure";
    } catch (const UserError& e) {
        EXPECT_EQ(e.message(), "Invalid URI: \"http://a b/\"");
    }
}

TEST(GetUriParams, AbsentWithoutQueryEmptyForBareQuestionMark) {
    // No value means that there is no query at all, while a bare '?' gives an empty list. Text
    // after '#' does not count as a query.
    EXPECT_EQ(getUriParams(mkuri("http://h/p")), std::nullopt);
    EXPECT_EQ(getUriParams(mkuri("/p#a=1")), std::nullopt);
    EXPECT_EQ(getUriParams(mkuri("http://h/p?")), ParamList{});
    // A plus sign becomes a space, but an escaped plus stays one, so a%2Bb+c reads as "a+b c".
    // Unescaping first and replacing plus signs afterwards would lose that difference.
    EXPECT_EQ(getUriParams(mkuri("/p?which=2&pwd=a%2Bb+c#x")),
              (ParamList{{"which", "2"}, {"pwd", "a+b c"}}));
}

TEST(FormDecode, PairsNamesValuesAndEscapes) {
    struct Case {
        std::string text;
        ParamList params;
    };
    // Pairs keep their order and repeated names. Only the first '=' splits, so "k=a=b" has the
    // value "a=b", and empty pieces between or after '&' are skipped. A piece without '=' gets an
    // empty value. Broken escapes stay as written: in "%41%e9+%2b%zz%" the valid ones decode, the
    // plus becomes a space and "%zz%" remains.
    const std::vector<Case> cases = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"flag&x=", {{"flag", ""}, {"x", ""}}},
        {"=v&&k=a=b&", {{"", "v"}, {"k", "a=b"}}},
        {"na+me=%41%e9+%2b%zz%", {{"na me", "A\xe9 +%zz%"}}},
        {"n=a%00b&m=c" + std::string(1, '\0') + "%41", {{"n", std::string("a\0b", 3)}, {"m", std::string("c\0A", 3)}}},
        {"t=%0D%0A", {{"t", "\r\n"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formDecode(c.text), c.params) << printed(c.text);
    }
}

TEST(StateAvailable, IsTheStateValidFlag) {
    // The flag alone decides; the test loads no state into the ref before setting it.
    RefType ref;
    EXPECT_FALSE(stateAvailable(ref));
    ref.stateValid = true;
    EXPECT_TRUE(stateAvailable(ref));
}

// ---------------------------------------------------------------- strict parse

TEST(ReadAs, WholeTextLeadingBlanksOnly) {
    // Blanks are skipped in front but not behind, and "1.0" fails because ".0" is left over after
    // the integer. A string is read from its quoted form, with escapes decoded.
    EXPECT_EQ(read_as<std::int64_t>("5"), 5);
    EXPECT_EQ(read_as<std::int64_t>(" 5"), 5);
    EXPECT_EQ(read_as<std::int64_t>("5 "), std::nullopt);
    EXPECT_EQ(read_as<std::int64_t>("1.0"), std::nullopt);
    EXPECT_EQ(read_as<std::string>("\"a\\nb\""), "a\nb");
}

TEST(ReadE, FailsWithTheTypeAndTheQuotedInput) {
    EXPECT_EQ(read_e<std::int64_t>("-3"), -3);
    struct Case {
        // Wrapping each call in a function without a result lets reads of different types share
        // one table.
        std::function<void()> read;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] { (void)read_e<std::int64_t>("x"); }, "read_e error: for type Maybe Integer: (\"x\",Nothing)"},
        {[] { (void)read_e<std::int64_t>("5 "); }, "read_e error: for type Maybe Integer: (\"5 \",Nothing)"},
        {[] { (void)read_e<std::string>("a\"b\n"); },
         "read_e error: for type Maybe [Char]: (\"a\\\"b\\n\",Nothing)"},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const UserError& e) {
            EXPECT_EQ(e.message(), c.message);
            // message() gives the bare text, while the printed form wraps it in "user error
            // (...)".
            EXPECT_EQ(printedException(e), "user error (" + c.message + ")");
        }
    }
}
