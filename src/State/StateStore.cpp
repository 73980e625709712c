/*
 * Holds the state variables in memory and sends each set or unset on to the character's database.
 * The change first goes into the ref's state cell through modifyLoadedMaps, then queueOnTable
 * hands over the matching SQL without waiting. Lookups read the cell alone, so they see a change
 * before its statement has run. Without a loaded state, reads and changes alike throw
 * InternalError.
 */
#include "State/StateStore.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "Qel/Api.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

[[noreturn]] void invalidType(std::string_view type) {
    throw InternalError("Invalid state table type: " + std::string(type));
}

[[noreturn]] void noStateLoaded() { throw InternalError("No state is loaded"); }

// f(the loaded maps) in place, while they cannot change.
template <class F>
auto readLoadedMaps(const RefType& ref, F&& f) {
    // Working inside the cell's read avoids copying all the maps for one lookup. The result leaves
    // by value, so f must not return a pointer or view into the maps.
    return stateRef(ref).cell().read([&](const LoadedState& loaded) {
        if (!loaded) {
            noStateLoaded();
        }
        return f(static_cast<const StateMaps&>(loaded->second));
    });
}

// Names the table (which may fail after the memory change) and queues the
// create statement followed by the given one, without waiting.
void queueOnTable(const RefType& ref, std::string_view type,
                  std::function<void(sqlite3*, const std::string&)> statement) {
    // Named on the calling thread, so the statement goes to the table that was current at the call
    // even if the day moves on before it runs.
    const std::string table = stateTableName(ref, type);
    refSessionData(ref).withStateDb(ref, [table, statement = std::move(statement)](sqlite3* db) {
        // A new day or ascension means a new table name, hence the create before each statement.
        state_sql::create(db, table);
        statement(db, table);
    });
}

}  // namespace

StateMap& stateMapOf(StateMaps& maps, std::string_view type) {
    if (type == "ascension") {
        return maps.ascension;
    }
    if (type == "character") {
        return maps.character;
    }
    if (type == "day") {
        return maps.day;
    }
    if (type == "request") {
        return maps.request;
    }
    if (type == "session") {
        return maps.session;
    }
    invalidType(type);
}

const StateMap& stateMapOf(const StateMaps& maps, std::string_view type) {
    return stateMapOf(const_cast<StateMaps&>(maps), type);  // only read
}

bool sessionStateHas(const RefType& ref, const std::string& name) {
    return readLoadedMaps(ref, [&](const StateMaps& maps) { return maps.session.contains(name); });
}

std::string requestSessionKey(const RefType& ref) {
    if (auto key = getSessionId(refConnection(ref).cookieHeader)) {
        return std::move(*key);
    }
    throw InternalError("No single session id in the request's Cookie header");
}

std::pair<StateKey, StateMaps> loadedStateOf(const RefType& ref) {
    LoadedState loaded = stateRef(ref).cell().get();
    if (!loaded) {
        noStateLoaded();
    }
    return std::move(*loaded);
}

void modifyLoadedMaps(const RefType& ref, const std::function<void(StateMaps&)>& change) {
    (void)stateRef(ref).cell().modify([&](const LoadedState& current) {
        if (!current) {
            noStateLoaded();
        }
        // The change works on a copy, so an exception from it discards that copy and the current
        // state stays.
        LoadedState next = current;
        change(next->second);
        return next;
    });
}

std::string stateTableName(const RefType& ref, std::string_view type) {
    const ApiInfo info = getApiInfo(ref);
    if (type == "session") {
        return "session_" + std::to_string(info.ascensionNumber()) + "_" + std::to_string(info.daysThisRun()) + "_" +
               requestSessionKey(ref);
    }
    if (type == "character") {
        return "character";
    }
    if (type == "ascension") {
        return "ascension_" + std::to_string(info.ascensionNumber());
    }
    if (type == "day") {
        // Ascension 12 on day 3 gives "day_12_3", so the next day has a table of its own.
        return "day_" + std::to_string(info.ascensionNumber()) + "_" + std::to_string(info.daysThisRun());
    }
    invalidType(type);
}

void setState(const RefType& ref, std::string_view type, const std::string& name, const std::string& value) {
    // An unknown type throws inside the update, so neither memory nor the queue is touched.
    modifyLoadedMaps(ref, [&](StateMaps& maps) { stateMapOf(maps, type).insert_or_assign(name, value); });
    queueOnTable(ref, type, [name, value](sqlite3* db, const std::string& table) {
        state_sql::upsert(db, table, name, value);
    });
}

void unsetState(const RefType& ref, std::string_view type, const std::string& name) {
    // Unsetting an absent name is no error: erase removes nothing and the DELETE matches no row.
    modifyLoadedMaps(ref, [&](StateMaps& maps) { stateMapOf(maps, type).erase(name); });
    queueOnTable(ref, type, [name](sqlite3* db, const std::string& table) { state_sql::deleteOne(db, table, name); });
}

std::optional<std::string> getState(const RefType& ref, std::string_view type, const std::string& name) {
    // Looked up in place: a script may read the state many times a page.
    return readLoadedMaps(ref, [&](const StateMaps& maps) -> std::optional<std::string> {
        const StateMap& map = stateMapOf(maps, type);
        if (const auto found = map.find(name); found != map.end()) {
            return found->second;
        }
        // Unset is kept apart from a variable set to the empty text, which comes back as a present
        // value.
        return std::nullopt;
    });
}

void uglyhack_resetFightState(const RefType& ref) {
    std::vector<std::string> fightNames;
    // Walks a copy that lives until the loop ends. Each name found is then its own memory update
    // and its own queued DELETE, so a reader in between can see some names gone and others still
    // set.
    for (const auto& entry : loadedStateOf(ref).second.day) {
        if (entry.first.starts_with("fight.")) {
            fightNames.push_back(entry.first);
        }
    }
    for (const std::string& name : fightNames) {
        unsetState(ref, "day", name);
    }
}

namespace state_sql {

void create(sqlite3* db, const std::string& table) {
    dbExec(db, "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));",
           {});
}

void upsert(sqlite3* db, const std::string& table, const std::string& name, const std::string& value) {
    // REPLACE relies on the primary key: a second value for a name takes the place of the first
    // row. SQLite accepts no parameter for a table name, so only name and value are bound.
    dbExec(db, "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);", {name, value});
}

void deleteOne(sqlite3* db, const std::string& table, const std::string& name) {
    dbExec(db, "DELETE FROM " + table + " WHERE name = ?;", {name});
}

void deleteAll(sqlite3* db, const std::string& table) { dbExec(db, "DELETE FROM " + table + ";", {}); }

StateMap read(sqlite3* db, const std::string& table) {
    StateMap map;
    // The table has to exist, or the SELECT fails. Both texts are moved out of the row, so their
    // presence is checked first.
    for (DbRow& row : dbQuery(db, "SELECT name, value FROM " + table + ";", {})) {
        if (row.size() != 2 || !row[0] || !row[1]) {
            throw InternalError("Error loading state from database");
        }
        map.insert_or_assign(std::move(*row[0]), std::move(*row[1]));
    }
    return map;
}

}  // namespace state_sql

}  // namespace tarnwick
