#include "HardcodedGameStuff/DataFiles.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "Qel/Concurrent.hpp"
#include "Qel/Files.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

constexpr std::uint64_t nanosPerSecond = 1'000'000'000;
// One day after a successful update. The shorter two hours below apply to attempts, so a failure
// at 10:00 is not tried again before 12:00.
constexpr std::uint64_t updateInterval = 86'400 * nanosPerSecond;
constexpr std::uint64_t attemptInterval = 7'200 * nanosPerSecond;

// Held by the one check that may download; the program downloads at most once at a time.
std::mutex checkRunning;

using UpdateRecord = std::pair<std::string, UtcTime>;

std::string mirrorLocation(const DataFilesSetup& setup, std::string_view file) {
    return setup.mirrorUrl + "/tarnwick/files/data-mirror/" + std::string(file);
}

std::string loadSource(const DataFilesSetup& setup, std::string_view file, const std::string& outsideLocation) {
    return load_data_file(outsideLocation, mirrorLocation(setup, file), setup.download);
}

std::string loadUserScript(const DataFilesSetup& setup, std::string_view file) {
    return loadSource(setup, file, setup.userScriptSiteUrl + "/scripts/source/" + std::string(file));
}

void writeCacheFile(const DataFilesSetup& setup, std::string_view name, std::string_view content) {
    replace_file_via_temp(setup.cacheDirectory + std::string(name), setup.cacheDirectory, content);
}

// Absent when the file is missing, unreadable or not such a pair ("failed").
std::optional<UpdateRecord> readRecord(const std::string& path) {
    // Text that does not read as a pair gives no record, the same as no file, so both lead to an
    // update unless the other record forbids it.
    std::optional<std::string> text;
    try {
        text = readFileIfExists(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return text ? read_as<UpdateRecord>(*text) : std::nullopt;
}

// now minus a record's time, as sign and magnitude: the difference of two
// times far apart does not fit in 64 signed bits.
struct Age {
    bool negative = false;
    std::uint64_t nanos = 0;
};

// Subtracting as unsigned wraps to the right magnitude even across zero: now 3 and then -5 give 8.
// The comparison is made on the signed values, because the unsigned ones would order negative
// times last.
Age ageAt(UtcTime now, UtcTime then) {
    const auto nowBits = static_cast<std::uint64_t>(now.nanos);
    const auto thenBits = static_cast<std::uint64_t>(then.nanos);
    return now.nanos >= then.nanos ? Age{false, nowBits - thenBits} : Age{true, thenBits - nowBits};
}

bool isCurrent(const std::optional<UpdateRecord>& record, UtcTime now, std::uint64_t maxAge) {
    // A record written under another client id does not count, so a changed id brings a new
    // download at the next check.
    if (!record || record->first != clientIdString) {
        return false;
    }
    const Age age = ageAt(now, record->second);
    // A record from the future, as after the clock was set back, counts as current. An age of
    // exactly maxAge does not.
    return age.negative || age.nanos < maxAge;
}

// Seconds with the fraction after a point (no trailing zeros), then "s".
std::string printedAge(const Age& age) {
    std::string text = age.negative ? "-" : "";
    text += std::to_string(age.nanos / nanosPerSecond);
    if (const std::uint64_t fraction = age.nanos % nanosPerSecond; fraction != 0) {
        std::string digits = std::to_string(fraction);
        // The fraction needs its leading zeros back before the trailing ones go: 90'050'000'000 ns
        // leaves 50000000, padded to 050000000 and cut to 05, which prints 90.05s. The fraction is
        // not zero here, so a digit is always left.
        digits.insert(0, 9 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + "s";
}

// The download run on a thread of its own, waited for until the deadline of
// the update. One that is still running then is left behind: it cannot be
// stopped, and ends within the limits of its connection.
Downloader withinTimeLimit(Downloader download, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return [download = std::move(download), deadline, limit](std::string_view userAgent, const Uri& uri) {
        const auto timedOut = [&] {
            return UpstreamTimeout("data-file download of " + printed(uri) +
                                   " timed out: an update may take " + describeLimit(limit));
        };
        if (std::chrono::steady_clock::now() >= deadline) {
            throw timedOut();
        }
        auto result = std::make_shared<std::promise<std::string>>();
        std::future<std::string> body = result->get_future();
        spawn("data-file download", [download, result, agent = std::string(userAgent), uri] {
            try {
                result->set_value(download(agent, uri));
            } catch (...) {
                result->set_exception(std::current_exception());
            }
        });
        if (body.wait_until(deadline) != std::future_status::ready) {
            throw timedOut();
        }
        return body.get();
    };
}

void runUpdate(UtcTime now, const std::optional<Age>& age, const DataFilesSetup& setup) {
    printLine(age ? "Updating data files... [" + printedAge(*age) + " old]" : "Downloading data files...");
    const std::string lastUpdate = setup.cacheDirectory + "last_update";
    const std::string stamp = printed(UpdateRecord{clientIdString, now});
    try {
        writeWholeFile(setup.cacheDirectory + "last_attempt", stamp);
        DataFilesSetup bounded = setup;
        bounded.download = withinTimeLimit(setup.download, setup.updateTimeLimit);
        download_data_files(bounded);
        writeWholeFile(lastUpdate, stamp);
        printLine("Data files updated.");
    } catch (...) {
        printLine("Failed to update data files: " + printedException(std::current_exception()));
        try {
            writeWholeFile(lastUpdate, "failed");
        } catch (...) {
            // The record only makes the next check want an update, which a
            // missing or stale record does as well.
        }
    }
}

}  // namespace

std::string load_data_file(const std::string& outsideLocation, const std::string& mirrorLocation,
                           const Downloader& download) {
    try {
        // A location that mkuri rejects by throwing is handled like a failed download. The outside
        // download below stands outside the try, so its failure reaches the caller.
        return download(clientIdString, mkuri(mirrorLocation));
    } catch (...) {
        printLine("load_data_file exception: " + printedException(std::current_exception()));
    }
    return download(clientIdString, mkuri(outsideLocation));
}

std::string load_tab_source(std::string_view fileName, const DataFilesSetup& setup) {
    return loadSource(setup, fileName, setup.repositoryUrl + "/svnroot/quillmere/src/data/" + std::string(fileName));
}

std::vector<ItemRow> load_itemdescs(const DataFilesSetup& setup) {
    return load_tab_data_file("itemdescs.txt", read_itemdesc_row, setup);
}

void parse_data_files(const std::vector<ItemRow>& items, const DataFilesSetup& setup) {
    const auto fullness = load_tab_data_file("fullness.txt", read_consumption_row, setup);
    const auto inebriety = load_tab_data_file("inebriety.txt", read_consumption_row, setup);
    const auto spleen = load_tab_data_file("spleenhit.txt", read_consumption_row, setup);
    const auto records = build_item_records(items, fullness, inebriety, spleen);
    // When the known item is missing, the old items file stays in place and the report is printed.
    // The remaining sources are still processed.
    if (items_look_right(items)) {
        writeCacheFile(setup, "items", printed(records));
    } else {
        for (const auto& line : item_check_report(records)) {
            printLine(line);
        }
    }

    writeCacheFile(setup, "recipes", printed(load_tab_data_file("concoctions.txt", read_recipe_row, setup)));

    const auto semirares = parse_semirares(
        loadSource(setup, "Quillmere.java", setup.repositoryUrl + "/svnroot/quillmere/src/net/quillmere/Quillmere.java"));
    // One known name serves as the test that the source still has the expected form. Without it
    // the previous semirares file is kept.
    if (std::find(semirares.begin(), semirares.end(), "All The Rave") != semirares.end()) {
        writeCacheFile(setup, "semirares", printed(semirares));
    } else {
        printLine("Error parsing semirares!");
    }

    writeCacheFile(setup, "choice-spoilers", printed(parse_choice_spoilers(loadUserScript(setup, "68727.user.js"))));
    writeCacheFile(setup, "pulverize-groups", printed(parse_pulverize_groups(loadUserScript(setup, "67792.user.js"))));
    writeCacheFile(setup, "faxbot-monsterlist",
                   printed(parse_faxbot_monsterlist(
                       loadSource(setup, "faxbot.xml", setup.faxbotSiteUrl + "/faxbot/faxbot.xml"))));
}

void download_data_files(const DataFilesSetup& setup) { parse_data_files(load_itemdescs(setup), setup); }

void update_data_files_at(UtcTime now, const DataFilesSetup& setup) {
    try {
        // The whole check runs under the lock: a check that read the records
        // while another one was finishing its download would download again.
        const std::unique_lock running(checkRunning, std::try_to_lock);
        // A second check returns at once instead of waiting for the download of the first.
        if (!running.owns_lock()) {
            return;
        }
        const auto lastUpdate = readRecord(setup.cacheDirectory + "last_update");
        // last_attempt is read only when last_update is not current. Either one being current is
        // enough to skip the update.
        if (isCurrent(lastUpdate, now, updateInterval) ||
            isCurrent(readRecord(setup.cacheDirectory + "last_attempt"), now, attemptInterval)) {
            return;
        }
        runUpdate(now, lastUpdate ? std::optional(ageAt(now, lastUpdate->second)) : std::nullopt, setup);
    } catch (...) {
        printLine("Failed to update data files: " + printedException(std::current_exception()));
    }
}

void update_data_files(const DataFilesSetup& setup) { update_data_files_at(nowUtc(), setup); }

}  // namespace tarnwick
