/*
 * Reads rows of the item and consumption tables and joins them by item name into one record per
 * item. The row readers return no value for a row they cannot use, which lets the table loader
 * drop it. Names on both sides of the join go through the same lower-casing, so letter case does
 * not matter. A test for one known item, with a report for when it is missing, lets the caller
 * reject a bad parse before storing it.
 */
#include <map>

#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// Changes only A to Z, independent of the locale. Other bytes stay as they are.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The first row of each key, as the lookup of a table by item name.
std::map<std::string, std::int64_t> firstRows(const std::vector<ConsumptionRow>& rows) {
    std::map<std::string, std::int64_t> lookup;
    for (const auto& [name, value] : rows) {
        // emplace leaves an existing key alone, which is what makes the first row win.
        lookup.emplace(name, value);
    }
    return lookup;
}

}  // namespace

std::optional<ItemRow> read_itemdesc_row(const TabColumns& columns) {
    // The id is in the first column and the name in the fourth, so shorter rows are unusable.
    if (columns.size() < 4) {
        return std::nullopt;
    }
    const auto id = read_as<std::int64_t>(columns[0]);
    if (!id) {
        return std::nullopt;
    }
    return ItemRow{*id, columns[3]};
}

std::optional<ConsumptionRow> read_consumption_row(const TabColumns& columns) {
    if (columns.size() < 2) {
        return std::nullopt;
    }
    const auto value = read_as<std::int64_t>(columns[1]);
    if (!value) {
        return std::nullopt;
    }
    return ConsumptionRow{asciiLower(columns[0]), *value};
}

std::vector<DataFields> build_item_records(const std::vector<ItemRow>& items,
                                           const std::vector<ConsumptionRow>& fullness,
                                           const std::vector<ConsumptionRow>& inebriety,
                                           const std::vector<ConsumptionRow>& spleen) {
    // The lookups are built once, before the loop over the items. Their order fixes the order of
    // the optional fields.
    const std::vector<std::pair<std::string, std::map<std::string, std::int64_t>>> tables{
        {"fullness", firstRows(fullness)}, {"drunkenness", firstRows(inebriety)}, {"spleen", firstRows(spleen)}};
    std::vector<DataFields> records;
    records.reserve(items.size());
    for (const auto& [id, name] : items) {
        DataFields record{{"name", name}, {"id", std::to_string(id)}};
        const std::string key = asciiLower(name);
        for (const auto& [field, lookup] : tables) {
            // An item (7, "Foo") with a fullness row ("foo", 3) becomes name Foo, id 7, fullness
            // 3. An item in no table keeps just name and id.
            if (const auto found = lookup.find(key); found != lookup.end()) {
                record.emplace_back(field, std::to_string(found->second));
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

bool items_look_right(const std::vector<ItemRow>& items) {
    for (const auto& item : items) {
        if (item.second == "Orcish Frat House blueprints") {
            return true;
        }
    }
    return false;
}

std::vector<std::string> item_check_report(const std::vector<DataFields>& records) {
    return {"  ---   ",
            "Error parsing item names!",
            "  ---   ",
            "  " + std::to_string(records.size()) + " items, data:",
            "      " + printed(records),
            "  ---   ",
            "Error parsing item names!",
            "  ---   "};
}

}  // namespace tarnwick
