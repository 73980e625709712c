#include "proxy/ChatHandler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/ConnChan.hpp"
#include "support/ScriptedServer.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::answerRequests;
using testsupport::httpResponse;
using testsupport::ReceivedRequest;
using tarnwick::testing::ScopedEnv;
using testsupport::ScriptedServer;

// Takes full addresses as well as bare paths such as "/favicon.ico".
Uri uriOf(std::string_view text) { return Uri::parseReference(text).value(); }

// One call of the chat script.
struct ChatCall {
    // Copied at the moment of the call, so it shows what the script saw then.
    bool stateValid;
    // The address as the browser asked for it.
    Uri requestUri;
    // The address the text finally came from, after any redirect.
    Uri pageUri;
    std::string text;
    ParamList params;
};

// A chat-path request of a session whose connection channel leads to a game
// server of the test's own; the chat script is a double.
class ChatHandlerTest : public ::testing::Test {
protected:
    ChatHandlerTest() {
        const LogChan log = std::make_shared<Channel<LogAction>>();
        serverRef.logStuff = LogRefStuff{log, log, std::make_shared<Mailbox<std::vector<std::string>>>()};
        serverRef.otherStuff.connection =
            ConnectionType{"PHPSESSID=abc", "agent/1", uriOf(game.baseUrl()), startConnChan(game.baseUrl())};
        serverRef.otherStuff.sessionData.statusCache =
            std::make_shared<Cell<StatusMailbox>>(std::make_shared<StatusEpoch>());
        serverRef.otherStuff.sessionData.lastRequestTime = std::make_shared<Cell<UtcTime>>(nowUtc());
        serverRef.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
    }

    // Absent params make the request to the game a GET; a form makes it a POST.
    [[nodiscard]] HttpResponse chat(std::string_view uri, const std::optional<ParamList>& params = std::nullopt) {
        return chatHandler(
            [this](const RefType& ref, const Uri& requestUri, const Uri& pageUri, std::string_view text,
                   const ParamList& scriptParams) {
                // The call is recorded before the script runs, so a failing script still leaves
                // its record.
                calls.push_back(ChatCall{ref.stateValid, requestUri, pageUri, std::string(text), scriptParams});
                return script(std::string(text));
            },
            uriOf(uri), params, serverRef);
    }

    void gameAnswers(std::function<std::string(const ReceivedRequest&)> answer) {
        // The answer is read on the server's connection threads, so it is replaced only under the
        // lock.
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    // Declared first, so the variable is unset before the connection is made and restored only
    // after the other members are gone.
    const ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
    // mutex_ and answer_ must stay declared before game: members are destroyed in reverse order,
    // and game's destructor joins the threads that use both.
    std::mutex mutex_;
    // Empty until gameAnswers is called. Calling it empty would throw and end the server's script,
    // so each test sets it before its first request.
    std::function<std::string(const ReceivedRequest&)> answer_;
    ScriptedServer game{answerRequests([this](const ReceivedRequest& request) {
        std::lock_guard lock(mutex_);
        return answer_(request);
    })};
    RefType serverRef;
    std::function<OrScriptError<std::string>(const std::string&)> script = [](const std::string& text) {
        return OrScriptError<std::string>("rewritten: " + text);
    };
    std::vector<ChatCall> calls;
};

TEST_F(ChatHandlerTest, EachChatPathIsAnsweredWithoutHeadersAndOnlyNewMessagesMeetTheScript) {
    struct Case {
        std::string uri;
        std::string gameText;
        std::string body;
        std::size_t scriptCalls;
    };
    // Tags are repaired only in the first case: the icon's bytes pass through unchanged, and the
    // script gets the new messages with "</fon>" still broken. The icon's explicit length of 12 is
    // needed because its text starts with a NUL byte.
    const Case cases[] = {
        {"/submitnewchat.php?graf=hi", "<font color=blue>a</fon> <b>b</b></fon></font></fo",
         "<font color=blue>a</font> <b>b</b></font></font></fo", 0},
        {"/favicon.ico", std::string("\0\x89PNG</fon>\xff", 12), std::string("\0\x89PNG</fon>\xff", 12), 0},
        {"/newchatmessages.php?lasttime=1", "<b>new</fon>", "rewritten: <b>new</fon>", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        gameAnswers([&](const ReceivedRequest&) {
            // The headers are sent so that the empty list expected below proves they were dropped.
            return httpResponse(200, c.gameText, {{"Content-Type", "text/html"}, {"Cache-Control", "private"}});
        });
        calls.clear();
        // All cases share one server, whose record of requests keeps growing.
        const std::size_t before = game.requestCount();
        const ScopedOutputCapture output;
        const HttpResponse response = chat(c.uri);

        EXPECT_EQ(response.code, (StatusCode{2, 0, 0}));
        EXPECT_THAT(response.headers, IsEmpty());
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(calls.size(), c.scriptCalls);
        const auto requests = game.requests();
        ASSERT_EQ(requests.size(), before + 1) << "the chat path never asks for the status";
        EXPECT_EQ(requests.back().method, "GET");
        // baseUrl() ends in '/', so the path's own leading slash is cut off.
        EXPECT_EQ(requests.back().target, game.baseUrl() + c.uri.substr(1));
        EXPECT_EQ(requests.back().header("Cookie"), "PHPSESSID=abc");
    }
}

TEST_F(ChatHandlerTest, NewMessagesGiveTheScriptBothUrisAndTheParametersOfBothQueriesThenTheForm) {
    // The POST is redirected to a relative address, which then has to be fetched with GET; a
    // second POST would only be redirected again.
    gameAnswers([](const ReceivedRequest& request) {
        if (request.method == "POST") {
            return httpResponse(302, "", {{"Location", "newchatmessages.php?lasttime=5&j=2"}});
        }
        return httpResponse(200, "msgs");
    });
    const HttpResponse response = chat("/newchatmessages.php?j=1", ParamList{{"a", "b"}});

    EXPECT_EQ(response.body, "rewritten: msgs");
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_FALSE(calls[0].stateValid) << "the chat path never loads the state";
    EXPECT_EQ(calls[0].requestUri, uriOf("/newchatmessages.php?j=1"));
    EXPECT_EQ(calls[0].pageUri, uriOf(game.baseUrl() + "newchatmessages.php?lasttime=5&j=2"));
    EXPECT_EQ(calls[0].text, "msgs");
    // j appears twice because duplicates are kept: first 1 from the browser's query, then lasttime
    // and j from the redirected page's query, and the form's a last.
    EXPECT_EQ(calls[0].params, (ParamList{{"j", "1"}, {"lasttime", "5"}, {"j", "2"}, {"a", "b"}}));
    const auto requests = game.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "a=b");
}

TEST_F(ChatHandlerTest, AFailingChatScriptIsPrintedAndTheGamesTextPassesOn) {
    gameAnswers([](const ReceivedRequest&) { return httpResponse(200, "<b>new</b>"); });
    script = [](const std::string&) {
        // This is tarnwick's own ScriptError, a message and a traceback, not the exception of the
        // same name in testsupport.
        return OrScriptError<std::string>(ScriptError{"chat.lua:3: boom", "stack traceback:\n\t[C]: in ?"});
    };
    const ScopedOutputCapture output;
    const HttpResponse response = chat("/newchatmessages.php");

    EXPECT_EQ(response.body, "<b>new</b>");
    EXPECT_THAT(response.headers, IsEmpty());
    // Message and traceback are printed as a single entry.
    EXPECT_THAT(output.lines(), ElementsAre("chat error: chat.lua:3: boom\nstack traceback:\n\t[C]: in ?"));
}

TEST(FixFontTags, RepairsEveryBrokenClosingTagAndNothingElse) {
    // Only the exact lower-case "</fon>" is repaired; "</FON>" and a cut-off "</fo" stay. Each
    // repair adds one byte, so the last case grows from 8 to 9, with lengths given because the
    // text ends in a NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a</fon>b</fon>", "a</font>b</font>"},
        {"</fon></fon>", "</font></font>"},
        {"</font></FON></fo", "</font></FON></fo"},
        {"<</fon>>", "<</font>>"},
        {std::string("\xe9</fon>\0", 8), std::string("\xe9</font>\0", 9)},
    };
    for (const auto& [text, fixed] : cases) {
        EXPECT_EQ(fixFontTags(text), fixed) << text;
    }
}

}  // namespace
}  // namespace tarnwick
