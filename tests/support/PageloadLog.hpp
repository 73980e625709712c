// Page-load log databases written by a test the way the program writes them
// (the same table and row statement), with statuses built from a few numbers,
// and a test's own data and working directory.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Qel/Util.hpp"
#include "support/TempDir.hpp"

namespace tarnwick::testing {

inline constexpr const char* pageloadsTable =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

inline constexpr const char* pageloadInsert =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The columns the report reads; absent ones are stored as NULL.
struct PageloadRow {
    std::optional<std::string> statusBefore;
    std::optional<std::string> statusAfter;
    std::optional<std::string> requestedUrl;
    std::optional<std::string> retrievedUrl;
    std::optional<std::string> pageText;
};

// One page load, described by what the report reads from it.
struct Load {
    std::int64_t turnsBefore = 0;  // "turnsthisrun" before and after the page
    std::int64_t turnsAfter = 0;
    std::string zone = "The Zone";  // "lastadv" after the page
    std::string container = "The Container";
    std::string path = "/fight.php";  // of the retrieved URL
    std::string pageText{};
    std::int64_t day = 1;
    std::array<std::int64_t, 3> statsBefore{10, 20, 30};
    std::array<std::int64_t, 3> statsAfter{10, 20, 30};
};

// A fight page's words that name the monster.
inline std::string fighting(const std::string& monster) {
    return "<td>You're fighting <span id='monname'>" + monster + "</span></td>";
}

// The report's line for a turn group that spent turns.
inline std::string turnLine(const std::string& range, const std::string& name) {
    return "<span class=\"turnrange inside pageload\">(" + range + ")</span> " + name + "<br>\n";
}

inline nlohmann::ordered_json statusReply(std::int64_t turns, std::int64_t day, const std::array<std::int64_t, 3>& stats,
                                          const std::string& zone, const std::string& container) {
    nlohmann::ordered_json status;
    status["turnsthisrun"] = turns;
    status["daysthisrun"] = day;
    status["rawmuscle"] = stats[0];
    status["rawmysticality"] = stats[1];
    status["rawmoxie"] = stats[2];
    status["lastadv"] = {{"name", zone}, {"container", container}};
    return {{"status", status}};
}

inline PageloadRow rowOf(const Load& load) {
    return PageloadRow{
        statusReply(load.turnsBefore, load.day, load.statsBefore, "Before", "Before").dump(),
        statusReply(load.turnsAfter, load.day, load.statsAfter, load.zone, load.container).dump(),
        "/adventure.php?snarfblat=1",
        "http://www.game.invalid" + load.path,
        load.pageText,
    };
}

inline std::vector<PageloadRow> rowsOf(const std::vector<Load>& loads) {
    std::vector<PageloadRow> rows;
    for (const Load& load : loads) {
        rows.push_back(rowOf(load));
    }
    return rows;
}

inline void insertPageloadRow(sqlite3* db, const PageloadRow& row) {
    dbExec(db, pageloadInsert,
           {"2024-01-02 03:04:05.000006 CET", row.statusBefore, row.statusAfter, "[]", "[]",
            "0123456789abcdef0123456789abcdef", row.requestedUrl, std::nullopt, row.retrievedUrl, row.pageText});
}

// The log at path, opened (created when missing) with its table; a new file
// gets pages of pageSize bytes when it is given (SQLite's default otherwise).
inline Database openPageloadLog(const std::string& path, int pageSize = 0) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    Database db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path);
    }
    if (pageSize != 0) {
        dbExec(db.get(), "PRAGMA page_size=" + std::to_string(pageSize), {});
    }
    dbExec(db.get(), pageloadsTable, {});
    return db;
}

inline void writePageloadLog(const std::string& path, const std::vector<PageloadRow>& rows) {
    const Database db = openPageloadLog(path);
    for (const PageloadRow& row : rows) {
        insertPageloadRow(db.get(), row);
    }
}

// TARNWICK_DIRECTORY and the working directory in fresh temporary directories
// while it lives.
class LogDirectories {
public:
    LogDirectories() : previousWorkDir_(std::filesystem::current_path()) {
        std::filesystem::current_path(work_.path());
    }
    ~LogDirectories() { std::filesystem::current_path(previousWorkDir_); }
    LogDirectories(const LogDirectories&) = delete;
    LogDirectories& operator=(const LogDirectories&) = delete;

    [[nodiscard]] std::string data() const { return data_.dir(); }
    [[nodiscard]] std::string work() const { return work_.dir(); }
    [[nodiscard]] std::string raw() const { return data_.dir() + "logs/raw/"; }
    [[nodiscard]] std::string detailed() const { return data_.dir() + "logs/detailed/"; }

private:
    TempDir data_;
    TempDir work_;
    ScopedEnv env_{"TARNWICK_DIRECTORY", data_.dir()};
    std::filesystem::path previousWorkDir_;
};

}  // namespace tarnwick::testing
