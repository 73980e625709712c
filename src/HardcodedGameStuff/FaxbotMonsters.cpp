/*
 * Turns the fax bot's file into one record per monster. The lines are first gathered into one text
 * per monster, from which four patterns then each take one field.
 */
#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

std::vector<std::string> split_monsterdata(const std::vector<std::string>& lines, std::vector<std::string> pending) {
    std::vector<std::string> monsters;
    for (const auto& line : lines) {
        if (line == "<monsterdata>") {
            // An opening tag drops whatever was gathered before it, such as the file's header
            // lines. Tags count only when they fill the whole line.
            pending = {line};
        } else if (line == "</monsterdata>") {
            std::string monster;
            for (const auto& part : pending) {
                monster += part;
            }
            monsters.push_back(monster + line);
            pending.clear();
        } else {
            pending.push_back(line);
        }
    }
    return monsters;
}

std::vector<DataFields> parse_faxbot_monsterlist(std::string_view text) {
    // The order here is the order of the fields in each record. The element called name supplies
    // the description, while actual_name supplies the name.
    static const std::vector<std::pair<std::string, std::string>> fields{
        {"name", "<actual_name>([^<]*)</actual_name>"},
        {"command", "<command>([^<]*)</command>"},
        {"category", "<category>([^<]*)</category>"},
        {"description", "<name>([^<]*)</name>"}};
    std::vector<DataFields> monsters;
    for (const auto& monster : split_monsterdata(data_lines(text), {})) {
        DataFields record;
        for (const auto& [field, pattern] : fields) {
            const auto matches = matchGroups(pattern, monster);
            // A missing or repeated element ends the whole parse, so the caller gets no partial
            // list.
            if (matches.size() != 1) {
                throw InternalError("Error parsing faxbot data: a monster without exactly one " + field + ": " +
                                    monster);
            }
            record.emplace_back(field, matches.front().front());
        }
        monsters.push_back(std::move(record));
    }
    return monsters;
}

}  // namespace tarnwick
