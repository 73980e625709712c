#include "Qel/HttpLowlevel/ConnChan.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "Logging.hpp"
#include "Qel/Clock.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t requestsPerConnection = 80;
constexpr std::int64_t freshNanos = 60'000'000'000;  // 60 seconds exactly still counts as fresh

// How an item was handed to its connection: the write's failure, or
// (written, eightieth) for the item's number n on the connection.
struct SendResult {
    std::exception_ptr failure;
    bool written = false;
    bool eightieth = false;
};

// An item on its way, and whether it already went once more after its answer
// got no byte (it goes once more at most).
struct Outstanding {
    ConnItem item;
    bool sentAgain = false;
};

struct Pending {
    SendResult sent;
    Outstanding outstanding;
};

// An empty entry ends the queue of a connection that the worker replaced:
// nothing is handed to that connection after it.
using PendingEntry = std::optional<Pending>;

// The head of an answer got no byte on a connection that had carried an
// earlier answer: the peer closed it without saying so, before reading the
// request, so a GET or HEAD goes once more on a new connection.
struct SendAgain {};

using Outcome = std::variant<std::exception_ptr, ConnAnswer, SendAgain>;

// What an answer means for the connection's other outstanding items.
enum class Replacement {
    None,          // the connection goes on
    ResendAll,     // 80th answer or "Connection: close": the server processed nothing after it
    ResendSafely,  // an unreadable answer: only what may safely go twice goes again
};

// Methods that a server may receive twice without a second effect.
[[nodiscard]] bool goesTwiceSafely(const HttpRequest& request) {
    return request.method == "GET" || request.method == "HEAD";
}

void deliver(const ConnItem& item, const std::exception_ptr& failure) { deliverFailure(item, failure); }

void deliver(const ConnItem& item, ConnAnswer answer) { deliverAnswer(item, std::move(answer)); }

void failAll(const std::vector<Outstanding>& items, const std::exception_ptr& failure) {
    for (const Outstanding& outstanding : items) {
        deliver(outstanding.item, failure);
    }
}

// The items that go to the new connection, in order: the one whose answer got
// no byte first, then the rest that may go again. After an unreadable answer
// the server may have processed a request whose answer never came, so any
// other method that was written (or partly written) is failed rather than
// performed twice; one held back by the 80-request rule never left.
[[nodiscard]] std::vector<Outstanding> itemsToSendAgain(std::vector<Pending> rest, Replacement how,
                                                        std::optional<ConnItem> again) {
    std::vector<Outstanding> items;
    if (again) {
        items.push_back(Outstanding{std::move(*again), true});
    }
    for (Pending& pending : rest) {
        Outstanding& outstanding = pending.outstanding;
        const bool mayHaveArrived = pending.sent.written || pending.sent.failure;
        if (how == Replacement::ResendSafely && mayHaveArrived && !goesTwiceSafely(outstanding.item.request)) {
            deliver(outstanding.item,
                    std::make_exception_ptr(UserError(
                        "connection channel: " + printed(outstanding.item.uri) +
                        " was not sent again: an earlier answer on its connection could not be read, so the "
                        "server may have processed it")));
        } else {
            items.push_back(std::move(outstanding));
        }
    }
    return items;
}

class Connection {
public:
    Connection(std::unique_ptr<ConnFunctionsBundle> conn, std::uint64_t generation)
        : conn_(std::move(conn)), generation_(generation) {}

    [[nodiscard]] std::uint64_t generation() const { return generation_; }

    // Only the holder of the state lock sends, or the thread that opened a
    // connection of its own; the write failure becomes the item's send result.
    void send(Outstanding outstanding) {
        const ConnItem& item = outstanding.item;
        const SendResult sent = log_http("HTTP asking: " + printed(item.uri), [&] {
            try {
                const std::int64_t n = ++requestCount_;
                if (n <= requestsPerConnection) {
                    conn_->connWrite(requestHeadText(item.request));
                    conn_->connWrite(item.request.body);
                    conn_->connFlush();
                }
                return SendResult{nullptr, n <= requestsPerConnection, n == requestsPerConnection};
            } catch (...) {
                return SendResult{std::current_exception(), false, false};
            }
        });
        pending_.write(Pending{sent, std::move(outstanding)});
    }

    void retire() { pending_.write(std::nullopt); }

    [[nodiscard]] PendingEntry nextPending() { return pending_.read(); }

    // The items handed over after the one just answered, while the state lock
    // guarantees that exactly `count` of them are queued.
    [[nodiscard]] std::vector<Pending> takeQueued(std::int64_t count) {
        std::vector<Pending> items;
        for (std::int64_t i = 0; i < count; ++i) {
            std::optional<PendingEntry> entry = pending_.tryRead();
            if (!entry || !*entry) {
                break;
            }
            items.push_back(std::move(**entry));
        }
        return items;
    }

    // Every item up to the end mark of a replaced connection.
    [[nodiscard]] std::vector<Pending> takeUntilRetired() {
        std::vector<Pending> items;
        for (PendingEntry entry = pending_.read(); entry; entry = pending_.read()) {
            items.push_back(std::move(*entry));
        }
        return items;
    }

    // Answers read on this connection (by its reader only).
    [[nodiscard]] bool carriedAnAnswer() const { return answered_ > 0; }
    void countAnswer() { ++answered_; }

    [[nodiscard]] ConnFunctionsBundle& conn() { return *conn_; }

    void close() { conn_->connClose(); }

private:
    std::unique_ptr<ConnFunctionsBundle> conn_;
    std::uint64_t generation_;
    Channel<PendingEntry> pending_;
    std::atomic<std::int64_t> requestCount_{0};
    std::int64_t answered_ = 0;
};

// The state held in the lock: without connection (the last open failed) when
// `connection` is null; otherwise the current connection, the time T it was
// opened or last completed an answer, and the count k of its unanswered items.
struct ChannelState {
    std::shared_ptr<Connection> connection;
    UtcTime t;
    std::int64_t k = 0;
};

struct ChannelCore {
    explicit ChannelCore(std::string url) : baseUrl(std::move(url)) {}
    const std::string baseUrl;
    Mailbox<ChannelState> state;  // empty until the first open ends
    std::atomic<std::uint64_t> lastGeneration{0};
};

void runReader(const std::shared_ptr<ChannelCore>& core, const std::shared_ptr<Connection>& connection);

[[nodiscard]] ChannelState openConnection(const std::shared_ptr<ChannelCore>& core) {
    const UtcTime t = nowUtc();
    auto connection = std::make_shared<Connection>(openTCPConnection(core->baseUrl), ++core->lastGeneration);
    spawn("connection reader", [core, connection] { runReader(core, connection); });
    return ChannelState{connection, t, 0};
}

[[nodiscard]] bool isCurrent(const ChannelState& state, const Connection& connection) {
    return state.connection && state.connection->generation() == connection.generation();
}

// mayGoAgain: a head that gets no byte is SendAgain rather than a failure.
[[nodiscard]] Outcome readAnswer(ConnFunctionsBundle& conn, const ConnItem& item, bool mayGoAgain) {
    // Failures are caught inside the outer section, so only the head and body sections print them.
    return log_http("HTTP reading: " + printed(item.uri), [&]() -> Outcome {
        try {
            std::optional<ReadResult<ResponseHead>> head =
                log_http("HTTP head", [&]() -> std::optional<ReadResult<ResponseHead>> {
                    if (mayGoAgain && !conn.connAwaitInput()) {
                        return std::nullopt;
                    }
                    return readResponseHead(conn);
                });
            if (!head) {
                return SendAgain{};
            }
            ReadResult<HttpResponse> read = log_http(
                "HTTP body", [&] {
                    // Only the worker writes on a pipelined connection, and the body went out with the
                    // head: an interim or 417 answer must not make this reader write the request again.
                    return switchResponse(conn, false, true, std::move(*head), item.request);
                });
            if (std::holds_alternative<ReadError>(read)) {
                return std::make_exception_ptr(
                    UserError("connection channel: no readable response to " + printed(item.uri)));
            }
            HttpResponse& response = std::get<HttpResponse>(read);
            HeaderPairs pairs = headerPairs(response.headers);
            const StatusCode code = response.code;
            return ConnAnswer{item.uri, std::move(pairs), code, std::move(response)};
        } catch (...) {
            return std::current_exception();
        }
    });
}

[[nodiscard]] bool asksToClose(const Outcome& outcome) {
    const auto* answer = std::get_if<ConnAnswer>(&outcome);
    if (answer == nullptr) {
        return false;
    }
    for (const auto& [name, value] : answer->headers) {
        if (name == "Connection") {
            return value == "close";
        }
    }
    return false;
}

// The leftovers of a connection that is no longer current go to a new
// connection of their own, which never enters the state: the current
// connection's count and queue stay untouched.
void resendApart(const std::shared_ptr<ChannelCore>& core, std::vector<Outstanding> items) {
    if (items.empty()) {
        return;
    }
    std::shared_ptr<Connection> own;
    try {
        own = openConnection(core).connection;
    } catch (...) {
        failAll(items, std::current_exception());
        return;
    }
    for (Outstanding& item : items) {
        own->send(std::move(item));
    }
    own->retire();
}

// The decision after an answer; true when the reader goes on with the next item.
[[nodiscard]] bool afterAnswer(const std::shared_ptr<ChannelCore>& core, const std::shared_ptr<Connection>& connection,
                               Replacement how, std::optional<ConnItem> again) {
    bool stale = false;
    const bool goOn = core->state.with([&](ChannelState& state) {
        if (!isCurrent(state, *connection)) {
            stale = true;
            return how == Replacement::None;
        }
        if (how == Replacement::None) {
            state.t = nowUtc();
            --state.k;
            return true;
        }
        std::vector<Outstanding> items = itemsToSendAgain(connection->takeQueued(state.k - 1), how, std::move(again));
        ChannelState fresh;
        try {
            fresh = openConnection(core);
        } catch (...) {
            failAll(items, std::current_exception());
            state = ChannelState{};
            return false;
        }
        fresh.k = static_cast<std::int64_t>(items.size());
        for (Outstanding& item : items) {
            fresh.connection->send(std::move(item));
        }
        state = std::move(fresh);
        return false;
    });
    if (stale && how != Replacement::None) {
        resendApart(core, itemsToSendAgain(connection->takeUntilRetired(), how, std::move(again)));
    }
    return goOn;
}

[[nodiscard]] Replacement replacementAfter(const Pending& entry, const Outcome& outcome) {
    if (std::holds_alternative<std::exception_ptr>(outcome) || std::holds_alternative<SendAgain>(outcome)) {
        return Replacement::ResendSafely;
    }
    return entry.sent.eightieth || asksToClose(outcome) ? Replacement::ResendAll : Replacement::None;
}

void runReader(const std::shared_ptr<ChannelCore>& core, const std::shared_ptr<Connection>& connection) {
    for (PendingEntry entry = connection->nextPending(); entry; entry = connection->nextPending()) {
        ConnItem& item = entry->outstanding.item;
        const bool sendFailed = static_cast<bool>(entry->sent.failure);
        const bool mayGoAgain =
            connection->carriedAnAnswer() && !entry->outstanding.sentAgain && goesTwiceSafely(item.request);
        Outcome outcome = sendFailed ? Outcome{entry->sent.failure} : readAnswer(connection->conn(), item, mayGoAgain);
        const Replacement how = replacementAfter(*entry, outcome);
        std::optional<ConnItem> again;
        if (std::holds_alternative<SendAgain>(outcome)) {
            again = std::move(item);
        } else if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
            deliver(item, *failure);
        } else {
            connection->countAnswer();
            deliver(item, std::get<ConnAnswer>(std::move(outcome)));
        }
        if (!afterAnswer(core, connection, how, std::move(again))) {
            break;
        }
    }
    connection->close();
}

// Opens when there is no connection or the current one is older than 60
// seconds, or when nothing is outstanding and the peer has already closed it.
[[nodiscard]] bool needsNewConnection(const ChannelState& state) {
    // With nothing outstanding the connection's reader is idle, so the
    // connection can be checked for an end the peer sent meanwhile (an idle
    // timeout, a server that closes after each answer).
    return !(state.connection && nowUtc().nanos - state.t.nanos <= freshNanos &&
             !(state.k == 0 && state.connection->conn().connPeerHasClosed()));
}

// Sends the item on the state's connection, one more outstanding there.
void sendOn(ChannelState& state, ConnItem item) {
    state.connection->send(Outstanding{std::move(item)});
    ++state.k;
}

// The writer's own thread sends the item when the current connection takes it
// as it is; opening one is left to the channel's thread. The state is not
// waited for while the first connection is being opened, and it is put back
// whatever happens, as the channel's thread's hand-over does.
[[nodiscard]] bool sendNow(const std::shared_ptr<ChannelCore>& core, ConnItem& item) {
    return core->state
        .tryUse([&](ChannelState& state) {
            if (needsNewConnection(state)) {
                return false;
            }
            sendOn(state, std::move(item));
            return true;
        })
        .value_or(false);
}

// Under the state lock: open when needed, then send. A failed open is the
// item's reply and leaves the state as it was.
void handOver(const std::shared_ptr<ChannelCore>& core, ConnItem item) {
    core->state.with([&](ChannelState& state) {
        if (!needsNewConnection(state)) {
            sendOn(state, std::move(item));
            return;
        }
        ChannelState opened;
        try {
            opened = openConnection(core);
        } catch (...) {
            deliver(item, std::current_exception());
            return;
        }
        sendOn(opened, std::move(item));
        if (state.connection) {
            state.connection->retire();
        }
        state = std::move(opened);
    });
}

[[noreturn]] void runWorker(const std::shared_ptr<ChannelCore>& core, const ConnChan& chan) {
    while (true) {
        try {
            handOver(core, chan->takeToSend());
        } catch (...) {  // not printed: the channel goes on with the next item
        }
        chan->sent();
    }
}

}  // namespace

ConnChan startConnChan(std::string baseUrl) {
    auto core = std::make_shared<ChannelCore>(std::move(baseUrl));
    spawn("connection opener", [core] {
        ChannelState first;
        try {
            first = openConnection(core);
        } catch (...) {  // the state without connection: the next item opens anew
        }
        core->state.put(std::move(first));
    });
    auto chan = std::make_shared<ConnQueue>([core](ConnItem& item) { return sendNow(core, item); });
    spawn("connection channel", [core, chan] { runWorker(core, chan); });
    return chan;
}

void ConnQueue::write(ConnItem item) {
    std::unique_lock lock(mutex_);
    if (sendNow_ && queue_.empty() && !sending_) {
        sending_ = true;
        lock.unlock();
        bool sent = false;
        try {
            sent = sendNow_(item);
        } catch (...) {  // not printed and not tried again, as on the channel's thread
            sent = true;
        }
        lock.lock();
        sending_ = false;
        if (!sent) {
            queue_.push_front(std::move(item));
        }
        const bool waiting = !queue_.empty();
        lock.unlock();
        if (waiting) {
            changed_.notify_all();
        }
        return;
    }
    queue_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
}

ConnItem ConnQueue::read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty(); });
    ConnItem item = std::move(queue_.front());
    queue_.pop_front();
    return item;
}

std::optional<ConnItem> ConnQueue::tryRead() {
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    std::optional<ConnItem> item(std::move(queue_.front()));
    queue_.pop_front();
    return item;
}

std::size_t ConnQueue::size() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

ConnItem ConnQueue::takeToSend() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() && !sending_; });
    ConnItem item = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    return item;
}

void ConnQueue::sent() {
    {
        const std::lock_guard lock(mutex_);
        sending_ = false;
    }
    changed_.notify_all();
}

void deliverAnswer(const ConnItem& item, ConnAnswer answer) {
    item.reply.promise->set_value(std::move(answer));
    runStepIfAny(item.delivered);
}

void deliverFailure(const ConnItem& item, const std::exception_ptr& failure) {
    item.reply.promise->set_exception(failure);
    runStepIfAny(item.delivered);
}

}  // namespace tarnwick
