// Small services the whole program shares: version texts, environment, the
// data directory, SQLite calls, the session key, MD5, regular-expression
// capture, URIs and query parameters, and the strict parse of printed values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Qel/Printed.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

struct sqlite3;

namespace tarnwick {

inline constexpr std::string_view versionString = "3.0-beta-6";
inline constexpr std::string_view clientIdPrefix = "tarnwick/";
inline const std::string clientIdString = std::string(clientIdPrefix) + std::string(versionString);

[[nodiscard]] std::optional<std::string> getEnvMaybe(const std::string& name);

// The directory of a kind ("detailed log", "log", "sqlite3 log", "state") in the
// data directory, ending in '/', created with its parents on every call.
[[nodiscard]] std::string getDirectory(std::string_view kind);
[[nodiscard]] std::string getFilePath(std::string_view kind, std::string_view fileName);

// Finalizes the statements still kept on the connection, then closes it.
struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

using DbParams = std::vector<std::optional<std::string>>;
using DbRow = std::vector<std::optional<std::string>>;

// Opens (creating when missing) getFilePath(kind, fileName).
[[nodiscard]] Database openDatabase(std::string_view kind, std::string_view fileName);
// Runs one statement with its '?' parameters bound (present: text, absent: NULL).
// Columns: integers as decimal text, texts, NULL as absent; a float or blob
// throws InternalError "Unexpected database contents". Every failure is printed
// ("db exception: " + failure, "  for query: " + statement) and thrown again.
[[nodiscard]] std::vector<DbRow> dbQuery(sqlite3* db, const std::string& sql, const DbParams& params);
void dbExec(sqlite3* db, const std::string& sql, const DbParams& params);
// dbExec with parameters that only borrow their bytes, which must outlive the
// call: a row's large texts are bound as they are, without a copy. The
// statement is prepared once per connection and kept on it, for the next row;
// closing the connection ends it.
using DbParamViews = std::vector<std::optional<std::string_view>>;
void dbExecBorrowing(sqlite3* db, const std::string& sql, const DbParamViews& params);
// Runs a statement without parameters, kept on the connection as dbExecBorrowing's
// is (a transaction's BEGIN, SAVEPOINT, RELEASE or COMMIT), and returns what
// sqlite3_exec would: SQLITE_OK, or the failure's code with its message in
// sqlite3_errmsg. Nothing is printed.
[[nodiscard]] int dbRunKept(sqlite3* db, std::string_view sql);
// dbQuery without the printed lines: for callers that handle the failure themselves.
[[nodiscard]] std::vector<DbRow> dbQueryQuiet(sqlite3* db, const std::string& sql, const DbParams& params);

// The session key: md5hex of the one "PHPSESSID=([0-9a-z]+)" value in the
// Cookie header; absent without a header or with no or several such values.
// The character name of the game's status as part of a file name; a name that
// would not stay one file name ('/', NUL, "." or "..") fails with InternalError
// "Character name unfit for a " + fileKind + ": " + the quoted name.
[[nodiscard]] std::string characterFileNamePart(std::string_view characterName, std::string_view fileKind);

[[nodiscard]] std::optional<std::string> getSessionId(const std::optional<std::string>& cookieHeader);
[[nodiscard]] std::string md5hex(std::string_view bytes);

// Every non-overlapping match (POSIX extended, leftmost-longest, multi-line),
// each as the texts of its capture groups. Throws UserError for a bad expression.
[[nodiscard]] std::vector<std::vector<std::string>> matchGroups(const std::string& regex, std::string_view text);
// Whether the expression matches anywhere in the text (same engine and options).
[[nodiscard]] bool regexMatches(const std::string& regex, std::string_view text);

class CompiledRegex;

// An expression compiled once for matching many texts (same engine and options
// as matchGroups); throws UserError for a bad expression.
class Regex {
public:
    explicit Regex(const std::string& pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first `limit` matches that matchGroups gives for the text.
    [[nodiscard]] std::vector<std::vector<std::string>> matchGroups(std::string_view text, std::size_t limit) const;

private:
    std::unique_ptr<const CompiledRegex> compiled_;
};

// Parses a URI reference; throws UserError when the text is not one.
[[nodiscard]] Uri mkuri(std::string_view text);
// The form-decoded query after '?'; absent when the URI has no query.
[[nodiscard]] std::optional<ParamList> getUriParams(const Uri& uri);
// Decodes application/x-www-form-urlencoded text: pairs at '&' (empty ones
// skipped), name and value at the first '=' (none: an empty value), '+' and
// percent escapes decoded; every byte is kept, NUL bytes included.
[[nodiscard]] ParamList formDecode(std::string_view text);
// One name or value of such text: '+' and percent escapes decoded, every byte kept.
[[nodiscard]] std::string formUnescape(std::string_view part);

[[nodiscard]] bool stateAvailable(const RefType& ref);

template <class T>
[[nodiscard]] std::optional<T> read_as(std::string_view text) {
    return parsePrinted<T>(text);
}

// The value, or UserError "read_e error: for type Maybe <type>: (<quoted text>,Nothing)".
template <class T>
[[nodiscard]] T read_e(std::string_view text) {
    if (auto value = parsePrinted<T>(text)) {
        return std::move(*value);
    }
    std::string message = "read_e error: for type Maybe ";
    message += printedTypeName<T>();
    message += ": (";
    showPrec(message, 0, text);
    message += ",Nothing)";
    throw UserError(std::move(message));
}

}  // namespace tarnwick
