#include <map>

#include "Qel/Util.hpp"
#include "TarnwickServer.hpp"

namespace tarnwick {

namespace {

constexpr const char* createPageloads =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

using DbChannel = std::shared_ptr<Channel<DbAction>>;

// The actions of one file, run in order for ever. A failing action has been
// reported by the SQL helpers, or to the caller waiting for it (dbCall).
[[noreturn]] void runDbWorker(const std::shared_ptr<Database>& db, const DbChannel& actions) {
    while (true) {
        const DbAction action = actions->read();
        try {
            action(db->get());
        } catch (...) {  // the worker goes on with the next action
        }
    }
}

}  // namespace

struct DbWorkers::Map {
    Mailbox<std::map<std::string, DbChannel>> channels{std::map<std::string, DbChannel>{}};
};

DbWorkers::DbWorkers(Kind kind) : kind_(kind), map_(std::make_shared<Map>()) {}

void DbWorkers::queue(const std::string& fileName, DbAction action) {
    const DbChannel channel = map_->channels.with([&](std::map<std::string, DbChannel>& channels) {
        if (const auto found = channels.find(fileName); found != channels.end()) {
            return found->second;
        }
        const bool log = kind_ == Kind::Log;
        printLine((log ? "opening log db: " : "opening state db: ") + fileName);
        auto db = std::make_shared<Database>(openDatabase(log ? "sqlite3 log" : "state", fileName));
        if (log) {
            dbExec(db->get(), createPageloads, {});
        }
        auto created = std::make_shared<Channel<DbAction>>();
        spawn("database " + fileName, [db, created] { runDbWorker(db, created); });
        channels.emplace(fileName, created);
        return created;
    });
    channel->write(std::move(action));
}

}  // namespace tarnwick
