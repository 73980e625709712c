/*
 * Gives Lua scripts game data as stack values, taken from printed text files in the cache
 * directory or from the session's status and inventory calls. A typical function runs inside
 * lua_log_line, reads its argument from the stack, pushes one result and returns how many values
 * it left; a throw leaves through the wrapper and queues no line. Item lookups share one pair of
 * tables kept in the session data, while the other cached files are read again on each call. The
 * push helpers rely on one another leaving exactly one new value on the stack.
 */
#include "Lua/DataFunctions.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "Qel/Files.hpp"
#include "Logging.hpp"
#include "Qel/Api.hpp"
#include "Qel/Info.hpp"
#include "Qel/Network.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view cacheDirectory = "cache/data/";

std::string cachePath(std::string_view name) { return std::string(cacheDirectory) + std::string(name); }

template <class T>
T parseCacheText(std::string_view text, const std::string& path) {
    auto value = parsePrinted<T>(text);
    if (!value) {
        throw InternalError("Error parsing file: " + path);
    }
    return std::move(*value);
}

// Nothing is kept between calls, so a replaced file shows up at the next call, and a read or parse
// failure is raised anew each time.
template <class T>
T readCacheFile(std::string_view name) {
    const std::string path = cachePath(name);
    return parseCacheText<T>(readWholeFile(path), path);
}

// Lua integers are 32 bits wide; the game's numbers fit.
Int luaInt(std::int64_t n) { return static_cast<Int>(n); }

// The first pair with the key wins. A missing key gives nullopt, which callers can tell from a key
// whose value is empty.
std::optional<std::string> field(const DataFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<Int> itemId(const DataFields& item) {
    const std::optional<std::string> text = field(item, "id");
    const std::optional<std::int64_t> id = text ? read_as<std::int64_t>(*text) : std::nullopt;
    // The round trip through luaInt rejects ids that do not fit: 4294967297 narrows to 1, which
    // differs, so the item counts as having no id instead of taking the place of item 1.
    if (!id || *id != luaInt(*id)) {
        return std::nullopt;
    }
    return luaInt(*id);
}

ItemDataTables buildItemTables(std::string_view text, const std::string& path) {
    ItemDataTables tables;
    for (const DataFields& item : parseCacheText<std::vector<DataFields>>(text, path)) {
        const std::optional<Int> id = itemId(item);
        const std::optional<std::string> name = field(item, "name");
        // One item without a usable id or name fails the whole file, so the tables are either
        // complete or not built.
        if (!id || !name) {
            throw InternalError("Error parsing file: " + path);
        }
        // For a repeated id or name the later item replaces the earlier one. Two items sharing
        // only a name both stay reachable by id, while byName finds the later.
        tables.byId.insert_or_assign(*id, item);
        tables.byName.insert_or_assign(*name, item);
    }
    return tables;
}

// An unreadable file raises and is not kept; a file that reads but does not
// parse keeps its failure for the session.
std::shared_ptr<const ItemDataTables> readItemTables() {
    const std::string path = cachePath("items");
    const std::string text = readWholeFile(path);
    try {
        return std::make_shared<const ItemDataTables>(buildItemTables(text, path));
    } catch (const InternalError&) {
        // Both maps stay empty and the exception travels in the failure field, so get_item_tables
        // has something to cache and can raise the same error later without parsing again.
        return std::make_shared<const ItemDataTables>(ItemDataTables{{}, {}, std::current_exception()});
    }
}

// Returns the count of Lua results: 0 with the stack untouched when the key is absent or unknown,
// 1 after pushing the item's table.
template <class Key>
Int pushItem(LuaState& state, const std::map<Key, DataFields>& lookup, const std::optional<Key>& key) {
    if (!key) {
        return 0;
    }
    const auto item = lookup.find(*key);
    if (item == lookup.end()) {
        return 0;
    }
    push_string_pairs(state, item->second);
    return 1;
}

}  // namespace

// Pushes exactly one value whatever the type, recursing for arrays and objects. The setTable calls
// below depend on that: with key and value on top, the table sits at -3.
void push_json_value(LuaState& state, const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            pushBoolean(state, value.get<bool>());
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // Integers go through double as well, so beyond 2^53 neighbours merge:
            // 9007199254740993 arrives as 9007199254740992.
            pushNumber(state, value.get<double>());
            return;
        case Json::value_t::string:
            pushString(state, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            // The table and a key stay on the stack for every level of nesting.
            checkStack(state, 3);
            newTable(state);
            Int i = 1;
            for (const Json& element : value) {
                pushInteger(state, i++);
                push_json_value(state, element);
                setTable(state, -3);
            }
            return;
        }
        case Json::value_t::object:
            checkStack(state, 3);
            newTable(state);
            for (const auto& [name, member] : value.items()) {
                pushString(state, name);
                push_json_value(state, member);
                setTable(state, -3);
            }
            return;
        default:
            // Storing nil in a Lua table leaves the key absent, so a null object member disappears
            // and [1, null, 3] becomes a table with keys 1 and 3 only.
            pushNil(state);
            return;
    }
}

void push_string_list(LuaState& state, const std::vector<std::string>& texts) {
    newTable(state);
    Int i = 1;
    for (const std::string& text : texts) {
        pushInteger(state, i++);
        pushString(state, text);
        setTable(state, -3);
    }
}

// A repeated key ends with its last value here, whereas field() returns the first.
void push_string_pairs(LuaState& state, const std::vector<std::pair<std::string, std::string>>& pairs) {
    newTable(state);
    for (const auto& [key, value] : pairs) {
        pushString(state, key);
        pushString(state, value);
        setTable(state, -3);
    }
}

std::shared_ptr<const ItemDataTables> get_item_tables(const RefType& ref) {
    Cell<std::shared_ptr<const ItemDataTables>>& cache = *refSessionData(ref).itemDataCache;
    std::shared_ptr<const ItemDataTables> tables = cache.get();
    if (!tables) {
        tables = readItemTables();
        // Stored before the failure check, so that a failed parse is remembered too; a read that
        // throws never gets here and the next call tries again.
        cache.set(tables);
    }
    if (tables->failure) {
        std::rethrow_exception(tables->failure);
    }
    return tables;
}

Int get_item_data_by_id(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_item_data_by_id", [&] {
        const std::optional<Int> id = StackValue<Int>::stackRead(state, 1);
        // The temporary shared pointer lives until the full expression ends, which keeps the map
        // valid while pushItem uses it. Without an id the tables are not even loaded.
        return id ? pushItem(state, get_item_tables(ref)->byId, id) : 0;
    });
}

Int get_item_data_by_name(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_item_data_by_name", [&] {
        const std::optional<std::string> name = StackValue<std::string>::stackRead(state, 1);
        return name ? pushItem(state, get_item_tables(ref)->byName, name) : 0;
    });
}

Int get_status_info(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_status_info", [&] {
        push_json_value(state, *getCharStatusObj(ref));
        return 1;
    });
}

Int get_inventory_counts(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_inventory_counts", [&] {
        const auto counts = getInventoryCounts(ref);
        newTable(state);
        for (const auto& [id, count] : counts) {
            pushInteger(state, luaInt(id));
            pushInteger(state, luaInt(count));
            setTable(state, -3);
        }
        return 1;
    });
}

Int get_semirare_encounters(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_semirare_encounters", [&] {
        push_string_list(state, readCacheFile<std::vector<std::string>>("semirares"));
        return 1;
    });
}

Int get_faxbot_monsterlist(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_faxbot_monsterlist", [&] {
        const auto monsters = readCacheFile<std::vector<DataFields>>("faxbot-monsterlist");
        newTable(state);
        // The absolute index of the outer table stays right however many values are pushed above
        // it.
        const Int result = getTop(state);
        Int i = 1;
        for (const DataFields& monster : monsters) {
            pushInteger(state, i++);
            push_string_pairs(state, monster);
            setTable(state, result);
        }
        return 1;
    });
}

Int get_pulverize_groups(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_pulverize_groups", [&] {
        const auto groups = readCacheFile<std::vector<PulverizeGroup>>("pulverize-groups");
        newTable(state);
        const Int result = getTop(state);
        Int i = 1;
        for (const auto& [label, ids] : groups) {
            pushInteger(state, i++);
            newTable(state);
            pushString(state, "label");
            pushString(state, label);
            setTable(state, -3);
            pushString(state, "items");
            newTable(state);
            for (const std::int64_t id : ids) {
                pushInteger(state, luaInt(id));
                // The ids become keys with the value true, so a script tests membership with
                // items[id] rather than searching a list.
                pushBoolean(state, true);
                setTable(state, -3);
            }
            // Stores the id set under "items" in the group's table, which is then on top as the
            // value that the next call stores under the group's number.
            setTable(state, -3);
            setTable(state, result);
        }
        return 1;
    });
}

Int get_fallback_choicespoilers(const RefType& ref, LuaState& state) {
    return lua_log_line(ref, "get_fallback_choicespoilers", [&] {
        const auto entries = readCacheFile<std::vector<DataFields>>("choice-spoilers");
        newTable(state);
        const Int result = getTop(state);
        for (const DataFields& entry : entries) {
            const std::optional<std::string> number = field(entry, "choice number");
            const std::optional<std::string> spoilers = field(entry, "spoilers");
            const auto choice = number ? read_as<std::int64_t>(*number) : std::nullopt;
            // The field holds a printed list inside the already parsed entry, hence this second
            // parse. An entry failing either read raises and the function returns no table.
            const auto options = spoilers ? read_as<std::vector<std::string>>(*spoilers) : std::nullopt;
            if (!choice || !options) {
                throw InternalError("Invalid choice spoiler, id: " + printed(entry));
            }
            pushInteger(state, luaInt(*choice));
            push_string_list(state, *options);
            setTable(state, result);
        }
        return 1;
    });
}

Int tarnwick_log_time_interval(const RefType& ref, LuaState& state) {
    // Without a function after the name there is nothing to call, and removing
    // the name from an empty frame would corrupt the Lua stack.
    if (getTop(state) < 2) {
        throw UserError("Not enough parameters to tarnwick_log_time_interval");
    }
    const std::string name = toString(state, 1);
    // With a name and a function passed, this leaves the function alone on the stack, where pcall
    // expects it.
    removeValue(state, 1);
    // A Lua error comes back as a status instead of an exception, so the timed section still
    // writes its end line and lowers the depth; the error is raised only afterwards.
    const Int status = log_time_interval(ref, "lua:" + name, [&] { return pcall(state, 0, multRet, 0); });
    if (status != 0) {
        throw UserError(toString(state, -1));
    }
    // Given just a name and a function, the stack now holds only the function's results: one
    // returning two values yields 2.
    return getTop(state);
}

std::string get_recipes(const RefType& ref) {
    return lua_log_line(ref, "get_recipes", [] { return readWholeFile(cachePath("recipes")); });
}

std::string get_raw_charpane_text(const RefType& ref) { return fetchCharpane(ref); }

// Both answers are non-empty text, so a caller has to compare the string; as a Lua condition "no"
// would count as true.
std::string can_read_state(const RefType& ref) { return stateAvailable(ref) ? "yes" : "no"; }

std::string get_current_tarnwick_version() { return get_current_version(); }

std::string get_latest_tarnwick_version() { return get_latest_version(); }

}  // namespace tarnwick
