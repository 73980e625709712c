// Ascension logs made up from a seed, with every kind of page the report
// tells apart: fights named on their first or only page, fights whose name
// appears twice, choices named by a title box and ended by an unnamed results
// page, noncombats with a results box, pages that spend a turn without naming
// anything, pages between adventures, free pages, day changes (some read from
// "rollover"), numbers as texts, floats and null, and rows that do not read.
// The statuses carry the other members a game status has, and the page texts
// are game-like HTML of a chosen size. The same seed gives the same log.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Qel/Util.hpp"
#include "support/PageloadLog.hpp"

namespace tarnwick::testing {

// Simulates one character playing an ascension and turns the play into page-load rows. A caller
// repeats nextAdventure, which picks a kind of adventure and builds its pages through row; row
// takes a status before the page, moves turns and stats on, and takes a status after it. Day,
// zone, turns and stats live in the object, so the rows of successive calls follow on from each
// other. All choices draw from one generator through below, so adding, removing or reordering a
// draw changes everything that comes later for the same seed. writeGeneratedLog drives it and
// stores the rows.
class GeneratedAscension {
public:
    // Page texts are padded with filler of about minFiller to maxFiller bytes.
    GeneratedAscension(std::uint32_t seed, std::size_t minFiller, std::size_t maxFiller)
        : state_(seed * 2654435761U + 1U), minFiller_(minFiller), maxFiller_(maxFiller) {
        // The 4096 bytes beyond maxFiller_ give pageText room to start a slice of the largest size
        // at many different places. The numbers in the lines are drawn too, so the filler itself
        // depends on the seed.
        while (filler_.size() < maxFiller_ + 4096) {
            filler_ += fillerLines[below(fillerLines.size())];
            filler_ += std::to_string(below(100000));
            filler_ += "</td></tr>\n";
        }
    }

    // Appends the rows of the next adventure (one to a few page loads).
    void nextAdventure(std::vector<PageloadRow>& rows) {
        // Zones change about once in twelve adventures, so runs of adventures share a zone. The
        // draw may pick the same zone again.
        if (below(12) == 0) {
            zone_ = below(zones.size());
        }
        // Free pages can leave turns_ at a multiple of 37 for several adventures; dayChanged_
        // keeps the day from advancing again until row spends a turn. A two-turn step can jump
        // over a multiple: from 36 to 38, the day holds until 74 at the earliest.
        if (turns_ > 0 && turns_ % 37 == 0 && !dayChanged_) {
            ++day_;
            dayChanged_ = true;
        }
        if (below(3) == 0) {
            rows.push_back(row("/charpane.php", "<p>Your character</p>", false));
        }
        switch (below(9)) {
            case 0:
            case 1: {
                const std::string monster = monsters[below(monsters.size())];
                const std::size_t rounds = 1 + below(3);
                for (std::size_t r = 0; r < rounds; ++r) {
                    // Only the last round spends the turn, while the name is on round 0. In a
                    // fight of three rounds the reader has to carry the name over two pages; with
                    // one round both are on the same page.
                    const bool last = r + 1 == rounds;
                    rows.push_back(row("/fight.php", r == 0 ? fighting(monster) : "<p>You hit it.</p>", last));
                }
                break;
            }
            case 2:
                rows.push_back(row("/fight.php", fighting("a clone") + fighting("a clone"), true));
                break;
            case 3: {
                const std::string choice = noncombats[below(noncombats.size())];
                rows.push_back(row("/choice.php", titleBox(choice), false));
                // This title is no name for the adventure: the turn is spent here, but the name
                // stands on the choice page before it, which spent none.
                rows.push_back(row("/choice.php", titleBox("Adventure Results:") + "<p>You leave.</p>", true));
                break;
            }
            case 4:
                rows.push_back(row("/adventure.php", resultsBox(noncombats[below(noncombats.size())]), true));
                break;
            case 5:
                rows.push_back(row("/adventure.php", titleBox(noncombats[below(noncombats.size())]), true));
                break;
            case 6:
                rows.push_back(row("/craft.php", titleBox("Results:") + "<p>You cook.</p>", true));
                break;
            case 7:
                // Half of these pages spend a turn without a name and half are free, so a results
                // title alone does not tell whether a turn passed.
                rows.push_back(row("/inv_use.php", titleBox("Results:"), below(2) == 0));
                break;
            default:
                rows.push_back(row("/main.php", "<p>The main map</p>", false));
                rows.push_back(row("/fight.php", fighting(monsters[below(monsters.size())]), true));
                break;
        }
    }

private:
    // The Combat! line opens with the same markup as titleBox but goes on with another cell
    // instead of ending the row, so filler holds near matches of a real title. The accented
    // letters are two bytes each in UTF-8, which makes byte and character counts differ.
    static inline const std::vector<std::string> fillerLines = {
        "<tr><td class=small><a href=\"inventory.php?which=1\">Consumables</a>: ",
        "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>Combat!</b></td><td>",
        "<tr><td><img src=\"/images/itemimages/meat.gif\" width=30 height=30></td><td>You gain ",
        "<tr><td><font size=2>Your turn &mdash; caf\xc3\xa9 na\xc3\xafve &lt;b&gt; ",
        "<tr><td><script>var tp = 'x'; if (a < b) { c(); }</script> ",
        "<tr><td style=\"padding: 5px; border: 1px solid blue;\"><center>Round ",
    };
    static inline const std::vector<std::pair<std::string, std::string>> zones = {
        {"The Spooky Forest", "Woods"},        {"The Hidden Temple", "Woods"},
        {"The Haunted Pantry", "Manor"},       {"The Haunted Kitchen", "Manor"},
        {"The Sleazy Back Alley", "Town"},     {"Cobb's Knob Kitchens", "Cobb's Knob"},
        {"The Outskirts of Cobb's Knob", "Cobb's Knob"},
    };
    // The last name contains tags of its own, so a name cannot be taken to end at the first tag.
    static inline const std::vector<std::string> monsters = {
        "a spooky vampire", "a Knob Goblin Chef", "an albino bat", "a skeletal sommelier", "a <b>big</b> rat"};
    static inline const std::vector<std::string> noncombats = {
        "Arboreal Respite", "The Road Less Traveled", "Meat Cute", "Off the Rails", "Lost in the Great Overlook Lodge"};

    // A linear congruential step that wraps at 32 bits. The low bits of such a generator repeat
    // after short periods, so the lowest eight are dropped before the remainder is taken. n must
    // not be zero.
    std::size_t below(std::size_t n) {
        state_ = state_ * 1103515245U + 12345U;
        return static_cast<std::size_t>((state_ >> 8) % n);
    }

    static std::string titleBox(const std::string& title) {
        return "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + title + "</b></td></tr>";
    }

    // Unlike in titleBox, the name is in the box below the title, as the first bold text there.
    static std::string resultsBox(const std::string& name) {
        return "<td style=\"color: white;\" align=center bgcolor=blue><b>Adventure Results:</b></td></tr><tr><td "
               "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>" +
               name + "</b></td></tr>";
    }

    std::string pageText(const std::string& encounter) {
        const std::size_t size = minFiller_ + below(maxFiller_ - minFiller_ + 1);
        // The start is moved to just after a line end. Filler lines are shorter than the 200 bytes
        // held back, so a line end is found and the slice still has its full size. The
        // constructor's 4096 spare bytes keep the subtraction above zero.
        const std::size_t start = filler_.find('\n', below(filler_.size() - size - 200)) + 1;
        std::string body = filler_.substr(start, size);
        // The encounter goes in at a line end so that it does not split a filler line. When no
        // line end follows the drawn position, find gives npos and min turns that into the end of
        // the body.
        const std::size_t at = std::min(body.find('\n', below(body.size() + 1)), body.size());
        body.insert(at, "\n" + encounter + "\n");
        return "<html><head><title>The Game</title></head><body><center><table>\n" + body +
               "</table></center></body></html>\n";
    }

    // A number member in one of the forms the game's statuses use.
    nlohmann::ordered_json number(std::int64_t n) {
        // For 41 this gives the number 41 or the float 41.25, one time in eight each, and
        // otherwise the text "41".
        switch (below(8)) {
            case 0:
                return n;
            case 1:
                return static_cast<double>(n) + 0.25;
            default:
                return std::to_string(n);
        }
    }

    nlohmann::ordered_json status(bool after) {
        const auto& [zoneName, container] = zones[zone_];
        nlohmann::ordered_json s;
        s["playerid"] = "1234567";
        s["name"] = "Generated";
        s["hp"] = std::to_string(40 + below(60));
        s["maxhp"] = "100";
        s["mp"] = std::to_string(below(50));
        s["meat"] = std::to_string(1000 + turns_ * 17);
        s["adventures"] = std::to_string(200 - turns_ % 200);
        // The null case is tested first: turn 353 meets both conditions and gets null. On turns
        // such as 3 and 10 the day is under rollover only, and daysthisrun is absent.
        if (turns_ % 101 == 50) {
            s["daysthisrun"] = nullptr;
        } else if (turns_ % 7 == 3) {
            s["rollover"] = std::to_string(day_);
        } else {
            s["daysthisrun"] = number(day_);
        }
        s["turnsthisrun"] = number(turns_);
        s["rawmuscle"] = number(stats_[0]);
        s["rawmysticality"] = number(stats_[1]);
        s["rawmoxie"] = number(stats_[2]);
        s["freedralph"] = free_ ? "1" : "0";
        // The status before a page has the name and container of the previous row's zone, so a
        // zone change shows up between the two statuses of one row.
        s["lastadv"] = {{"id", std::to_string(zone_ + 100)},
                        {"name", after ? zoneName : lastZone_},
                        {"link", "adventure.php?snarfblat=" + std::to_string(zone_ + 100)},
                        {"container", after ? container : lastContainer_}};
        nlohmann::ordered_json effects = nlohmann::ordered_json::object();
        for (int e = 0; e < 12; ++e) {
            // Four plain strings make a JSON array here, whereas the braces of pairs used for
            // equipment make an object.
            effects["effect" + std::to_string(e) + "0123456789abcdef"] = {"Effect " + std::to_string(e),
                                                                          std::to_string(below(20)), "snowflake",
                                                                          "cast it"};
        }
        s["effects"] = effects;
        s["equipment"] = {{"hat", "2069"}, {"shirt", "0"}, {"weapon", "1"}, {"offhand", "0"}, {"pants", "3"},
                          {"acc1", "4"},   {"acc2", "5"},  {"acc3", "6"},   {"familiar", "7"}};
        s["stickers"] = {0, 0, 0};
        s["flag_config"] = {{"compactchar", 0}, {"autoattack", "0"}, {"lazyinventory", 1}, {"fffights", true}};
        // Both pairs of braces are needed: with a single pair, the JSON library would build an
        // array of the text and the status instead of an object.
        return {{"status", s}};
    }

    PageloadRow row(const std::string& path, const std::string& encounter, bool spendsTurn) {
        // Drawn once a row and before either status, so both statuses of a page agree on
        // freedralph.
        free_ = below(40) == 0;
        PageloadRow r;
        // Made into text before the counters move; after the next block the old turns and stats
        // are gone.
        r.statusBefore = status(false).dump();
        if (spendsTurn) {
            // About one spending page in fifteen takes two turns, so a reader cannot assume steps
            // of one.
            turns_ += 1 + (below(15) == 0 ? 1 : 0);
            dayChanged_ = false;
            stats_[below(3)] += static_cast<std::int64_t>(below(6));
        }
        nlohmann::ordered_json after = status(true);
        // Rare damage to the status after the page only: in 150 rows, about one lacks lastadv and
        // one has a text that is no number.
        switch (below(150)) {
            case 0:
                after["status"].erase("lastadv");
                break;
            case 1:
                after["status"]["rawmoxie"] = "many";
                break;
            default:
                break;
        }
        r.statusAfter = after.dump();
        r.requestedUrl = path + "?pwd=0123456789abcdef";
        // The space in the host makes this a URL that does not parse, in about one row of 250.
        r.retrievedUrl = below(250) == 0 ? std::string("http://bad url") + path : "http://www.game.invalid" + path;
        r.pageText = pageText(encounter);
        // Set only after both statuses are made, since the one before still needs the old zone.
        lastZone_ = zones[zone_].first;
        lastContainer_ = zones[zone_].second;
        return r;
    }

    std::uint32_t state_;
    std::size_t minFiller_;
    std::size_t maxFiller_;
    std::string filler_;
    std::size_t zone_ = 0;
    std::string lastZone_ = zones[0].first;
    std::string lastContainer_ = zones[0].second;
    std::int64_t turns_ = 0;
    std::int64_t day_ = 1;
    bool dayChanged_ = false;
    bool free_ = false;
    // Raw muscle, mysticality and moxie, in the order status reads them.
    std::array<std::int64_t, 3> stats_{10, 12, 15};
};

// Writes a generated log of the given number of page loads to path, in one
// transaction (in pages of pageSize bytes when it is given).
inline void writeGeneratedLog(const std::string& path, std::size_t pages, std::uint32_t seed, std::size_t minFiller,
                              std::size_t maxFiller, int pageSize = 0) {
    GeneratedAscension ascension(seed, minFiller, maxFiller);
    const Database db = openPageloadLog(path, pageSize);
    dbExec(db.get(), "BEGIN;", {});
    std::size_t written = 0;
    std::vector<PageloadRow> rows;
    while (written < pages) {
        rows.clear();
        ascension.nextAdventure(rows);
        for (const PageloadRow& row : rows) {
            // An adventure can have more rows than are still wanted. Stopping inside it keeps the
            // count exact, so the log may end in the middle of a fight or before a choice's
            // results page.
            if (written == pages) {
                break;
            }
            ++written;
            insertPageloadRow(db.get(), row);
        }
    }
    dbExec(db.get(), "COMMIT;", {});
}

}  // namespace tarnwick::testing
