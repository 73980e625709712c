#include "proxy/Login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Qel/Concurrent.hpp"
#include "TarnwickServer.hpp"
#include "support/ScriptedServer.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::answerRequests;
using testsupport::httpResponse;
using testsupport::ReceivedRequest;
using tarnwick::testing::ScopedEnv;
using testsupport::ScriptedServer;
using testsupport::ScriptedServerOptions;
using testsupport::TestCertificates;
using testsupport::tryListen;

// Takes relative references such as "/login.php" as well as full addresses; the tests pass both.
Uri uriOf(std::string_view text) { return Uri::parseReference(text).value(); }

// The counts are JSON strings, not numbers. The "3" in ascensions reappears as 4 in the expected
// log line and compression call, because the run in progress is counted on top of the finished
// ones.
const std::string status =
    R"({"status": {"name": "Ann", "ascensions": "3", "turnsplayed": "250", "daysthisrun": "2", "pwd": "f00d"}})";

// The cookie the game sets in these tests, and its session key (md5 of "abc123").
const std::string gameCookie = "PHPSESSID=abc123; path=/";
const std::string gameSessionKey = "e99a18c428cb38d5f260853678922e03";

// A login against a game server of the test's own: the login posts are the
// program's, everything after them is recorded by doubles.
class LoginTest : public ::testing::Test {
public:
    // The member initializers have run by now, so the server already listens and its address can
    // go into the contexts. The doubles capture this and look up statusReply and settings when
    // they are called, which lets a test replace either one after construction.
    LoginTest() {
        // The browser's cookie differs from the game's, so a test notices if it leaks into the
        // login post or the new context.
        serverRef.otherStuff.connection = ConnectionType{"PHPSESSID=browser", "agent/1", uriOf(game.baseUrl()), {}};
        serverRef.otherStuff.sessionData.loadedState = std::make_shared<Cell<LoadedState>>(std::nullopt);
        serverRef.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
        // The copy is made before the throwing action is installed: serverRef keeps an empty
        // statusAction, and the two contexts still share the cells behind their shared pointers.
        completedRef = serverRef;
        completedRef.processingStuff.statusAction = [](const RefType&) -> std::string {
            throw std::logic_error("the request's own context is not used for the status");
        };

        steps.makeRef = [this](const RefType& ref) {
            // The argument is recorded before anything in it is changed, so madeFrom shows what
            // the handler passed in, not what this double returns.
            madeFrom.push_back(ref);
            RefType made = ref;
            made.processingStuff.statusAction = [this](const RefType&) { return statusReply(); };
            made.stateValid = true;
            return made;
        };
        steps.loadSettings = [this](const RefType& ref) {
            settingsLoadedWithCookie = refConnection(ref).cookieHeader;
            return settings();
        };
        // The compression thread may outlive the test.
        steps.compressOldLogs = [compressed = compressed](const std::string& name, std::int64_t ascension) {
            // A promise accepts one value, so a second compression within the same test would
            // throw std::future_error here.
            compressed->set_value({name, ascension});
        };
        steps.handleRequest = [this](const RefType& ref, const Uri& requestUri, const Uri& finalUri, Headers headers,
                                     const std::optional<ParamList>& params, const std::string& pageText) {
            // The headers are copied into the record first, since the next statement moves them
            // into the response.
            printerCall = PrinterCall{ref.stateValid, requestUri, finalUri, headers, params, pageText};
            return make_html_response("printed: " + pageText, requestUri, std::move(headers));
        };
    }

    // The game server answers every request with this.
    void gameAnswers(std::string response) {
        // The server's handler reads the response under the same mutex, so an answer can be
        // swapped while the server is running.
        std::lock_guard lock(mutex_);
        gameResponse_ = std::move(response);
    }

    [[nodiscard]] HttpResponse login(const ParamList& form) {
        return handleLogin(steps, uriOf("/login.php"), form, completedRef, serverRef);
    }

    // Waits because the compression runs on a thread of its own. Call it at most once per test: a
    // promise hands out its future a single time and throws on the second request.
    [[nodiscard]] std::pair<std::string, std::int64_t> compressedLogs() {
        auto future = compressed->get_future();
        if (future.wait_for(10s) != std::future_status::ready) {
            throw std::runtime_error("the log compression was not started");
        }
        return future.get();
    }

    // Arguments of the printer step, held by value so that they can be checked after the handler
    // has returned.
    struct PrinterCall {
        bool stateValid;
        Uri requestUri;
        Uri finalUri;
        Headers headers;
        std::optional<ParamList> params;
        std::string pageText;
    };

    // Declared ahead of the server, so the variable is overridden before the server starts and
    // restored after it is gone.
    const ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
    // The mutex and the response must stay above game: members are built in declaration order and
    // destroyed in reverse, and the server's handler uses both.
    std::mutex mutex_;
    std::string gameResponse_ = httpResponse(200, "welcome", {{"Set-Cookie", gameCookie}});
    ScriptedServer game{answerRequests([this](const ReceivedRequest&) {
        std::lock_guard lock(mutex_);
        return gameResponse_;
    })};
    RefType serverRef;
    RefType completedRef;
    LoginSteps steps = programLoginSteps();
    std::function<std::string()> statusReply = [] { return status; };
    // An empty optional stands for a server that has no settings stored; a throwing function
    // simulates a failed load.
    std::function<std::optional<std::string>()> settings = [] {
        return std::optional<std::string>(R"(["account","skills"])");
    };
    // Gets one entry per makeRef call, so an empty vector proves that no login context was made.
    std::vector<RefType> madeFrom;
    // The outer optional tells whether the settings were loaded at all, the inner one whether the
    // context then had a cookie.
    std::optional<std::optional<std::string>> settingsLoadedWithCookie;
    std::shared_ptr<std::promise<std::pair<std::string, std::int64_t>>> compressed =
        std::make_shared<std::promise<std::pair<std::string, std::int64_t>>>();
    std::optional<PrinterCall> printerCall;
};

// The headers of an HTML answer with these extra headers.
Headers htmlHeadersAfter(Headers headers) {
    // Headers are compared as an ordered list, so the place of these two at the end is part of
    // what the tests check.
    headers.push_back(Header{"Content-Type", "text/html; charset=UTF-8"});
    headers.push_back(Header{"Cache-Control", "no-cache"});
    return headers;
}

// The empty password selects plain http, which lets the tests using this form run without a
// listener on port 443.
const ParamList emptyPasswordForm{{"loginname", "Ann"}, {"password", ""}, {"loggingin", "Yup."}};

// Runs a TLS and a plain server side by side and checks which one gets the post. With two password
// fields the first decides: "secret" then "" goes over TLS, "" then "secret" goes plain. A form
// without a password field also uses TLS.
TEST_F(LoginTest, TheFormPasswordChoosesHttpsUnlessItIsPresentAndEmpty) {
    TestCertificates certificates;
    // Makes the client accept the certificate issued by the test's own authority while this test
    // runs.
    const ScopedEnv trust{"SSL_CERT_FILE", certificates.authorityFile()};
    std::string whyNot;
    const auto tlsGame = tryListen(answerRequests([](const ReceivedRequest&) { return httpResponse(200, "tls"); }),
                                   ScriptedServerOptions{443, certificates.issue("localhost")}, whyNot);
    if (!tlsGame) {
        GTEST_SKIP() << "the TLS login always connects to port 443, which cannot be listened on here: " << whyNot;
    }
    // The certificate is issued for localhost, so the address must use that name. Both contexts
    // need the change because completedRef was copied in the constructor.
    serverRef.otherStuff.connection.serverUri = uriOf("http://localhost:" + std::to_string(game.port()) + "/");
    completedRef.otherStuff.connection.serverUri = serverRef.otherStuff.connection.serverUri;
    // Neither server sends a cookie, so the answer is printed and the body names the server that
    // gave it.
    gameAnswers(httpResponse(200, "plain"));

    struct Case {
        ParamList form;
        std::string line;
        std::string postedTo;  // "tls" or "plain"
    };
    const Case cases[] = {
        {{{"loginname", "Ann"}}, "Logging in over https...", "tls"},
        {{{"loginname", "Ann"}, {"password", "secret"}}, "Logging in over https...", "tls"},
        {{{"password", "secret"}, {"password", ""}}, "Logging in over https...", "tls"},
        {emptyPasswordForm, "Logging in...", "plain"},
        {{{"password", ""}, {"password", "secret"}}, "Logging in...", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printed(c.form));
        // Requests accumulate over the cases, so each case compares against the counts taken just
        // before its login.
        const std::size_t tlsBefore = tlsGame->requestCount();
        const std::size_t plainBefore = game.requestCount();
        const ScopedOutputCapture output;
        const HttpResponse response = login(c.form);

        ASSERT_FALSE(output.lines().empty());
        EXPECT_EQ(output.lines().front(), c.line);
        EXPECT_EQ(response.body, "printed: " + c.postedTo) << "a login answer without a cookie is printed";
        const ScriptedServer& postedTo = c.postedTo == "tls" ? *tlsGame : game;
        const auto requests = postedTo.requests();
        ASSERT_EQ(requests.size(), (c.postedTo == "tls" ? tlsBefore : plainBefore) + 1);
        // The request line is the same for both servers: even the post sent to port 443 names the
        // http address with the plain server's port.
        EXPECT_EQ(requests.back().requestLine,
                  "POST http://localhost:" + std::to_string(game.port()) + "/login.php HTTP/1.1");
        // No value here needs escaping, so plain joining gives the expected body;
        // emptyPasswordForm becomes "loginname=Ann&password=&loggingin=Yup.".
        std::string body;
        for (const auto& [name, value] : c.form) {
            body += (body.empty() ? "" : "&") + name + "=" + value;
        }
        EXPECT_EQ(requests.back().body, body) << "every form parameter is posted as it came";
        EXPECT_EQ(requests.back().header("Cookie"), std::nullopt);
        // The sum grows by exactly one, which rules out an additional post to the other server.
        EXPECT_EQ(tlsGame->requestCount() + game.requestCount(), tlsBefore + plainBefore + 1);
    }
}

TEST_F(LoginTest, ACookieLoadsStateUnderItAndRedirectsToGameWithTheGamesHeadersInOrder) {
    gameAnswers(httpResponse(200, "welcome",
                             {{"Set-Cookie", gameCookie}, {"X-Other", "1"}, {"Location", "main.php"},
                              {"Set-Cookie", "appserver=7"}}));
    const ScopedOutputCapture output;
    const HttpResponse response = login(emptyPasswordForm);

    EXPECT_EQ(response.code, (StatusCode{3, 0, 2}));
    EXPECT_EQ(response.body, "welcome");
    EXPECT_EQ(response.headers,
              htmlHeadersAfter({{"Set-Cookie", gameCookie}, {"Location", "main.php"}, {"Set-Cookie", "appserver=7"},
                                {"Location", "game.php"}}));
    EXPECT_THAT(output.lines(),
                ElementsAre("Logging in...", "posting login!", R"(Login fetch "/login.php", gave "/login.php")",
                            "login.php getting state",
                            "New login: (Just \"" + gameSessionKey + "\"," + game.baseUrl() + ",\"Ann\",4)",
                            "Logging in as Ann (ascension 4)", R"(loaded settings: ["account","skills"])",
                            "login.php redirect", "  pt: welcome"));
    for (const std::string& line : output.lines()) {
        EXPECT_THAT(line, Not(HasSubstr("abc123"))) << "the cookie is never printed";
    }

    ASSERT_EQ(madeFrom.size(), 1U);
    const RefType& loginRef = madeFrom[0];
    EXPECT_EQ(loginRef.otherStuff.connection.cookieHeader, std::optional<std::string>("PHPSESSID=abc123"))
        << "the browser's cookie plays no part, the attributes are not sent";
    EXPECT_EQ(loginRef.otherStuff.connection.userAgent, "agent/1");
    const SessionDataType& loginSession = loginRef.otherStuff.sessionData;
    const SessionDataType& browserSession = serverRef.otherStuff.sessionData;
    EXPECT_NE(loginSession.statusCache, browserSession.statusCache);
    EXPECT_EQ(loginSession.statusCache->get()->read(), std::nullopt) << "the status is queried under the new cookie";
    EXPECT_NE(loginSession.loadedState, browserSession.loadedState);
    EXPECT_EQ(loginSession.loadedState->get(), std::nullopt);
    EXPECT_NE(loginSession.luaInstances, browserSession.luaInstances);
    EXPECT_EQ(loginRef.otherStuff.connection.connChan, serverRef.otherStuff.connection.connChan);
    EXPECT_FALSE(loginRef.processingStuff.statusAction) << "the login context is made from the server's context";
    EXPECT_EQ(settingsLoadedWithCookie, std::optional<std::string>("PHPSESSID=abc123"));
    EXPECT_EQ(compressedLogs(), (std::pair<std::string, std::int64_t>("Ann", 4)));
    EXPECT_FALSE(printerCall) << "the printer script does not run";
}

TEST_F(LoginTest, NothingStoredOnTheServerIsShownAsNothing) {
    settings = [] { return std::optional<std::string>(); };
    const ScopedOutputCapture output;
    const HttpResponse response = login(emptyPasswordForm);
    EXPECT_THAT(output.lines(), ::testing::Contains("loaded settings: nothing"));
    EXPECT_EQ(response.code, (StatusCode{3, 0, 2}));
}

// Breaks one step per case after the cookie has arrived. The player is still redirected, but to
// the game's own Location, without the added "game.php".
TEST_F(LoginTest, AFailureAfterTheCookieIsPrintedAndStillRedirectsWithOnlyTheGamesHeaders) {
    struct Case {
        std::string what;
        std::function<void(LoginTest&)> breakIt;
        std::string error;
    };
    const Case cases[] = {
        {"the status query fails",
         [](LoginTest& t) { t.statusReply = []() -> std::string { throw NotLoggedInException(); }; },
         "Not logged in"},
        {"the status has no character name",
         [](LoginTest& t) { t.statusReply = [] { return std::string(R"({"status": {"ascensions": "3"}})"); }; },
         R"(InternalError "Error parsing API text name")"},
        {"the stored settings cannot be loaded",
         [](LoginTest& t) {
             t.settings = []() -> std::optional<std::string> { throw InternalError("Invalid state while trying to read"); };
         },
         R"(InternalError "Invalid state while trying to read")"},
    };
    gameAnswers(httpResponse(200, "welcome", {{"Set-Cookie", gameCookie}, {"Location", "main.php"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores both doubles, because the previous case left one of them broken.
        statusReply = [] { return status; };
        settings = [] { return std::optional<std::string>("[]"); };
        c.breakIt(*this);
        const ScopedOutputCapture output;
        const HttpResponse response = login(emptyPasswordForm);

        EXPECT_EQ(response.code, (StatusCode{3, 0, 2}));
        EXPECT_EQ(response.body, "welcome");
        EXPECT_EQ(response.headers, htmlHeadersAfter({{"Set-Cookie", gameCookie}, {"Location", "main.php"}}));
        const auto lines = output.lines();
        ASSERT_GE(lines.size(), 2U);
        // The cases fail at different points and print different numbers of lines before that, so
        // the error lines are located from the end.
        EXPECT_EQ(lines[lines.size() - 2],
                  "Error: Failed to read state. This can happen if you try to log in for the first time in a day "
                  "while in combat, in a choice adventure or in valhalla.");
        EXPECT_EQ(lines.back(), "Login error: " + c.error);
        EXPECT_THAT(lines, Not(::testing::Contains("login.php redirect")));
    }
    // One promise serves all the cases, so this single check covers them together.
    EXPECT_EQ(compressed->get_future().wait_for(0s), std::future_status::timeout)
        << "no log compression starts after a failure";
}

// A Location header alone does not make the answer a redirect: the status stays 200 and the header
// is passed to the printer, while X-Other is dropped.
TEST_F(LoginTest, AnAnswerWithoutCookieIsPrintedWithTheGamesLocationAmongTheHeaders) {
    gameAnswers(httpResponse(200, "bad password", {{"Location", "login.php?bad=1"}, {"X-Other", "1"}}));
    const ScopedOutputCapture output;
    const HttpResponse response = login(emptyPasswordForm);

    EXPECT_EQ(response.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(response.body, "printed: bad password");
    EXPECT_THAT(output.lines(), ElementsAre("Logging in...", "posting login!",
                                            R"(Login fetch "/login.php", gave "/login.php")",
                                            "Error: No cookie from logging in!",
                                            R"(  headers: [("Location","login.php?bad=1")])",
                                            "  url: " + game.baseUrl() + "login.php"));
    ASSERT_TRUE(printerCall);
    // The makeRef double sets this flag on the contexts it returns, so false rules those out.
    EXPECT_FALSE(printerCall->stateValid) << "printed with the request's own completed context";
    EXPECT_EQ(printerCall->requestUri, uriOf("/login.php"));
    EXPECT_EQ(printerCall->finalUri, uriOf(game.baseUrl() + "login.php"));
    EXPECT_THAT(printerCall->headers, ElementsAre(Header{"Location", "login.php?bad=1"}));
    EXPECT_EQ(printerCall->params, std::optional<ParamList>(emptyPasswordForm));
    EXPECT_EQ(printerCall->pageText, "bad password");
    EXPECT_THAT(madeFrom, IsEmpty());
}

TEST_F(LoginTest, AFailedLoginPostPropagates) {
    // The header promises 100 bytes but the connection delivers 9, so reading the body fails after
    // a good status line.
    ScriptedServer cutShort(testsupport::respondOnce("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut short"));
    // Only completedRef is redirected, which shows that the post takes its address from this
    // context.
    completedRef.otherStuff.connection.serverUri = uriOf(cutShort.baseUrl());
    const ScopedOutputCapture output;
    EXPECT_ANY_THROW((void)login(emptyPasswordForm));
    EXPECT_THAT(madeFrom, IsEmpty());
}

}  // namespace
}  // namespace tarnwick
