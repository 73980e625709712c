// The records every request carries through the program, and the program's
// exception types.
//
// `RefType` is the per-request context (log channels, fetch functions,
// connection and session data, timing depth, state-valid flag). Records are
// copyable values; their mutable parts are Cells, Mailboxes and Channels shared
// through shared_ptr, so copies of a record share them.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Uri.hpp"

struct sqlite3;

namespace tarnwick {

// ---------------------------------------------------------------- exceptions

// Base of the program's own exceptions: each has a printed form.
class ProgramException : public std::exception {
public:
    // Appends the printed form; prec >= argPrec is argument position.
    virtual void showPrec(std::string& out, int prec) const = 0;
    [[nodiscard]] const char* what() const noexcept override;

protected:
    // Derived constructors call this once their fields are set.
    void cacheText();

private:
    std::string text_;
};

// Lets the program's exceptions stand inside other printed values (`printed`,
// optionals, lists, constructor fields).
inline void showPrec(std::string& out, int prec, const ProgramException& e) { e.showPrec(out, prec); }

// A plain failure with a message; printed "user error (" + message + ")".
class UserError : public ProgramException {
public:
    explicit UserError(std::string message);
    [[nodiscard]] const std::string& message() const { return message_; }
    void showPrec(std::string& out, int prec) const override;

private:
    std::string message_;
};

// The program's own failures; printed "InternalError " + the quoted message.
class InternalError : public ProgramException {
public:
    explicit InternalError(std::string message);
    [[nodiscard]] const std::string& message() const { return message_; }
    void showPrec(std::string& out, int prec) const override;

private:
    std::string message_;
};

// Failures of the game connection.
class ConnectionException : public ProgramException {};

class UrlMismatchException : public ConnectionException {
public:
    UrlMismatchException(std::string requestedUrl, Uri received);
    void showPrec(std::string& out, int prec) const override;
    std::string requestedUrl;
    Uri received;
};

class NotLoggedInException : public ConnectionException {
public:
    NotLoggedInException();
    void showPrec(std::string& out, int prec) const override;
};

class ApiPageException : public ConnectionException {
public:
    explicit ApiPageException(std::string pageText);
    void showPrec(std::string& out, int prec) const override;
    std::string pageText;
};

class HttpRequestException : public ConnectionException {
public:
    HttpRequestException(Uri uri, std::exception_ptr underlying);
    void showPrec(std::string& out, int prec) const override;
    Uri uri;
    std::exception_ptr underlying;
};

// The printed text of any exception: the program's own by their printed form,
// a library's by its own text (what()).
[[nodiscard]] std::string printedException(const std::exception& e);
[[nodiscard]] std::string printedException(const std::exception_ptr& e);
void showPrec(std::string& out, int prec, const std::exception_ptr& e);

// ---------------------------------------------------------------- shared types

// An ordered list of (name, value) pairs: query and form parameters, script variables.
using ParamList = std::vector<std::pair<std::string, std::string>>;
// (name, value) header pairs in message order, names in their standard form.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One action of the log writer thread: most are a line to append to a text
// log, held inline so that queueing one allocates no more than its text; any
// other action (a marker the writer reaches once the lines before it are
// written, say) is a function it runs. Running a line appends it with its line
// feed; a line whose failure is its own prints it, any other throws it.
class LogAction {
public:
    LogAction() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LogAction> &&
                                                std::is_invocable_r_v<void, std::decay_t<F>&>>>
    LogAction(F&& action) : action_(std::forward<F>(action)) {}  // NOLINT(google-explicit-constructor)
    // `file` names a text log for the life of the program.
    LogAction(const char* file, std::string line, bool printsOwnFailure)
        : file_(file), line_(std::move(line)), printsOwnFailure_(printsOwnFailure) {}

    void operator()() const;

    [[nodiscard]] bool isLine() const { return file_ != nullptr; }
    [[nodiscard]] const char* file() const { return file_; }
    [[nodiscard]] const std::string& line() const { return line_; }
    // How a line reports a failure to append it: printed with the line's own prefix.
    void printFailure(const std::exception_ptr& failure) const;

private:
    std::function<void()> action_;
    const char* file_ = nullptr;
    std::string line_;
    bool printsOwnFailure_ = false;
};
using LogChan = std::shared_ptr<Channel<LogAction>>;

// An item of a session's connection channel; defined with the channel.
struct ConnItem;
class ConnQueue;
using ConnChan = std::shared_ptr<ConnQueue>;

// Work for a database worker thread, run with its open handle.
using DbAction = std::function<void(sqlite3*)>;

struct RefType;

// A status reply: the text as the game sent it, and its JSON document. The
// document is parsed at most once, when it is first asked for, and every copy
// of the reply shares the text and the document, read-only.
class StatusReply {
public:
    // A reply known by its text alone: the document is parsed when first asked for.
    StatusReply(std::string text);  // NOLINT(google-explicit-constructor): any status text is a reply
    StatusReply(const char* text);  // NOLINT(google-explicit-constructor)

    [[nodiscard]] const std::string& text() const;
    // The document when the text is exactly one JSON object (as parseJson reads
    // it), null otherwise. Safe to call from any number of threads at once.
    [[nodiscard]] const std::shared_ptr<const nlohmann::ordered_json>& object() const;
    // Whether the text is a plain JSON object (json_detail::isPlainJsonObject),
    // whose members can be read from the text without the document. Checked once.
    [[nodiscard]] bool isPlainObject() const;

    // A plain reply's "status" member, read from the text once: its text
    // (absent when there is none) and, when it is an object, its members as
    // json_detail::plainMembers gives them. Only for a plain reply.
    struct PlainStatus {
        using Members = std::vector<std::pair<std::string_view, std::string_view>>;  // json_detail::PlainMembers
        std::optional<std::string_view> text;
        std::optional<Members> members;
    };
    [[nodiscard]] const PlainStatus& plainStatus() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// One status epoch: a one-slot mailbox with the game's status reply for the
// pages fetched since the fetch that began it (absent until it is queried).
using StatusEpoch = Mailbox<std::optional<StatusReply>>;
using StatusMailbox = std::shared_ptr<StatusEpoch>;

// Result of a raw page fetch: body, final URI, header pairs of the last answer,
// and the status epoch that the fetch's last request began (null when it began
// none), so that the page's status is read from its own epoch whatever other
// fetches began meanwhile.
struct FetchResult {
    std::string body;
    Uri uri;
    HeaderPairs headers;
    StatusMailbox epoch = nullptr;
};

// Result of a page fetch with processing: an error page or a processed page.
struct PageResult {
    bool isErrorPage = false;
    std::string page;
    Uri uri;
};

using FetchPageFn = std::function<std::shared_future<PageResult>(const RefType&, const Uri&,
                                                                  const std::optional<ParamList>&)>;
using FetchRawFn = std::function<std::shared_future<FetchResult>(const RefType&, const Uri&,
                                                                  const std::optional<ParamList>&)>;
using FetchPipedFn = std::function<std::shared_future<FetchResult>(const RefType&, const Uri&,
                                                                    const std::optional<ParamList>&, bool newEpoch)>;
// Runs the session's cached status query (at most one fetch per status epoch).
using StatusActionFn = std::function<StatusReply(const RefType&)>;
using WithDbFn = std::function<void(const RefType&, DbAction)>;

struct LogRefStuff {
    LogChan logChan;
    LogChan httpLogChan;
    std::shared_ptr<Mailbox<std::vector<std::string>>> logBuffer;
};

struct ProcessingRefStuff {
    FetchPageFn fetchPage;
    FetchRawFn fetchRaw;
    FetchPipedFn fetchPiped;
    StatusActionFn statusAction;
};

struct ConnectionType {
    std::optional<std::string> cookieHeader;
    std::string userAgent;
    Uri serverUri;
    ConnChan connChan;
};

// The loaded state: the key it was read for and the five maps.
struct StateKey {
    std::string characterName;
    std::int64_t ascensionNumber = 0;
    std::int64_t dayOfAscension = 0;
    std::string sessionKey;
    auto operator<=>(const StateKey&) const = default;
};

using StateMap = std::map<std::string, std::string>;

struct StateMaps {
    StateMap request;
    StateMap session;
    StateMap character;
    StateMap ascension;
    StateMap day;
    bool operator==(const StateMaps&) const = default;
};

using LoadedState = std::optional<std::pair<StateKey, StateMaps>>;

// Item tables of the item data file, filled on the first item lookup by a script.
struct ItemDataTables;
// A Lua instance of the script host.
struct LuaInstance;
using LockedLuaInstance = std::shared_ptr<Mailbox<std::shared_ptr<LuaInstance>>>;
// (script, run level)
using LuaInstanceKey = std::pair<std::string, std::string>;

struct SessionDataType {
    std::shared_ptr<Cell<StatusMailbox>> statusCache;
    std::shared_ptr<Cell<UtcTime>> lastRequestTime;
    std::shared_ptr<Cell<std::shared_ptr<const ItemDataTables>>> itemDataCache;  // null: not loaded yet
    WithDbFn withLogDb;
    WithDbFn withStateDb;
    std::shared_ptr<Cell<LoadedState>> loadedState;
    std::shared_ptr<Cell<std::map<LuaInstanceKey, LockedLuaInstance>>> luaInstances;
};

struct OtherRefStuff {
    ConnectionType connection;
    SessionDataType sessionData;
    std::shared_ptr<Cell<std::int64_t>> timingDepth;
};

struct RefType {
    LogRefStuff logStuff;
    ProcessingRefStuff processingStuff;
    OtherRefStuff otherStuff;
    bool stateValid = false;
};

struct ServerSessionType {
    ConnChan asyncConnChan;
    ConnChan pageConnChan;
    SessionDataType sessionData;
};

// One page-load row.
struct LogItem {
    ZonedTime liTime;
    std::string liStatusBefore;
    std::string liStatusAfter;
    std::optional<StateMaps> liStateBefore;
    std::optional<StateMaps> liStateAfter;
    std::string liSessionId;
    Uri liRequestedUrl;
    std::optional<ParamList> liParameters;
    Uri liRetrievedUrl;
    std::string liPageText;
};

// ---------------------------------------------------------------- accessors

[[nodiscard]] inline const ConnectionType& refConnection(const RefType& ref) { return ref.otherStuff.connection; }
[[nodiscard]] inline const SessionDataType& refSessionData(const RefType& ref) { return ref.otherStuff.sessionData; }
[[nodiscard]] inline const std::shared_ptr<Cell<std::int64_t>>& refTimingDepth(const RefType& ref) {
    return ref.otherStuff.timingDepth;
}
[[nodiscard]] inline const FetchPageFn& refFetchPage(const RefType& ref) { return ref.processingStuff.fetchPage; }
[[nodiscard]] inline const FetchRawFn& refFetchRaw(const RefType& ref) { return ref.processingStuff.fetchRaw; }
[[nodiscard]] inline const FetchPipedFn& refFetchPiped(const RefType& ref) { return ref.processingStuff.fetchPiped; }
[[nodiscard]] inline const LogChan& refLogChan(const RefType& ref) { return ref.logStuff.logChan; }
// The status action applied to the ref.
[[nodiscard]] std::function<StatusReply()> refStatusAction(const RefType& ref);

// An epoch holding the status given (absent: not queried yet).
[[nodiscard]] StatusMailbox statusEpochWith(std::optional<StatusReply> status);

// The ref with a status cache of its own that holds the epoch: everything that
// reads the status through it reads that epoch, not the session's current one.
[[nodiscard]] RefType refOnEpoch(const RefType& ref, StatusMailbox epoch);

// The session's status reply for the current status epoch: every reader of
// one epoch gets the same reply, so its document is parsed once for all.
[[nodiscard]] StatusReply getCachedStatus(const RefType& ref);
// The same, with the text dropped: fills the status cache ahead of need.
void prefetchStatus(const RefType& ref);

// The loaded-state cell of the ref's session. When the ref's state is not valid,
// the result fails where it is used with InternalError "Invalid state while trying to read".
class StateRef {
public:
    StateRef(std::shared_ptr<Cell<LoadedState>> cell, bool valid) : cell_(std::move(cell)), valid_(valid) {}
    // The cell; throws InternalError when the state is not valid.
    [[nodiscard]] Cell<LoadedState>& cell() const;

private:
    std::shared_ptr<Cell<LoadedState>> cell_;
    bool valid_;
};
[[nodiscard]] StateRef stateRef(const RefType& ref);

// Printed forms of the records that appear in logs and messages.
void showPrec(std::string& out, int prec, const StateKey& key);

}  // namespace tarnwick
