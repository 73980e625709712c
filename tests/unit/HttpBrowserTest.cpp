/*
 * Runs receiveHTTP and writeResponse over real descriptors and compares whole results, records as
 * well as read errors. A test describes the browser's bytes as pieces; receive() feeds them from
 * one thread and reads them on another, while receiveWithin() adds a time limit and a pause
 * between pieces. Both hand back a ReadResult that holds either a request or a ReadError, and this
 * is matched against a value built by request() or parseError(). For the other direction,
 * writtenBytes() collects what a response puts on the wire. The threads share descriptors with the
 * test, so a helper has to wait for its thread before its SocketPair goes away.
 */
#include "Qel/HttpLowlevel/Browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <memory>
#include <ostream>
#include <system_error>
#include <thread>

#include "Qel/Concurrent.hpp"

namespace tarnwick {

// Readable failure messages for the records compared below.
void PrintTo(const ReadError& error, std::ostream* os) { *os << printed(error); }
// GoogleTest finds these printers by argument-dependent lookup, so they have to stay in the
// namespace of the records they print.
void PrintTo(const Header& header, std::ostream* os) {
    *os << printed(std::pair{header.name, header.value});
}
void PrintTo(const HttpRequest& request, std::ostream* os) {
    *os << request.method << ' ' << request.uri.text() << ' ';
    for (const Header& header : request.headers) {
        PrintTo(header, os);
    }
    *os << ' ' << printed(request.body);
}

}  // namespace tarnwick

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

// A connected pair of stream sockets: the code under test reads or writes on ours, the test plays
// the browser on theirs. Declare it before the HttpStream that uses ours, so that the stream is
// destroyed first and the browser's end stays open until then.
struct SocketPair {
    int ours = -1;
    int theirs = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::system_error(errno, std::system_category(), "socketpair");
        }
        ours = fds[0];
        theirs = fds[1];
    }
    // Closes only the browser's end. The descriptor in ours is taken over by the HttpStream built
    // on it, and closing it here as well could hit a number that has been reused. A value of -1 in
    // theirs means that the test has already closed that end.
    ~SocketPair() {
        if (theirs >= 0) {
            ::close(theirs);
        }
    }
    // A copy would close the same descriptor a second time.
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Loops because send may take only part of the bytes. A failure ends it silently: the reader may
// rightly stop early, as when it refuses a request, and the result of receiveHTTP is what the test
// judges.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing after the other side has shut down would raise SIGPIPE and
        // end the whole test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Until the reader has taken every byte written so far (or has finished).
void waitUntilRead(int readerFd, const std::atomic<bool>& readerDone) {
    // The limit applies to each piece separately. When it runs out the browser simply goes on, so
    // a stalled reader cannot hold this thread here for good.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!readerDone && std::chrono::steady_clock::now() < deadline) {
        int pending = 0;
        // FIONREAD gives the number of bytes that have arrived but are still unread. Zero means
        // the reader has taken the piece, so the next one cannot be merged with it.
        if (::ioctl(readerFd, FIONREAD, &pending) != 0 || pending == 0) {
            return;
        }
        std::this_thread::sleep_for(100us);
    }
}

struct Input {
    std::vector<std::string> pieces;
    bool closeAfter = false;  // the browser ends the connection after the last piece
};

// receiveHTTP over one end of a socket pair while a browser thread writes the
// pieces to the other end, each only once the previous one has been read, so
// that every piece arrives in a read of its own. Without closeAfter the
// browser keeps the connection open until receiveHTTP has returned.
ReadResult<HttpRequest> receive(const Input& input) {
    // The order of these locals matters: at the end of the function the stream goes first, then
    // the browser's descriptor, and by then both threads must have finished with them.
    SocketPair sockets;
    HttpStream stream(sockets.ours);
    // Shared ownership, because the browser thread may still look at the flag if the wait for it
    // below times out and this function returns.
    const auto readerDone = std::make_shared<std::atomic<bool>>(false);
    const OneShot<bool> fed;
    // Captures by value, so the thread holds no reference to this function's locals. The two
    // descriptors are plain numbers and stay valid only until the SocketPair and the stream are
    // gone, which is why fed is awaited before returning.
    spawn("browser", [input, ours = sockets.ours, theirs = sockets.theirs, readerDone, fed] {
        for (const std::string& piece : input.pieces) {
            sendAll(theirs, piece);
            waitUntilRead(ours, *readerDone);
        }
        if (input.closeAfter) {
            ::shutdown(theirs, SHUT_WR);
        }
        fed.promise->set_value(true);
    });
    const OneShot<ReadResult<HttpRequest>> result;
    // Reading on a thread of its own lets the test report a hang as a failure instead of hanging
    // itself. This thread does hold a reference to the local stream, so the function may not
    // return before result is ready.
    spawn("reader", [&stream, result] { result.promise->set_value(receiveHTTP(stream)); });
    if (result.future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "receiveHTTP did not return";
        ::shutdown(sockets.ours, SHUT_RDWR);
        // The shutdown above wakes a read that is blocked on the socket. The wait has no limit,
        // since leaving now would destroy the stream under the reader.
        result.future.wait();
    }
    *readerDone = true;
    // A reader that stopped early leaves bytes unread; the browser then sees the connection end.
    ::shutdown(sockets.ours, SHUT_RDWR);
    // Stands in for a join of the browser thread. It comes after the shutdown, because a browser
    // blocked in send on a full buffer is released only by that.
    EXPECT_EQ(fed.future.wait_for(10s), std::future_status::ready);
    return result.future.get();
}

Uri uri(std::string_view text) { return Uri::parseReference(text).value(); }

// Builds the success side of a ReadResult. The target is written in the form expected after
// parsing, for example "/inv.php?which%5B%5D=1" for a request that was sent with plain brackets.
ReadResult<HttpRequest> request(std::string method, std::string_view target, Headers headers, std::string body = "") {
    return HttpRequest{uri(target), std::move(method), std::move(headers), std::move(body)};
}

ReadResult<HttpRequest> parseError(std::string message) { return ReadError{ReadError::Kind::Parse, std::move(message)}; }

// An end of the stream before any request line has its own kind and no message, whereas an end
// inside a body is a Misc error with a text. Callers can so tell an idle connection that closed
// from a request that was cut off.
const ReadResult<HttpRequest> closed = ReadError{ReadError::Kind::Closed, ""};
const ReadResult<HttpRequest> endedEarly =
    ReadError{ReadError::Kind::Misc, "receiveHTTP Connection closed before the end of the body"};

struct Case {
    const char* name;
    Input input;
    ReadResult<HttpRequest> expected;
};

// Each case gets a fresh connection through receive(), so bytes left unread by one case cannot
// reach the next. The trace names the case, and EXPECT_EQ lets the remaining ones run after a
// mismatch.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(receive(c.input), c.expected);
    }
}

// Most cases leave the connection open, so they also show that the blank line alone ends the head.
// The parse errors quote the line with its blanks but without its line end: " \tNOTHING \r\n" is
// reported as " \tNOTHING ". An HTTP/1.0 request is marked by an extra X-HTTP-Version header
// placed before those of the browser, while HTTP/1.1 or a missing version adds none.
TEST(ReceiveHTTP, RequestLines) {
    runCases({
        {"plain GET", {{"GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}},
         request("GET", "/main.php", {{"Host", "127.0.0.1"}})},
        {"brackets in the query are percent-encoded", {{"GET /inv.php?which[]=1&b[x]=2 HTTP/1.1\r\n\r\n"}},
         request("GET", "/inv.php?which%5B%5D=1&b%5Bx%5D=2", {})},
        {"no version", {{"GET /a\r\nHost: h\r\n\r\n"}}, request("GET", "/a", {{"Host", "h"}})},
        {"HTTP/1.0 puts its version header first", {{"GET /a HTTP/1.0\r\nHost: h\r\n\r\n"}},
         request("GET", "/a", {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "h"}})},
        {"only the first version word counts", {{"GET /a HTTP/1.1 extra\r\n\r\n"}}, request("GET", "/a", {})},
        {"lower-case method is custom", {{"get /a HTTP/1.1\r\n\r\n"}}, request("get", "/a", {})},
        {"custom method", {{"BREW /pot HTTP/1.1\r\n\r\n"}}, request("BREW", "/pot", {})},
        {"runs of white space", {{"POST \t /a   HTTP/1.1 \r\n\r\n"}}, request("POST", "/a", {})},
        {"absolute target", {{"GET http://game.invalid/x.php?a=1 HTTP/1.1\r\n\r\n"}},
         request("GET", "http://game.invalid/x.php?a=1", {})},
        {"blank lines before the request line are skipped", {{"\r\n\n\r\nGET /a HTTP/1.1\r\n\r\n"}},
         request("GET", "/a", {})},
        {"LF-only lines", {{"GET /a HTTP/1.1\nHost: h\n\n"}}, request("GET", "/a", {{"Host", "h"}})},
        {"head ended by the end of the stream", {{"GET /a HTTP/1.1\r\nHost: h"}, true},
         request("GET", "/a", {{"Host", "h"}})},
        {"closed before any line", {{}, true}, closed},
        {"closed after blank lines only", {{"\r\n\n"}, true}, closed},
        {"one word", {{"GET\r\n\r\n"}}, parseError("parseRequestHead Request command line parse failure: GET")},
        {"one word at the end of the stream", {{"GET"}, true},
         parseError("parseRequestHead Request command line parse failure: GET")},
        {"the whole line is named", {{" \tNOTHING \r\n\r\n"}},
         parseError("parseRequestHead Request command line parse failure:  \tNOTHING ")},
        {"target that is no URI reference", {{"GET /a{b} HTTP/1.1\r\n\r\n"}},
         parseError("parseRequestHead Request command line parse failure: GET /a{b} HTTP/1.1")},
        {"bad percent escape", {{"GET /a%zz HTTP/1.1\r\n\r\n"}},
         parseError("parseRequestHead Request command line parse failure: GET /a%zz HTTP/1.1")},
    });
}

// Names are matched without regard to case: "COOKIE" becomes "Cookie", but the unknown "x-custom"
// keeps its spelling. Blanks around a continuation are dropped before joining, so "first ", "
// second" and "\tthird" give "first second third". Repeated names stay separate entries in the
// order of arrival.
TEST(ReceiveHTTP, HeaderLines) {
    runCases({
        {"standard names take their standard form, others stay",
         {{"GET / HTTP/1.1\r\nuser-agent: UA 1\r\nCOOKIE: a=b\r\nx-custom: c\r\n\r\n"}},
         request("GET", "/", {{"User-Agent", "UA 1"}, {"Cookie", "a=b"}, {"x-custom", "c"}})},
        {"continuation lines join with one blank",
         {{"GET / HTTP/1.1\r\nX-Long: first \r\n   second\r\n\tthird\r\nHost: h\r\n\r\n"}},
         request("GET", "/", {{"X-Long", "first second third"}, {"Host", "h"}})},
        {"a line without ':' is skipped", {{"GET / HTTP/1.1\r\nHost: h\r\nnonsense\r\nCookie: c=d\r\n\r\n"}},
         request("GET", "/", {{"Host", "h"}, {"Cookie", "c=d"}})},
        {"value after the first ':' trimmed", {{"GET / HTTP/1.1\r\nReferer: \t http://h/a:b  \r\n\r\n"}},
         request("GET", "/", {{"Referer", "http://h/a:b"}})},
        {"repeated names keep their order", {{"GET / HTTP/1.1\r\nCookie: 1\r\nHost: h\r\ncookie: 2\r\n\r\n"}},
         request("GET", "/", {{"Cookie", "1"}, {"Host", "h"}, {"Cookie", "2"}})},
    });
}

// The length, not the end of the connection, ends the body, hence the open connection in the good
// cases. The case with a NUL byte passes explicit lengths to std::string, 43 for the request (39
// of head and 4 of body), because a plain literal would be cut at the NUL.
TEST(ReceiveHTTP, BodiesByContentLength) {
    runCases({
        {"exactly the announced bytes, without waiting for the end",
         {{"POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}},
         request("POST", "/f", {{"Content-Length", "5"}}, "hello")},
        {"bytes with every code", {{std::string("POST /f HTTP/1.1\r\nContent-Length: 4\r\n\r\n\0\r\n\xff", 43)}},
         request("POST", "/f", {{"Content-Length", "4"}}, std::string("\0\r\n\xff", 4))},
        {"zero", {{"POST /f HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}},
         request("POST", "/f", {{"Content-Length", "0"}})},
        {"POST without a length has an empty body", {{"POST /f HTTP/1.1\r\nHost: h\r\n\r\n"}},
         request("POST", "/f", {{"Host", "h"}})},
        {"letters", {{"POST /f HTTP/1.1\r\nContent-Length: ten\r\n\r\n"}},
         parseError("unrecognized Content-Length value ten")},
        {"negative", {{"POST /f HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}},
         parseError("unrecognized Content-Length value -5")},
        {"two numbers", {{"POST /f HTTP/1.1\r\nContent-Length: 5 5\r\n\r\nhello"}},
         parseError("unrecognized Content-Length value 5 5")},
        {"the peer closes mid-body", {{"POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}, true}, endedEarly},
    });
}

// Only plain decimal digits count as a length; signs, prefixes, fractions and exponents are
// refused. Leading zeros are allowed, and the header keeps them: "003" reads three bytes and stays
// "003".
TEST(ReceiveHTTP, ContentLengthIsOneDecimalInteger) {
    struct LengthCase {
        const char* value;
        ReadResult<HttpRequest> expected;
    };
    const auto withBody = [](const char* value, std::string body) {
        return request("POST", "/f", {{"Content-Length", value}}, std::move(body));
    };
    // A number too large for 64 bits must give the same answer as one that is merely over the
    // limit. 9223372036854775807 is the largest signed 64-bit value, and the next case is one
    // above it, so an overflow while converting would show up here.
    const ReadResult<HttpRequest> tooLong = parseError("receiveHTTP Body longer than 16777216 bytes");
    const std::vector<LengthCase> cases = {
        {"3", withBody("3", "abc")},
        {"003", withBody("003", "abc")},
        {"0x10", parseError("unrecognized Content-Length value 0x10")},
        {"(3)", parseError("unrecognized Content-Length value (3)")},
        {"0o7", parseError("unrecognized Content-Length value 0o7")},
        {"+3", parseError("unrecognized Content-Length value +3")},
        {"-1", parseError("unrecognized Content-Length value -1")},
        {"3.0", parseError("unrecognized Content-Length value 3.0")},
        {"3e0", parseError("unrecognized Content-Length value 3e0")},
        {"", parseError("unrecognized Content-Length value ")},
        {"9223372036854775807", tooLong},
        {"9223372036854775808", tooLong},
        {"123456789012345678901234567890", tooLong},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.value);
        // Six bytes follow the head although the good cases announce three, so they also prove
        // that reading stops at the announced length and does not take what happens to be there.
        EXPECT_EQ(receive({{"POST /f HTTP/1.1\r\nContent-Length: " + std::string(c.value) + "\r\n\r\nabcdef"}}),
                  c.expected);
    }
    // The blanks around a field value are not part of it.
    EXPECT_EQ(receive({{"POST /f HTTP/1.1\r\nContent-Length:  \t3 \r\n\r\nabc"}}), withBody("3", "abc"));
}

// Pads prefix with fill to exactly length characters, line end not included. The length must be at
// least that of the prefix, since the subtraction is unsigned and would wrap.
std::string headLine(char fill, std::size_t length, std::string_view prefix) {
    return std::string(prefix) + std::string(length - prefix.size(), fill);
}

TEST(ReceiveHTTP, HeadLinesAndHeaderCountAreBounded) {
    const ReadResult<HttpRequest> lineTooLong = parseError("receiveHTTP Head line longer than 65536 bytes");
    const ReadResult<HttpRequest> tooManyLines = parseError("receiveHTTP More than 100 header lines");
    // Makes the whole request line exactly 65536 characters long. "GET / HTTP/1.1" has 14, so
    // 65522 letters are added after the slash; one more letter, as sent below, is over the bound.
    const std::string target = "/" + std::string(65536 - std::string_view("GET / HTTP/1.1").size(), 'a');
    const std::string headerAtLimit = headLine('v', 65536, "X-Big: ");
    std::string hundredHeaders;
    for (int i = 0; i < 100; ++i) {
        hundredHeaders += "X-" + std::to_string(i) + ": v\r\n";
    }
    // Gives 0 for a read error, so a request that was wrongly refused fails the comparison with
    // the expected count.
    const auto headerCount = [](const ReadResult<HttpRequest>& read) {
        return std::holds_alternative<HttpRequest>(read) ? std::get<HttpRequest>(read).headers.size() : 0;
    };

    const auto longestRequestLine = receive({{"GET " + target + " HTTP/1.1\r\n\r\n"}});
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(longestRequestLine));
    EXPECT_EQ(std::get<HttpRequest>(longestRequestLine).uri.path, target);
    EXPECT_EQ(receive({{"GET " + target + "a HTTP/1.1\r\n\r\n"}}), lineTooLong);
    // The line end does not count towards the bound: a header of 65536 characters passes with
    // "\r\n" and with "\n" alike, and one more character fails with either.
    EXPECT_EQ(headerCount(receive({{"GET / HTTP/1.1\r\n" + headerAtLimit + "\r\n\r\n"}})), 1U);
    EXPECT_EQ(headerCount(receive({{"GET / HTTP/1.1\n" + headerAtLimit + "\n\n"}})), 1U);
    EXPECT_EQ(receive({{"GET / HTTP/1.1\r\n" + headerAtLimit + "v\r\n\r\n"}}), lineTooLong);
    EXPECT_EQ(receive({{"GET / HTTP/1.1\n" + headerAtLimit + "v\n\n"}}), lineTooLong);
    // The last header brings its own line end, so the single "\r\n" added here is the blank line
    // that ends the head.
    EXPECT_EQ(headerCount(receive({{"GET / HTTP/1.1\r\n" + hundredHeaders + "\r\n"}})), 100U);
    EXPECT_EQ(receive({{"GET / HTTP/1.1\r\n" + hundredHeaders + "X-More: v\r\n\r\n"}}), tooManyLines);
    // Trailer fields become headers and count with them.
    const std::string chunkedHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
    std::string ninetyEight;
    for (int i = 0; i < 98; ++i) {
        ninetyEight += "X-" + std::to_string(i) + ": v\r\n";
    }
    EXPECT_EQ(headerCount(receive({{chunkedHead + ninetyEight + "\r\n0\r\nX-T: 1\r\n\r\n"}})), 101U);
    EXPECT_EQ(receive({{chunkedHead + ninetyEight + "\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n"}}), tooManyLines);
    // Chunk size lines obey the same bound. All those leading zeros would otherwise amount to a
    // size of just 1.
    EXPECT_EQ(receive({{chunkedHead + "\r\n" + headLine('0', 65537, "") + "1\r\n"}}), lineTooLong);
}

TEST(ReceiveHTTP, ALineWithoutEndIsRefusedOncePastTheBoundWithoutWaitingForMore) {
    // The browser keeps the connection open: the read must end on the bound alone.
    EXPECT_EQ(receive({{"GET /" + std::string(1 << 20, 'a')}}),
              parseError("receiveHTTP Head line longer than 65536 bytes"));
    // The same for a header line. The megabyte may not fit into the socket buffers, so the browser
    // can still be blocked in send when the read is refused; receive() frees it by shutting the
    // socket down.
    EXPECT_EQ(receive({{"GET / HTTP/1.1\r\nX-A: " + std::string(1 << 20, 'a')}}),
              parseError("receiveHTTP Head line longer than 65536 bytes"));
}

TEST(ReceiveHTTP, BodiesAreBoundedBeforeTheyAreRead) {
    // 16777216 bytes, the number that the error message names.
    constexpr std::size_t limit = 16 * 1024 * 1024;
    const ReadResult<HttpRequest> tooLong = parseError("receiveHTTP Body longer than 16777216 bytes");
    const std::string body(limit, 'b');
    const auto bodySize = [](const ReadResult<HttpRequest>& read) {
        return std::holds_alternative<HttpRequest>(read) ? std::get<HttpRequest>(read).body.size() : 0;
    };

    EXPECT_EQ(bodySize(receive({{"POST /f HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", body}})), limit);
    // Refused from the head alone: the browser still holds the connection open.
    EXPECT_EQ(receive({{"POST /f HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"}}), tooLong);

    const std::string chunkedHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string half(limit / 2, 'c');
    // Hexadecimal 800000 is 8388608, half the limit, so two such chunks fill it exactly and still
    // pass.
    EXPECT_EQ(bodySize(receive({{chunkedHead + "800000\r\n", half, "\r\n800000\r\n", half, "\r\n0\r\n\r\n"}})),
              limit);
    // Hexadecimal 1000001 is 16777217, one byte over. No chunk data is sent, so the refusal has to
    // come from the size line alone.
    EXPECT_EQ(receive({{chunkedHead + "1000001\r\n"}}), tooLong);
    // The bound holds for the sum of the chunks: 8388608 bytes already read and 8388609 announced
    // make one byte too many, though each chunk alone would pass.
    EXPECT_EQ(receive({{chunkedHead + "800000\r\n", half, "\r\n800001\r\n"}}), tooLong);
}

// receiveHTTP with the given wait while the browser sends the pieces, `gap` apart, then stays silent.
ReadResult<HttpRequest> receiveWithin(std::chrono::milliseconds wait, std::vector<std::string> pieces,
                                      std::chrono::milliseconds gap = 0ms) {
    SocketPair sockets;
    HttpStream stream(sockets.ours);
    const auto readerDone = std::make_shared<std::atomic<bool>>(false);
    const OneShot<bool> fed;
    spawn("slow browser", [pieces = std::move(pieces), theirs = sockets.theirs, gap, readerDone, fed] {
        for (const std::string& piece : pieces) {
            // Once the reader has given up there is no point in sending the rest, and stopping
            // here keeps the wait for fed short.
            if (*readerDone) {
                break;
            }
            sendAll(theirs, piece);
            std::this_thread::sleep_for(gap);
        }
        fed.promise->set_value(true);
    });
    const auto started = std::chrono::steady_clock::now();
    // Runs on the test's own thread, since the wait given to receiveHTTP is what must end the
    // read. The browser does not close its end meanwhile, so the end of the stream cannot be what
    // ends it. The bound of 5 s below is generous, to allow for a slow machine.
    ReadResult<HttpRequest> result = receiveHTTP(stream, wait);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    *readerDone = true;
    // The thread still uses the browser's descriptor, which is closed when this function returns.
    EXPECT_EQ(fed.future.wait_for(10s), std::future_status::ready);
    return result;
}

// The wait covers the head as a whole and is not restarted by each byte: ten pieces 30 ms apart
// need about 270 ms, too long for 100 ms, though no single gap is. Once the head is complete,
// running out of time is reported for the body instead.
TEST(ReceiveHTTP, ASilentOrTricklingBrowserIsGivenUpAfterTheWait) {
    const ReadResult<HttpRequest> noHead = ReadError{ReadError::Kind::Misc, "receiveHTTP No request head within 50 ms"};
    EXPECT_EQ(receiveWithin(50ms, {}), noHead);
    EXPECT_EQ(receiveWithin(50ms, {"GET / HTTP/1.1\r\n"}), noHead);
    // Each byte comes well within the wait, but the head as a whole does not.
    EXPECT_EQ(receiveWithin(100ms, {"G", "E", "T", " ", "/", " ", "H", "T", "T", "P"}, 30ms),
              (ReadResult<HttpRequest>(ReadError{ReadError::Kind::Misc, "receiveHTTP No request head within 100 ms"})));
    EXPECT_EQ(receiveWithin(50ms, {"POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}),
              (ReadResult<HttpRequest>(ReadError{ReadError::Kind::Misc, "receiveHTTP No request body within 50 ms"})));
    // A pause shorter than the wait does no harm: the body arrives about 20 ms after the head and
    // the request is complete.
    EXPECT_EQ(receiveWithin(2s, {"POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abc"}, 20ms),
              request("POST", "/f", {{"Content-Length", "3"}}, "abc"));
}

// The decoded length is added as a Content-Length after the head's own headers and before the
// trailers. "4;name=val" and "A ; x" announce 4 and 10 bytes, giving 14. A Content-Length sent by
// the browser is ignored for reading but stays in the list. 8000000000000000 is 2 to the power 63
// and too large as a number, while 7fffffffffffffff is a valid number that fails the body bound.
// The stream may end within the trailers, but not before the last chunk.
TEST(ReceiveHTTP, ChunkedBodies) {
    runCases({
        {"chunked in capitals with blanks",
         {{"POST /c HTTP/1.1\r\nTransfer-Encoding:   CHUNKED  \r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}},
         request("POST", "/c", {{"Transfer-Encoding", "CHUNKED"}, {"Content-Length", "11"}}, "hello world")},
        {"extensions, hex sizes and trailers",
         {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n"
           "4;name=val\r\nWiki\r\nA ; x\r\npedia in c\r\n0;last\r\nX-Trailer: t\r\nexpires: never\r\n\r\n"}},
         request("POST", "/c",
                 {{"Transfer-Encoding", "chunked"},
                  {"Host", "h"},
                  {"Content-Length", "14"},
                  {"X-Trailer", "t"},
                  {"Expires", "never"}},
                 "Wikipedia in c")},
        {"empty chunked body", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}},
         request("POST", "/c", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}})},
        {"chunked wins over Content-Length",
         {{"POST /c HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}},
         request("POST", "/c",
                 {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, "ok")},
        {"trailer ended by the end of the stream",
         {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n"}, true},
         request("POST", "/c", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}, {"X-T", "1"}}, "ok")},
        {"other coding", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"}},
         parseError("receiveHTTP Unknown Transfer-Encoding")},
        {"size not hexadecimal", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
         parseError("receiveHTTP Malformed chunk line")},
        {"negative size", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n"}},
         parseError("receiveHTTP Malformed chunk line")},
        {"empty chunk line", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n"}},
         parseError("receiveHTTP Malformed chunk line")},
        {"size past the largest whole number",
         {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n"}},
         parseError("receiveHTTP Chunk size too large")},
        {"size of many digits",
         {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000000000000000000000\r\n"}},
         parseError("receiveHTTP Chunk size too large")},
        {"largest size is past the body bound",
         {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc"}, true},
         parseError("receiveHTTP Body longer than 16777216 bytes")},
        {"data longer than its size", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n"}},
         parseError("receiveHTTP Missing line end after chunk data")},
        {"closed inside a chunk", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, true},
         endedEarly},
        {"closed before the last chunk", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n"}, true},
         endedEarly},
        {"closed after chunk data", {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok"}, true},
         endedEarly},
    });
}

// The cuts fall where a parser that looks at one read at a time would go wrong: between "\r" and
// "\n", inside a header name, inside the body and right after chunk data. This relies on receive()
// sending a piece only when the one before has been read.
TEST(ReceiveHTTP, InputSplitAcrossReads) {
    runCases({
        {"head and body in pieces",
         {{"PO", "ST /a?b[]=1 HT", "TP/1.0\r", "\nContent-Len", "gth: 5\r\nHost:", " h\r\n", "\r", "\nhe", "llo"}},
         request("POST", "/a?b%5B%5D=1", {{"X-HTTP-Version", "HTTP/1.0"}, {"Content-Length", "5"}, {"Host", "h"}},
                 "hello")},
        {"blank lines before the request line in pieces", {{"\r", "\n", "\n", "GET / HTTP/1.1\r\n", "\r\n"}},
         request("GET", "/", {})},
        {"chunked body in pieces",
         {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r", "\nhel", "lo\r", "\n0", "\r\n",
           "X-T: 1\r\n\r\n"}},
         request("POST", "/c", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}, {"X-T", "1"}}, "hello")},
        {"the peer closes mid-body after pieces",
         {{"POST /f HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "part", "ial"}, true}, endedEarly},
    });
}

// Uses TCP over the loopback address for the reset and a pipe for the other failure, as each needs
// a descriptor that SocketPair does not offer.
TEST(ReceiveHTTP, StreamFailuresAreReadErrors) {
    {
        SCOPED_TRACE("reset by the peer");
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at zero, so the system picks a free one; getsockname below reads it
        // back for the client to connect to.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The connection has to be accepted before the client resets it. It is independent of the
        // listener, which can then be closed.
        HttpStream stream(::accept(listener, nullptr, nullptr));
        ::close(listener);
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end, which would be read as Closed.
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(client);
        EXPECT_EQ(receiveHTTP(stream), (ReadResult<HttpRequest>(ReadError{ReadError::Kind::Reset, ""})));
    }
    {
        SCOPED_TRACE("other failure with the system's text");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // A pipe can be read but is not a socket, so a socket call on it fails with ENOTSOCK,
        // whose system text is expected below.
        HttpStream stream(fds[0]);
        EXPECT_EQ(receiveHTTP(stream),
                  (ReadResult<HttpRequest>(ReadError{ReadError::Kind::Misc, "Socket operation on non-socket"})));
        ::close(fds[1]);
    }
}

// Lines keep their "\n" or "\r\n", which lets a caller tell a blank line from the end of the
// stream, given as an empty string. A block may come back short only because the stream has ended:
// readBlock(10) returns the two bytes that are left.
TEST(HttpStream, LinesAndBlocksTakeWhatIsThereAtTheEnd) {
    SocketPair sockets;
    HttpStream stream(sockets.ours);
    sendAll(sockets.theirs, "ab\ncd\r\nrest");
    ::shutdown(sockets.theirs, SHUT_WR);
    EXPECT_EQ(stream.readLine(), "ab\n");
    EXPECT_EQ(stream.readLine(), "cd\r\n");
    EXPECT_EQ(stream.readBlock(2), "re");
    EXPECT_EQ(stream.readBlock(10), "st");
    EXPECT_EQ(stream.readLine(), "");
    EXPECT_EQ(stream.readBlock(3), "");
}

TEST(HttpStream, WritingToAVanishedPeerThrows) {
    SocketPair sockets;
    HttpStream stream(sockets.ours);
    ::close(sockets.theirs);
    // Keeps the destructor from closing the number again.
    sockets.theirs = -1;
    // The failure has to arrive as an exception. If the write raised SIGPIPE instead, the test
    // process would end here.
    EXPECT_THROW(stream.write("data"), std::system_error);
    EXPECT_THROW(writeResponse(stream, HttpResponse{{2, 0, 0}, "", {}, "x"}), std::system_error);
}

// Read while they are written, so that an answer larger than the socket's buffers gets through.
std::string writtenBytes(const HttpResponse& response) {
    SocketPair sockets;
    std::string bytes;
    // Fills bytes without a lock, which is sound because the main thread looks at it only after
    // the join.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(sockets.theirs, buffer, sizeof buffer, 0)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    });
    {
        HttpStream stream(sockets.ours);
        writeResponse(stream, response);
        // Ends the connection, so that recv in the reader returns 0 and its loop stops. Without
        // this the join below would wait for ever.
        closeConnection(stream);
    }
    reader.join();
    return bytes;
}

TEST(WriteResponse, WritesHeadAndBodyExactlyThenTheConnectionEnds) {
    EXPECT_EQ(writtenBytes(HttpResponse{{2, 0, 0}, "", {}, "<html>body</html>"}),
              "HTTP/1.1 200 \r\n\r\n<html>body</html>");
    EXPECT_EQ(writtenBytes(HttpResponse{{3, 0, 2},
                                        "Found",
                                        {{"Location", "/main.php"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
                                        ""}),
              "HTTP/1.1 302 Found\r\nLocation: /main.php\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n");
    EXPECT_EQ(writtenBytes(HttpResponse{{5, 0, 3}, "", {{"Content-Type", "text/plain"}}, std::string("\0\xff", 2)}),
              std::string("HTTP/1.1 503 \r\nContent-Type: text/plain\r\n\r\n\0\xff", 45));
    // Three megabytes, 3145728 bytes, more than the socket is expected to buffer, so the response
    // has to go out in several sends.
    std::string large(3 << 20, 'x');
    // Sets a letter that depends on the position at every 4093rd byte, for example 'a' at 0 and
    // 'l' at 4093. With nothing but 'x', pieces swapped on the way would go unnoticed.
    for (std::size_t i = 0; i < large.size(); i += 4093) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(writtenBytes(HttpResponse{{2, 0, 0}, "OK", {{"Content-Length", std::to_string(large.size())}}, large}),
              "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n" + large);
}

}  // namespace

TEST(ReceiveHTTP, MangledRequestsAlwaysReturnOnceThePeerHasClosed) {
    // Random cuts, byte flips and insertions of bytes that matter to the parser,
    // over requests that exercise each body kind; every one must give a record
    // or a read error, never hang, throw or crash.
    const std::vector<std::string> seeds = {
        "GET /game.php?a[]=1 HTTP/1.1\r\nHost: x\r\nCookie: PHPSESSID=abc\r\n\r\n",
        "POST /login.php HTTP/1.0\r\nContent-Length: 11\r\n\r\nname=a&pw=b",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext\r\nhello\r\n1A\r\n"
        "abcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: t\r\n\r\n",
    };
    // The explicit length keeps the NUL byte in the middle from cutting the string short.
    const std::string special("\r\n :;[]%\t\0-0x7fffffffffffffffF", 30);
    // A fixed seed gives the same edits on every run, so a failing round can be repeated.
    std::mt19937 random(20261221);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = seeds[round % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 6);
        // A cut at position 0 leaves nothing, and the loop must stop then, because the remainder
        // by a size of zero below is undefined.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0:
                    bytes.resize(at);
                    break;
                case 1:
                    bytes[at] = static_cast<char>(random() % 256);
                    break;
                default:
                    bytes.insert(at, 1, special[random() % special.size()]);
                    break;
            }
        }
        SCOPED_TRACE(printed(bytes));
        (void)receive(Input{{bytes}, true});
    }
}
