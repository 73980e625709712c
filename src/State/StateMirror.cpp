/*
 * Carries three of the loaded maps (character, ascension and day) out to a JSON value, back in
 * from one, and into their database tables. Both JSON directions start from mirrorBase, so a
 * stored copy is judged by the same session variables it was written from. Loading first decides
 * and parses in takeOver without touching the loaded state, then applies the outcome in one
 * modifyLoadedMaps call. It changes memory only; writing the tables is a separate call.
 */
#include "State/StateMirror.hpp"

#include <sqlite3.h>

#include <optional>
#include <utility>

#include "Qel/Util.hpp"
#include "State/StateStore.hpp"
#include "TarnwickServer.hpp"

namespace tarnwick {

namespace {

using Json = nlohmann::ordered_json;

// What both directions read first: the session's character, ascension and day,
// and the loaded state.
struct MirrorBase {
    std::string name;
    std::int64_t ascension;
    std::int64_t day;
    StateMaps maps;
};

std::string sessionVariable(const RefType& ref, const std::string& name) {
    if (auto value = getState(ref, "session", name)) {
        return std::move(*value);
    }
    throw InternalError("The session state variable " + printed(name) + " is not set");
}

MirrorBase mirrorBase(const RefType& ref) {
    std::string name = sessionVariable(ref, "character");
    const auto ascension = read_e<std::int64_t>(sessionVariable(ref, "ascension number"));
    const auto day = read_e<std::int64_t>(sessionVariable(ref, "day"));
    return MirrorBase{std::move(name), ascension, day, loadedStateOf(ref).second};
}

// Writing and comparing both use this text, so a change of format makes copies stored earlier fail
// the day check. Ascension 12 on day 3 gives "12-3".
std::string ascensionDay(std::int64_t ascension, std::int64_t day) {
    return std::to_string(ascension) + "-" + std::to_string(day);
}

// An object of objects whose members are all texts.
bool hasStoredShape(const Json& stored) {
    if (!stored.is_object()) {
        return false;
    }
    for (const auto& group : stored) {
        if (!group.is_object()) {
            return false;
        }
        for (const auto& leaf : group) {
            if (!leaf.is_string()) {
                return false;
            }
        }
    }
    return true;
}

const Json& member(const Json& object, const std::string& name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        throw InternalError("The stored state has no member " + printed(name));
    }
    return *found;
}

std::string text(const Json& group, const std::string& name) { return member(group, name).get<std::string>(); }

StateMap storedMap(const Json& group) { return read_e<StateMap>(text(group, "state")); }

// What loadStateJSON takes over; an absent map is kept.
struct TakenOver {
    std::optional<StateMap> character;
    std::optional<StateMap> ascension;
    std::optional<StateMap> day;
};

// Goes from the widest group to the narrowest and stops at the first mismatch, so a day map is
// never taken without the ascension map, nor that without the character map. With the session at
// ascension 12, day 4 and a stored "12-3", character and ascension are taken and day stays absent.
// Results are only collected here, so an exception from a later group leaves the loaded state
// alone.
TakenOver takeOver(const MirrorBase& base, const Json& stored) {
    TakenOver taken;
    printLine("loading character state");
    const Json& character = member(stored, "character");
    if (text(character, "name") != base.name) {
        return taken;
    }
    taken.character = storedMap(character);
    printLine("loading ascension state");
    const Json& ascension = member(stored, "ascension");
    if (read_as<std::int64_t>(text(ascension, "ascension")) != base.ascension) {
        return taken;
    }
    taken.ascension = storedMap(ascension);
    printLine("loading day state");
    const Json& day = member(stored, "day");
    if (text(day, "ascension-day") != ascensionDay(base.ascension, base.day)) {
        return taken;
    }
    taken.day = storedMap(day);
    return taken;
}

std::vector<std::string> groupNames(const TakenOver& taken) {
    // Testing the character map is enough for "Nothing", since takeOver sets no other map without
    // it. That one map is reported under two names.
    if (!taken.character) {
        return {"Nothing"};
    }
    std::vector<std::string> names{"account", "skills"};
    if (taken.ascension) {
        names.emplace_back("ascension flags");
    }
    if (taken.day) {
        names.emplace_back("day flags");
    }
    return names;
}

// "BEGIN" now and "COMMIT" on commit(); left uncommitted (a statement failed),
// it is rolled back so that the database takes the actions that follow. Inside
// a transaction already open (a database worker's batch) it is a savepoint of
// that transaction instead, since transactions do not nest.
class Transaction {
public:
    // Autocommit is off while a transaction is open. It has to be read before the statement below,
    // because BEGIN itself turns it off.
    explicit Transaction(sqlite3* db) : db_(db), nested_(sqlite3_get_autocommit(db) == 0) {
        dbExec(db_, nested_ ? "SAVEPOINT mirror" : "BEGIN", {});
    }
    ~Transaction() {
        // SQLite can roll back a whole transaction by itself on some errors, such as a full disk;
        // autocommit is then on again and nothing is left to undo.
        if (!committed_ && sqlite3_get_autocommit(db_) == 0) {
            // ROLLBACK TO undoes the changes but keeps the savepoint, so RELEASE has to remove it.
            // Result codes are ignored because the destructor may be running during another
            // exception.
            sqlite3_exec(db_, nested_ ? "ROLLBACK TO mirror; RELEASE mirror" : "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        dbExec(db_, nested_ ? "RELEASE mirror" : "COMMIT", {});
        committed_ = true;
    }

private:
    sqlite3* db_;
    bool nested_;
    bool committed_ = false;
};

void rewriteTable(const RefType& ref, sqlite3* db, std::string_view type, const StateMap& map) {
    const std::string table = stateTableName(ref, type);
    // Creating comes first because deleting from a missing table is an error. Clearing the rows
    // drops variables that are no longer in the map; an empty map leaves an empty table.
    state_sql::create(db, table);
    state_sql::deleteAll(db, table);
    for (const auto& [name, value] : map) {
        state_sql::upsert(db, table, name, value);
    }
}

}  // namespace

Json makeStateJSON(const RefType& ref, std::int64_t turnsPlayed) {
    const MirrorBase base = mirrorBase(ref);
    Json timestamp = Json::object();
    // Numbers are stored as texts because hasStoredShape refuses any other kind of leaf.
    timestamp["turnsplayed"] = std::to_string(turnsPlayed);
    Json value = Json::object();
    value["character"] = Json::object();
    value["character"]["name"] = base.name;
    value["character"]["state"] = printed(base.maps.character);
    value["ascension"] = Json::object();
    value["ascension"]["ascension"] = std::to_string(base.ascension);
    value["ascension"]["state"] = printed(base.maps.ascension);
    value["day"] = Json::object();
    value["day"]["ascension-day"] = ascensionDay(base.ascension, base.day);
    value["day"]["state"] = printed(base.maps.day);
    printLine("new server settings timestamp: (" + printed(turnsPlayed) + "," + timestamp.dump() + ")");
    value["timestamp"] = std::move(timestamp);
    return value;
}

std::vector<std::string> loadStateJSON(const RefType& ref, const Json& stored, std::int64_t currentTurnsPlayed) {
    const MirrorBase base = mirrorBase(ref);
    if (!hasStoredShape(stored)) {
        throw InternalError("The stored state is not an object of objects of texts");
    }
    if (!stored.contains("timestamp")) {
        printLine("no turnsplayed timestamp for server settings");
        return {"Nothing"};
    }
    const auto storedTurns = read_e<std::int64_t>(text(member(stored, "timestamp"), "turnsplayed"));
    // Equal counts pass: with 500 stored, a current count of 500 goes on and 501 ends here.
    if (storedTurns < currentTurnsPlayed) {
        printLine("server settings are old " + printed(std::pair(storedTurns, currentTurnsPlayed)));
        return {"Nothing"};
    }
    TakenOver taken = takeOver(base, stored);
    // All groups change in a single update, so a reader does not find a new character map beside
    // an old day map.
    modifyLoadedMaps(ref, [&](StateMaps& maps) {
        for (auto [map, replacement] : {std::pair{&maps.character, &taken.character},
                                        std::pair{&maps.ascension, &taken.ascension},
                                        std::pair{&maps.day, &taken.day}}) {
            if (*replacement) {
                *map = **replacement;
            }
        }
    });
    return groupNames(taken);
}

void mirrorStateIntoDatabase(const RefType& ref) {
    const StateMaps maps = loadedStateOf(ref).second;
    const SessionDataType& session = refSessionData(ref);
    // The call waits for the action, and get() rethrows its failure. Called from the worker thread
    // that serves this database, it would wait for an action queued behind itself.
    dbCall<void>([&](DbAction action) { session.withStateDb(ref, std::move(action)); },
                 [ref, maps](sqlite3* db) {
                     // Declared first so that an exception from a rewrite passes through its
                     // destructor and the three tables keep their old rows together.
                     Transaction transaction(db);
                     rewriteTable(ref, db, "character", maps.character);
                     rewriteTable(ref, db, "ascension", maps.ascension);
                     rewriteTable(ref, db, "day", maps.day);
                     transaction.commit();
                     printLine("storing loaded settings.");
                 })
        .get();
}

}  // namespace tarnwick
