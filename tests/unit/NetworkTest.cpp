#include "Qel/Network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Qel/Concurrent.hpp"
#include "Qel/Util.hpp"
#include "support/ScriptedServer.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testsupport::answerRequests;
using testsupport::httpResponse;
using testsupport::ReceivedRequest;
using tarnwick::testing::ScopedEnv;
using testsupport::ScriptedServer;
using testsupport::ScriptedServerOptions;
using testsupport::TestCertificates;
using testsupport::tryListen;

Uri uriOf(std::string_view text) { return Uri::parseReference(text).value(); }

LoginConnData loginTo(const std::string& base) { return LoginConnData{RefType{}, "agent/1", uriOf(base)}; }

class NetworkTest : public ::testing::Test {
protected:
    // Held for the length of each test, so that a proxy chosen in the surrounding environment does
    // not come between the client and the scripted server.
    ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
};

TEST_F(NetworkTest, LoginAnswerWithoutSetCookieHasNoPairs) {
    ScriptedServer server(answerRequests([](const ReceivedRequest&) { return httpResponse(200, "bad password"); }));
    const ScopedOutputCapture output;
    const LoginAnswer answer =
        postLogin(uriOf("login.php"), ParamList{{"loginname", "me"}, {"password", ""}}, loginTo(server.baseUrl()));
    EXPECT_EQ(answer.body, "bad password");
    EXPECT_EQ(answer.uri, uriOf(server.baseUrl() + "login.php"));
    EXPECT_THAT(answer.headers, IsEmpty());
    EXPECT_THAT(output.lines(), ElementsAre("posting login!"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    // An empty password is still sent as a field, with nothing after its equals sign.
    EXPECT_EQ(requests[0].body, "loginname=me&password=");
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

TEST_F(NetworkTest, PlainLoginCollectsTheCookiesOfTheWholeRedirectChainLoginAnswerFirst) {
    ScriptedServer server(answerRequests([](const ReceivedRequest& request) {
        // The method tells the two steps apart: the login POST is redirected, and the GET that
        // follows gets the final page.
        if (request.method == "POST") {
            return httpResponse(302, "", {{"Location", "main.php"}, {"Set-Cookie", "PHPSESSID=s1; path=/"}});
        }
        return httpResponse(200, "welcome", {{"Set-Cookie", "appserver=w2"}, {"X-Other", "1"}});
    }));
    const ScopedOutputCapture output;
    const LoginAnswer answer = postLogin(uriOf("login.php"), ParamList{{"password", ""}}, loginTo(server.baseUrl()));
    EXPECT_EQ(answer.body, "welcome");
    EXPECT_EQ(answer.uri, uriOf(server.baseUrl() + "main.php"));
    // Location and X-Other are left out, and the cookie of the redirect stands before that of the
    // final page.
    EXPECT_THAT(answer.headers,
                ElementsAre(Pair("Set-Cookie", "PHPSESSID=s1; path=/"), Pair("Set-Cookie", "appserver=w2")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    // The relative Location is resolved against the login address, and the request line carries
    // the whole URL instead of only the path.
    EXPECT_EQ(requests[1].requestLine, "GET " + server.baseUrl() + "main.php HTTP/1.1");
    // Only the name and value go back to the server; the "; path=/" attribute is dropped.
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=s1");
}

TEST_F(NetworkTest, HttpsLoginGoesOverTlsToPort443WithAPlainBaseAndPrintsTheAnswerButNoCookie) {
    TestCertificates certificates;
    // OpenSSL takes its trusted authorities from the file named here. It has to be set before the
    // login connects, or the certificate issued for localhost would not verify.
    const ScopedEnv trust{"SSL_CERT_FILE", certificates.authorityFile()};
    std::string whyNot;
    const auto server = tryListen(
        answerRequests([](const ReceivedRequest&) {
            return httpResponse(
                302, "welcome",
                {{"Location", "main.php"}, {"Set-Cookie", "PHPSESSID=secret; path=/"}, {"Set-Cookie", "appserver=w2"}});
        }),
        ScriptedServerOptions{443, certificates.issue("localhost")}, whyNot);
    // Ports below 1024 often need extra rights, so a machine that refuses the port skips the test
    // and does not fail it.
    if (!server) {
        GTEST_SKIP() << "the TLS login always connects to port 443, which cannot be listened on here: " << whyNot;
    }
    const ScopedOutputCapture output;
    const LoginAnswer answer = postHttpsLogin(uriOf("login.php"), ParamList{{"loginname", "me"}, {"password", "pw"}},
                                              loginTo("http://localhost:8080/"));

    EXPECT_EQ(answer.body, "welcome");
    EXPECT_EQ(answer.uri, uriOf("http://localhost:8080/login.php"));
    EXPECT_THAT(answer.headers,
                ElementsAre(Pair("Set-Cookie", "PHPSESSID=secret; path=/"), Pair("Set-Cookie", "appserver=w2")));
    // The whole output is compared, so a printed line holding the session cookie would fail the
    // test.
    EXPECT_THAT(output.lines(),
                ElementsAre("posting https login!", "response: http://localhost:8080/login.php", "response: welcome"));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1U) << "no redirect is followed";
    // The request arrived on port 443 over TLS, yet its line still names the plain base with port
    // 8080.
    EXPECT_EQ(requests[0].requestLine, "POST http://localhost:8080/login.php HTTP/1.1");
    EXPECT_EQ(requests[0].body, "loginname=me&password=pw");
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(requests[0].header("User-Agent"), "agent/1");
}

TEST_F(NetworkTest, DownloadGivesTheBodyOfASuccessAndFailsOnAnyOtherStatus) {
    const std::vector<std::pair<int, std::string>> cases{
        {200, "the file"},
        {203, "the file"},
        {404, "user error (downloadUrl: status 404 for <uri>)"},
        {500, "user error (downloadUrl: status 500 for <uri>)"},
        {302, "user error (downloadUrl: status 302 for <uri>)"},
    };
    for (const auto& [code, expected] : cases) {
        ScriptedServer server(answerRequests([&](const ReceivedRequest&) { return httpResponse(code, "the file"); }));
        const std::string uri = server.baseUrl() + "data/items.txt";
        std::string outcome;
        try {
            outcome = downloadUrl("agent/1", uriOf(uri));
        } catch (const std::exception& e) {
            outcome = printedException(e);
        }
        const std::size_t at = expected.find("<uri>");
        EXPECT_EQ(outcome, at == std::string::npos ? expected : std::string(expected).replace(at, 5, uri)) << code;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].requestLine, "GET " + uri + " HTTP/1.1");
        EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    }
}

TEST_F(NetworkTest, LatestVersionOfAMirrorThatAnswersWithAnErrorPageFails) {
    ScriptedServer server(answerRequests([](const ReceivedRequest&) { return httpResponse(404, "v9.9\n"); }));
    std::string mirror = server.baseUrl();
    mirror.pop_back();
    EXPECT_THROW((void)get_latest_version(mirror), UserError);
}

TEST_F(NetworkTest, LatestVersionIsTheMirrorsCheckedVersionText) {
    // The final newline of a good version text is removed, while text that is no version, such as
    // an HTML error page, comes out as "?".
    for (const auto& [published, expected] : {std::pair{"v3.1-beta-2\n", "v3.1-beta-2"}, {"<html>error</html>", "?"}}) {
        ScriptedServer server(answerRequests([&](const ReceivedRequest&) { return httpResponse(200, published); }));
        std::string mirror = server.baseUrl();
        // The base URL ends in a slash and the mirror is given without one; keeping it would
        // double the slash in the address expected below.
        mirror.pop_back();
        EXPECT_EQ(get_latest_version(mirror), expected);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].target, mirror + "/tarnwick/latest-version");
        EXPECT_EQ(requests[0].header("User-Agent"), clientIdString);
    }
}

}  // namespace
}  // namespace tarnwick
