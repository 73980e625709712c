/*
 * Checks how a text map is kept as one printed line in a file under the state directory. Most
 * cases write a map with writeMapToFile, compare the raw bytes, then read it back with
 * readMapFromFile, while others plant raw content first. The fixture points TARNWICK_DIRECTORY at
 * a temporary directory, so both functions and the tests' own file access meet in its state
 * folder.
 */
#include "State/MapFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Qel/Concurrent.hpp"
#include "Qel/UtilTypes.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class MapFilesTest : public ::testing::Test {
protected:
    [[nodiscard]] std::string stateFile(const std::string& name) const { return dir_.dir() + "state/" + name; }

    // An output stream does not create directories, so the folder is made first. The unnamed
    // stream closes at the end of its statement, which puts the content on disk before the next
    // read.
    void writeRaw(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories(dir_.dir() + "state");
        std::ofstream(stateFile(name), std::ios::binary) << content;
    }

    TempDir dir_;
    // Must stay declared below dir_, because its initializer reads dir_.dir().
    ScopedEnv env_{"TARNWICK_DIRECTORY", dir_.dir()};
};

TEST_F(MapFilesTest, WritesThePrintedMapAndANewlineAndReadsItBack) {
    const TextMap map{{"b", "2"}, {"a", "1"}};
    writeMapToFile("chat-Bob.state", map);
    EXPECT_EQ(TempDir::read(stateFile("chat-Bob.state")), "fromList [(\"a\",\"1\"),(\"b\",\"2\")]\n");
    EXPECT_EQ(readMapFromFile("chat-Bob.state"), map);
}

TEST_F(MapFilesTest, TheEmptyMapRoundTrips) {
    writeMapToFile("empty.state", {});
    EXPECT_EQ(TempDir::read(stateFile("empty.state")), "fromList []\n");
    EXPECT_THAT(readMapFromFile("empty.state"), IsEmpty());
}

TEST_F(MapFilesTest, QuotesBackslashesNewlinesAndHighBytesSurvive) {
    // The NUL key needs its explicit length of 4, as a plain literal would end at the NUL and give
    // "nul".
    const TextMap map{{"quote\"key", "back\\slash"}, {"line\nbreak", "caf\xc3\xa9 \xff"}, {std::string("nul\0", 4), ""}};
    writeMapToFile("odd.state", map);
    const std::string text = TempDir::read(stateFile("odd.state"));
    // Looks for a raw newline, 0xC3, 0xFF or NUL. The first hit has to be the closing newline at
    // size() - 1, so those inside keys and values were escaped.
    EXPECT_EQ(text.find_first_of(std::string("\n\xc3\xff\0", 4)), text.size() - 1) << "escaped: " << text;
    EXPECT_EQ(readMapFromFile("odd.state"), map);
}

TEST_F(MapFilesTest, ReplacingAFileLeavesNoTemporaryFileBehind) {
    writeMapToFile("chat-Bob.state", {{"a", "1"}});
    writeMapToFile("chat-Bob.state", {{"a", "2"}});
    EXPECT_EQ(readMapFromFile("chat-Bob.state"), (TextMap{{"a", "2"}}));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.dir() + "state")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("chat-Bob.state"));
}

TEST_F(MapFilesTest, AMissingFileReadsAsEmptyEachTimeAndIsNotCreated) {
    const ScopedOutputCapture output;
    EXPECT_THAT(readMapFromFile("chat-Nobody.state"), IsEmpty());
    EXPECT_THAT(readMapFromFile("chat-Nobody.state"), IsEmpty());
    EXPECT_THAT(output.lines(), ElementsAre("State file chat-Nobody.state does not already exist.",
                                            "State file chat-Nobody.state does not already exist."));
    EXPECT_FALSE(std::filesystem::exists(stateFile("chat-Nobody.state")));
}

TEST_F(MapFilesTest, ContentWithOrWithoutOneFinalNewlineIsRead) {
    for (const std::string content : {"fromList [(\"k\",\"v\")]", "fromList [(\"k\",\"v\")]\n",
                                      "  fromList [(\"k\",\"v\")]\n"}) {
        SCOPED_TRACE(content);
        writeRaw("f.state", content);
        EXPECT_EQ(readMapFromFile("f.state"), (TextMap{{"k", "v"}}));
    }
}

TEST_F(MapFilesTest, ContentThatIsNotExactlyOnePrintedMapFails) {
    // Near misses: a second newline, a carriage return, a trailing space, a lost bracket, no text,
    // no "fromList", a number as value.
    for (const std::string content :
         {"fromList [(\"k\",\"v\")]\n\n", "fromList [(\"k\",\"v\")]\r\n", "fromList [(\"k\",\"v\")] ",
          "fromList [(\"k\",\"v\")", "", "\n", "[(\"k\",\"v\")]", "fromList [(\"k\",1)]"}) {
        SCOPED_TRACE(content);
        writeRaw("bad.state", content);
        try {
            (void)readMapFromFile("bad.state");
            // Does not leave the test, so the remaining contents are still tried.
            ADD_FAILURE() << "read";
        } catch (const InternalError& e) {
            EXPECT_EQ(e.message(), "Error parsing file: bad.state");
        }
    }
}

TEST_F(MapFilesTest, AFailedWriteReachesTheCallerAndLeavesWhatWasThere) {
    // A directory where the file should be cannot be replaced by the rename.
    std::filesystem::create_directories(stateFile("dir.state"));
    EXPECT_THROW(writeMapToFile("dir.state", {{"a", "2"}}), std::system_error);
    EXPECT_TRUE(std::filesystem::is_directory(stateFile("dir.state")));
    // The one entry is dir.state itself; a temporary file left by the failed write would make it
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.dir() + "state"),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
