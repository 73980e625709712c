// The game data cache: six files under cache/data/ of the working directory
// ("items", "recipes", "semirares", "choice-spoilers", "pulverize-groups",
// "faxbot-monsterlist"), each one printed value, brought up to date at most once
// a day from the program's own mirror or, source by source when the mirror
// cannot be reached, from the outside sources.
//
//   update_data_files()        the check against nowUtc(): download when the
//                              update records say so; prints its outcome and
//                              failures, never throws; a check that finds
//                              another one running does nothing
//   update_data_files_at(now)  the same with the clock value given
//   download_data_files()      every source, then the cache files
//   parse_data_files(items)    the part after "itemdescs.txt"
//   load_data_file             one source, mirror first
//   load_tab_data_file         one tab-separated table through a row reader
//   load_itemdescs             the (id, name) rows of "itemdescs.txt"
//
// The update records "last_update" and "last_attempt" hold the printed pair of
// clientIdString and the time the check began ("failed" after a failed update).
// Cache files are replaced whole through a temporary file and a rename, so a
// reader sees the old or the new content; the records are written in place.
// The directory is never created.
//
// The downloads of one update take at most updateTimeLimit together: a
// download still unanswered then fails (and is left to end on its own, within
// the connection's own limits), as does every later one, so a start-up that
// waits for the update never waits much longer than that, whatever the
// sources do.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "BuildSettings.hpp"
#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Clock.hpp"
#include "Qel/Network.hpp"
#include "Qel/Uri.hpp"

namespace tarnwick {

// Fetches the body of a URI with the user agent (downloadUrl in the program).
using Downloader = std::function<std::string(std::string_view userAgent, const Uri& uri)>;

// Where the data comes from and goes; the defaults are the program's.
struct DataFilesSetup {
    std::string cacheDirectory = "cache/data/";  // ends in '/'
    std::string mirrorUrl = build_settings::mirrorUrl;
    std::string repositoryUrl = build_settings::dataSourceUrl;
    std::string userScriptSiteUrl = build_settings::userScriptSiteUrl;
    std::string faxbotSiteUrl = build_settings::faxbotSiteUrl;
    Downloader download = downloadUrl;
    std::chrono::milliseconds updateTimeLimit{50'000};
};

void update_data_files(const DataFilesSetup& setup = {});
void update_data_files_at(UtcTime now, const DataFilesSetup& setup = {});

void download_data_files(const DataFilesSetup& setup = {});
void parse_data_files(const std::vector<ItemRow>& items, const DataFilesSetup& setup = {});

// The mirror's text; when its download throws, "load_data_file exception: " and
// the failure are printed and the outside location's text is taken instead.
[[nodiscard]] std::string load_data_file(const std::string& outsideLocation, const std::string& mirrorLocation,
                                         const Downloader& download);

// The mirror and outside repository locations of a table file.
[[nodiscard]] std::string load_tab_source(std::string_view fileName, const DataFilesSetup& setup);

template <class RowReader>
[[nodiscard]] auto load_tab_data_file(std::string_view fileName, RowReader&& readRow, const DataFilesSetup& setup) {
    using Row = typename std::invoke_result_t<RowReader&, const TabColumns&>::value_type;
    std::vector<Row> rows;
    for (const TabColumns& columns : tab_table(fileName, load_tab_source(fileName, setup))) {
        if (auto row = readRow(columns)) {
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

[[nodiscard]] std::vector<ItemRow> load_itemdescs(const DataFilesSetup& setup = {});

}  // namespace tarnwick
