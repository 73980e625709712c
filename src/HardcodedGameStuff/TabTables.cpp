#include "HardcodedGameStuff/DataParsers.hpp"

#include "Qel/Util.hpp"

namespace tarnwick {

std::vector<std::string> data_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// The columns are the captures of every "([^\t]*)\t" match over the line with
// one tab appended, which is exactly the texts between tabs; cutting at the
// tabs gives them without a regular expression per line.
TabColumns tab_columns(std::string_view line) {
    TabColumns columns;
    while (true) {
        const std::size_t tab = line.find('\t');
        columns.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return columns;
        }
        line.remove_prefix(tab + 1);
    }
}

std::vector<TabColumns> tab_table(std::string_view fileName, std::string_view text) {
    const std::vector<std::string> lines = data_lines(text);
    if (lines.empty()) {
        throw InternalError("Empty data file: " + std::string(fileName));
    }
    std::vector<TabColumns> rows;
    for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
        if (!line->empty() && line->front() != '#') {
            rows.push_back(tab_columns(*line));
        }
    }
    return rows;
}

std::vector<std::string> lines_between(const std::vector<std::string>& lines, const std::string& start,
                                       const std::string& end) {
    auto line = lines.begin();
    while (line != lines.end() && !regexMatches(start, *line)) {
        ++line;
    }
    if (line == lines.end()) {
        return {};
    }
    std::vector<std::string> section{*line};
    for (++line; line != lines.end() && !regexMatches(end, *line); ++line) {
        section.push_back(*line);
    }
    return section;
}

}  // namespace tarnwick
