/*
 * Brings the session's loaded state in line with the request's key. loadStateFromDb builds the key
 * and returns early on a match; otherwise it hands readStateMaps to the database worker, waits for
 * the four maps, and then replaces the session's caches.
 */
#include "Qel/Command.hpp"

#include <string>
#include <utility>

#include "Logging.hpp"
#include "Qel/Api.hpp"
#include "State/StateStore.hpp"
#include "TarnwickServer.hpp"

namespace tarnwick {

namespace {

StateMap readTable(const RefType& ref, sqlite3* db, std::string_view type) {
    const std::string table = stateTableName(ref, type);
    // Creating the table first gives a key seen for the first time something to read.
    state_sql::create(db, table);
    return state_sql::read(db, table);
}

// Runs on the state database's worker.
StateMaps readStateMaps(const RefType& ref, sqlite3* db) {
    const ApiInfo info = getApiInfo(ref);
    StateMaps maps;
    maps.session = readTable(ref, db, "session");
    if (!maps.session.contains("character")) {
        printLine("DB:Retrieving session data...");
        const std::string name = info.characterName();
        printLine("DB:retrieved name=" + name);
        // The map is replaced as a whole, in memory; nothing here writes it to the table.
        maps.session = StateMap{{"character", name},
                                {"pwd", info.pwd()},
                                {"ascension number", std::to_string(info.ascensionNumber())},
                                {"day", std::to_string(info.daysThisRun())}};
    }
    maps.character = readTable(ref, db, "character");
    maps.ascension = readTable(ref, db, "ascension");
    maps.day = readTable(ref, db, "day");
    return maps;
}

}  // namespace

StateKey getStateKey(const RefType& ref) {
    const ApiInfo info = getApiInfo(ref);
    return StateKey{info.characterName(), info.ascensionNumber(), info.daysThisRun(), requestSessionKey(ref)};
}

void loadStateFromDb(const RefType& ref) {
    const StateKey key = getStateKey(ref);
    const SessionDataType& session = refSessionData(ref);
    if (const LoadedState loaded = session.loadedState->get(); loaded && loaded->first == key) {
        return;
    }
    log_time_interval(ref, "read state from db", [&] {
        printLine("loading state from DB...");
        // The job runs on another thread, so it captures its own copy of ref.
        const std::shared_future<StateMaps> maps = dbCall<StateMaps>(
            [&](DbAction action) { session.withStateDb(ref, std::move(action)); },
            [ref](sqlite3* db) { return readStateMaps(ref, db); });
        // get() waits for the worker and rethrows its failure. It must stay ahead of both set
        // calls, or a failed read would already have dropped the Lua instances.
        StateMaps loaded = maps.get();
        session.luaInstances->set({});
        session.loadedState->set(LoadedState(std::pair(key, std::move(loaded))));
    });
}

}  // namespace tarnwick
