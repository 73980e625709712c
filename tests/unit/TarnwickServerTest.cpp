/*
 * Drives the proxy server from outside over loopback sockets, and calls its start-up step,
 * response makers and database workers directly. For the server tests, raw request text goes to a
 * server running on its own thread, handlers wrapped by a Recorder note what reached them, and a
 * scripted upstream plays the game server. What a test sees on its socket can precede what the
 * server prints or logs, so such output is polled for or flushed before it is compared. The
 * database tests queue actions on per-file workers and hold a worker busy to decide which actions
 * wait together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BuildSettings.hpp"
#include "Qel/Util.hpp"
#include "TarnwickServer.hpp"
#include "TarnwickServer/Internal.hpp"
#include "support/ScriptedServer.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using namespace std::chrono_literals;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::TempDir;
using ::testing::ElementsAre;
using testsupport::answerRequests;
using testsupport::ScriptedServer;

namespace {

// Limit for waits that are expected to succeed. They end as soon as their event comes, so a large
// value costs time only in a failing run.
constexpr auto bound = 10s;

// There is no Content-Length: the body ends where the server closes the connection, which is why
// the client reads to the end. The status line keeps the blank before an empty reason phrase.
const std::string liveness =
    "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nTarnwick is alive.";
const std::string stillLoading =
    "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "Error: Tarnwick is still loading data files. Try again in a minute.";

// --------------------------------------------------------------- a browser

class Socket {
public:
    // A throw here leaves nothing to clean up, since no descriptor was obtained and the destructor
    // of an object that was not fully constructed does not run.
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::system_category(), "socket");
        }
        // After ten seconds a blocked receive or send fails with an error, so a server that does
        // not close makes the test fail instead of hang.
        const timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    // Harmless after an explicit close() or reset(), because close() ignores a descriptor already
    // given up.
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void connect(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The cast keeps the low 16 bits, so the port must lie in 0 to 65535; the callers pass the
        // port a server reported.
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::system_error(errno, std::system_category(), "connect");
        }
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would by default end the whole test program.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                throw std::system_error(errno, std::system_category(), "send");
            }
            // The kernel may take fewer bytes than offered, so the loop goes on with the rest.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Every byte up to the server's close.
    [[nodiscard]] std::string readToEnd() {
        std::string all;
        char chunk[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero means an orderly end from the other side. A reset or a timeout throws below
            // instead, so an empty result proves that the server closed without sending a byte.
            if (n == 0) {
                return all;
            }
            if (n < 0) {
                throw std::system_error(errno, std::system_category(), "recv (no close within the bound)");
            }
            all.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Closes one direction only: the server sees the end of the input while the answer can still
    // be read.
    void endSending() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly end.
    void reset() {
        // Lingering switched on with a time of zero makes the close send a reset and drop unsent
        // data.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Marks the descriptor as gone. A second ::close could otherwise hit a number that
            // another thread has been given in the meantime.
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Sends the bytes as one request, ends the sending side and returns everything
// the server sends back.
std::string sendRequest(int port, std::string_view request) {
    Socket socket;
    socket.connect(port);
    socket.send(request);
    // A server still waiting for body bytes learns here that none will follow, as when a length of
    // 99 is declared and five bytes are sent.
    socket.endSending();
    return socket.readToEnd();
}

// Each line in `headers` must end with its own CRLF; the function adds just the blank line that
// ends the head.
std::string get(int port, std::string_view target, std::string_view headers = "") {
    return sendRequest(port, "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n");
}

std::string post(int port, std::string_view target, std::string_view body) {
    return sendRequest(port, "POST " + std::string(target) + " HTTP/1.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// The 4 skips the two line ends that close the head. A response without them gives an empty
// string, so a connection closed unanswered looks the same here as an empty body.
std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// The exception of type E that the action throws (any other escapes the test).
template <class E, class Action>
E failureOf(Action action) {
    // The exception is returned as a copy of type E, so a more derived one loses its extra part.
    try {
        action();
    } catch (const E& e) {
        return e;
    }
    // Thrown outside the try block, so it cannot be taken for the expected failure even where E is
    // a base of logic_error.
    throw std::logic_error("the action did not fail");
}

template <class Predicate>
bool eventually(Predicate done) {
    // The predicate runs at least once, and the deadline is looked at only between its runs. A
    // predicate that itself blocks, such as a request, can therefore overrun the bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// --------------------------------------------------------------- handlers

struct Seen {
    std::string handler;
    Uri uri;
    // Empty when the request brought no body parameters, which is not the same as an empty list.
    std::optional<ParamList> params;
    RefType ref;
};

// The requests the test handlers saw; shared with the server's threads, which outlive the test.
class Recorder {
public:
    // Records the request and answers "<name> <uri>", unless `respond` is given.
    RequestHandler handler(std::string name, RequestHandler respond = {}) {
        // The closure owns a share of the record, not a pointer to the Recorder, so a server
        // thread may still call it after the test object is gone.
        return [self = self_, name = std::move(name), respond = std::move(respond)](
                   const Uri& uri, const std::optional<ParamList>& params, const RefType& ref) {
            {
                // The lock is released before `respond` runs. A page handler that blocks would
                // otherwise stop chat requests from being recorded.
                const std::lock_guard lock(self->mutex);
                self->seen.push_back(Seen{name, uri, params, ref});
            }
            self->changed.notify_all();
            return respond ? respond(uri, params, ref) : make_response(name + " " + uri.text(), uri, {});
        };
    }

    // Returns a copy taken under the lock, so callers can walk it while server threads go on
    // recording.
    [[nodiscard]] std::vector<Seen> seen() const {
        const std::lock_guard lock(self_->mutex);
        return self_->seen;
    }
    // Gives the newest entry across both handlers. It belongs to the request a test has just made
    // only if no other request runs at the same time.
    [[nodiscard]] Seen last() const {
        const auto all = seen();
        if (all.empty()) {
            throw std::logic_error("no request reached a handler");
        }
        return all.back();
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<Seen> seen;
    };
    std::shared_ptr<Shared> self_ = std::make_shared<Shared>();
};

// --------------------------------------------------------------- the fixture

class ScopedWorkingDirectory {
public:
    // The old directory is read before the change, as the destructor needs it. The working
    // directory belongs to the whole process, so two of these must not be used by parallel
    // threads.
    explicit ScopedWorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// Every test runs its own server (on an OS-chosen port, in a fresh working and
// data directory, with the scripted upstream as the game server). The server
// never stops; its threads outlive the test, waiting for work that no longer comes.
class ServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Lines still queued must be written here, not in the next test's directory.
        for (const Seen& seen : recorder.seen()) {
            if (seen.handler == "page") {
                OneShot<void> done;
                // A marker job goes into the log channel behind the lines already queued; once it
                // runs, those lines have been handled. The channel is reached through the first
                // recorded page request, so a test that recorded none skips the wait.
                seen.ref.logStuff.logChan->write([promise = done.promise] { promise->set_value(); });
                ASSERT_EQ(done.future.wait_for(bound), std::future_status::ready);
                break;
            }
        }
    }

    // Starts runproxyserver on a thread of its own and returns its port.
    int start(RequestHandler page, RequestHandler chat, ServerOptions options = {}) {
        OneShot<int> port;
        // The server reports its port through this callback. It is asked for port 0, which lets
        // the system choose a free one, so the number is known only once it listens.
        options.onListening = [promise = port.promise](int p) { promise->set_value(p); };
        // The thread outlives this call, so the closure holds its own copies of the handlers and
        // options.
        spawn("server under test", [page = std::move(page), chat = std::move(chat), options] {
            runproxyserver(
                page, chat, [] { return std::int64_t{0}; }, options);
        });
        // Runs out if the server fails before it listens, since the callback is then not reached.
        if (port.future.wait_for(bound) != std::future_status::ready) {
            throw std::runtime_error("the server did not start");
        }
        return port.future.get();
    }

    // A started server whose data files are loaded.
    int startServing(RequestHandler page, RequestHandler chat) {
        const int port = start(std::move(page), std::move(chat));
        // An open port is not enough: requests get the loading error until start-up has finished,
        // so the test page is polled until it gives the liveness text.
        if (!eventually([&] { return get(port, "/tarnwick-test") == liveness; })) {
            throw std::runtime_error("the server did not start serving");
        }
        return port;
    }

    int startServing() { return startServing(recorder.handler("page"), recorder.handler("chat")); }

    // A server started with options.stop whose end the test waits for: its
    // return, or the failure it ends with. Returns once it serves.
    struct StoppableServer {
        int port;
        // Holds a value after a clean return and the exception after a failure; get() rethrows the
        // latter.
        std::shared_future<void> ended;
    };
    StoppableServer startStoppable(RequestHandler page, ServerOptions options) {
        OneShot<int> port;
        options.onListening = [promise = port.promise](int p) { promise->set_value(p); };
        OneShot<void> ended;
        spawn("server under test", [page = std::move(page), options, promise = ended.promise] {
            // Nothing may escape the thread function, so a failure is carried to the test through
            // the promise. start() has no such handler, as its server is not expected to end.
            try {
                // The same handler serves page and chat requests here.
                runproxyserver(page, page, [] { return std::int64_t{0}; }, options);
                promise->set_value();
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (port.future.wait_for(bound) != std::future_status::ready) {
            throw std::runtime_error("the server did not start");
        }
        const int served = port.future.get();
        // The probe is answered without calling the handler, so a handler that may run only once
        // is not used up by it.
        if (!eventually([&] { return get(served, "/tarnwick-test") == liveness; })) {
            throw std::runtime_error("the server did not start serving");
        }
        return StoppableServer{served, ended.future};
    }

    [[nodiscard]] std::string fileText(const std::string& name) const { return TempDir::read(work.path() / name); }

    // The order of the members matters. The directories and the upstream come before the objects
    // that use their paths and address, and destruction in reverse order restores the working
    // directory and the environment before the directories are removed.
    TempDir work;
    TempDir data;
    ScopedWorkingDirectory cwd{work.path()};
    ScopedEnv dataDirectory{"TARNWICK_DIRECTORY", data.dir()};
    // The exact value "0" keeps start-up from opening a browser during the tests.
    ScopedEnv launchBrowser{"TARNWICK_LAUNCH_BROWSER", "0"};
    // Unset, so that a proxy configured in the environment of the test run cannot take the
    // upstream connections.
    ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
    ScriptedServer upstream{answerRequests([](const auto&) { return testsupport::httpResponse(200, "up"); })};
    ScopedEnv gameServer{"TARNWICK_SERVER", upstream.baseUrl()};
    Recorder recorder;
};

// --------------------------------------------------------------- start-up

TEST_F(ServerTest, AnswersStillLoadingUntilTheDataFilesAreLoadedThenServes) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    ServerOptions options;
    // Holds start-up inside the data update until the test releases it. The wait is bounded, so
    // the thread goes on even if the test stops early.
    options.updateDataFiles = [released] { (void)released.wait_for(bound); };
    const int port = start(recorder.handler("page"), recorder.handler("chat"), options);

    // While loading, the test page, a page request and a chat request get the same error, and none
    // of them reaches a handler.
    EXPECT_EQ(get(port, "/tarnwick-test"), stillLoading);
    EXPECT_EQ(post(port, "/game.php", "a=1"), stillLoading);
    EXPECT_EQ(get(port, "/newchatmessages.php"), stillLoading);
    // A browser that gives its connection up before sending a byte is answered
    // into the void, and the server goes on accepting.
    for (int i = 0; i < 3; ++i) {
        Socket gaveUp;
        gaveUp.connect(port);
    }
    EXPECT_EQ(get(port, "/tarnwick-test"), stillLoading);
    EXPECT_TRUE(recorder.seen().empty());

    release.set_value();
    // The flag is set on another thread some time after the release, so the change has to be
    // polled for.
    ASSERT_TRUE(eventually([&] { return get(port, "/tarnwick-test") == liveness; }));
    EXPECT_EQ(bodyOf(get(port, "/game.php")), "page /game.php");
}

TEST(ServerStartUp, UpdatesTheDataThenSetsTheFlagThenOpensTheBrowserUnlessTheSettingIsZero) {
    // Only the exact text "0" suppresses the browser; "00", an empty value and an unset variable
    // open it.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true}, {"0", false}, {"00", true}, {"", true}, {"1", true}};
    for (const auto& [setting, opens] : cases) {
        const ScopedEnv launch("TARNWICK_LAUNCH_BROWSER", setting);
        // Both callbacks read this flag while they run, so the recorded words show the order:
        // "update after flag" or "browser before flag" would reveal a swapped step.
        Cell<bool> loaded(false);
        std::vector<std::string> steps;
        ServerOptions options;
        options.updateDataFiles = [&] { steps.push_back(loaded.get() ? "update after flag" : "update"); };
        options.openBrowser = [&](std::int64_t port) {
            steps.push_back((loaded.get() ? "browser " : "browser before flag ") + std::to_string(port));
        };
        // The steps are compared straight after this call, so both have to be finished when it
        // returns.
        server_detail::runStartup(options, loaded, 18481);
        EXPECT_TRUE(loaded.get());
        const std::vector<std::string> expected =
            opens ? std::vector<std::string>{"update", "browser 18481"} : std::vector<std::string>{"update"};
        EXPECT_EQ(steps, expected) << setting.value_or("(unset)");
    }
}

TEST_F(ServerTest, FailsWhenThePortCannotBeUsed) {
    const RequestHandler none = recorder.handler("none");
    // A failure while reading the port setting reaches the caller with its message unchanged.
    EXPECT_EQ(failureOf<UserError>([&] {
                  runproxyserver(none, none, []() -> std::int64_t { throw UserError("read_e error: abc"); });
              }).message(),
              "read_e error: abc");
    // The range is checked before the number becomes a 16-bit port. A plain cast would turn 70000
    // into 70000 - 65536 = 4464 and listen there without a word.
    for (const std::int64_t outside : {std::int64_t{70000}, std::int64_t{-1}}) {
        EXPECT_EQ(failureOf<UserError>([&] { runproxyserver(none, none, [outside] { return outside; }); }).message(),
                  "The port " + std::to_string(outside) + " is outside 0 to 65535");
    }
    const int taken = startServing();
    // The second server asks for a port already in use, and the message names the failing call,
    // bind.
    EXPECT_STREQ(failureOf<std::system_error>([&] {
                     runproxyserver(none, none, [taken] { return std::int64_t{taken}; });
                 }).what(),
                 "bind: Address already in use");
    // The failed attempt must not disturb the server that owns the port.
    EXPECT_EQ(get(taken, "/tarnwick-test"), liveness);
}

// --------------------------------------------------------------- answers

TEST_F(ServerTest, AFailingHandlerGivesTheErrorPage) {
    const int port = startServing(recorder.handler("page",
                                                   [](const Uri&, const std::optional<ParamList>&,
                                                      const RefType&) -> HttpResponse { throw InternalError("x"); }),
                                  recorder.handler("chat"));
    const ScopedOutputCapture output;
    // A throwing handler is answered with status 500 and the printed form of its exception.
    EXPECT_EQ(get(port, "/game.php"),
              "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
              "Error:\n\nInternalError \"x\"");
    EXPECT_THAT(output.lines(), ElementsAre("log:creating response for: /game.php exception: InternalError \"x\""));
    // The failure is the job's: the next request is served.
    EXPECT_EQ(get(port, "/tarnwick-test"), liveness);

    // Changed while the server runs and picked up by the next request. This failure comes from the
    // setting and not from the handler, yet it ends in the same error page, printed as "user
    // error" where the one above is an InternalError.
    const ScopedEnv notAbsolute("TARNWICK_SERVER", "game.invalid/");
    EXPECT_EQ(bodyOf(get(port, "/other.php")),
              "Error:\n\nuser error (The game server's base URL is not an absolute URI: \"game.invalid/\")");
}

TEST_F(ServerTest, WritesTheHandlersResponseAsItIsAndCloses) {
    const int port =
        startServing(recorder.handler("page",
                                      [](const Uri& uri, const std::optional<ParamList>&, const RefType&) {
                                          // The maker sets status 302 itself but not the target,
                                          // so Location has to be passed in as an extra header.
                                          return make_redirect_response("moved", uri, {{"Location", "/main.php"}});
                                      }),
                     recorder.handler("chat"));
    // Compared byte for byte: the extra header comes first and the maker's own follow. No length
    // or connection header is added on the way out.
    EXPECT_EQ(get(port, "/x.php"),
              "HTTP/1.1 302 \r\nLocation: /main.php\r\nContent-Type: text/html; charset=UTF-8\r\n"
              "Cache-Control: no-cache\r\n\r\nmoved");
}

TEST_F(ServerTest, AnUnreadableRequestIsPrintedAndClosedWithoutAnAnswer) {
    const int port = startServing();
    const ScopedOutputCapture output;
    // Three kinds of bad input follow: a broken request line, a length that is no number, and a
    // connection ended without a byte. The first two are parse errors, the last is ErrorClosed.
    EXPECT_EQ(sendRequest(port, "BOGUS\r\n\r\n"), "");
    EXPECT_EQ(sendRequest(port, "POST /a HTTP/1.1\r\nContent-Length: ten\r\n\r\n"), "");
    EXPECT_EQ(sendRequest(port, ""), "");
    // The close can reach the client before the server's line is printed, so the lines are waited
    // for.
    EXPECT_TRUE(eventually([&] { return output.lines().size() >= 3; }));
    EXPECT_THAT(output.lines(),
                ElementsAre("recverror ErrorParse \"parseRequestHead Request command line parse failure: BOGUS\"",
                            "recverror ErrorParse \"unrecognized Content-Length value ten\"", "recverror ErrorClosed"));
    EXPECT_EQ(get(port, "/tarnwick-test"), liveness);
    // The unreadable requests were dropped before a handler was chosen, and the liveness request
    // does not reach one either.
    EXPECT_TRUE(recorder.seen().empty());
}

TEST_F(ServerTest, ABrowserThatSendsNoRequestIsClosedAfterTheWait) {
    ServerOptions options;
    // Shortens the wait for a request head so that the test can sit through it.
    options.requestWait = 200ms;
    const int port = start(recorder.handler("page"), recorder.handler("chat"), options);
    ASSERT_TRUE(eventually([&] { return get(port, "/tarnwick-test") == liveness; }));
    const ScopedOutputCapture output;
    Socket silent;
    silent.connect(port);
    Socket halfHead;
    halfHead.connect(port);
    // The blank line that ends a head is missing, so this counts as no request even though bytes
    // have arrived.
    halfHead.send("GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Both are served while the two wait: a waiting connection holds up no other.
    EXPECT_EQ(get(port, "/tarnwick-test"), liveness);
    // Both reads return once the server closes. An empty result without an exception shows an
    // orderly close with no error page.
    EXPECT_EQ(silent.readToEnd(), "");
    EXPECT_EQ(halfHead.readToEnd(), "");
    EXPECT_TRUE(eventually([&] { return output.lines().size() >= 2; }));
    // The half head is reported exactly like the silent connection: what counts is a complete head
    // within the wait, not the first byte.
    EXPECT_THAT(output.lines(), ElementsAre("recverror ErrorMisc \"receiveHTTP No request head within 200 ms\"",
                                            "recverror ErrorMisc \"receiveHTTP No request head within 200 ms\""));
    EXPECT_TRUE(recorder.seen().empty());
}

TEST_F(ServerTest, AWriteToABrowserThatHasGoneIsAnIoFailure) {
    std::promise<void> gone;
    const std::shared_future<void> browserGone = gone.get_future().share();
    std::promise<void> entered;
    // The two promises fix the order: the handler reports that it has begun, the browser
    // disappears, and only then is the response returned and written.
    const int port = startServing(
        recorder.handler("page",
                         [&entered, browserGone](const Uri& uri, const std::optional<ParamList>&, const RefType&) {
                             entered.set_value();
                             (void)browserGone.wait_for(bound);
                             // 1 << 20 is 1,048,576 bytes, a body of one mebibyte.
                             return make_response(std::string(1 << 20, 'x'), uri, {});
                         }),
        recorder.handler("chat"));
    const ScopedOutputCapture output;
    Socket browser;
    browser.connect(port);
    browser.send("GET /slow.php HTTP/1.1\r\n\r\n");
    ASSERT_EQ(entered.get_future().wait_for(bound), std::future_status::ready);
    // A reset, not an orderly close: after an orderly one the server's first send could still
    // succeed.
    browser.reset();
    gone.set_value();
    ASSERT_TRUE(eventually([&] { return !output.lines().empty(); }));
    // Just the prefix is checked, since the system's text after it depends on which error the send
    // meets.
    EXPECT_THAT(output.lines().front(), ::testing::StartsWith("proxyError IO: send: "));
    EXPECT_EQ(get(port, "/tarnwick-test"), liveness);
}

// --------------------------------------------------------------- the request view

TEST_F(ServerTest, TheHandlerGetsTheFoldedUriTheBodyParametersAndTheCookie) {
    const int port = startServing();
    struct Case {
        std::string request;
        std::string handler;
        std::string uri;
        std::string params;
    };
    // Leading slashes are folded into one before the path is matched, so "//favicon.ico" still
    // goes to chat. A query stays in the URI and gives no parameters, and a body of length 0 gives
    // none either. In the 15-byte body "+" becomes a blank and "%41" becomes "A", while "graf=" is
    // a parameter with an empty value.
    const std::vector<Case> cases{
        {"GET ///game.php HTTP/1.1\r\n\r\n", "page", "/game.php", "Nothing"},
        {"GET //favicon.ico HTTP/1.1\r\n\r\n", "chat", "/favicon.ico", "Nothing"},
        {"GET /x.php?a=1 HTTP/1.1\r\n\r\n", "page", "/x.php?a=1", "Nothing"},
        {"POST /x.php HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "page", "/x.php", "Nothing"},
        {"POST /x.php HTTP/1.1\r\nContent-Length: 15\r\n\r\na=1&b=2+3&c=%41", "page", "/x.php",
         "Just [(\"a\",\"1\"),(\"b\",\"2 3\"),(\"c\",\"A\")]"},
        {"POST /submitnewchat.php HTTP/1.1\r\nContent-Length: 5\r\n\r\ngraf=", "chat", "/submitnewchat.php",
         "Just [(\"graf\",\"\")]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bodyOf(sendRequest(port, c.request)), c.handler + " " + c.uri) << c.request;
        // The answer has been read completely, so the handler has already recorded this request.
        const Seen seen = recorder.last();
        EXPECT_EQ(seen.handler, c.handler) << c.request;
        EXPECT_EQ(seen.uri.text(), c.uri) << c.request;
        EXPECT_EQ(printed(seen.params), c.params) << c.request;
        EXPECT_EQ(seen.ref.otherStuff.connection.cookieHeader, std::nullopt) << c.request;
        EXPECT_FALSE(seen.ref.stateValid);
    }
    (void)get(port, "/c.php", "Cookie: a=b; PHPSESSID=abc\r\n");
    // The cookie header is passed on whole, including the parts that do not name a session.
    EXPECT_EQ(recorder.last().ref.otherStuff.connection.cookieHeader, "a=b; PHPSESSID=abc");
}

TEST_F(ServerTest, TheUserAgentNamesTheProxyAndTheBrowserWithTheSafariWorkAround) {
    const int port = startServing();
    const std::string own = "tarnwick/3.0-beta-6 (linux)";
    const std::string workAround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
    // Only the third agent gets the extra token. The fourth holds the same browser word beside
    // another browser's name, and the last spells it in lower case. Without a browser agent the
    // proxy's own name stands alone, with no trailing blank.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", own},
        {"User-Agent: Mozilla/5.0 Firefox/120.0\r\n", own + " Mozilla/5.0 Firefox/120.0"},
        {"User-Agent: Mozilla/5.0 Version/17.1 Safari/605.1.15\r\n",
         own + " Mozilla/5.0 Version/17.1 Safari/605.1.15" + workAround},
        {"User-Agent: Mozilla/5.0 Chrome/120.0 Safari/537.36\r\n", own + " Mozilla/5.0 Chrome/120.0 Safari/537.36"},
        {"User-Agent: safari\r\n", own + " safari"},
    };
    for (const auto& [header, agent] : cases) {
        (void)get(port, "/ua.php", header);
        EXPECT_EQ(recorder.last().ref.otherStuff.connection.userAgent, agent) << header;
    }
}

// --------------------------------------------------------------- sessions

TEST_F(ServerTest, RequestsOfOneSessionShareOneUpstreamChannelAndSessionData) {
    const int port = startServing();
    const auto requestWith = [&](std::string_view target, std::string_view cookie) {
        (void)get(port, target, cookie.empty() ? "" : "Cookie: " + std::string(cookie) + "\r\n");
        return recorder.last().ref;
    };
    // Identity is compared by address. The refs stay alive in the test and in the recorder, so an
    // address cannot be reused by a later object.
    const auto channelOf = [](const RefType& ref) { return ref.otherStuff.connection.connChan.get(); };
    const auto sessionOf = [](const RefType& ref) { return ref.otherStuff.sessionData.loadedState.get(); };

    // Opens the session used when no session key is found. Creating it also opens its upstream
    // connection, which the connection counts below rely on.
    const RefType keyless = requestWith("/a.php", "");
    ASSERT_TRUE(upstream.waitForConnections(1));
    // A chat request, an unrelated cookie, two different session cookies in one header and a key
    // in capitals all land in the keyless session.
    for (const RefType& ref :
         {requestWith("/newchatmessages.php", ""), requestWith("/b.php", "theme=dark"),
          requestWith("/c.php", "PHPSESSID=abc; PHPSESSID=def"), requestWith("/d.php", "PHPSESSID=ABC")}) {
        EXPECT_EQ(channelOf(ref), channelOf(keyless));
        EXPECT_EQ(sessionOf(ref), sessionOf(keyless));
    }

    const RefType abc = requestWith("/a.php", "PHPSESSID=abc");
    ASSERT_TRUE(upstream.waitForConnections(2));
    EXPECT_NE(channelOf(abc), channelOf(keyless));
    EXPECT_NE(sessionOf(abc), sessionOf(keyless));
    // Page and chat requests with the same key share one session, wherever the key stands in the
    // cookie header.
    const RefType abcChat = requestWith("/submitnewchat.php", "x=1; PHPSESSID=abc");
    EXPECT_EQ(channelOf(abcChat), channelOf(abc));
    EXPECT_EQ(sessionOf(abcChat), sessionOf(abc));

    const RefType def = requestWith("/a.php", "PHPSESSID=def");
    ASSERT_TRUE(upstream.waitForConnections(3));
    EXPECT_NE(channelOf(def), channelOf(abc));
    EXPECT_NE(channelOf(def), channelOf(keyless));

    // With an HTTP proxy the session is a new one whose channel connects to the proxy;
    // relative URIs still resolve against the game server.
    ScriptedServer proxy(answerRequests([](const auto&) { return testsupport::httpResponse(200, "proxied"); }));
    // The proxy setting is part of what tells sessions apart: the same cookie-less request now
    // gets another channel.
    const ScopedEnv useProxy("TARNWICK_USE_PROXY_SERVER", proxy.hostPort());
    const RefType viaProxy = requestWith("/a.php", "");
    ASSERT_TRUE(proxy.waitForConnections(1));
    EXPECT_NE(channelOf(viaProxy), channelOf(keyless));
    EXPECT_EQ(viaProxy.otherStuff.connection.serverUri.text(), upstream.baseUrl());
    EXPECT_EQ(channelOf(requestWith("/favicon.ico", "")), channelOf(viaProxy));

    // Three sessions reached the upstream, keyless, abc and def, although far more requests were
    // made. The proxy saw one connection for its two requests.
    EXPECT_EQ(upstream.connectionCount(), 3U);
    EXPECT_EQ(proxy.connectionCount(), 1U);
}

TEST_F(ServerTest, ANewSessionStartsEmptyAndItsDatabaseFunctionsNameTheCharactersFiles) {
    const int port = startServing();
    (void)get(port, "/a.php");
    RefType ref = recorder.last().ref;
    const SessionDataType& session = ref.otherStuff.sessionData;
    // There are two layers: tryTake() yields an outer optional that must hold something, and the
    // inner empty one means that no status is known yet. A cache that held nothing would fail the
    // first check.
    const auto status = session.statusCache->get()->tryTake();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, std::nullopt);
    EXPECT_EQ(session.itemDataCache->get(), nullptr);
    EXPECT_EQ(session.loadedState->get(), std::nullopt);
    EXPECT_TRUE(session.luaInstances->get().empty());

    // Replaces the status request by a fixed reply. The 11 ascensions give 12 in the log's file
    // name, while the state file is named after the character alone.
    ref.processingStuff.statusAction = [](const RefType&) {
        return std::string(R"({"status":{"name":"Hero","ascensions":11,"daysthisrun":3}})");
    };
    const ScopedOutputCapture output;
    // Adapts a session's database function to dbCall, which needs a way to queue an action and
    // returns a future for its result.
    const auto queueOn = [&ref](const WithDbFn& withDb) {
        return dbCall<int>([&](DbAction action) { withDb(ref, std::move(action)); }, [](sqlite3*) { return 1; });
    };
    for (const auto& done : {queueOn(session.withLogDb), queueOn(session.withStateDb)}) {
        ASSERT_EQ(done.wait_for(bound), std::future_status::ready);
        EXPECT_EQ(done.get(), 1);
    }
    EXPECT_THAT(output.lines(), ElementsAre("opening log db: Hero-12.ascension-log.sqlite3",
                                            "opening state db: character-Hero.state.sqlite3"));
    EXPECT_TRUE(std::filesystem::exists(data.path() / "logs" / "raw" / "Hero-12.ascension-log.sqlite3"));
    EXPECT_TRUE(std::filesystem::exists(data.path() / "state" / "character-Hero.state.sqlite3"));
    EXPECT_EQ(ref.otherStuff.connection.serverUri.text(), upstream.baseUrl());

    // Without the variable the built-in address is used. A scripted proxy is set as well, so the
    // session's channel connects there and not to that address.
    const ScopedEnv defaultServer("TARNWICK_SERVER", std::nullopt);
    const ScriptedServer proxy(answerRequests([](const auto&) { return testsupport::httpResponse(200, ""); }));
    const ScopedEnv useProxy("TARNWICK_USE_PROXY_SERVER", proxy.hostPort());
    (void)get(port, "/a.php");
    EXPECT_EQ(recorder.last().ref.otherStuff.connection.serverUri.text(), build_settings::gameServerUrl);
}

// A stop that could not write everything queued is a failure, not a clean end.
TEST_F(ServerTest, AStopThatEndsWithADatabaseWriteStillWaitingFails) {
    const std::filesystem::path stateFile = data.path() / "state" / "character-Hero.state.sqlite3";
    std::filesystem::create_directories(stateFile.parent_path());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(stateFile.c_str(), &other), SQLITE_OK);
    // A second connection takes the exclusive lock at once, so the server's write cannot get in
    // while it is held.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    ServerOptions options;
    options.stop = std::make_shared<ServerStop>();
    // The database bound of 200 ms runs out while the lock is still held, which makes the stop end
    // with the write waiting.
    options.stopBounds = StopBounds{.jobs = 1000ms, .databases = 200ms, .textLogs = 1000ms};
    const RequestHandler page = [](const Uri&, const std::optional<ParamList>&, const RefType& given) {
        RefType ref = given;
        ref.processingStuff.statusAction = [](const RefType&) {
            return std::string(R"({"status":{"name":"Hero","ascensions":1}})");
        };
        // Queues the write and goes on. The page is answered although the statement cannot run
        // yet, so only the stop can report the problem.
        ref.otherStuff.sessionData.withStateDb(ref, [](sqlite3* db) { dbExec(db, "CREATE TABLE t(n INTEGER);", {}); });
        return make_html_response("queued", Uri{}, {});
    };
    const ScopedOutputCapture output;
    const StoppableServer server = startStoppable(page, options);
    EXPECT_EQ(bodyOf(get(server.port, "/a.php")), "queued");

    options.stop->request();
    ASSERT_EQ(server.ended.wait_for(bound), std::future_status::ready);
    try {
        server.ended.get();
        // Records the failure without throwing, so the handler below does not swallow it.
        ADD_FAILURE() << "the stop succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "database writes still waiting when the stop ended");
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

// The thread that accepted a connection serves it; a stop that comes meanwhile
// (with no other thread accepting) ends the server once that connection is answered.
TEST_F(ServerTest, AStopWhileTheAcceptingThreadServesEndsTheServerOnceItsConnectionIsAnswered) {
    ServerOptions options;
    options.stop = std::make_shared<ServerStop>();
    // An hour keeps a second thread from taking over the accepting while the handler is held, so
    // the accepting thread is the one that serves.
    options.acceptTakeoverWait = std::chrono::hours(1);
    OneShot<void> entered;
    OneShot<void> release;
    // Captures locals by reference, which works because the test waits for the request and for the
    // server's end before they go away.
    const RequestHandler page = [&](const Uri& uri, const std::optional<ParamList>&, const RefType&) {
        entered.promise->set_value();
        (void)release.future.wait_for(bound);
        return make_response("held", uri, {});
    };
    const StoppableServer server = startStoppable(page, options);
    auto held = std::async(std::launch::async, [&] { return bodyOf(get(server.port, "/hold.php")); });
    // The stop may be requested only after the handler has begun; otherwise the server could end
    // before it serves this connection.
    ASSERT_EQ(entered.future.wait_for(bound), std::future_status::ready);

    // Requested before the release, so the stop is already pending when the handler returns. The
    // held request must still get its answer.
    options.stop->request();
    release.promise->set_value();
    ASSERT_EQ(held.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(held.get(), "held");
    ASSERT_EQ(server.ended.wait_for(bound), std::future_status::ready);
    EXPECT_NO_THROW(server.ended.get());
}

// --------------------------------------------------------------- queues

TEST_F(ServerTest, PageRequestsRunOneAfterAnotherWhileChatRequestsRunBesideThem) {
    std::promise<void> chatDone;
    const std::shared_future<void> chatAnswered = chatDone.get_future().share();
    std::promise<void> blocking;
    auto events = std::make_shared<Mailbox<std::vector<std::string>>>(std::vector<std::string>{});
    const auto note = [events](const std::string& event) {
        // The list is passed in and the changed one returned, so two threads noting events at once
        // cannot lose an entry.
        events->modify([&](std::vector<std::string> list) {
            list.push_back(event);
            return list;
        });
    };
    const int port = startServing(
        recorder.handler(
            "page",
            [&blocking, chatAnswered, note](const Uri& uri, const std::optional<ParamList>&, const RefType&) {
                note("start " + uri.path);
                // The first page request waits here until the chat requests are answered, which
                // keeps the page queue occupied.
                if (uri.path == "/block.php") {
                    blocking.set_value();
                    (void)chatAnswered.wait_for(bound);
                }
                note("end " + uri.path);
                return make_response("done", uri, {});
            }),
        recorder.handler("chat"));

    auto first = std::async(std::launch::async, [port] { return bodyOf(get(port, "/block.php")); });
    // The second page is sent only once the first is inside its handler, so the order of the two
    // is certain.
    ASSERT_EQ(blocking.get_future().wait_for(bound), std::future_status::ready);
    auto second = std::async(std::launch::async, [port] { return bodyOf(get(port, "/second.php")); });
    // Answered while a page handler is blocked. If chat shared the page queue, these would have to
    // wait until that handler gave up.
    EXPECT_EQ(bodyOf(get(port, "/newchatmessages.php")), "chat /newchatmessages.php");
    EXPECT_EQ(bodyOf(get(port, "/favicon.ico")), "chat /favicon.ico");
    chatDone.set_value();

    ASSERT_EQ(first.wait_for(bound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(first.get(), "done");
    EXPECT_EQ(second.get(), "done");
    // The second page was sent early but starts only after the first has ended; overlapping jobs
    // would show two starts in a row.
    EXPECT_THAT(events->read(),
                ElementsAre("start /block.php", "end /block.php", "start /second.php", "end /second.php"));
}

TEST_F(ServerTest, APageJobLogsItsRequestWithThePasswordBlanked) {
    // Static because the server's threads outlive the test and may still ask for the time.
    static const ManualClock clock(UtcTime{1'700'000'000'000'000'000});  // 2023-11-14 22:13:20 UTC
    const ScopedClock fixedTime(clock);
    const int port = startServing();
    (void)post(port, "/login.php", "loginname=me&password=secret&secure=1");
    (void)get(port, "/favicon.ico");
    // Called by hand to flush the log queue before the files are read. The framework calls it
    // again afterwards, which just queues another marker.
    TearDown();

    // The password's name stays and its value is emptied. The icon request, a chat request, does
    // not appear.
    EXPECT_EQ(fileText("files-downloaded.txt"),
              "\"proxy:/login.php\"  Just [(\"loginname\",\"me\"),(\"password\",\"\"),(\"secure\",\"1\")]\n");
    // The clock stands still, so start and end carry the same time and the duration is 0.0 ms.
    EXPECT_EQ(fileText("timing-log.txt"),
              "request: /login.php\n"
              "  [2023-11-14 22:13:20 UTC             >] creating response for: /login.php\n"
              "  [2023-11-14 22:13:20 UTC             <] creating response for: /login.php (    0.0ms)\n");
}

TEST_F(ServerTest, EachPageJobStartsAtTimingDepthZero) {
    const int port = startServing(
        recorder.handler("page",
                         [](const Uri& uri, const std::optional<ParamList>&, const RefType& ref) -> HttpResponse {
                             const std::int64_t depth = refTimingDepth(ref)->get();
                             // Leaves the counter raised on purpose: a depth carried over to the
                             // next page job would make that one report more than 1.
                             refTimingDepth(ref)->set(depth + 5);
                             return make_response(std::to_string(depth), uri, {});
                         }),
        recorder.handler("chat", [](const Uri& uri, const std::optional<ParamList>&, const RefType& ref) {
            return make_response(std::to_string(refTimingDepth(ref)->get()), uri, {});
        }));
    // Inside the job's timed section the depth is 1.
    EXPECT_EQ(bodyOf(get(port, "/a.php")), "1");
    EXPECT_EQ(bodyOf(get(port, "/b.php")), "1");
    // A chat request is not wrapped in a timed section, so its handler sees depth 0.
    EXPECT_EQ(bodyOf(get(port, "/newchatmessages.php")), "0");
    const Seen page = recorder.seen().front();
    const Seen chat = recorder.last();
    // Chat and page requests have separate counters, so concurrent work cannot disturb the
    // indentation of the other's log. The page's log channel appears in the chat ref as
    // httpLogChan, while the chat's own logChan is another one.
    EXPECT_NE(refTimingDepth(chat.ref).get(), refTimingDepth(page.ref).get());
    EXPECT_EQ(chat.ref.logStuff.httpLogChan, page.ref.logStuff.logChan);
    EXPECT_NE(chat.ref.logStuff.logChan, page.ref.logStuff.logChan);
}

TEST_F(ServerTest, AThousandRequestsInARowSomeMalformedLeaveTheServerServing) {
    const int port = startServing();
    const ScopedOutputCapture output;
    int unanswered = 0;
    for (int i = 0; i < 1000; ++i) {
        // The five kinds take turns, so each comes up 200 times and good requests run between bad
        // ones.
        switch (i % 5) {
            case 0:
                ASSERT_EQ(get(port, "/tarnwick-test"), liveness) << i;
                break;
            case 1:
                ASSERT_EQ(bodyOf(get(port, "/p.php?i=" + std::to_string(i))), "page /p.php?i=" + std::to_string(i));
                break;
            case 2:
                ASSERT_EQ(bodyOf(get(port, "/newchatmessages.php")), "chat /newchatmessages.php") << i;
                break;
            case 3:
                // This branch sees i = 3, 8, 13 and so on, so odd and even alternate and both
                // malformed requests are used 100 times.
                ASSERT_EQ(sendRequest(port, i % 2 == 0 ? "\x01\x02 \xff\r\n\r\n"
                                                       : "GET /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"),
                          "")
                    << i;
                ++unanswered;
                break;
            default:
                // Declares 99 bytes but sends five and then ends the sending side, so the body can
                // never be completed.
                ASSERT_EQ(sendRequest(port, "POST /x HTTP/1.1\r\nContent-Length: 99\r\n\r\nshort"), "") << i;
                ++unanswered;
                break;
        }
    }
    EXPECT_EQ(get(port, "/tarnwick-test"), liveness);
    // The two malformed kinds add up to 400 requests, and each must print exactly one line. The
    // lines come from server threads and can trail the last close.
    EXPECT_TRUE(eventually([&] { return static_cast<int>(output.lines().size()) == unanswered; }));
    for (const std::string& line : output.lines()) {
        EXPECT_THAT(line, ::testing::StartsWith("recverror "));
    }
}

// --------------------------------------------------------------- responses

TEST(ResponseMakers, PutTheirHeadersAfterTheExtraOnes) {
    const Uri uri = mkuri("/x.php");
    const Headers extra{{"Set-Cookie", "a=b"}};
    // Shared by the HTML and the redirect maker: the extra header keeps its place in front, then
    // come the content type and the cache rule.
    const Headers html{
        {"Set-Cookie", "a=b"}, {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
    EXPECT_EQ(make_html_response("<p>", uri, extra), (HttpResponse{{2, 0, 0}, "", html, "<p>"}));
    EXPECT_EQ(make_redirect_response("", uri, extra), (HttpResponse{{3, 0, 2}, "", html, ""}));
    // The plain maker adds nothing of its own, so a handler using it must pass the headers it
    // wants.
    EXPECT_EQ(make_response("raw", uri, extra), (HttpResponse{{2, 0, 0}, "", extra, "raw"}));
}

// --------------------------------------------------------------- database workers

class DbWorkersTest : public ::testing::Test {
protected:
    // Declared before the variable that points to it. The workers are locals of the tests, so they
    // are gone before the directory is removed.
    TempDir data;
    ScopedEnv dataDirectory{"TARNWICK_DIRECTORY", data.dir()};
};

TEST_F(DbWorkersTest, AWorkerSurvivesFailingActionsAndTheWaitingCallerGetsTheFailure) {
    const ScopedOutputCapture output;
    DbWorkers logs(DbWorkers::Kind::Log);
    const std::string file = "Hero-3.ascension-log.sqlite3";

    // The statement names a table that does not exist; the failure is handed to the caller's
    // future instead of ending the worker.
    const auto failing =
        dbCall<void>(logs, file, [](sqlite3* db) { dbExec(db, "INSERT INTO nowhere VALUES(1);", {}); });
    ASSERT_EQ(failing.wait_for(bound), std::future_status::ready);
    EXPECT_THROW(failing.get(), std::exception);

    // Nobody waits for this action, so its exception has no future to go to. The next call shows
    // that the worker is still running.
    queueDbAction(logs, file, [](sqlite3*) { throw InternalError("not a statement"); });
    const auto count = dbCall<std::vector<DbRow>>(
        logs, file, [](sqlite3* db) { return dbQuery(db, "SELECT count(*) FROM pageloads;", {}); });
    ASSERT_EQ(count.wait_for(bound), std::future_status::ready);
    // The table is there without the test creating it, so opening a log database sets it up, and
    // the failed actions left no row.
    EXPECT_EQ(count.get(), (std::vector<DbRow>{{"0"}}));

    const auto lines = output.lines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], "opening log db: " + file);
    EXPECT_THAT(lines[1], ::testing::StartsWith("db exception: "));
    // A single opening line: a failing action does not make the worker open the file again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: " + file), 1);
    EXPECT_TRUE(std::filesystem::exists(data.path() / "logs" / "raw" / file));
}

TEST_F(DbWorkersTest, ActionsOfOneFileRunInOrderAndStateDatabasesHaveNoPageloads) {
    const ScopedOutputCapture output;
    DbWorkers states(DbWorkers::Kind::State);
    const std::string file = "character-Hero.state.sqlite3";
    queueDbAction(states, file, [](sqlite3* db) { dbExec(db, "CREATE TABLE t(n INTEGER);", {}); });
    for (int i = 1; i <= 20; ++i) {
        // The number is captured by value, since the action may run after the loop has moved on.
        queueDbAction(states, file, [i](sqlite3* db) { dbExec(db, "INSERT INTO t VALUES(?);", {std::to_string(i)}); });
    }
    const auto rows = dbCall<std::vector<DbRow>>(
        states, file, [](sqlite3* db) { return dbQuery(db, "SELECT group_concat(n, ',') FROM t;", {}); });
    ASSERT_EQ(rows.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(rows.get(), (std::vector<DbRow>{{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"}}));

    const auto pageloads = dbCall<std::vector<DbRow>>(
        states, file, [](sqlite3* db) { return dbQuery(db, "SELECT count(*) FROM pageloads;", {}); });
    ASSERT_EQ(pageloads.wait_for(bound), std::future_status::ready);
    // A state database gets no pageloads table on opening, so the query fails and the failure
    // arrives through the future.
    EXPECT_THROW((void)pageloads.get(), std::exception);
    EXPECT_EQ(output.lines().front(), "opening state db: " + file);
    EXPECT_TRUE(std::filesystem::exists(data.path() / "state" / file));
}

TEST_F(DbWorkersTest, AFileThatCannotBeOpenedFailsTheCallAndIsTriedAgainLater) {
    const ScopedOutputCapture output;
    DbWorkers logs(DbWorkers::Kind::Log);
    // The folder "missing" does not exist, and SQLite creates a file but not the folders above it.
    const std::string file = "missing/Hero-1.ascension-log.sqlite3";
    const auto first = dbCall<int>(logs, file, [](sqlite3*) { return 1; });
    ASSERT_EQ(first.wait_for(bound), std::future_status::ready);
    EXPECT_THROW((void)first.get(), std::exception);

    std::filesystem::create_directories(data.path() / "logs" / "raw" / "missing");
    // The same workers object is used again: the failed opening is not remembered, so the call
    // works once the folder exists.
    const auto second = dbCall<int>(logs, file, [](sqlite3*) { return 2; });
    ASSERT_EQ(second.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(second.get(), 2);
    const auto lines = output.lines();
    // An opening line is printed per attempt, including the one that failed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: " + file), 2);
}

}  // namespace

namespace {

// The worker of a file kept busy by an action until released; it runs once constructed.
class HeldWorker {
public:
    HeldWorker(DbWorkers& workers, const std::string& file) {
        OneShot<void> started;
        // The wait is bounded, so the worker goes on even if no release comes. The shared future
        // lives in the closure, independent of this object.
        queueDbAction(workers, file, [started = started.promise, released = release_.get_future().share()](sqlite3*) {
            started->set_value();
            (void)released.wait_for(bound);
        });
        // Returning only once the action runs is the point of the class: whatever is queued
        // afterwards has to wait behind it and cannot join its batch.
        if (started.future.wait_for(bound) != std::future_status::ready) {
            throw std::runtime_error("the worker did not start");
        }
    }
    // Leaving the scope releases the worker, so a test queues the actions that should wait
    // together inside the same block.
    ~HeldWorker() { releaseNow(); }
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;
    void releaseNow() {
        // A promise can be fulfilled only once, and the destructor calls this again after an
        // explicit release.
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

std::vector<DbRow> rowsOf(DbWorkers& workers, const std::string& file, const std::string& sql) {
    // The statement is copied into the action, because after a timeout this function throws and
    // the action may still run later.
    const auto rows = dbCall<std::vector<DbRow>>(workers, file, [sql](sqlite3* db) { return dbQuery(db, sql, {}); });
    if (rows.wait_for(bound) != std::future_status::ready) {
        throw std::runtime_error("the worker did not answer");
    }
    return rows.get();
}

}  // namespace

TEST_F(DbWorkersTest, ActionsWaitingTogetherShareOneTransactionAndAFailingOneIsUndoneAlone) {
    const ScopedOutputCapture output;
    DbWorkers states(DbWorkers::Kind::State);
    const std::string file = "character-Hero.state.sqlite3";
    int commits = 0;
    queueDbAction(states, file, [&](sqlite3* db) {
        dbExec(db, "CREATE TABLE t(n INTEGER);", {});
        // The hook runs at each commit on this connection. The comma expression counts and then
        // yields 0; another value would make SQLite turn the commit into a rollback.
        sqlite3_commit_hook(db, [](void* count) { return ++*static_cast<int*>(count), 0; }, &commits);
    });
    ASSERT_TRUE(states.drain(std::chrono::steady_clock::now() + bound));
    // The action that installed the hook is committed after it, so the counter is cleared once the
    // queue is empty.
    commits = 0;
    {
        HeldWorker held(states, file);
        queueDbAction(states, file, [](sqlite3* db) { dbExec(db, "INSERT INTO t VALUES(1);", {}); });
        queueDbAction(states, file, [](sqlite3* db) {
            // The insert succeeds before the exception, so the row is missing at the end only if
            // this action's own work is undone.
            dbExec(db, "INSERT INTO t VALUES(2);", {});
            throw InternalError("fails after its insert");
        });
        queueDbAction(states, file, [](sqlite3* db) { dbExec(db, "INSERT INTO t VALUES(3);", {}); });
    }
    ASSERT_TRUE(states.drain(std::chrono::steady_clock::now() + bound));
    // The held action's batch, then the three that waited behind it together.
    EXPECT_EQ(commits, 2);
    // Row 2 is gone while 1 and 3 from the same transaction remain.
    EXPECT_EQ(rowsOf(states, file, "SELECT group_concat(n, ',') FROM t;"), (std::vector<DbRow>{{"1,3"}}));
}

TEST_F(DbWorkersTest, QueueingWaitsForRoomOnlyOnceTheBoundIsReached) {
    DbWorkers states(DbWorkers::Kind::State, DbWorkerSettings{.queueBound = 3, .batchLimit = 500});
    const std::string file = "character-Hero.state.sqlite3";
    const ScopedOutputCapture output;
    std::atomic<int> ran{0};
    // The held action is already running and takes no place in the queue, so three more fit under
    // the bound of 3.
    HeldWorker held(states, file);
    for (int i = 0; i < 3; ++i) {
        queueDbAction(states, file, [&](sqlite3*) { ++ran; });
    }
    // Runs on a thread of its own because this call is expected to block until the worker takes
    // actions from the queue.
    auto fourth = std::async(std::launch::async, [&] { queueDbAction(states, file, [&](sqlite3*) { ++ran; }); });
    // Still blocked after 100 ms: a full queue makes the caller wait instead of dropping the
    // action or throwing.
    EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
    held.releaseNow();
    EXPECT_EQ(fourth.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(states.drain(std::chrono::steady_clock::now() + bound));
    EXPECT_EQ(ran.load(), 4);
}

TEST_F(DbWorkersTest, AGatheringWorkerTakesItsBatchOnceTheBatchIsFullNotAtTheEndOfItsTime) {
    const ScopedOutputCapture output;
    // With a batch limit of 3 and an hour of gathering, the only quick way to a batch is to fill
    // it.
    DbWorkers workers(DbWorkers::Kind::State, DbWorkerSettings{.batchLimit = 3, .gatherTime = 1h});
    const std::string file = "character-Hero.state.sqlite3";
    std::vector<int> ran;
    // Guards the list, which is filled on the worker's thread.
    std::mutex ranLock;
    const auto queueNumber = [&](int i) {
        queueDbAction(workers, file, [&, i](sqlite3*) {
            const std::lock_guard lock(ranLock);
            ran.push_back(i);
        });
    };
    queueNumber(1);
    // Long enough for the worker to have taken the first action's wake-up and to be gathering.
    std::this_thread::sleep_for(20ms);
    queueNumber(2);
    // The third action reaches the limit. The drain below allows ten seconds, so a worker sitting
    // out its hour would fail there.
    queueNumber(3);
    ASSERT_TRUE(workers.drain(std::chrono::steady_clock::now() + bound));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(DbWorkersTest, ActionsThatWaitedThroughTheLastBatchAreNotGatheredAgain) {
    const ScopedOutputCapture output;
    constexpr auto gather = 300ms;
    DbWorkers workers(DbWorkers::Kind::State, DbWorkerSettings{.gatherTime = gather});
    const std::string file = "character-Hero.state.sqlite3";
    // Holds the plain tick count of the time point, written on the worker's thread and read here
    // after the drain.
    std::atomic<std::chrono::steady_clock::rep> ranAt{0};
    std::chrono::steady_clock::time_point releasedAt;
    {
        HeldWorker held(workers, file);
        queueDbAction(workers, file,
                      [&](sqlite3*) { ranAt = std::chrono::steady_clock::now().time_since_epoch().count(); });
        // Queued for a whole gathering time by the time the held batch ends.
        std::this_thread::sleep_for(gather);
        // Taken just before the block ends and the held worker is released, so the time measured
        // covers the release and what follows.
        releasedAt = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(workers.drain(std::chrono::steady_clock::now() + bound));
    const auto waited = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ranAt.load())) -
                        releasedAt;
    // Gathering again would take the full 300 ms. Half of that separates it from an immediate
    // start and leaves room for a slow machine.
    EXPECT_LT(waited, gather / 2);
}

TEST_F(DbWorkersTest, AnActionThatHasRunIsLetGoBeforeTheRestOfItsBatchRuns) {
    const ScopedOutputCapture output;
    DbWorkers workers(DbWorkers::Kind::State);
    const std::string file = "character-Hero.state.sqlite3";
    // Watches the text without keeping it alive, so it expires as soon as the owning action is
    // destroyed.
    std::weak_ptr<const std::string> page;
    std::optional<bool> letGo;
    {
        HeldWorker held(workers, file);
        auto text = std::make_shared<const std::string>(60'000, 'x');
        page = text;
        // The text is moved into the action, which then is its only owner; a copy left in the test
        // would keep it from expiring.
        queueDbAction(workers, file, [text = std::move(text)](sqlite3*) { (void)text->size(); });
        // Runs next in the same batch and looks whether the finished action before it has already
        // let its text go.
        queueDbAction(workers, file, [&](sqlite3*) { letGo = page.expired(); });
    }
    ASSERT_TRUE(workers.drain(std::chrono::steady_clock::now() + bound));
    // The optional tells an action that did not run, which leaves it empty, from one that found
    // the text still alive.
    EXPECT_EQ(letGo, std::optional<bool>(true));
}

TEST_F(DbWorkersTest, AWriteFindingTheFileLockedByAnotherProgramWaitsAndIsWrittenOnceTheLockIsGone) {
    // The short busy timeout and pause let several attempts happen within the 300 ms the test
    // holds the lock.
    DbWorkers states(DbWorkers::Kind::State,
                     DbWorkerSettings{.queueBound = 100, .batchLimit = 500, .busyTimeout = 20ms, .busyPause = 10ms});
    const std::string file = "character-Hero.state.sqlite3";
    const ScopedOutputCapture output;
    queueDbAction(states, file, [](sqlite3* db) { dbExec(db, "CREATE TABLE t(n INTEGER);", {}); });
    // The table must be written before the other connection takes its lock, or that setup would be
    // stuck as well.
    ASSERT_TRUE(states.drain(std::chrono::steady_clock::now() + bound));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data.path() / "state" / file).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 1; i <= 3; ++i) {
        queueDbAction(states, file,
                      [i](sqlite3* db) { dbExec(db, "INSERT INTO t VALUES(?);", {std::to_string(i)}); });
    }
    // The drain reports false because the writes are still queued; they are neither dropped nor
    // failed by the lock.
    EXPECT_FALSE(states.drain(std::chrono::steady_clock::now() + 300ms));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    EXPECT_TRUE(states.drain(std::chrono::steady_clock::now() + bound));
    // The rows arrive complete and in order, none twice, although the batch was held up.
    EXPECT_EQ(rowsOf(states, file, "SELECT group_concat(n, ',') FROM t;"), (std::vector<DbRow>{{"1,2,3"}}));
    const auto lines = output.lines();
    // The message appears once for the whole wait, not once per attempt.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "database locked by another program, its writes wait: " + file),
              1);
}

TEST_F(DbWorkersTest, ACallersResultArrivesOnlyOnceItsTransactionIsCommitted) {
    DbWorkers states(DbWorkers::Kind::State);
    const std::string file = "character-Hero.state.sqlite3";
    const ScopedOutputCapture output;
    queueDbAction(states, file, [](sqlite3* db) { dbExec(db, "CREATE TABLE t(n INTEGER);", {}); });
    // Declared outside the block, so that the transaction stays open after the held worker has
    // been released.
    std::promise<void> releaseLater;
    std::shared_future<int> written;
    {
        HeldWorker held(states, file);
        written = dbCall<int>(states, file, [](sqlite3* db) {
            dbExec(db, "INSERT INTO t VALUES(7);", {});
            return 7;
        });
        // Runs in the same transaction, after the call, and keeps it open.
        queueDbAction(states, file, [later = releaseLater.get_future().share()](sqlite3*) {
            (void)later.wait_for(bound);
        });
    }
    // The insert's action has returned 7 by itself, but its transaction is kept open by the one
    // behind it. The caller must not see a result that could still be rolled back.
    EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout);
    releaseLater.set_value();
    ASSERT_EQ(written.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(written.get(), 7);
    EXPECT_EQ(rowsOf(states, file, "SELECT n FROM t;"), (std::vector<DbRow>{{"7"}}));
}

TEST_F(DbWorkersTest, ALogDeletedSinceItWasOpenedIsOpenedAnewForTheNextRow) {
    DbWorkers logs(DbWorkers::Kind::Log);
    const std::string file = "Hero-2.ascension-log.sqlite3";
    const auto path = data.path() / "logs" / "raw" / file;
    const ScopedOutputCapture output;
    const std::string insert =
        "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', '{}', 'k', ?);";
    queueDbAction(logs, file, [&](sqlite3* db) { dbExec(db, insert, {"/first"}); });
    // Makes sure that the first row is written and the worker idle before the file is removed.
    ASSERT_TRUE(logs.drain(std::chrono::steady_clock::now() + bound));
    // On a POSIX system an open file lives on without its name, so a worker that kept its handle
    // would write into a file nobody can find.
    std::filesystem::remove(path);

    queueDbAction(logs, file, [&](sqlite3* db) { dbExec(db, insert, {"/late"}); });
    // Only the late row is there: the file is a new one, and its table was set up again on
    // opening.
    EXPECT_EQ(rowsOf(logs, file, "SELECT requestedurl FROM pageloads;"), (std::vector<DbRow>{{"/late"}}));
    EXPECT_TRUE(std::filesystem::exists(path));
    const auto lines = output.lines();
    // One opening for the first row and one after the removal; the query that follows uses the
    // second.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: " + file), 2);
}

TEST_F(DbWorkersTest, ADrainWaitsForEveryQueuedAction) {
    DbWorkers states(DbWorkers::Kind::State);
    const ScopedOutputCapture output;
    std::atomic<int> ran{0};
    // Keeps just the worker of the first file busy; the action for the second file is free to run.
    HeldWorker held(states, "character-A.state.sqlite3");
    queueDbAction(states, "character-A.state.sqlite3", [&](sqlite3*) { ++ran; });
    queueDbAction(states, "character-B.state.sqlite3", [&](sqlite3*) { ++ran; });
    // One waiting file is enough to make the drain of the whole object report false.
    EXPECT_FALSE(states.drain(std::chrono::steady_clock::now() + 50ms));
    held.releaseNow();
    EXPECT_TRUE(states.drain(std::chrono::steady_clock::now() + bound));
    EXPECT_EQ(ran.load(), 2);
}
