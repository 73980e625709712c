/*
 * Turns the pageloads table of a log into the lines of an HTML page, in two passes over one
 * connection. The first pass steps through the table, parses the two statuses of a row and keeps a
 * LogPageload in memory. The second cuts that vector into nested spans by day, container, zone and
 * turn, and looks up page texts by logidx only where a spent turn needs a name. Grouping compares
 * neighbours, so the order of the rows decides the groups. The spans point into the vector and the
 * statements belong to the connection, so both must outlive the renderer.
 */
#include "LogParser/Report.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "LogParser/StatusJson.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

namespace {

// ---- SQLite ----

struct StatementFinalizer {
    // The result is dropped because it only repeats the error of the last step, and step results
    // are checked where the steps are made.
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// sqlite3_errmsg describes the latest call on the connection, so this must run before any other
// SQLite call on db.
[[noreturn]] void throwSqlite(sqlite3* db, std::string_view operation) {
    throw std::runtime_error("SQLite " + std::string(operation) + " failed: " + sqlite3_errmsg(db));
}

// Read-only, so that a missing file fails here instead of being created empty.
Database openReadOnly(const std::string& fileName) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(fileName.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before the check, because SQLite usually hands out a handle even when opening fails,
    // and that handle must be closed too.
    Database db(raw);
    if (rc != SQLITE_OK) {
        // Without a handle, as when memory runs out, there is no connection to ask, and the text
        // comes from the result code alone.
        throw std::runtime_error("SQLite open of " + fileName + " failed: " +
                                 (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    return db;
}

Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        throwSqlite(db, "prepare");
    }
    return Statement(raw);
}

// The caller must have checked that the column is text, since an SQL NULL gives a null pointer
// here. The byte count is read after the text, because fetching the text may convert the value,
// and it keeps embedded zero bytes.
std::string columnText(sqlite3_stmt* stmt, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// ---- one row ----

std::int64_t requireNumber(std::string_view key, const Json& status) {
    // Only an absent number throws: get_json_number gives 0 for a JSON null, so a null member
    // passes as 0.
    if (auto n = get_json_number(key, status)) {
        return *n;
    }
    throw InternalError("No number in status member " + std::string(key));
}

// The number of the turn that comes after turnsThisRun spent ones: 0 gives turn 1. The checked
// addition turns the largest 64-bit value into an error instead of undefined overflow.
std::int64_t nextTurn(std::int64_t turnsThisRun) {
    std::int64_t turn = 0;
    if (__builtin_add_overflow(turnsThisRun, 1, &turn)) {
        throw InternalError("Number out of range in status member turnsthisrun");
    }
    return turn;
}

// The order muscle, mysticality, moxie is fixed: statGains labels the three numbers by position.
std::array<std::int64_t, 3> stats(const Json& status) {
    return {requireNumber("rawmuscle", status), requireNumber("rawmysticality", status),
            requireNumber("rawmoxie", status)};
}

// Builds the complete row or throws. read_log_pageloads catches the exception and leaves out just
// this row.
LogPageload makePageload(std::int64_t idx, const std::string& requestedUrl, const std::string& retrievedUrl,
                         const Json& before, const Json& after) {
    LogPageload row;
    row.logidx = idx;
    row.uri = mkuri(requestedUrl);
    row.effuri = mkuri(retrievedUrl);
    row.turn_before = nextTurn(requireNumber("turnsthisrun", before));
    row.turn_after = nextTurn(requireNumber("turnsthisrun", after));
    const auto day = get_json_number("daysthisrun", before);
    // The fallback applies when daysthisrun is missing or of a kind that gives no number, such as
    // a boolean. A null one does not fall back but counts as day 0.
    row.ascensionday = day ? *day : requireNumber("rollover", before);
    // The zone is taken from the status after the load, whereas the day is taken from the status
    // before it.
    const auto lastadv = after.find("lastadv");
    if (lastadv == after.end() || !lastadv->is_object()) {
        throw InternalError("No object member lastadv");
    }
    row.zonename = get_json_string("name", *lastadv);
    row.zonecontainer = get_json_string("container", *lastadv);
    row.stats_before = stats(before);
    row.stats_after = stats(after);
    return row;
}

// The members of a status that a page load is read from.
Json reportStatus(std::string_view columnText) {
    // Must list each key that makePageload and the freedralph test read. A key left out looks like
    // a missing member: most would make the rows fail, but without freedralph the rows of free
    // turns would silently stay in the report.
    static constexpr std::array<std::string_view, 8> members = {
        "freedralph", "turnsthisrun", "daysthisrun", "rollover", "rawmuscle", "rawmysticality", "rawmoxie", "lastadv"};
    return get_status_members(columnText, members);
}

// ---- rendering ----

using Rows = std::span<const LogPageload>;

// Runs of consecutive rows with an equal key.
template <class Key>
std::vector<Rows> runsOf(Rows rows, Key key) {
    // The loop goes one past the last row to close the final run. Keys 3, 3, 5 give the spans [0,
    // 2) and [2, 3), while 5, 3, 5 give three runs, since equal keys that are apart are not
    // joined. No rows give no runs, and a run is never empty, so callers may use front() and
    // back().
    std::vector<Rows> runs;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= rows.size(); ++i) {
        if (i == rows.size() || key(rows[i]) != key(rows[start])) {
            runs.push_back(rows.subspan(start, i - start));
            start = i;
        }
    }
    return runs;
}

// turn_after is the first turn not yet spent, so it serves as the exclusive end of the range.
std::string numberRangeOf(Rows group) {
    return format_number_range(group.front().turn_before, group.back().turn_after);
}

// to_string brings its own minus sign, so only the plus is added; zero reads "+0".
std::string signedNumber(std::int64_t n) { return (n >= 0 ? "+" : "") + std::to_string(n); }

// Compares the first status of the group with the last, so changes that happened between two page
// loads count as well.
std::string statGains(Rows group) {
    std::array<std::int64_t, 3> gains{};
    for (std::size_t i = 0; i < gains.size(); ++i) {
        if (__builtin_sub_overflow(group.back().stats_after[i], group.front().stats_before[i], &gains[i])) {
            throw InternalError("Stat gain out of range");
        }
    }
    return "(" + signedNumber(gains[0]) + " mus, " + signedNumber(gains[1]) + " mys, " + signedNumber(gains[2]) +
           " mox)";
}

bool isEncounterPage(const std::string& path) {
    return path == "/fight.php" || path == "/choice.php" || path == "/adventure.php";
}

// A pattern whose every match begins with a literal text and stays within one
// line (none of its parts matches a line feed), so only the lines that hold the
// literal need the regular expression, each from the literal on.
struct EncounterPattern {
    // Must be the exact text that regex starts with; otherwise lines that could match are never
    // handed to it.
    std::string_view literal;
    Regex regex;

    // The matches in the whole text, the first two of them: the same as those
    // of matchGroups over the whole text.
    [[nodiscard]] std::vector<std::vector<std::string>> firstTwoMatches(std::string_view text) const {
        std::vector<std::vector<std::string>> matches;
        std::size_t from = 0;
        // Two matches are enough to tell "exactly once" from "more often", so the search stops
        // there.
        while (matches.size() < 2) {
            const std::size_t at = text.find(literal, from);
            if (at == std::string_view::npos) {
                break;
            }
            // find gives npos on a last line without a line feed, and min turns that into the end
            // of the text.
            const std::size_t lineEnd = std::min(text.find('\n', at), text.size());
            for (auto& match : regex.matchGroups(text.substr(at, lineEnd - at), 2 - matches.size())) {
                matches.push_back(std::move(match));
            }
            // The expression has already seen the rest of this line, so going on from a later
            // literal within it would count the same match twice.
            from = lineEnd;
        }
        return matches;
    }
};

// The first of the patterns that matches exactly once names the encounter.
std::optional<std::string> nameInPage(std::string_view pageText) {
    // Static, so the expressions are compiled on the first call and reused for the following
    // pages.
    static const std::array<EncounterPattern, 3> patterns = {
        EncounterPattern{">You're fighting <span id='monname'>",
                         Regex(">You're fighting <span id='monname'>([^<]*)</span><")},
        EncounterPattern{"<td style=\"color: white;\" align=center bgcolor=blue><b>",
                         Regex("<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* "
                               "Results:</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid "
                               "blue;\"><center><table><tr><td><center><b>([^<]*)</b>")},
        EncounterPattern{"<tr><td style=\"color: white;\" align=center bgcolor=blue><b>",
                         Regex("<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>")},
    };
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const auto matches = patterns[i].firstTwoMatches(pageText);
        // A pattern that matches twice is as ambiguous as one that does not match, and the next
        // one is tried.
        if (matches.size() != 1) {
            continue;
        }
        const std::string& name = matches.front().front();
        // The last pattern takes the title of any blue bar, which for a result box is only its
        // heading. The name inside such a box is the business of the second pattern, which has
        // already failed here.
        if (i == 2 && (name == "Adventure Results:" || name == "Results:")) {
            return std::nullopt;
        }
        return name;
    }
    return std::nullopt;
}

// Renders the levels through group(), which receives the method for the next level down as its
// children callback: days, containers, zones, turnLines. The counters run on through the whole
// report, so use one renderer for one page.
class ReportRenderer {
public:
    explicit ReportRenderer(sqlite3* db)
        : db_(db), pageTextQuery_(prepare(db, "SELECT pagetext FROM pageloads WHERE idx = ?;")) {}

    std::vector<std::string> days(Rows rows) {
        std::vector<std::string> texts;
        for (const Rows day : runsOf(rows, [](const LogPageload& r) { return r.ascensionday; })) {
            texts.push_back(group("d", dayCounter_, day, "Day " + std::to_string(day.front().ascensionday),
                                  [this](Rows d) { return containers(d); }));
        }
        return texts;
    }

private:
    template <class Children>
    std::string group(std::string_view prefix, std::int64_t& counter, Rows rows, const std::string& label,
                      Children children) {
        // The number is used up even if the group is replaced by its only child, so ids may skip
        // numbers but do not repeat.
        const std::string n = std::to_string(counter++);
        const std::vector<std::string> childTexts = children(rows);
        // Range and gains are worked out before the shortcut below, so a backward turn range or an
        // overflowing gain throws even for a group that is not drawn.
        const std::string header = "<span class=\"turnrange inside\">[" + numberRangeOf(rows) + "]</span> " + label;
        const std::string gains = statGains(rows);
        // A group with one child is replaced by that child. A day with one container, one zone and
        // one spent turn shrinks to the single turn line, without a day label.
        if (childTexts.size() == 1) {
            return childTexts.front();
        }
        const std::string p(prefix);
        std::string text = "<div id=\"" + p + n + "\" class=\"" + p + "\">\n";
        // Reached for a zone in which no turn was spent; there is nothing to unfold, so it gets no
        // expander.
        if (childTexts.empty()) {
            return text + header + " " + gains + "<br>\n</div>\n";
        }
        // The details element of day 1 has the id "dd1", and onclick passes it as a bare name,
        // which browsers resolve to the element with that id. The ids must therefore remain valid
        // JavaScript identifiers.
        text += header + " " + gains + " <a href=\"#\" onclick=\"return toggle(this, " + p + "d" + n +
                ");\" class=\"expander\">[+]</a><br>\n";
        text += "  <div id=\"" + p + "d" + n + "\" class=\"details\">\n";
        for (const std::string& child : childTexts) {
            text += child;
        }
        return text + "  </div>\n</div>\n";
    }

    std::vector<std::string> containers(Rows day) {
        std::vector<std::string> texts;
        // The explicit reference return type keeps the lambda from copying a string for each
        // comparison.
        for (const Rows container : runsOf(day, [](const LogPageload& r) -> const std::string& { return r.zonecontainer; })) {
            texts.push_back(group("c", containerCounter_, container, container.front().zonecontainer,
                                  [this](Rows c) { return zones(c); }));
        }
        return texts;
    }

    std::vector<std::string> zones(Rows container) {
        std::vector<std::string> texts;
        for (const Rows zone : runsOf(container, [](const LogPageload& r) -> const std::string& { return r.zonename; })) {
            texts.push_back(group("z", zoneCounter_, zone, zone.front().zonename,
                                  [this](Rows z) { return turnLines(z); }));
        }
        return texts;
    }

    std::vector<std::string> turnLines(Rows zone) {
        std::vector<std::string> lines;
        for (const Rows turn : runsOf(zone, [](const LogPageload& r) { return r.turn_before; })) {
            // A run that ends on the turn it began with spent nothing and gets no line. Loads 5 to
            // 5 and 5 to 6 together give the line "(5)".
            if (turn.front().turn_before == turn.back().turn_after) {
                continue;
            }
            lines.push_back("<span class=\"turnrange inside pageload\">(" + numberRangeOf(turn) + ")</span> " +
                            encounterName(turn) + "<br>\n");
        }
        return lines;
    }

    // From the last page of the turn back: the name on a page that spent the
    // turn or is an encounter page; encounter pages of one kind without a name
    // are passed over in search of an earlier one that names it.
    std::string encounterName(Rows turn) {
        std::string remembered;
        for (auto row = turn.rbegin(); row != turn.rend(); ++row) {
            const std::string& pageText = pageTextOf(row->logidx);
            const std::string& path = row->effuri.path;
            const bool encounter = isEncounterPage(path);
            const bool spentTurn = row->turn_before != row->turn_after;
            // A name on a page that neither spent the turn nor is an encounter page is not used.
            if (auto name = nameInPage(pageText); name && (spentTurn || encounter)) {
                return *name;
            }
            if (!encounter || !(remembered.empty() || remembered == path)) {
                return "??? " + (remembered.empty() ? std::string("?") : remembered) + " <- " + path + " ???";
            }
            remembered = path;
        }
        return "??? " + remembered + " ???";
    }

    // The text stays valid until the next lookup.
    const std::string& pageTextOf(std::int64_t idx) {
        sqlite3_stmt* stmt = pageTextQuery_.get();
        // SQLite refuses to bind to a statement that has been stepped and not reset.
        sqlite3_reset(stmt);
        const std::string key = std::to_string(idx);
        // The key is bound as text, so the match relies on the numeric affinity of the idx column,
        // which converts it before comparing.
        if (sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            throwSqlite(db_, "bind");
        }
        const int first = sqlite3_step(stmt);
        if (first != SQLITE_ROW && first != SQLITE_DONE) {
            throwSqlite(db_, "step");
        }
        if (first != SQLITE_ROW || sqlite3_column_type(stmt, 0) != SQLITE_TEXT) {
            throw InternalError("No page text for row " + key);
        }
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // Copied before the second step, which invalidates the column pointer.
        pageText_.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        // The second step proves that idx names a single row; a duplicate would leave it open
        // which text belongs to the page.
        const int second = sqlite3_step(stmt);
        if (second != SQLITE_DONE) {
            if (second != SQLITE_ROW) {
                throwSqlite(db_, "step");
            }
            throw InternalError("More than one page text for row " + key);
        }
        return pageText_;
    }

    // Not owned; used only for error messages.
    sqlite3* db_;
    Statement pageTextQuery_;
    std::string pageText_;
    std::int64_t dayCounter_ = 1;
    std::int64_t containerCounter_ = 1;
    std::int64_t zoneCounter_ = 1;
};

// The inline display of a details element is empty at first, so the first click takes the else
// branch and opens it. Returning false keeps the browser from following the "#" link.
const std::array<std::string_view, 25> headLines = {
    "<html>",
    "<head>",
    "  <style>",
    "    body { font-family: monospace; }",
    "    .expander { color: green; }",
    "    .turnrange { color: blue; }",
    "    .turnrange.pageload { color: darkcyan; }",
    "    .inside { min-width: 12em; }",
    "    .details { margin-left: 20px; color: dimgray; display: none; }",
    "  </style>",
    "  <script type=\"text/javascript\">",
    "    function toggle(t, id) {",
    "      if (id.style.display == 'block') {",
    "        t.innerHTML = '[+]'",
    "        id.style.display = 'none'",
    "        return false",
    "      } else {",
    "        t.innerHTML = '[-]'",
    "        id.style.display = 'block'",
    "        return false",
    "      }",
    "    }",
    "  </script>",
    "</head>",
    "<body>",
};

}  // namespace

// last is exclusive: 5 and 5 give "#", 5 and 6 give "5", 5 and 8 give "5-7". Past the two checks
// last is greater than first, so last - 1 cannot overflow.
std::string format_number_range(std::int64_t first, std::int64_t last) {
    if (first == last) {
        return "#";
    }
    if (first > last) {
        throw InternalError("Turn range from " + std::to_string(first) + " back to " + std::to_string(last));
    }
    if (last - 1 == first) {
        return std::to_string(first);
    }
    return std::to_string(first) + "-" + std::to_string(last - 1);
}

std::vector<LogPageload> read_log_pageloads(sqlite3_stmt* rows) {
    std::vector<LogPageload> pageloads;
    std::string previousAfterText;
    Json previousAfter;
    for (;;) {
        const int rc = sqlite3_step(rows);
        if (rc == SQLITE_DONE) {
            return pageloads;
        }
        if (rc != SQLITE_ROW) {
            throwSqlite(sqlite3_db_handle(rows), "step");
        }
        // The columns are read by position, so their number and order must match the SELECT in
        // make_log_report.
        if (sqlite3_column_count(rows) != 5 || sqlite3_column_type(rows, 0) != SQLITE_INTEGER) {
            throw InternalError("Unexpected row in pageloads");
        }
        const std::int64_t idx = sqlite3_column_int64(rows, 0);
        std::array<std::string, 5> columns{std::to_string(idx)};
        for (int c = 1; c < 5; ++c) {
            if (sqlite3_column_type(rows, c) != SQLITE_TEXT) {
                throw InternalError("Unexpected row in pageloads at idx " + columns[0]);
            }
            columns[static_cast<std::size_t>(c)] = columnText(rows, c);
        }
        // A page's status before is most often the one after the page before it.
        Json before = columns[3] == previousAfterText ? previousAfter : reportStatus(columns[3]);
        // Parsing stands outside the try below, so an error thrown by it ends the whole report
        // instead of skipping a row.
        Json after = reportStatus(columns[4]);
        // Stored before the free-turn test, so that a dropped row still saves the next one a
        // parse.
        previousAfterText = columns[4];
        previousAfter = after;
        // An absent freedralph compares unequal to 1, and the row is kept.
        if (get_json_number("freedralph", before) == 1) {
            continue;
        }
        try {
            pageloads.push_back(makePageload(idx, columns[1], columns[2], before, after));
        } catch (...) {
            printLine("Error parsing row: " + printed(columns[0]) + ": " + printedException(std::current_exception()));
            printLine("  contents: " + printed(std::vector<std::string>(columns.begin(), columns.end())));
        }
    }
}

std::vector<std::string> make_log_report(const std::string& fileName) {
    Database db = openReadOnly(fileName);
    std::vector<LogPageload> pageloads;
    {
        const Statement rows =
            prepare(db.get(), "SELECT idx, requestedurl, retrievedurl, statusbefore, statusafter FROM pageloads;");
        pageloads = read_log_pageloads(rows.get());
    }
    printLine(fileName + " length rsgood: " + std::to_string(pageloads.size()));
    std::vector<std::string> lines(headLines.begin(), headLines.end());
    {
        ReportRenderer renderer(db.get());
        // One element holds the whole markup of a day, with line breaks inside it.
        for (std::string& day : renderer.days(pageloads)) {
            lines.push_back(std::move(day));
        }
    }
    // Both statements are finalized by the scopes above, so nothing holds the connection open when
    // it is closed here.
    db.reset();
    lines.emplace_back("</body>");
    lines.emplace_back("</html>");
    return lines;
}

}  // namespace tarnwick
