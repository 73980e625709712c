// The readers of the downloaded game data sources, each from the source's text
// to the records its cache file holds. Texts are taken one character per byte.
//
//   data_lines, tab_columns, tab_table    lines, tab-separated columns, table rows
//   lines_between                         one section of a file's lines
//   read_itemdesc_row, read_consumption_row, read_recipe_row   row readers of the tables
//   build_item_records, item_check_report the item records, and the report when they look wrong
//   parse_semirares, parse_choice_spoilers, parse_pulverize_groups, parse_faxbot_monsterlist
//   split_monsterdata                     one text per monster of the fax bot's file
//
// Bad data throws InternalError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// (field name, value) pairs: one item, choice or monster of a cache file.
using DataFields = std::vector<std::pair<std::string, std::string>>;
// (item id, item name) from "itemdescs.txt".
using ItemRow = std::pair<std::int64_t, std::string>;
// (lower-case item name, value) from "fullness.txt", "inebriety.txt", "spleenhit.txt".
using ConsumptionRow = std::pair<std::string, std::int64_t>;
// (product name, fields) from "concoctions.txt".
using Recipe = std::pair<std::string, DataFields>;
// (group name, item ids) from the item-group user script.
using PulverizeGroup = std::pair<std::string, std::vector<std::int64_t>>;
using TabColumns = std::vector<std::string>;

// The lines of a text, cut at line feeds; a final line feed ends the last line.
[[nodiscard]] std::vector<std::string> data_lines(std::string_view text);
// The columns of one line: the texts between tabs; carriage returns stay.
[[nodiscard]] TabColumns tab_columns(std::string_view line);
// The columns of every line after the first that is neither empty nor begins
// with '#'. An empty text (no first line) throws InternalError.
[[nodiscard]] std::vector<TabColumns> tab_table(std::string_view fileName, std::string_view text);

// From the first line matching `start` (always included) up to, not including,
// the next line matching `end`; empty when no line matches `start`.
[[nodiscard]] std::vector<std::string> lines_between(const std::vector<std::string>& lines, const std::string& start,
                                                     const std::string& end);

[[nodiscard]] std::optional<ItemRow> read_itemdesc_row(const TabColumns& columns);
[[nodiscard]] std::optional<ConsumptionRow> read_consumption_row(const TabColumns& columns);
[[nodiscard]] std::optional<Recipe> read_recipe_row(const TabColumns& columns);

// One record per item in order: name, id, then fullness, drunkenness and spleen
// when a table has a row for the lower-cased name (the first such row counts).
[[nodiscard]] std::vector<DataFields> build_item_records(const std::vector<ItemRow>& items,
                                                         const std::vector<ConsumptionRow>& fullness,
                                                         const std::vector<ConsumptionRow>& inebriety,
                                                         const std::vector<ConsumptionRow>& spleen);
// Whether some item is named exactly "Orcish Frat House blueprints".
[[nodiscard]] bool items_look_right(const std::vector<ItemRow>& items);
// The eight lines printed when the items do not look right.
[[nodiscard]] std::vector<std::string> item_check_report(const std::vector<DataFields>& records);

// The semirare encounter names of the outside tool's Java source, in order.
[[nodiscard]] std::vector<std::string> parse_semirares(std::string_view text);
// [("choice number", digits), ("spoilers", printed option list)] per choice.
[[nodiscard]] std::vector<DataFields> parse_choice_spoilers(std::string_view text);
[[nodiscard]] std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view text);

[[nodiscard]] std::vector<std::string> split_monsterdata(const std::vector<std::string>& lines,
                                                         std::vector<std::string> pending);
// [("name", n), ("command", c), ("category", k), ("description", d)] per monster.
[[nodiscard]] std::vector<DataFields> parse_faxbot_monsterlist(std::string_view text);

}  // namespace tarnwick
