#include "Qel/Util.hpp"

#include <openssl/evp.h>
#include <pwd.h>
#include <regex.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "Qel/Concurrent.hpp"

namespace tarnwick {

namespace {

std::string homeDirectory() {
    if (auto home = getEnvMaybe("HOME")) {
        return *home;
    }
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // A missing user entry returns 0 with a null result, so both are checked. The entry's strings
    // lie in the local buffer, and the return copies the directory out before the buffer goes
    // away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        throw std::runtime_error("getDirectory: no home directory (HOME is not set)");
    }
    return found->pw_dir;
}

std::string dataDirectory() {
    // An empty value counts as unset: it would otherwise make "/" the data directory.
    auto configured = getEnvMaybe("TARNWICK_DIRECTORY");
    // With HOME=/home/u and no configured directory this gives "/home/u/.tarnwick", and the step
    // below makes it "/home/u/.tarnwick/". Callers append to the result directly, so the final
    // slash must stay.
    std::string base = configured && !configured->empty() ? std::move(*configured) : homeDirectory() + "/.tarnwick";
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    return base;
}

// Creates the directory and each missing parent readable by the owner only
// (the data directory holds the player's logs and state); directories that
// exist keep their mode.
void createPrivateDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            const std::error_code failure(errno, std::generic_category());
            if (!std::filesystem::is_directory(partial)) {
                throw std::filesystem::filesystem_error("getDirectory", partial, failure);
            }
        }
    }
    if (!std::filesystem::is_directory(directory)) {
        throw std::filesystem::filesystem_error("getDirectory", directory,
                                                std::make_error_code(std::errc::not_a_directory));
    }
}

std::string_view subDirectory(std::string_view kind) {
    if (kind == "detailed log") {
        return "logs/detailed/";
    }
    if (kind == "log") {
        return "logs/";
    }
    if (kind == "sqlite3 log") {
        return "logs/raw/";
    }
    if (kind == "state") {
        return "state/";
    }
    throw InternalError("Invalid directory path type: " + std::string(kind));
}

// ---- SQLite ----

[[noreturn]] void throwSqlite(sqlite3* db, std::string_view operation) {
    throw std::runtime_error("SQLite " + std::string(operation) + " failed: " + sqlite3_errmsg(db));
}

std::optional<std::string> columnValue(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(stmt, column));
        case SQLITE_TEXT: {
            // The text is fetched before its length, because fetching may convert the value and
            // change the byte count. Using the length keeps NUL bytes inside the text.
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        }
        case SQLITE_NULL:
            return std::nullopt;
        default:
            throw InternalError("Unexpected database contents");
    }
}

DbParamViews viewsOf(const DbParams& params) {
    DbParamViews views;
    views.reserve(params.size());
    for (const std::optional<std::string>& param : params) {
        views.push_back(param ? std::optional<std::string_view>(*param) : std::nullopt);
    }
    return views;
}

// A statement kept on its connection for the next run of the same text (not
// finalized, but reset with its bindings cleared), or one of its own.
enum class Reuse { None, Kept };

// An idle statement of the connection prepared from exactly this text.
sqlite3_stmt* keptStatement(sqlite3* db, std::string_view sql) {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt)) {
        if (sqlite3_stmt_busy(stmt) == 0 && sql == sqlite3_sql(stmt)) {
            return stmt;
        }
    }
    return nullptr;
}

// The statement of a text while it runs: a kept one found idle, or one
// prepared now. Finalized afterwards or, when kept, reset for the next run of
// the same text. It holds none when the text held no statement or when
// preparing it failed (prepareCode).
class StatementRun {
public:
    StatementRun(sqlite3* db, std::string_view sql, Reuse reuse) {
        if (reuse == Reuse::Kept) {
            stmt_ = keptStatement(db, sql);
        }
        if (stmt_ == nullptr) {
            prepareCode_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        }
        // Kept only when the next run finds it by its text: a text of one statement.
        keep_ = reuse == Reuse::Kept && stmt_ != nullptr && sql == sqlite3_sql(stmt_);
    }
    ~StatementRun() {
        if (stmt_ == nullptr) {
            return;
        }
        if (keep_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    StatementRun(const StatementRun&) = delete;
    StatementRun& operator=(const StatementRun&) = delete;

    [[nodiscard]] int prepareCode() const { return prepareCode_; }
    [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int prepareCode_ = SQLITE_OK;
    bool keep_ = false;
};

// The parameters are bound without a copy: they outlive the statement.
std::vector<DbRow> runStatement(sqlite3* db, const std::string& sql, const DbParamViews& params,
                                Reuse reuse = Reuse::None) {
    const StatementRun stmt(db, sql, reuse);
    if (stmt.prepareCode() != SQLITE_OK) {
        throwSqlite(db, "prepare");
    }
    std::vector<DbRow> rows;
    if (!stmt) {
        return rows;  // the text held no statement (only blanks or comments)
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        const int rc = params[i] ? sqlite3_bind_text64(stmt.get(), index, params[i]->data(), params[i]->size(),
                                                       SQLITE_STATIC, SQLITE_UTF8)
                                 : sqlite3_bind_null(stmt.get(), index);
        if (rc != SQLITE_OK) {
            throwSqlite(db, "bind");
        }
    }
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) {
            return rows;
        }
        if (rc != SQLITE_ROW) {
            throwSqlite(db, "step");
        }
        const int columns = sqlite3_column_count(stmt.get());
        DbRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            row.push_back(columnValue(stmt.get(), c));
        }
        rows.push_back(std::move(row));
    }
}

}  // namespace

// ---- regular expressions ----

class CompiledRegex {
public:
    explicit CompiledRegex(const std::string& pattern) {
        // REG_NEWLINE lets "^" and "$" match at line breaks and keeps "." and negated brackets
        // from crossing them.
        const int rc = ::regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_NEWLINE);
        if (rc != 0) {
            std::array<char, 256> reason{};
            ::regerror(rc, &regex_, reason.data(), reason.size());
            throw UserError("Invalid regular expression " + printed(pattern) + ": " + reason.data());
        }
    }
    ~CompiledRegex() { ::regfree(&regex_); }
    // The compiled expression owns memory released by regfree; a copy would release it twice.
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;

    [[nodiscard]] std::size_t groupCount() const { return regex_.re_nsub; }

    // The first match in text[start, end) (offsets into text), or false. The
    // characters before `start` still decide whether "^" matches there.
    bool search(std::string_view text, std::size_t start, std::vector<regmatch_t>& match) const {
        // Match offsets are held in regoff_t, which can be as narrow as int, so longer texts are
        // refused before the casts below.
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            throw UserError("Text too long for a regular-expression match");
        }
        // Slot 0 is the whole match and slots 1 to re_nsub are the groups. Slot 0 also carries the
        // search range in, since REG_STARTEND reads it there; this lets the text hold NUL bytes
        // and lack a terminator.
        match.assign(regex_.re_nsub + 1, regmatch_t{});
        match[0].rm_so = static_cast<regoff_t>(start);
        match[0].rm_eo = static_cast<regoff_t>(text.size());
        const char* const bytes = text.empty() ? "" : text.data();
        return ::regexec(&regex_, bytes, match.size(), match.data(), REG_STARTEND) == 0;
    }

private:
    regex_t regex_{};
};

// A variable set to nothing gives an empty string, not an absent value. The result is a copy, so
// later changes to the environment do not affect it.
std::optional<std::string> getEnvMaybe(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string getDirectory(std::string_view kind) {
    const std::string_view sub = subDirectory(kind);
    std::string directory = dataDirectory() + std::string(sub);
    createPrivateDirectories(directory);
    return directory;
}

std::string getFilePath(std::string_view kind, std::string_view fileName) {
    return getDirectory(kind) + std::string(fileName);
}

void SqliteCloser::operator()(sqlite3* db) const noexcept {
    // The statements kept for reuse end with their connection.
    while (sqlite3_stmt* kept = sqlite3_next_stmt(db, nullptr)) {
        sqlite3_finalize(kept);
    }
    sqlite3_close_v2(db);
}

std::string characterFileNamePart(std::string_view characterName, std::string_view fileKind) {
    // A slash would lead into another directory, and a NUL would end the path early in C calls.
    // Other bytes, spaces included, pass unchanged.
    if (characterName.find('/') != std::string_view::npos || characterName.find('\0') != std::string_view::npos ||
        characterName == "." || characterName == "..") {
        throw InternalError("Character name unfit for a " + std::string(fileKind) + ": " + printed(characterName));
    }
    return std::string(characterName);
}

namespace {

// SQLite's own wait for a lock; the database workers wait longer by trying again.
constexpr int busyTimeoutMs = 1'000;

}  // namespace

Database openDatabase(std::string_view kind, std::string_view fileName) {
    const std::string path = getFilePath(kind, fileName);
    // SQLite would create the file readable by everyone, and gives its journal
    // the mode of the database: made here first, both are the owner's only.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        ::close(fd);
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    Database db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("SQLite open of " + path + " failed: " +
                                 (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    // Another program reading the file (a database viewer) holds a lock for a
    // moment: a statement waits for it a little before it reports the file busy.
    sqlite3_busy_timeout(db.get(), busyTimeoutMs);
    return db;
}

namespace {

std::vector<DbRow> printingFailures(sqlite3* db, const std::string& sql, const DbParamViews& params,
                                   Reuse reuse = Reuse::None) {
    try {
        return runStatement(db, sql, params, reuse);
    } catch (...) {
        printLine("db exception: " + printedException(std::current_exception()));
        printLine("  for query: " + sql);
        throw;
    }
}

}  // namespace

std::vector<DbRow> dbQuery(sqlite3* db, const std::string& sql, const DbParams& params) {
    return printingFailures(db, sql, viewsOf(params));
}

void dbExecBorrowing(sqlite3* db, const std::string& sql, const DbParamViews& params) {
    (void)printingFailures(db, sql, params, Reuse::Kept);
}

int dbRunKept(sqlite3* db, std::string_view sql) {
    const StatementRun stmt(db, sql, Reuse::Kept);
    if (stmt.prepareCode() != SQLITE_OK || !stmt) {
        return stmt.prepareCode();  // a failure, or a text without a statement
    }
    const int rc = sqlite3_step(stmt.get());
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Failures are printed and thrown just as in dbQuery; only the rows are dropped.
void dbExec(sqlite3* db, const std::string& sql, const DbParams& params) { (void)dbQuery(db, sql, params); }

std::vector<DbRow> dbQueryQuiet(sqlite3* db, const std::string& sql, const DbParams& params) {
    return runStatement(db, sql, viewsOf(params));
}

std::optional<std::string> getSessionId(const std::optional<std::string>& cookieHeader) {
    if (!cookieHeader) {
        return std::nullopt;
    }
    // Every reader of a request asks again, and a browser sends the same
    // header with every request: the last answer is kept.
    static std::mutex lastMutex;
    static std::optional<std::pair<std::string, std::optional<std::string>>> last;
    {
        const std::lock_guard lock(lastMutex);
        if (last && last->first == *cookieHeader) {
            return last->second;
        }
    }
    static const Regex sessionIdPattern("PHPSESSID=([0-9a-z]+)");
    const auto matches = sessionIdPattern.matchGroups(*cookieHeader, 2);
    std::optional<std::string> id = matches.size() == 1 ? std::optional(md5hex(matches.front().front())) : std::nullopt;
    const std::lock_guard lock(lastMutex);
    last.emplace(*cookieHeader, id);
    return id;
}

std::string md5hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Fetched once: an implicit fetch on every digest looks the algorithm up again.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md5 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md5, nullptr) != 1) {
        throw std::runtime_error("md5hex: the MD5 digest is not available");
    }
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += hexDigits[digest[i] >> 4];
        hex += hexDigits[digest[i] & 0x0f];
    }
    return hex;
}

std::vector<std::vector<std::string>> matchGroups(const std::string& regex, std::string_view text) {
    return Regex(regex).matchGroups(text, SIZE_MAX);
}

Regex::Regex(const std::string& pattern) : compiled_(std::make_unique<const CompiledRegex>(pattern)) {}

Regex::~Regex() = default;

std::vector<std::vector<std::string>> Regex::matchGroups(std::string_view text, std::size_t limit) const {
    const CompiledRegex& compiled = *compiled_;
    std::vector<std::vector<std::string>> matches;
    std::vector<regmatch_t> match;
    std::size_t start = 0;
    while (matches.size() < limit && start <= text.size() && compiled.search(text, start, match)) {
        std::vector<std::string> groups;
        groups.reserve(compiled.groupCount());
        for (std::size_t g = 1; g < match.size(); ++g) {
            if (match[g].rm_so < 0) {
                groups.emplace_back();
            } else {
                groups.emplace_back(text.substr(static_cast<std::size_t>(match[g].rm_so),
                                                static_cast<std::size_t>(match[g].rm_eo - match[g].rm_so)));
            }
        }
        matches.push_back(std::move(groups));
        const auto end = static_cast<std::size_t>(match[0].rm_eo);
        // An empty match would be found again at the same place.
        start = end > static_cast<std::size_t>(match[0].rm_so) ? end : end + 1;
    }
    return matches;
}

bool regexMatches(const std::string& regex, std::string_view text) {
    const CompiledRegex compiled(regex);
    std::vector<regmatch_t> match;
    return compiled.search(text, 0, match);
}

Uri mkuri(std::string_view text) {
    if (auto uri = Uri::parseReference(text)) {
        return std::move(*uri);
    }
    throw UserError("Invalid URI: " + printed(text));
}

std::optional<ParamList> getUriParams(const Uri& uri) {
    if (uri.query.empty() || uri.query.front() != '?') {
        return std::nullopt;
    }
    // A bare "?" yields an empty list, unlike a URI without a query, which yields no list.
    return formDecode(std::string_view(uri.query).substr(1));
}

// Percent escapes and '+' decoded by uriparser. Its C strings end at a NUL
// byte, so the text is unescaped piece by piece between literal NUL bytes, and
// the end pointer it returns keeps the decoded ones (uriDissectQueryMallocA
// would cut a value off at either).
std::string formUnescape(std::string_view part) {
    std::string decoded;
    for (;;) {
        const std::size_t nul = part.find('\0');
        // Decoding overwrites its input and needs a terminated string, hence the copy. For
        // "a%00b+c" the single piece shrinks to five bytes: a, NUL, b, space, c.
        std::string piece(part.substr(0, nul));
        const char* end = uriUnescapeInPlaceExA(piece.data(), URI_TRUE, URI_BR_DONT_TOUCH);
        decoded.append(piece.data(), static_cast<std::size_t>(end - piece.data()));
        if (nul == std::string_view::npos) {
            return decoded;
        }
        decoded += '\0';
        part.remove_prefix(nul + 1);
    }
}

ParamList formDecode(std::string_view text) {
    ParamList params;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        // The rest is advanced before the empty-pair check, so skipping a pair still makes
        // progress.
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            params.emplace_back(formUnescape(pair), "");
        } else {
            // Splitting comes before decoding, so escaped separators stay data: "a=1%262&&b" gives
            // ("a", "1&2") and ("b", "").
            params.emplace_back(formUnescape(pair.substr(0, eq)), formUnescape(pair.substr(eq + 1)));
        }
    }
    return params;
}

bool stateAvailable(const RefType& ref) { return ref.stateValid; }

}  // namespace tarnwick
