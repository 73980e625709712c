/*
 * Checks the HTTP exchange from the building of a request down to the bytes on the socket. A
 * request made by buildGameRequest goes through doHTTPreq or doHTTPSreq, which open a connection,
 * write head and body, and read the answer through readResponseHead and switchResponse; some tests
 * call those steps one by one on a connection of their own. The other side is a scripted server,
 * which records what it received and can stay silent, close early or present a certificate.
 * Connection tests cover line and block reads, closing from another thread and time limits, for
 * plain TCP and for TLS. Most failures are compared as printed text.
 */
#include "Qel/HttpLowlevel/Upstream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "support/ScriptedServer.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using tarnwick::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

Uri uriOf(std::string_view text) { return Uri::parseReference(text).value(); }

// A request without a cookie. Leaving out the form gives a GET; passing one, even an empty one,
// gives a POST.
GameRequest gameRequest(std::string_view uri, const std::optional<ParamList>& form = std::nullopt) {
    return buildGameRequest("agent/1", std::nullopt, uriOf(uri), form, true);
}

// The printed text of what f throws.
template <class F>
std::string failureOf(F&& f) {
    // Only exceptions derived from std::exception become text. When nothing is thrown, the
    // returned words differ from the expected message, so a missing failure is noticed.
    try {
        f();
    } catch (const std::exception& e) {
        return printedException(e);
    }
    return "no failure";
}

std::string codeText(const StatusCode& code) {
    return std::to_string(code[0]) + std::to_string(code[1]) + std::to_string(code[2]);
}

// Runs f on a thread of its own and waits at most 10 s for its result, so that
// a read that hangs fails the test instead of blocking it.
std::string bounded(std::function<std::string()> f) {
    // The promise is shared with the thread because this function may return while the thread
    // still runs, and the thread must then find it alive. For the same reason f is moved into the
    // thread. f itself must not throw: an exception leaving a detached thread ends the process, so
    // callers wrap their work in failureOf.
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = result->get_future();
    std::thread([result, f = std::move(f)] { result->set_value(f()); }).detach();
    if (done.wait_for(10s) != std::future_status::ready) {
        return "still waiting after 10 s";
    }
    return done.get();
}

// ---------------------------------------------------------------- building requests

TEST(HttpUpstream, FormEncodingWritesEachCharacterAsSpecified) {
    // Many reserved characters such as "/" and "?" stay as they are; those with a meaning in a
    // form, "&", "=", "+" and "%", are escaped. The text with a zero byte is built with an
    // explicit length, as a plain literal would end at that byte. Bytes above 0x7f are escaped one
    // at a time, whether or not they form valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcXYZ019", "abcXYZ019"},
        {"-_.~:/?#[]@!$'()*,;", "-_.~:/?#[]@!$'()*,;"},
        {" ", "+"},
        {"&", "%26"},
        {"=", "%3D"},
        {"+", "%2B"},
        {"%", "%25"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string("\0\n\r\x7f", 4), "%00%0A%0D%7F"},
        {"\xc3\xa9\xff", "%C3%A9%FF"},
    };
    for (const auto& [text, encoded] : cases) {
        // Uses each text as name and as value, so both sides of the "=" must be encoded by the
        // same rules.
        EXPECT_EQ(formEncode({{text, text}}), encoded + "=" + encoded) << printed(text);
    }
    // An empty name or value still keeps its "=", so every pair can be told apart in the result.
    EXPECT_EQ(formEncode({{"a b", "c&d"}, {"x", ""}, {"", "y"}}), "a+b=c%26d&x=&=y");
    EXPECT_EQ(formEncode({}), "");
}

TEST(HttpUpstream, GetRequestCarriesAgentHostAndAbsoluteTarget) {
    const GameRequest request = gameRequest("http://game.test:8080/main.php?x=1");
    EXPECT_EQ(request.uri.text(), "http://game.test:8080/main.php?x=1");
    // The target is the whole URI and not just the path, which is the form a proxy needs. There is
    // no Connection header yet; it appears when the request is sent by doHTTPreq.
    EXPECT_EQ(requestHeadText(request.request),
              "GET http://game.test:8080/main.php?x=1 HTTP/1.1\r\n"
              "Host: game.test:8080\r\n"
              "User-Agent: agent/1\r\n"
              "\r\n");
    EXPECT_EQ(request.request.body, "");
}

TEST(HttpUpstream, FormPostCarriesCookieTypeAndEncodedLength) {
    const GameRequest request = buildGameRequest("agent/1", std::string("PHPSESSID=abc"), uriOf("http://game.test/login.php"),
                                                 ParamList{{"name", "Sir Hop"}, {"pw", "a&b=c"}}, true);
    EXPECT_EQ(request.request.method, "POST");
    EXPECT_EQ(request.request.body, "name=Sir+Hop&pw=a%26b%3Dc");
    // The length counts the encoded body: "name=Sir+Hop" is 12 bytes, "&" is 1 and "pw=a%26b%3Dc"
    // is 12, which makes 25. The unencoded text would give 21, and the server would stop reading
    // too early.
    EXPECT_EQ(requestHeadText(request.request),
              "POST http://game.test/login.php HTTP/1.1\r\n"
              "Host: game.test\r\n"
              "User-Agent: agent/1\r\n"
              "Cookie: PHPSESSID=abc\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 25\r\n"
              "\r\n");
    // An empty parameter list is still a form post.
    const GameRequest empty = buildGameRequest("a", std::nullopt, uriOf("http://game.test/"), ParamList{}, true);
    EXPECT_EQ(empty.request.method, "POST");
    EXPECT_EQ(findHeader(empty.request.headers, "Content-Length"), "0");
}

TEST(HttpUpstream, HeaderPairsUseTheStandardNames) {
    // Known names are brought to their usual spelling whatever case the server used, so later
    // lookups and comparisons can rely on it. A name that is not known passes unchanged.
    EXPECT_THAT(headerPairs({{"set-cookie", "a=1"}, {"X-Own", "v"}, {"LOCATION", "/x"}}),
                ElementsAre(Pair("Set-Cookie", "a=1"), Pair("X-Own", "v"), Pair("Location", "/x")));
}

// ---------------------------------------------------------------- exchanges over plain TCP

TEST(HttpUpstream, PlainRequestWritesAbsoluteTargetHostAndConnectionClose) {
    ScriptedServer server(respondOnce(httpResponse(200, "hi", {{"Set-Cookie", "a=1"}})));
    // The escaped brackets must reach the server as they are; decoding and encoding them again
    // could change the target.
    const std::string uri = "http://" + server.hostPort() + "/main.php?x=%5B1%5D";
    const ExchangeResult result = doHTTPreq(gameRequest(uri, ParamList{{"k", "v w"}}));

    EXPECT_EQ(result.uri.text(), uri);
    EXPECT_EQ(codeText(result.code), "200");
    EXPECT_EQ(result.body, "hi");
    EXPECT_THAT(result.headers, ElementsAre(Pair("Set-Cookie", "a=1"), Pair("Content-Length", "2")));
    ASSERT_EQ(server.requestCount(), 1U);
    // Compares every byte sent, so the order of the headers counts as well. "Connection: close" is
    // added last, and the body follows the empty line directly.
    EXPECT_EQ(server.requests()[0].raw, "POST " + uri + " HTTP/1.1\r\n"
                                        "Host: " + server.hostPort() + "\r\n"
                                        "User-Agent: agent/1\r\n"
                                        "Content-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: 5\r\n"
                                        "Connection: close\r\n"
                                        "\r\n"
                                        "k=v+w");
}

// A non-empty error decides how the case is run: the exchange must then fail, and body is not
// looked at.
struct BodyCase {
    std::string name;
    std::string method;
    std::string response;  // written whole, then the connection is closed
    std::string body;      // expected body, when no error is expected
    std::string error;     // expected printed read error ("Left ..."), else empty
};

TEST(HttpUpstream, ResponseBodiesFollowStatusMethodAndFraming) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    // Some numbers behind the cases: the chunk size 1A is hex for 26, the length of the alphabet,
    // and what follows the semicolon is ignored. The oversized chunk is 2^64, more than a 64-bit
    // size can hold. Bytes such as AFTER and EXTRA stand behind the end of the body and must not
    // show up in it. For 204, 304 and HEAD the Content-Length announces no body, so nothing is
    // read for it.
    const std::vector<BodyCase> cases = {
        {"chunked with extensions, trailer dropped", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n1A;name=value\r\n" + alphabet + "\r\n0\r\nX-Trailer: t\r\n\r\nAFTER",
         "hello" + alphabet, ""},
        {"chunked in capitals", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "abc", ""},
        {"size line without hex digit ends the body", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n\r\nAFTER", "ab", ""},
        {"list of codings", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "",
         "Left (ErrorParse \"switchResponse Unknown Transfer-Encoding\")"},
        {"chunk size too large", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab\r\n", "",
         "Left (ErrorParse \"switchResponse Chunk size out of range\")"},
        {"content length, later bytes left", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5 \r\n\r\nhelloEXTRA",
         "hello", ""},
        {"content length of letters", "GET", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", "",
         "Left (ErrorParse \"unrecognized content-length value abc\")"},
        {"negative content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", "",
         "Left (ErrorParse \"unrecognized content-length value -1\")"},
        {"204 with a length", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "", ""},
        {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", "", ""},
        {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", ""},
        {"HEAD answered 404", "HEAD", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", "", ""},
        {"interim answers before the final one", "GET",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "ok", ""},
        {"no length: read to the end", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nall of\r\nthe rest", "all of\r\nthe rest",
         ""},
        {"lone LF does not end the head", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\n\nContent-Length: 2\r\n\r\nokEXTRA", "ok",
         ""},
        {"status line of one word", "GET", "HTTP/1.1\r\n\r\n", "",
         "Left (ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1\\r\\n\")"},
        {"empty status line", "GET", "\r\n", "",
         "Left (ErrorParse \"parseResponseHead Response status line parse failure: \\r\\n\")"},
        {"status word not three digits", "GET", "HTTP/1.1 2x0 OK\r\n\r\n", "",
         "Left (ErrorParse \"parseResponseHead Response status code is not three decimal digits: 2x0\")"},
        {"status word of four digits", "GET", "HTTP/1.1 2000 OK\r\n\r\n", "",
         "Left (ErrorParse \"parseResponseHead Response status code is not three decimal digits: 2000\")"},
        {"unknown status class", "GET", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", "",
         "Left (ErrorParse \"Invalid response: Response code 600 not recognised\")"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(respondOnce(c.response));
        GameRequest request = gameRequest("http://" + server.hostPort() + "/page");
        // Set after building, because the builder itself chooses between GET and POST; this is how
        // the table gets its HEAD requests.
        request.request.method = c.method;
        ScopedOutputCapture output;
        if (c.error.empty()) {
            const ExchangeResult result = doHTTPreq(request);
            EXPECT_EQ(result.body, c.body);
            // No output also covers the case without a length: reading to the end of the stream is
            // quiet inside a plain exchange.
            EXPECT_THAT(output.lines(), IsEmpty());
        } else {
            // A read error is both printed and thrown, with the same "Left (...)" text in each
            // place.
            EXPECT_EQ(failureOf([&] { (void)doHTTPreq(request); }), "user error (doHTTPreq [" + c.error + "])");
            EXPECT_THAT(output.lines(), ElementsAre("doHTTPreq: " + c.error));
        }
    }
}

TEST(HttpUpstream, ResponseHeadPartsAndVersionHeader) {
    ScriptedServer server(respondOnce("HTTP/1.0 404 Not  Found\r\nset-cookie: a=1\r\nX-Own:  v \r\n"
                                      "Content-Length: 0\r\n\r\n"));
    // Works on the connection directly, because an exchange result gives no access to the reason
    // text.
    const auto conn = openTCPConnection(server.baseUrl());
    conn->connWrite(requestHeadText(gameRequest(server.baseUrl()).request));
    const ReadResult<ResponseHead> head = readResponseHead(*conn);
    ASSERT_TRUE(std::holds_alternative<ResponseHead>(head));
    const ResponseHead& parts = std::get<ResponseHead>(head);
    EXPECT_EQ(codeText(parts.code), "404");
    // The reason is put together from the words of the status line with a blank after each one.
    // The double blank in "Not  Found" therefore shrinks to one, and a blank remains at the end.
    EXPECT_EQ(parts.reason, "Not Found ");
    // The version is handed on as an extra first pair for this HTTP/1.0 answer; the HTTP/1.1
    // answer in the plain request test shows no such pair. Blanks around a header value are cut
    // off, so "  v " becomes "v".
    EXPECT_THAT(headerPairs(parts.headers),
                ElementsAre(Pair("X-HTTP-Version", "HTTP/1.0"), Pair("Set-Cookie", "a=1"), Pair("X-Own", "v"),
                            Pair("Content-Length", "0")));
}

TEST(HttpUpstream, BodyWithoutLengthIsReadToTheEndWithWarningOnlyOutsidePlainRequest) {
    ScriptedServer server([](ScriptedConnection& c) {
        c.write("HTTP/1.1 200 OK\r\n\r\nthe whole rest");
    });
    const auto conn = openTCPConnection(server.baseUrl());
    ScopedOutputCapture output;
    const ReadResult<HttpResponse> response =
        switchResponse(*conn, true, true, readResponseHead(*conn), gameRequest(server.baseUrl()).request);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(response));
    EXPECT_EQ(std::get<HttpResponse>(response).body, "the whole rest");
    // Called directly, switchResponse prints this warning; the same kind of answer read through
    // doHTTPreq prints nothing.
    EXPECT_THAT(output.lines(), ElementsAre("WARNING! No content-length header!"));
}

TEST(HttpUpstream, InterimAnswerSendsAnUnsentBodyOnce) {
    // Announces 100 before reading anything, then waits for the 3 bytes of "a=1". If the client
    // did not send the body after the first interim answer, the final one would not be written.
    ScriptedServer server([](ScriptedConnection& c) {
        c.write("HTTP/1.1 100 Continue\r\n\r\n");
        (void)c.readBytes(3);
        c.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        (void)c.readToEnd();
    });
    const HttpRequest request = gameRequest(server.baseUrl(), ParamList{{"a", "1"}}).request;
    {
        const auto conn = openTCPConnection(server.baseUrl());
        // With false as the third argument the body counts as not yet sent, so the first 100 makes
        // switchResponse send it. The second 100 finds it sent and is just skipped.
        const ReadResult<HttpResponse> response = switchResponse(*conn, true, false, readResponseHead(*conn), request);
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(response));
        EXPECT_EQ(std::get<HttpResponse>(response).body, "ok");
        // The script reads until the stream ends, so without this close the wait below would run
        // out.
        conn->connClose();
    }
    ASSERT_TRUE(server.waitForFinishedConnections(1));
    // The head was not written by this test, so the body alone is what the server may have seen,
    // and exactly once. A second copy would have been picked up by the script's last read.
    EXPECT_EQ(server.receivedBytes(0), "a=1");
}

TEST(HttpUpstream, ExchangeDoesNotSendItsBodyAgainOnAnInterimAnswer) {
    ScriptedServer server([](ScriptedConnection& c) {
        (void)c.readRequest();
        c.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        (void)c.readToEnd();
    });
    // The exchange writes the body together with the head, so an interim answer has nothing left
    // to trigger.
    EXPECT_EQ(doHTTPreq(gameRequest(server.baseUrl(), ParamList{{"a", "1"}})).body, "ok");
    ASSERT_TRUE(server.waitForFinishedConnections(1));
    ASSERT_EQ(server.requestCount(), 1U);
    // The server goes on reading until the client closes, so a repeated body would make the
    // received bytes longer than the one recorded request.
    EXPECT_EQ(server.receivedBytes(0), server.requests()[0].raw);
}

TEST(HttpUpstream, ExpectationFailedSendsTheRequestAgainOnce) {
    // Answers 417 twice on one connection. The first makes the client repeat its request there;
    // the second is given to the caller as an ordinary answer, so a server that keeps refusing
    // can't cause an endless loop.
    ScriptedServer server([](ScriptedConnection& c) {
        (void)c.readRequest();
        c.write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
        (void)c.readRequest();
        c.write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope");
        (void)c.readToEnd();
    });
    const ExchangeResult result = doHTTPreq(gameRequest(server.baseUrl(), ParamList{{"a", "1"}}));
    EXPECT_EQ(codeText(result.code), "417");
    EXPECT_EQ(result.body, "nope");
    ASSERT_TRUE(server.waitForFinishedConnections(1));
    const std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    // The repetition must be the same bytes, body included, not a head alone.
    EXPECT_EQ(requests[1].raw, requests[0].raw);
    EXPECT_EQ(requests[1].body, "a=1");
}

TEST(HttpUpstream, ProxySettingSendsEveryUriToTheProxyWithItsAbsoluteTarget) {
    ScriptedServer proxy(answerRequests([](const ReceivedRequest&) { return httpResponse(200, "via proxy"); }));
    const ScopedEnv setting("TARNWICK_USE_PROXY_SERVER", proxy.hostPort());
    // Names under ".invalid" do not resolve, so an answer proves that the client looked up the
    // proxy and not the host in the URI. An https URI also goes to the proxy as a plain request,
    // which is how the script without a certificate can read it.
    EXPECT_EQ(doHTTPreq(gameRequest("https://game.invalid/login.php?a=1")).body, "via proxy");
    EXPECT_EQ(doHTTPreq(gameRequest("http://other.invalid:8080/x")).body, "via proxy");
    const std::vector<ReceivedRequest> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].requestLine, "GET https://game.invalid/login.php?a=1 HTTP/1.1");
    // Host still names the server in the URI, with its port if one is given, and not the proxy.
    EXPECT_EQ(requests[0].header("Host"), "game.invalid");
    EXPECT_EQ(requests[1].requestLine, "GET http://other.invalid:8080/x HTTP/1.1");
    EXPECT_EQ(requests[1].header("Host"), "other.invalid:8080");
}

TEST(HttpUpstream, ProxySettingThatIsNoHostFails) {
    // The value is checked before any connection is tried, and the message quotes it so that a
    // wrong setting can be recognised.
    const ScopedEnv setting("TARNWICK_USE_PROXY_SERVER", std::string("no host here"));
    EXPECT_EQ(failureOf([] { (void)doHTTPreq(gameRequest("http://game.invalid/")); }),
              "user error (plainRequest: TARNWICK_USE_PROXY_SERVER is not a host and port: \"no host here\")");
}

TEST(HttpUpstream, HostLookupFailureNamesTheHost) {
    const ScopedEnv noProxy("TARNWICK_USE_PROXY_SERVER", std::nullopt);
    const std::string expected = "user error (openTCPConnection: host lookup failure for \"nonexistent.invalid\")";
    ScopedOutputCapture output;
    // A failed lookup reaches the caller with its own text. It is not wrapped in "doHTTPreq [...]"
    // and not printed, unlike an error found while reading the answer.
    EXPECT_EQ(failureOf([] { (void)doHTTPreq(gameRequest("http://nonexistent.invalid/")); }), expected);
    EXPECT_EQ(failureOf([] { (void)openTCPConnection("http://nonexistent.invalid:81/"); }), expected);
    EXPECT_THAT(output.lines(), IsEmpty());
    EXPECT_EQ(failureOf([] { (void)openTCPConnection("no uri"); }),
              "user error (openTCPConnection: not an absolute URI: \"no uri\")");
    // This text parses as an absolute URI but has an empty host, so it needs a message of its own.
    EXPECT_EQ(failureOf([] { (void)openTCPConnection("file:///etc/hosts"); }),
              "user error (openTCPConnection: no host in file:///etc/hosts)");
}

TEST(HttpUpstream, ConnectFailureReachesTheCaller) {
    int port = 0;
    {
        // Borrows a port the system has just handed out and gives it up at the end of the block,
        // so the connect below should find nobody listening.
        ScriptedServer closed([](ScriptedConnection&) {});
        port = closed.port();
    }
    // Only the start of the message is fixed, as the reason behind it comes from the operating
    // system.
    EXPECT_THAT(failureOf([&] { (void)openTCPConnection("http://127.0.0.1:" + std::to_string(port) + "/"); }),
                HasSubstr("openTCPConnection: connect to 127.0.0.1:" + std::to_string(port)));
}

// ---------------------------------------------------------------- the plain connection

TEST(HttpUpstream, PlainConnectionReadsLinesBlocksAndTheRest) {
    ScriptedServer server([](ScriptedConnection& c) { c.write("one\r\ntwo\nblockREST\r\nlast"); });
    const auto conn = openTCPConnection(server.baseUrl());
    // A line keeps its ending as received, "\r\n" or a bare "\n". Callers have to reckon with
    // both.
    EXPECT_EQ(conn->connReadLine(), "one\r\n");
    EXPECT_EQ(conn->connReadLine(), "two\n");
    // Takes exactly 5 bytes, across no regard for line ends, and leaves "REST" for the next read.
    EXPECT_EQ(conn->connReadBlock(5), "block");
    EXPECT_EQ(conn->connGetContents(), "REST\r\nlast");
    // At the end of the stream this gives an empty string, where connReadLine and connReadBlock
    // throw.
    EXPECT_EQ(conn->connGetContents(), "");
}

TEST(HttpUpstream, PlainConnectionGivesABlockNoMoreRoomThanItNeedsAlsoWhenItTakesTheBuffer) {
    const std::string page(60'000, 'p');
    // Sent in one write, so that part or all of the page may already lie in the connection's
    // buffer when the block is asked for.
    ScriptedServer server([&](ScriptedConnection& c) { c.write("head\n" + page + "small"); });
    const auto conn = openTCPConnection(server.baseUrl());
    EXPECT_EQ(conn->connReadLine(), "head\n");
    const std::string block = conn->connReadBlock(page.size());
    EXPECT_EQ(block, page);
    // Compares the room, not just the content: a string that has grown by doubling or kept a
    // larger buffer could hold far more memory than its 60,000 bytes need.
    EXPECT_LT(block.capacity(), 2 * page.size());
    // The last few bytes of a large buffer: a status text, kept for a while.
    const std::string small = conn->connReadBlock(5);
    EXPECT_EQ(small, "small");
    // If the string took over the buffer that held the page, 5 bytes would keep tens of thousands
    // allocated for as long as the text is kept.
    EXPECT_LT(small.capacity(), 1000U);
}

TEST(HttpUpstream, PlainConnectionReadsABlockThatArrivesAfterItsHeadAndKeepsWhatFollowsIt) {
    const std::string page(60'000, 'p');
    std::promise<void> headRead;
    std::future<void> headReadSeen = headRead.get_future();
    // Holds the page back until the client has read the head, so the block can't come out of the
    // buffer and has to be read from the socket. The bounded wait lets the script end even if the
    // test stops early.
    ScriptedServer server([&](ScriptedConnection& c) {
        c.write("head\n");
        (void)headReadSeen.wait_for(10s);
        c.write(page + "next line\nrest");
    });
    const auto conn = openTCPConnection(server.baseUrl());
    EXPECT_EQ(conn->connReadLine(), "head\n");
    headRead.set_value();
    const std::string block = conn->connReadBlock(page.size());
    EXPECT_EQ(block, page);
    EXPECT_LT(block.capacity(), 2 * page.size());
    // The bytes behind the block may arrive in the same read as its end, so whatever is read
    // beyond the requested count has to be kept for the following calls.
    EXPECT_EQ(conn->connReadLine(), "next line\n");
    EXPECT_EQ(conn->connReadBlock(4), "rest");
}

TEST(HttpUpstream, PlainConnectionEndsReadsAtTheEndOfTheStream) {
    ScriptedServer server([](ScriptedConnection& c) { c.write("abc"); });
    const auto conn = openTCPConnection(server.baseUrl());
    // The message gives both counts, so a short answer can be told from one that did not come at
    // all.
    EXPECT_EQ(failureOf([&] { (void)conn->connReadBlock(5); }), "connReadBlock: the connection ended after 3 of 5 bytes");

    ScriptedServer partial([](ScriptedConnection& c) { c.write("tail"); });
    const auto second = openTCPConnection(partial.baseUrl());
    // A last line without an ending is still returned, with "\n" added: "tail" becomes "tail\n".
    // Only the read after that reports the end of the file.
    EXPECT_EQ(second->connReadLine(), "tail\n");
    EXPECT_EQ(failureOf([&] { (void)second->connReadLine(); }), "connReadLine: end of file");
}

TEST(HttpUpstream, PlainConnectionCloseEndsAReadBlockedOnAnotherThread) {
    // Keeps the connection open without sending anything, so nothing but the close on this side
    // can end the read.
    ScriptedServer server([](ScriptedConnection& c) { (void)c.readToEnd(); });
    const std::shared_ptr<ConnFunctionsBundle> conn = openTCPConnection(server.baseUrl());
    // The lambda holds its own shared pointer, so the connection stays alive for as long as the
    // reader uses it.
    auto reader = std::async(std::launch::async, [conn] { return failureOf([&] { (void)conn->connReadLine(); }); });
    ASSERT_TRUE(server.waitForConnections(1));
    conn->connClose();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    // The read ends whether it was already waiting or starts after the close.
    EXPECT_THAT(reader.get(), HasSubstr("connReadLine: "));
    EXPECT_EQ(failureOf([&] { conn->connWrite("x"); }), "connWrite: the connection is closed");
}

TEST(HttpUpstream, PipelinedAnswersOnOneConnectionAreReadInOrder) {
    ScriptedServer server(answerRequests(
        [](const ReceivedRequest& r) {
            return r.target.ends_with("/chunked")
                       ? std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nc1\r\n0\r\n\r\n")
                       : httpResponse(200, "answer to " + r.target);
        },
        3));
    const auto conn = openTCPConnection(server.baseUrl());
    std::vector<HttpRequest> requests;
    // All three heads go out before the first answer is read, so the answers may lie one behind
    // another in the buffer.
    for (const char* path : {"one", "chunked", "three"}) {
        requests.push_back(gameRequest(server.baseUrl() + path).request);
        conn->connWrite(requestHeadText(requests.back()));
    }
    std::vector<std::string> bodies;
    for (const HttpRequest& request : requests) {
        // Each answer must be read to its exact end, including the empty line that closes the
        // chunked one. A single byte too few or too many would shift the next status line.
        const ReadResult<HttpResponse> response =
            switchResponse(*conn, true, true, readResponseHead(*conn), request);
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(response));
        bodies.push_back(std::get<HttpResponse>(response).body);
    }
    EXPECT_THAT(bodies, ElementsAre("answer to " + server.baseUrl() + "one", "c1",
                                    "answer to " + server.baseUrl() + "three"));
    // The server closed after its third answer.
    EXPECT_EQ(failureOf([&] { (void)conn->connReadLine(); }), "connReadLine: end of file");
    EXPECT_EQ(server.connectionCount(), 1U);
}

TEST(HttpUpstream, HugeContentLengthReadsWhatArrivesAndFails) {
    // The length is 2^63 - 1. Reserving that much up front would fail before a byte was read, so
    // the expected message shows that the 5 bytes were taken as they arrived.
    ScriptedServer server(respondOnce("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nshort"));
    EXPECT_EQ(failureOf([&] { (void)doHTTPreq(gameRequest(server.baseUrl())); }),
              "connReadBlock: the connection ended after 5 of 9223372036854775807 bytes");
}

// ---------------------------------------------------------------- TLS

// A TLS server for "localhost", trusted through SSL_CERT_FILE for the test's life.
class TlsTest : public ::testing::Test {
protected:
    // Must come first: trust asks it for the authority's file, and members are initialized in the
    // order they are declared.
    TestCertificates certificates;
    ScopedEnv trust{"SSL_CERT_FILE", certificates.authorityFile()};
    ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself. It declares server and whyNot in the caller's scope. Listening on port
// 443 often needs special rights, so a machine that refuses it skips the test and shows the
// reason.
#define LISTEN_ON_443(server, script, identity)                                                                  \
    std::string whyNot;                                                                                          \
    const std::unique_ptr<ScriptedServer> server = tryListen(script, ScriptedServerOptions{443, identity}, whyNot); \
    if (!server) {                                                                                               \
        GTEST_SKIP() << "tlsRequest always connects to port 443, and 127.0.0.1:443 cannot be listened on here: " \
                     << whyNot;                                                                                  \
    }

TEST_F(TlsTest, ExchangeGoesToPort443WhateverTheUriSays) {
    LISTEN_ON_443(server, answerRequests([](const ReceivedRequest& r) { return httpResponse(200, "secure " + r.body); }),
                  certificates.issue("localhost"));
    ScopedOutputCapture output;
    // The URI names port 8443, but the connection goes to 443 all the same. The port lives on in
    // the request line and in the Host header.
    const ExchangeResult viaScheme = doHTTPreq(gameRequest("https://localhost:8443/login.php", ParamList{{"a", "1"}}));
    EXPECT_EQ(codeText(viaScheme.code), "200");
    EXPECT_EQ(viaScheme.body, "secure a=1");
    // doHTTPSreq uses TLS even for an http URI, and the request line still shows the http scheme.
    const ExchangeResult forced = doHTTPSreq(gameRequest("http://localhost/x"));
    EXPECT_EQ(forced.body, "secure ");
    const std::vector<ReceivedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].requestLine, "POST https://localhost:8443/login.php HTTP/1.1");
    EXPECT_EQ(requests[0].header("Host"), "localhost:8443");
    EXPECT_EQ(requests[1].requestLine, "GET http://localhost/x HTTP/1.1");
    EXPECT_THAT(output.lines(), IsEmpty());
}

TEST_F(TlsTest, ChunkedAnswerOverTls) {
    LISTEN_ON_443(server, respondOnce("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nsafe\r\n0\r\n\r\n"),
                  certificates.issue("localhost"));
    EXPECT_EQ(doHTTPSreq(gameRequest("https://localhost/")).body, "safe");
}

TEST_F(TlsTest, AnswerWithoutLengthWarnsThenFails) {
    LISTEN_ON_443(server, respondOnce("HTTP/1.1 200 OK\r\n\r\nno length"), certificates.issue("localhost"));
    ScopedOutputCapture output;
    // Over plain TCP a body without a length is read until the stream ends. The TLS connection
    // refuses connGetContents, so here the exchange fails after the warning.
    EXPECT_EQ(failureOf([] { (void)doHTTPSreq(gameRequest("https://localhost/")); }),
              "user error (SslConn:connGetContents should not be called)");
    EXPECT_THAT(output.lines(), ElementsAre("WARNING! No content-length header!"));
}

TEST_F(TlsTest, ReadErrorOverTlsIsPrintedAndThrown) {
    LISTEN_ON_443(server, respondOnce("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"), certificates.issue("localhost"));
    ScopedOutputCapture output;
    const std::string error = "Left (ErrorParse \"unrecognized content-length value x\")";
    // Same form as for doHTTPreq, but with the name of the function that was called, so the
    // printed line tells which way the request went.
    EXPECT_EQ(failureOf([] { (void)doHTTPSreq(gameRequest("https://localhost/")); }),
              "user error (doHTTPSreq [" + error + "])");
    EXPECT_THAT(output.lines(), ElementsAre("doHTTPSreq: " + error));
}

TEST_F(TlsTest, CertificatesThatDoNotVerifyEndTheExchangeBeforeAnythingIsSent) {
    // A second, separate authority. It can issue a certificate with the right name, but
    // SSL_CERT_FILE does not name its file, so the chain does not verify.
    TestCertificates stranger;
    const std::vector<std::pair<std::string, TlsIdentity>> cases = {
        {"another name", certificates.issue("other.test")},
        {"an untrusted authority", stranger.issue("localhost")},
    };
    for (const auto& [name, identity] : cases) {
        SCOPED_TRACE(name);
        // Each round ends with the server's destruction, which gives up port 443 for the next one.
        LISTEN_ON_443(server, respondOnce(httpResponse(200, "must not arrive")), identity);
        EXPECT_THAT(failureOf([] { (void)doHTTPreq(gameRequest("https://localhost/secret", ParamList{{"pw", "x"}})); }),
                    HasSubstr("tlsRequest: TLS with \"localhost\": the server certificate does not verify"));
        ASSERT_TRUE(server->waitForFinishedConnections(1));
        // The verification has to come before the first write: the form holds a password, and it
        // must not reach a server that could not prove its name.
        EXPECT_EQ(server->requestCount(), 0U);
        EXPECT_THAT(server->scriptErrors(), ElementsAre(HasSubstr("TLS handshake failed")));
    }
}

// The connection itself, on an OS-chosen port.
TEST_F(TlsTest, TlsConnectionReadsLinesAndBlocksAfterAFlush) {
    ScriptedServer server(
        [](ScriptedConnection& c) {
            // Waits for a head and the 3 body bytes it announces, so the reply also shows that two
            // separate writes arrived as one request.
            const ReceivedRequest r = c.readRequest();
            c.write("echo:" + r.body + "\r\nline two\nblock");
        },
        ScriptedServerOptions{0, certificates.issue("localhost")});
    const auto conn = openTlsConnection("localhost", server.port(), "test");
    conn->connWrite("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    conn->connWrite("abc");
    // Writes are held back until this call. Without it the server would still be waiting for the
    // request while the client waits for the reply.
    conn->connFlush();
    EXPECT_EQ(conn->connReadLine(), "echo:abc\r\n");
    EXPECT_EQ(conn->connReadLine(), "line two\n");
    EXPECT_EQ(conn->connReadBlock(5), "block");
    EXPECT_EQ(failureOf([&] { (void)conn->connGetContents(); }),
              "user error (SslConn:connGetContents should not be called)");
}

TEST_F(TlsTest, TlsWritesWaitForTheFlush) {
    ScriptedServer server([](ScriptedConnection& c) { (void)c.readToEnd(); },
                          ScriptedServerOptions{0, certificates.issue("localhost")});
    const auto conn = openTlsConnection("localhost", server.port(), "test");
    conn->connWrite("never flushed");
    // Closing does not send what is still held back, so a caller that leaves out connFlush loses
    // its request.
    conn->connClose();
    ASSERT_TRUE(server.waitForFinishedConnections(1));
    EXPECT_EQ(server.receivedBytes(0), "");
    // The server sees an orderly end of the stream, not a broken TLS connection.
    EXPECT_THAT(server.scriptErrors(), IsEmpty());
}

TEST_F(TlsTest, TlsCloseEndsAReadBlockedOnAnotherThread) {
    ScriptedServer server([](ScriptedConnection& c) { (void)c.readToEnd(); },
                          ScriptedServerOptions{0, certificates.issue("localhost")});
    const std::shared_ptr<ConnFunctionsBundle> conn = openTlsConnection("localhost", server.port(), "test");
    auto reader = std::async(std::launch::async, [conn] { return failureOf([&] { (void)conn->connReadLine(); }); });
    // Tells only that the server has the connection, not that the reader is already waiting; the
    // close has to end the read in both orders.
    ASSERT_TRUE(server.waitForConnections(1));
    conn->connClose();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(reader.get(), HasSubstr("SslConn:connReadLine: "));
}

TEST_F(TlsTest, TlsPeerEndingEarlyEndsTheReadWithAnError) {
    const TlsIdentity identity = certificates.issue("localhost");
    // Both scripts send 3 bytes and stop. They differ in how the stream ends, and neither way may
    // leave the client waiting for the rest.
    const std::vector<std::pair<std::string, ScriptedServer::Script>> cases = {
        {"with a close notification", [](ScriptedConnection& c) { c.write("abc"); }},
        {"without a close notification", [](ScriptedConnection& c) {
             c.write("abc");
             c.close();
         }},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        ScriptedServer server(script, ScriptedServerOptions{0, identity});
        const std::shared_ptr<ConnFunctionsBundle> conn = openTlsConnection("localhost", server.port(), "test");
        // Asks for 10 bytes where 3 arrive. The connection is captured by value because a read
        // that hangs keeps its detached thread running after the test has given up on it.
        EXPECT_THAT(bounded([conn] { return failureOf([&] { (void)conn->connReadBlock(10); }); }),
                    HasSubstr("SslConn:connReadBlock"));
        // Reading again on the ended connection must fail as well and not wait for more.
        EXPECT_THAT(bounded([conn] { return failureOf([&] { (void)conn->connReadLine(); }); }),
                    HasSubstr("SslConn:connReadLine"));
    }
}

// ---------------------------------------------------------------- bounded waits

// A listening socket that never accepts: connections wait in its queue and
// what they send stays unread. Once its one-place queue is full, a further
// connect gets no answer at all.
class UnacceptingListener {
public:
    UnacceptingListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        address_.sin_family = AF_INET;
        // Loopback only, and the port stays 0 so that the system picks a free one. EXPECT is used
        // in the checks below because the ASSERT macros return from the function, which a
        // constructor does not allow.
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
        EXPECT_EQ(::listen(listener_, 0), 0);
        socklen_t length = sizeof address_;
        // Writes the chosen port back into address_, where hostPort and fillQueue find it.
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    }
    ~UnacceptingListener() {
        // The filler exists only if fillQueue was called; -1 marks that it was not.
        if (filler_ >= 0) {
            ::close(filler_);
        }
        ::close(listener_);
    }
    // A copy would hold the same descriptors and close them a second time.
    UnacceptingListener(const UnacceptingListener&) = delete;
    UnacceptingListener& operator=(const UnacceptingListener&) = delete;

    [[nodiscard]] std::string hostPort() const { return "127.0.0.1:" + std::to_string(ntohs(address_.sin_port)); }
    void fillQueue() {
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Succeeds without an accept, because the system completes the connection for a listening
        // socket by itself. The connection then keeps the queue's place until the destructor
        // closes it.
        EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    }

private:
    int listener_ = -1;
    int filler_ = -1;
    sockaddr_in address_{};
};

// Leaves the connection open and sends nothing. Returning at once would end the stream, and the
// client would report an end of file where a timeout is wanted.
void silent(ScriptedConnection& c) { (void)c.readToEnd(); }

TEST(HttpUpstream, EveryWaitOnASilentPeerEndsWithATimeoutThatNamesIt) {
    const ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
    // The first value limits the connect, the second the time without any byte moving, as the 200
    // ms and 100 ms in the messages below show. Both are far below the 10 s that bounded allows,
    // so a limit that does not work shows as "still waiting".
    const ScopedUpstreamTimeouts timeouts({200ms, 100ms});
    {
        SCOPED_TRACE("connect");
        UnacceptingListener listener;
        // Has to happen before the attempt, which would otherwise take the free place in the queue
        // and succeed.
        listener.fillQueue();
        EXPECT_EQ(bounded([&] {
                      return failureOf([&] { (void)openTCPConnection("http://" + listener.hostPort() + "/"); });
                  }),
                  "openTCPConnection: connect to " + listener.hostPort() + ": timed out after 200 ms");
    }
    {
        SCOPED_TRACE("an answer's head");
        ScriptedServer server([](ScriptedConnection& c) {
            (void)c.readRequest();
            silent(c);
        });
        EXPECT_EQ(bounded([&] { return failureOf([&] { (void)doHTTPreq(gameRequest(server.baseUrl() + "a")); }); }),
                  "connReadLine: timed out, no byte received for 100 ms");
    }
    {
        SCOPED_TRACE("an answer's body");
        ScriptedServer server([](ScriptedConnection& c) {
            (void)c.readRequest();
            // Announces 10 bytes and sends 3, so the head is read without trouble and the wait
            // falls into the body.
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
            silent(c);
        });
        EXPECT_EQ(bounded([&] { return failureOf([&] { (void)doHTTPreq(gameRequest(server.baseUrl() + "a")); }); }),
                  "connReadBlock: timed out, no byte received for 100 ms");
    }
    {
        SCOPED_TRACE("a write the peer does not take");
        const UnacceptingListener listener;
        // Here the queue is left free on purpose: the connect must succeed so that the write is
        // what gets stuck.
        const auto conn = openTCPConnection("http://" + listener.hostPort() + "/");
        // Nothing is read on the other side, so the socket buffers fill up long before this much has gone.
        const std::string big(64 << 20, 'x');
        EXPECT_EQ(bounded([&] { return failureOf([&] { conn->connWrite(big); }); }),
                  "connWrite: timed out, no byte could be sent for 100 ms");
    }
    {
        SCOPED_TRACE("a TLS handshake");
        // This server has no certificate and reads whatever comes without replying, so the
        // client's first handshake message stays unanswered.
        ScriptedServer server(silent);
        EXPECT_EQ(
            bounded([&] { return failureOf([&] { (void)openTlsConnection("localhost", server.port(), "test"); }); }),
            "test: TLS with \"localhost\": handshake timed out, no byte moved for 100 ms");
    }
}

TEST_F(TlsTest, ATlsReadThatGetsNoByteEndsWithATimeout) {
    ScriptedServer server(silent, ScriptedServerOptions{0, certificates.issue("localhost")});
    // In force before the connection is opened, so the handshake runs under the same limits and
    // has to finish within them before the read can time out.
    const ScopedUpstreamTimeouts timeouts({200ms, 100ms});
    const std::shared_ptr<ConnFunctionsBundle> conn = openTlsConnection("localhost", server.port(), "test");
    EXPECT_EQ(bounded([&] { return failureOf([&] { (void)conn->connReadLine(); }); }),
              "SslConn:connReadLine: timed out, no byte received for 100 ms");
}

}  // namespace
}  // namespace tarnwick
