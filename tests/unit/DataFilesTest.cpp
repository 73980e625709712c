#include "HardcodedGameStuff/DataFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "Qel/Concurrent.hpp"
#include "Qel/Util.hpp"
#include "support/ScriptedServer.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// Names under .invalid never resolve, so a download that bypassed the fake could not reach a real
// host.
const std::string mirror = "http://mirror.tarnwick.invalid";
const std::string repository = "http://repository.game.invalid";
const std::string userScripts = "http://userscripts.game.invalid";
const std::string faxbotSite = "http://faxbot.game.invalid";

// The order is the one in which the update asks for them, and each index matches the same index in
// outsideLocations.
const std::vector<std::string> sourceFiles{"itemdescs.txt",  "fullness.txt",  "inebriety.txt",
                                           "spleenhit.txt",  "concoctions.txt", "Quillmere.java",
                                           "68727.user.js", "67792.user.js", "faxbot.xml"};

std::vector<std::string> mirrorLocations() {
    std::vector<std::string> locations;
    for (const auto& file : sourceFiles) {
        locations.push_back(mirror + "/tarnwick/files/data-mirror/" + file);
    }
    return locations;
}

const std::vector<std::string> outsideLocations{
    repository + "/svnroot/quillmere/src/data/itemdescs.txt",
    repository + "/svnroot/quillmere/src/data/fullness.txt",
    repository + "/svnroot/quillmere/src/data/inebriety.txt",
    repository + "/svnroot/quillmere/src/data/spleenhit.txt",
    repository + "/svnroot/quillmere/src/data/concoctions.txt",
    repository + "/svnroot/quillmere/src/net/quillmere/Quillmere.java",
    userScripts + "/scripts/source/68727.user.js",
    userScripts + "/scripts/source/67792.user.js",
    faxbotSite + "/faxbot/faxbot.xml"};

// The cache files made from the samples in tests/fixtures/datafiles.
const std::map<std::string, std::string> expectedCache{
    {"items",
     "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],"
     "[(\"name\",\"bottle of gin\"),(\"id\",\"2\"),(\"drunkenness\",\"4\")],"
     "[(\"name\",\"Martini\"),(\"id\",\"3\"),(\"drunkenness\",\"3\")],"
     "[(\"name\",\"spleen pill\"),(\"id\",\"5\"),(\"fullness\",\"1\"),(\"spleen\",\"2\")]]"},
    {"recipes",
     "[(\"martini\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[(1,\\\"gin\\\"),(2,\\\"vermouth\\\")]\")]),"
     "(\"vodka\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"potato\\\"\")]),"
     "(\"screwdriver\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[(1,\\\"vodka\\\"),(2,\\\"orange\\\")]\")])]"},
    {"semirares", "[\"All The Rave\",\"Lights Out\"]"},
    {"choice-spoilers",
     "[[(\"choice number\",\"123\"),(\"spoilers\",\"[\\\"Fight\\\",\\\"Flee\\\"]\")],"
     "[(\"choice number\",\"126\"),(\"spoilers\",\"[\\\"Take the \\\\\\\"gem\\\\\\\"\\\"]\")]]"},
    {"pulverize-groups", "[(\"Worthless\",[100,102,43,44]),(\"Twinkly\",[101]),(\"Hot\",[])]"},
    {"faxbot-monsterlist",
     "[[(\"name\",\"grumpy gnome\"),(\"command\",\"gnome\"),(\"category\",\"Garden\"),(\"description\",\"Grumpy "
     "Gnome\")],"
     "[(\"name\",\"lost sailor\"),(\"command\",\"sailor\"),(\"category\",\"Sea\"),(\"description\",\"Lost Sailor "
     "(the tall one)\")]]"},
};

const UtcTime t0{1'700'000'000'000'000'000};  // 2023-11-14 22:13:20 UTC
const std::string stampAtT0 = "(\"tarnwick/3.0-beta-6\",2023-11-14 22:13:20 UTC)";

// A positive offset lies in the past: 90000 gives a time 25 hours before t0, and -60 a time one
// minute after it.
std::string stamp(const std::string& client, double secondsBeforeT0) {
    return printed(std::pair<std::string, UtcTime>{client, addSeconds(t0, -secondsBeforeT0)});
}

std::string fixture(const std::string& file) {
    return TempDir::read(std::string(TARNWICK_FIXTURES_DIR) + "/datafiles/" + file);
}

// Serves the sample files from the mirror and the outside locations alike, by
// the last segment of the path, and records every download.
class FakeSources {
public:
    // Loads the nine samples up front; a test then replaces single entries to spoil a source.
    FakeSources() {
        for (const auto& file : sourceFiles) {
            files[file] = fixture(file);
        }
    }

    std::string download(std::string_view userAgent, const Uri& uri) {
        {
            // The request is recorded before it can fail, so failed attempts are counted too. The
            // lock ends before the hook runs, which lets a test read requests() while a download
            // is held up there.
            const std::lock_guard lock(mutex_);
            requests_.push_back(uri.text());
            agents_.emplace(userAgent);
        }
        if (beforeAnswer) {
            beforeAnswer();
        }
        // For /tarnwick/files/data-mirror/itemdescs.txt this gives itemdescs.txt, which the
        // outside path gives as well.
        const std::string file = uri.path.substr(uri.path.rfind('/') + 1);
        // mirrorDown stops just the mirror and leaves the fallback; a name in unavailable fails at
        // both hosts. The thrown UserError prints as "user error (...)" in the expected lines.
        if ((mirrorDown && uri.hostName() == "mirror.tarnwick.invalid") || unavailable.contains(file)) {
            throw UserError("no connection to " + uri.hostName());
        }
        return files.at(file);
    }

    [[nodiscard]] std::vector<std::string> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] std::set<std::string> agents() const {
        const std::lock_guard lock(mutex_);
        return agents_;
    }

    std::map<std::string, std::string> files;
    bool mirrorDown = false;
    std::set<std::string> unavailable;  // served by neither host
    std::function<void()> beforeAnswer;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::set<std::string> agents_;
};

class DataFilesTest : public ::testing::Test {
protected:
    DataFilesTest() {
        // The update doesn't create a missing cache directory, so the fixture has to.
        std::filesystem::create_directories(cacheDirectory());
        setup.cacheDirectory = cacheDirectory();
        setup.mirrorUrl = mirror;
        setup.repositoryUrl = repository;
        setup.userScriptSiteUrl = userScripts;
        setup.faxbotSiteUrl = faxbotSite;
        // The lambda reaches sources through the fixture at each call, so changes a test makes to
        // sources after this still apply.
        setup.download = [this](std::string_view agent, const Uri& uri) { return sources.download(agent, uri); };
    }

    // Ends with a slash, since file names are appended to it directly.
    [[nodiscard]] std::string cacheDirectory() const { return dir.dir() + "cache/data/"; }
    [[nodiscard]] std::string cacheFile(const std::string& name) const {
        return TempDir::read(cacheDirectory() + name);
    }
    void writeCacheFile(const std::string& name, const std::string& text) const {
        // The stream is a temporary, flushed and closed at the end of the statement, so the file
        // is complete when the update reads it. Binary mode keeps the text unchanged.
        std::ofstream(cacheDirectory() + name, std::ios::binary) << text;
    }
    void writeOldCache() const {
        for (const auto& [name, content] : expectedCache) {
            // Not valid data, but recognisable: "old items" still there means the update left the
            // file alone.
            writeCacheFile(name, "old " + name);
        }
    }
    // Lists names of any kind, so a leftover temporary file would show up in the comparison.
    [[nodiscard]] std::set<std::string> cacheListing() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(cacheDirectory())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    [[nodiscard]] std::vector<std::string> updateAt(UtcTime now) {
        const ScopedOutputCapture output;
        update_data_files_at(now, setup);
        return output.lines();
    }

    TempDir dir;
    FakeSources sources;
    DataFilesSetup setup;
};

const std::set<std::string> allCacheFiles{"items",           "recipes",          "semirares",
                                          "choice-spoilers", "pulverize-groups", "faxbot-monsterlist",
                                          "last_update",     "last_attempt"};

TEST_F(DataFilesTest, FirstUpdateDownloadsEverySourceFromTheMirrorAndWritesTheSixFiles) {
    EXPECT_THAT(updateAt(t0), ElementsAre("Downloading data files...", "Data files updated."));

    // Nine requests and no more: while the mirror answers, the outside sites are not asked.
    EXPECT_THAT(sources.requests(), ElementsAreArray(mirrorLocations()));
    EXPECT_THAT(sources.agents(), ElementsAre("tarnwick/3.0-beta-6"));
    for (const auto& [name, content] : expectedCache) {
        EXPECT_EQ(cacheFile(name), content) << name;
    }
    EXPECT_EQ(cacheFile("last_update"), stampAtT0);
    EXPECT_EQ(cacheFile("last_attempt"), stampAtT0);
    EXPECT_EQ(cacheListing(), allCacheFiles) << "no temporary file is left behind";

    // The files read back by the strict parse as the types their readers use.
    EXPECT_TRUE(read_as<std::vector<DataFields>>(cacheFile("items")));
    EXPECT_TRUE(read_as<std::vector<Recipe>>(cacheFile("recipes")));
    EXPECT_EQ(read_as<std::vector<std::string>>(cacheFile("semirares")),
              (std::vector<std::string>{"All The Rave", "Lights Out"}));
    // The spoilers field is itself a printed list held as text, so it is parsed a second time.
    // at(1).at(1) is the second field of choice 126, and the quotes around gem must survive both
    // levels of escaping.
    const auto spoilers = read_as<std::vector<DataFields>>(cacheFile("choice-spoilers"));
    ASSERT_TRUE(spoilers);
    EXPECT_EQ(read_as<std::vector<std::string>>(spoilers->at(1).at(1).second),
              (std::vector<std::string>{"Take the \"gem\""}));
    EXPECT_TRUE(read_as<std::vector<PulverizeGroup>>(cacheFile("pulverize-groups")));
    EXPECT_TRUE(read_as<std::vector<DataFields>>(cacheFile("faxbot-monsterlist")));
    using UpdateRecord = std::pair<std::string, UtcTime>;
    EXPECT_EQ(read_as<UpdateRecord>(cacheFile("last_update")), (UpdateRecord{clientIdString, t0}));
}

TEST_F(DataFilesTest, MirrorDownTakesEachSourceFromOutside) {
    sources.mirrorDown = true;
    std::vector<std::string> expectedLines{"Downloading data files..."};
    std::vector<std::string> expectedRequests;
    // A failed mirror request isn't remembered: each source tries the mirror again, which makes 18
    // requests for nine sources and one exception line per source.
    for (std::size_t i = 0; i < sourceFiles.size(); ++i) {
        expectedLines.push_back("load_data_file exception: user error (no connection to mirror.tarnwick.invalid)");
        expectedRequests.push_back(mirrorLocations()[i]);
        expectedRequests.push_back(outsideLocations[i]);
    }
    expectedLines.push_back("Data files updated.");

    EXPECT_THAT(updateAt(t0), ElementsAreArray(expectedLines));
    EXPECT_THAT(sources.requests(), ElementsAreArray(expectedRequests));
    for (const auto& [name, content] : expectedCache) {
        EXPECT_EQ(cacheFile(name), content) << name;
    }
    EXPECT_EQ(cacheFile("last_update"), stampAtT0);
}

TEST_F(DataFilesTest, SourceUnreachableEverywhereEndsTheDownloadThereAndKeepsTheLaterFiles) {
    writeOldCache();
    // A record of this client, 100000 s old, is past the limit of a day and makes the first line
    // say "Updating" with the age.
    writeCacheFile("last_update", stamp(clientIdString, 100000));
    // This is the seventh source. The six before it are enough for items, recipes and semirares,
    // which are written before the failure; the files that need this source or a later one keep
    // their old content.
    sources.unavailable = {"68727.user.js"};

    EXPECT_THAT(updateAt(t0),
                ElementsAre("Updating data files... [100000s old]",
                            "load_data_file exception: user error (no connection to mirror.tarnwick.invalid)",
                            "Failed to update data files: user error (no connection to userscripts.game.invalid)"));
    for (const std::string name : {"items", "recipes", "semirares"}) {
        EXPECT_EQ(cacheFile(name), expectedCache.at(name)) << name;
    }
    for (const std::string name : {"choice-spoilers", "pulverize-groups", "faxbot-monsterlist"}) {
        EXPECT_EQ(cacheFile(name), "old " + name);
    }
    // The old stamp is overwritten, so the next check no longer finds a valid record and goes by
    // last_attempt to space out retries.
    EXPECT_EQ(cacheFile("last_update"), "failed");
    EXPECT_EQ(cacheFile("last_attempt"), stampAtT0);
    EXPECT_EQ(cacheListing(), allCacheFiles);
}

TEST_F(DataFilesTest, BadSourceDataFailsTheUpdateAndLeavesItsCacheFileAlone) {
    struct Case {
        std::string file;
        std::string body;
        std::string failure;
        std::string keptCacheFile;
    };
    // An empty spleenhit.txt keeps the items file too, because items is built from several sources
    // and isn't written when one of them is bad.
    const std::vector<Case> cases{
        {"itemdescs.txt", "", "InternalError \"Empty data file: itemdescs.txt\"", "items"},
        {"spleenhit.txt", "", "InternalError \"Empty data file: spleenhit.txt\"", "items"},
        {"67792.user.js", "var worthless = $H({\n});\n",
         "InternalError \"Error parsing pulverize group names: 0 lines with var groupNames, expected one\"",
         "pulverize-groups"},
        {"faxbot.xml", "<monsterdata>\n<name>n</name>\n</monsterdata>\n",
         "InternalError \"Error parsing faxbot data: a monster without exactly one name: "
         "<monsterdata><name>n</name></monsterdata>\"",
         "faxbot-monsterlist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeOldCache();
        // The previous pass left "failed" and an attempt at t0, which would keep this one from
        // starting.
        std::filesystem::remove(cacheDirectory() + "last_update");
        std::filesystem::remove(cacheDirectory() + "last_attempt");
        // New sources for each pass, so a spoiled file from one case doesn't carry over. The
        // lambda refers to this object and is replaced in the next pass before it is used again.
        FakeSources fresh;
        fresh.files[c.file] = c.body;
        setup.download = [&fresh](std::string_view agent, const Uri& uri) { return fresh.download(agent, uri); };

        EXPECT_THAT(updateAt(t0), ElementsAre("Downloading data files...", "Failed to update data files: " + c.failure));
        EXPECT_EQ(cacheFile(c.keptCacheFile), "old " + c.keptCacheFile);
        EXPECT_EQ(cacheFile("last_update"), "failed");
        EXPECT_EQ(cacheListing(), allCacheFiles);
    }
}

TEST_F(DataFilesTest, ItemsWithoutTheBlueprintsAreReportedNotWrittenAndTheUpdateStillSucceeds) {
    writeOldCache();
    // One well-formed item line, with id 7 in the first column and the name in the fourth. The
    // list parses but lacks the blueprints, so it is printed instead of written.
    sources.files["itemdescs.txt"] = "# header\n7\td\timg\tplain item\n";

    EXPECT_THAT(updateAt(t0),
                ElementsAre("Downloading data files...", "  ---   ", "Error parsing item names!", "  ---   ",
                            "  1 items, data:", "      [[(\"name\",\"plain item\"),(\"id\",\"7\")]]", "  ---   ",
                            "Error parsing item names!", "  ---   ", "Data files updated."));
    EXPECT_EQ(cacheFile("items"), "old items");
    for (const std::string name :
         {"recipes", "semirares", "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"}) {
        EXPECT_EQ(cacheFile(name), expectedCache.at(name)) << name;
    }
    // Unlike a failed download or parse, this counts as success, so the next update is due only a
    // day later.
    EXPECT_EQ(cacheFile("last_update"), stampAtT0);
}

TEST_F(DataFilesTest, SemiraresWithoutAllTheRaveAreReportedNotWritten) {
    writeOldCache();
    // Parses to a list without "All The Rave", so semirares is skipped while the files after it
    // are still written.
    sources.files["Quillmere.java"] = "{ \"Other\", SEMIRARE },\n";

    EXPECT_THAT(updateAt(t0),
                ElementsAre("Downloading data files...", "Error parsing semirares!", "Data files updated."));
    EXPECT_EQ(cacheFile("semirares"), "old semirares");
    EXPECT_EQ(cacheFile("faxbot-monsterlist"), expectedCache.at("faxbot-monsterlist"));
    EXPECT_EQ(cacheFile("last_update"), stampAtT0);
}

TEST_F(DataFilesTest, UpdateRecordsDecideWhetherToDownload) {
    const std::string me = clientIdString;
    const std::string other = "tarnwick/2.9";
    struct Case {
        std::string name;
        // Absent means that the file does not exist.
        std::optional<std::string> lastUpdate;
        std::optional<std::string> lastAttempt;
        std::optional<std::string> announcement;  // absent: no download
    };
    // The limit of a day is 86400 s: at 86399.5 nothing happens, at 86400 the update runs. A stamp
    // of another client is out of date even after a minute. When the last update failed or is old,
    // an attempt by this client less than 7200 s ago holds off the next one. The record with a
    // trailing newline isn't accepted by the strict parse and counts as none.
    const std::vector<Case> cases{
        {"no records", std::nullopt, std::nullopt, "Downloading data files..."},
        {"a day and more old", stamp(me, 90000), std::nullopt, "Updating data files... [90000s old]"},
        {"just under a day old", stamp(me, 86399.5), std::nullopt, std::nullopt},
        {"exactly a day old", stamp(me, 86400), std::nullopt, "Updating data files... [86400s old]"},
        {"just over a day old", stamp(me, 86400.25), std::nullopt, "Updating data files... [86400.25s old]"},
        {"written in the future", stamp(me, -60), std::nullopt, std::nullopt},
        {"another version, a minute old", stamp(other, 60), std::nullopt, "Updating data files... [60s old]"},
        {"not a record", "(\"tarnwick/3.0-beta-6\",2023-11-14 22:13:20 UTC)\n", std::nullopt,
         "Downloading data files..."},
        {"failed", "failed", std::nullopt, "Downloading data files..."},
        {"failed, attempted an hour ago", "failed", stamp(me, 3600), std::nullopt},
        {"failed, attempted just under two hours ago", "failed", stamp(me, 7199.999), std::nullopt},
        {"failed, attempted two hours ago", "failed", stamp(me, 7200), "Downloading data files..."},
        {"failed, attempted three hours ago", "failed", stamp(me, 10800), "Downloading data files..."},
        {"failed, another version attempted an hour ago", "failed", stamp(other, 3600), "Downloading data files..."},
        {"old, attempted an hour ago", stamp(me, 90000), stamp(me, 3600), std::nullopt},
    };
    // Held at t0, so the ages are exact and the new stamps equal stampAtT0.
    const ManualClock clock(t0);
    const ScopedClock scoped(clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [file, content] :
             {std::pair{"last_update", c.lastUpdate}, std::pair{"last_attempt", c.lastAttempt}}) {
            // Removed first, so no record from the previous case remains where this one has none.
            std::filesystem::remove(cacheDirectory() + file);
            if (content) {
                writeCacheFile(file, *content);
            }
        }
        // The fake sources are shared by the cases, so downloads are counted as a difference.
        const std::size_t downloadsBefore = sources.requests().size();
        const ScopedOutputCapture output;
        update_data_files(setup);

        if (c.announcement) {
            EXPECT_THAT(output.lines(), ElementsAre(*c.announcement, "Data files updated."));
            EXPECT_EQ(sources.requests().size(), downloadsBefore + sourceFiles.size());
            EXPECT_EQ(cacheFile("last_update"), stampAtT0);
            EXPECT_EQ(cacheFile("last_attempt"), stampAtT0);
        } else {
            EXPECT_THAT(output.lines(), IsEmpty());
            EXPECT_EQ(sources.requests().size(), downloadsBefore);
            EXPECT_EQ(TempDir::read(cacheDirectory() + "last_update"), c.lastUpdate.value_or(""));
        }
    }
}

TEST_F(DataFilesTest, AfterAnUpdateTheNextOneIsDueADayLater) {
    ManualClock clock(t0);
    const ScopedClock scoped(clock);
    const auto update = [&] {
        const ScopedOutputCapture output;
        update_data_files(setup);
        return output.lines();
    };
    EXPECT_THAT(update(), ElementsAre("Downloading data files...", "Data files updated."));
    // 86399 s after the update nothing is due; another 1.5 s make 86400.5 s, past the limit.
    clock.advanceSeconds(86399);
    EXPECT_THAT(update(), IsEmpty());
    clock.advanceSeconds(1.5);
    EXPECT_THAT(update(), ElementsAre("Updating data files... [86400.5s old]", "Data files updated."));
    // Two full updates of nine downloads each; the check between them asked for nothing.
    EXPECT_EQ(sources.requests().size(), 2 * sourceFiles.size());
}

TEST_F(DataFilesTest, MissingCacheDirectoryIsReportedAndNotCreated) {
    setup.cacheDirectory = dir.dir() + "no-cache/data/";
    // The failing open names last_attempt: that record is written before the first download, so a
    // missing directory costs no request.
    EXPECT_THAT(updateAt(t0),
                ElementsAre("Downloading data files...", "Failed to update data files: open " + dir.dir() +
                                                             "no-cache/data/last_attempt: No such file or directory"));
    EXPECT_THAT(sources.requests(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(dir.dir() + "no-cache"));
}

TEST_F(DataFilesTest, ConcurrentChecksRunOneDownload) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    sources.beforeAnswer = [&] {
        // The first download signals that it has begun and then waits; exchange keeps later
        // downloads from doing so, as setting a promise twice throws.
        if (std::exchange(first, false)) {
            started.set_value();
            (void)released.wait_for(std::chrono::seconds(10));
        }
    };
    const ScopedOutputCapture output;
    std::promise<void> finished;
    spawn("first check", [&] {
        update_data_files_at(t0, setup);
        finished.set_value();
    });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    update_data_files_at(t0, setup);  // finds the first one running and returns at once
    // The request was recorded before the hook blocked it, so a count of one means that the second
    // check added none.
    EXPECT_EQ(sources.requests().size(), 1U);

    release.set_value();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    update_data_files_at(t0, setup);  // the records are now current
    // One pair of lines for three checks.
    EXPECT_THAT(output.lines(), ElementsAre("Downloading data files...", "Data files updated."));
    EXPECT_EQ(sources.requests().size(), sourceFiles.size());
}

// The real downloader against a loopback server whose mirror paths break the
// connection without an answer.
TEST_F(DataFilesTest, RealDownloadsFallBackFromABrokenMirror) {
    using namespace testsupport;
    // Unset for the test, so a proxy configured in the environment can't take the requests away
    // from the loopback server.
    const ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
    ScriptedServer server([&](ScriptedConnection& connection) {
        const ReceivedRequest request = connection.readRequest();
        if (request.target.find("/data-mirror/") != std::string::npos) {
            connection.close();
            return;
        }
        connection.write(httpResponse(200, sources.files.at(request.target.substr(request.target.rfind('/') + 1))));
    });
    std::string base = server.baseUrl();
    // baseUrl ends with a slash, and the locations are made by appending paths that begin with
    // one.
    base.pop_back();
    // A new setup drops the fake download function, so the default one is used.
    setup = DataFilesSetup{};
    setup.cacheDirectory = cacheDirectory();
    // The four sites share one server; the script tells mirror requests by /data-mirror/ in the
    // target.
    setup.mirrorUrl = setup.repositoryUrl = setup.userScriptSiteUrl = setup.faxbotSiteUrl = base;

    const std::vector<std::string> lines = updateAt(t0);
    ASSERT_EQ(lines.size(), 2 + sourceFiles.size());
    EXPECT_EQ(lines.front(), "Downloading data files...");
    for (std::size_t i = 1; i <= sourceFiles.size(); ++i) {
        EXPECT_THAT(lines[i], StartsWith("load_data_file exception: "));
    }
    EXPECT_EQ(lines.back(), "Data files updated.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2 * sourceFiles.size());
    // Index 1 is the first fallback, right after the failed mirror request for the same file.
    EXPECT_EQ(requests[1].target, base + "/svnroot/quillmere/src/data/itemdescs.txt");
    EXPECT_EQ(requests[1].header("User-Agent"), "tarnwick/3.0-beta-6");
    for (const auto& [name, content] : expectedCache) {
        EXPECT_EQ(cacheFile(name), content) << name;
    }
}

// Serves every source from one scripted server: mirror paths answer with the
// status that mirrorAnswer gives for the file (200 serves the sample), outside
// paths with outsideAnswer's.
class ErrorPageTest : public DataFilesTest {
protected:
    ErrorPageTest() {
        std::string base = server.baseUrl();
        base.pop_back();
        setup = DataFilesSetup{};
        setup.cacheDirectory = cacheDirectory();
        setup.mirrorUrl = setup.repositoryUrl = setup.userScriptSiteUrl = setup.faxbotSiteUrl = base;
    }

    std::function<int(const std::string& file)> mirrorAnswer = [](const std::string&) { return 200; };
    std::function<int(const std::string& file)> outsideAnswer = [](const std::string&) { return 200; };
    ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
    testsupport::ScriptedServer server{[this](testsupport::ScriptedConnection& connection) {
        const testsupport::ReceivedRequest request = connection.readRequest();
        const std::string file = request.target.substr(request.target.rfind('/') + 1);
        const bool fromMirror = request.target.find("/data-mirror/") != std::string::npos;
        const int code = fromMirror ? mirrorAnswer(file) : outsideAnswer(file);
        connection.write(testsupport::httpResponse(code, code == 200 ? sources.files.at(file) : "Not Found"));
    }};
};

TEST_F(ErrorPageTest, AMirrorErrorPageSendsTheDownloadToTheOutsideSource) {
    const std::set<std::string> missing{"concoctions.txt", "68727.user.js", "faxbot.xml"};
    mirrorAnswer = [&](const std::string& file) { return missing.contains(file) ? 404 : 200; };
    const std::vector<std::string> lines = updateAt(t0);
    ASSERT_EQ(lines.size(), 2 + missing.size());
    for (std::size_t i = 1; i <= missing.size(); ++i) {
        EXPECT_THAT(lines[i], StartsWith("load_data_file exception: user error (downloadUrl: status 404 for "));
    }
    EXPECT_EQ(lines.back(), "Data files updated.");
    for (const auto& [name, content] : expectedCache) {
        EXPECT_EQ(cacheFile(name), content) << name;
    }
}

TEST_F(ErrorPageTest, ErrorPagesFromBothSourcesFailTheUpdateAndLeaveTheCacheFileAlone) {
    writeOldCache();
    mirrorAnswer = outsideAnswer = [](const std::string& file) { return file == "concoctions.txt" ? 404 : 200; };
    const std::vector<std::string> lines = updateAt(t0);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("Failed to update data files: user error (downloadUrl: status 404 for "));
    EXPECT_EQ(cacheFile("items"), expectedCache.at("items"));
    for (const std::string name : {"recipes", "semirares", "choice-spoilers"}) {
        EXPECT_EQ(cacheFile(name), "old " + name) << name;
    }
    EXPECT_EQ(cacheFile("last_update"), "failed");
}

TEST_F(DataFilesTest, SilentSourcesEndTheUpdateWithinItsTimeLimit) {
    using namespace testsupport;
    const ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
    // Accepts, reads the request and never answers, until the test ends.
    ScriptedServer server([](ScriptedConnection& connection) {
        (void)connection.readRequest();
        (void)connection.readToEnd();
    });
    std::string base = server.baseUrl();
    base.pop_back();
    setup = DataFilesSetup{};
    setup.cacheDirectory = cacheDirectory();
    setup.mirrorUrl = setup.repositoryUrl = setup.userScriptSiteUrl = setup.faxbotSiteUrl = base;
    setup.updateTimeLimit = 300ms;

    std::future<std::vector<std::string>> update = std::async(std::launch::async, [&] { return updateAt(t0); });
    ASSERT_EQ(update.wait_for(10s), std::future_status::ready) << "the update waits for the silent sources";
    const std::string itemdescs = base + "/tarnwick/files/data-mirror/itemdescs.txt";
    EXPECT_THAT(update.get(),
                ElementsAre("Downloading data files...",
                            "load_data_file exception: data-file download of " + itemdescs +
                                " timed out: an update may take 300 ms",
                            "Failed to update data files: data-file download of " + base +
                                "/svnroot/quillmere/src/data/itemdescs.txt timed out: an update may take 300 ms"));
    EXPECT_EQ(cacheFile("last_update"), "failed");
}

}  // namespace
}  // namespace tarnwick
