// The report of one ascension's page-load log: the page loads grouped by day,
// zone container, zone and turn, each group with its turns and stat gains and
// every spent turn named by the encounter found in its page text, as the lines
// of an HTML page.
//
//   make_log_report(file)       opens the log file read-only with its own
//                               connection, prints file + " length rsgood: " +
//                               the rows kept, and returns the report lines
//   read_log_pageloads(stmt)    the page loads of the stepped statement
//                               "SELECT idx, requestedurl, retrievedurl,
//                               statusbefore, statusafter FROM pageloads;": rows
//                               of free turns dropped, rows that do not read
//                               printed ("Error parsing row: ...") and skipped
//   format_number_range(a, b)   "#", "a" or "a-(b-1)"
//
// A malformed log as a whole (a row of another shape, a status that is not a
// JSON object with an object "status", a page text that cannot be found, a turn
// range running backwards) throws, and no report comes out of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Qel/Uri.hpp"

struct sqlite3_stmt;

namespace tarnwick {

struct LogPageload {
    std::int64_t logidx = 0;
    Uri uri;
    Uri effuri;
    std::int64_t turn_before = 0;
    std::int64_t turn_after = 0;
    std::int64_t ascensionday = 0;
    std::string zonename;
    std::string zonecontainer;
    std::array<std::int64_t, 3> stats_before{};
    std::array<std::int64_t, 3> stats_after{};
};

[[nodiscard]] std::vector<std::string> make_log_report(const std::string& fileName);
[[nodiscard]] std::vector<LogPageload> read_log_pageloads(sqlite3_stmt* rows);
[[nodiscard]] std::string format_number_range(std::int64_t first, std::int64_t last);

}  // namespace tarnwick
