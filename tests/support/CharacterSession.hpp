// A game session for the state and page-load log tests: a temporary data
// directory, the server's database workers behind the session's withLogDb and
// withStateDb, and a ref whose status action answers a fixed status reply
// (changed with setStatus) and whose Cookie header holds one PHPSESSID.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Qel/Util.hpp"
#include "TarnwickServer.hpp"
#include "support/TempDir.hpp"

namespace tarnwick::testing {

inline constexpr auto waitBound = std::chrono::seconds(10);

// A status reply of the game's JSON interface; ascensions is the count of
// finished ascensions, so the ascension number is one more.
inline std::string statusReply(const std::string& name, std::int64_t ascensions, std::int64_t day,
                               std::int64_t turns = 250, const std::string& pwd = "f00d") {
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["name"] = name;
    status["pwd"] = pwd;
    status["turnsplayed"] = turns;
    status["ascensions"] = ascensions;
    status["daysthisrun"] = std::to_string(day);
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = status;
    reply["inventory"] = nlohmann::ordered_json::object();
    return reply.dump();
}

template <class T>
T waited(const std::shared_future<T>& result) {
    if (result.wait_for(waitBound) != std::future_status::ready) {
        throw std::runtime_error("the database action did not finish");
    }
    return result.get();
}

class CharacterSession {
public:
    // The session key of sessionCookie.
    inline static const std::string sessionKey = md5hex("abc123");
    inline static const std::string sessionCookie = "theme=dark; PHPSESSID=abc123";

    CharacterSession() {
        ref.logStuff = LogRefStuff{std::make_shared<Channel<LogAction>>(), std::make_shared<Channel<LogAction>>(),
                                   std::make_shared<Mailbox<std::vector<std::string>>>()};
        ref.processingStuff.statusAction = [status = status_](const RefType&) {
            std::string reply = status->get();
            if (reply.empty()) {
                throw NotLoggedInException();
            }
            return reply;
        };
        SessionDataType& session = ref.otherStuff.sessionData;
        session.withLogDb = withLogDbOn(logDbs);
        session.withStateDb = withStateDbOn(stateDbs);
        session.loadedState = std::make_shared<Cell<LoadedState>>();
        session.luaInstances = std::make_shared<Cell<std::map<LuaInstanceKey, LockedLuaInstance>>>();
        ref.otherStuff.connection.cookieHeader = sessionCookie;
        ref.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
        setStatus(statusReply("Hero", 11, 3));
    }

    // An empty reply makes the status action fail as when nobody is logged in.
    void setStatus(std::string reply) { status_->set(std::move(reply)); }

    // The ref with its state marked valid.
    [[nodiscard]] RefType valid() const {
        RefType valid = ref;
        valid.stateValid = true;
        return valid;
    }
    // The valid ref, with this state loaded for the current key.
    [[nodiscard]] RefType withState(StateMaps maps, StateKey key = StateKey{"Hero", 12, 3, sessionKey}) const {
        ref.otherStuff.sessionData.loadedState->set(LoadedState(std::pair(std::move(key), std::move(maps))));
        return valid();
    }

    [[nodiscard]] LoadedState loaded() const { return ref.otherStuff.sessionData.loadedState->get(); }

    // Runs a query on a database's worker, after everything queued before it.
    [[nodiscard]] std::vector<DbRow> stateRows(const std::string& character, const std::string& sql,
                                               const DbParams& params = {}) const {
        return query(*stateDbs, stateDbFileName(character), sql, params);
    }
    [[nodiscard]] std::vector<DbRow> logRows(const std::string& fileName, const std::string& sql) const {
        return query(*logDbs, fileName, sql, {});
    }
    // Rows written straight into a state table, created when missing.
    void storeRows(const std::string& table, const std::vector<std::pair<std::string, std::string>>& rows,
                   const std::string& character = "Hero") const {
        (void)stateRows(character, "CREATE TABLE IF NOT EXISTS " + table +
                                       "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
        for (const auto& [name, value] : rows) {
            (void)stateRows(character, "INSERT INTO " + table + " VALUES(?, ?);", {name, value});
        }
    }
    // The (name, value) rows of a state table, by name.
    [[nodiscard]] std::vector<DbRow> table(const std::string& name, const std::string& character = "Hero") const {
        return stateRows(character, "SELECT name, value FROM " + name + " ORDER BY name;");
    }
    // The names of the tables of a character's state database.
    [[nodiscard]] std::vector<DbRow> tableNames(const std::string& character = "Hero") const {
        return stateRows(character, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
    }

    TempDir data;
    ScopedEnv dataDirectory{"TARNWICK_DIRECTORY", data.dir()};
    std::shared_ptr<DbWorkers> logDbs = std::make_shared<DbWorkers>(DbWorkers::Kind::Log);
    std::shared_ptr<DbWorkers> stateDbs = std::make_shared<DbWorkers>(DbWorkers::Kind::State);
    RefType ref;

private:
    static std::vector<DbRow> query(DbWorkers& workers, const std::string& fileName, const std::string& sql,
                                    const DbParams& params) {
        return waited(dbCall<std::vector<DbRow>>(workers, fileName,
                                                 [sql, params](sqlite3* db) { return dbQuery(db, sql, params); }));
    }

    std::shared_ptr<Cell<std::string>> status_ = std::make_shared<Cell<std::string>>();
};

}  // namespace tarnwick::testing
