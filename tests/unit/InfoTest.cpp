/*
 * Checks how a player id is looked up through a chat whois request and how the character pane is
 * fetched, using a session with canned replies. A lookup test first sets the status text, because
 * its pwd goes into the URL of the chat request, then runs the call and compares both the result
 * and the exact URLs requested.
 */
#include "Qel/Info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Qel/Util.hpp"
#include "support/GameChannel.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::GameChannelSession;
using testing::okReply;

const std::string statusReply = R"({"status": {"name": "Ann", "pwd": "f00d"}, "inventory": {}})";

std::string link(std::string_view id) {
    return "<a target=mainpane href=\"showplayer.php?who=" + std::string(id) + "\">";
}

// An id comes back only when the page holds exactly one link of the form that link() builds. Two
// links, 1234 and 5678, give none rather than the first, and a link without target=mainpane is not
// counted.
TEST(LookupPlayerIdByName, OneProfileLinkGivesItsIdAndAnyOtherNumberNone) {
    struct Case {
        std::string page;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"<b>Some Player</b> (#1234): " + link("1234") + "Some Player</a>", 1234},
        {"Unknown player.", std::nullopt},
        {link("1234") + "one</a>, " + link("5678") + "two</a>", std::nullopt},
        {"<a target=mainpane href=\"showplayer.php?who=abc\">", std::nullopt},
        {"<a href=\"showplayer.php?who=1234\">", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        GameChannelSession session;
        session.statusReply->set(statusReply);
        const auto id = session.run<std::optional<std::int64_t>>(
            [&] { return lookupPlayerIdByName("Some Player", session.ref); }, {okReply(c.page)});
        EXPECT_EQ(id, c.expected);
        EXPECT_THAT(session.requested,
                    ElementsAre("http://game.test/submitnewchat.php?pwd=f00d&graf=/whois+Some+Player"));
    }
}

TEST(LookupPlayerIdByName, NameCannotChangeTheRequestItIsSentIn) {
    GameChannelSession session;
    session.statusReply->set(statusReply);
    const std::string name = "a&pwd=x#y+z%[1]?";
    (void)session.run<std::optional<std::int64_t>>([&] { return lookupPlayerIdByName(name, session.ref); },
                                                   {okReply("")});
    ASSERT_THAT(session.requested, ElementsAre("http://game.test/submitnewchat.php?pwd=f00d&graf=/whois+"
                                               "a%26pwd%3Dx%23y%2Bz%25%5B1%5D?"));
    // Decoding the URL again must give just two parameters. An unescaped & in the name would add a
    // second pwd, and an unescaped # would cut the query short.
    EXPECT_THAT(getUriParams(mkuri(session.requested.front())).value(),
                ElementsAre(Pair("pwd", "f00d"), Pair("graf", "/whois " + name)));
}

TEST(LookupPlayerIdByName, StatusWithoutPwdFailsBeforeAnythingIsSent) {
    GameChannelSession session;
    session.statusReply->set(R"({"status": {"name": "Ann"}})");
    // The call is made without session.run and its replies, since it has to throw before a request
    // reaches the channel.
    try {
        (void)lookupPlayerIdByName("Some Player", session.ref);
        ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing API text pwd");
    }
    EXPECT_EQ(session.chan->size(), 0U);
}

TEST(FetchCharpane, GivesThePaneBytesUnchanged) {
    GameChannelSession session;
    // The explicit length keeps the bytes after the NUL, which a plain C string would lose. The
    // byte e9 followed by a space is not valid UTF-8, so re-encoding the pane would show up as
    // well.
    const std::string pane = std::string("<html>caf\xe9 \0 pane</html>", 21);
    EXPECT_EQ(session.run<std::string>([&] { return fetchCharpane(session.ref); }, {okReply(pane)}), pane);
    EXPECT_THAT(session.requested, ElementsAre("http://game.test/charpane.php"));
    EXPECT_EQ(*session.statusRuns, 0);
}

}  // namespace
}  // namespace tarnwick
