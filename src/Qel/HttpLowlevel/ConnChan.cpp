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

struct Pending {
    SendResult sent;
    ConnItem item;
};

// An empty entry ends the queue of a connection that the worker replaced:
// nothing is handed to that connection after it.
using PendingEntry = std::optional<Pending>;

using Outcome = std::variant<std::exception_ptr, ConnAnswer>;

void deliver(const ConnItem& item, Outcome outcome) {
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        item.reply.promise->set_exception(*failure);
    } else {
        item.reply.promise->set_value(std::get<ConnAnswer>(std::move(outcome)));
    }
}

void failAll(const std::vector<ConnItem>& items, const std::exception_ptr& failure) {
    for (const ConnItem& item : items) {
        deliver(item, failure);
    }
}

class Connection {
public:
    Connection(std::unique_ptr<ConnFunctionsBundle> conn, std::uint64_t generation)
        : conn_(std::move(conn)), generation_(generation) {}

    [[nodiscard]] std::uint64_t generation() const { return generation_; }

    // Only the holder of the state lock sends, or the thread that opened a
    // connection of its own; the write failure becomes the item's send result.
    void send(ConnItem item) {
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
        pending_.write(Pending{sent, std::move(item)});
    }

    void retire() { pending_.write(std::nullopt); }

    [[nodiscard]] PendingEntry nextPending() { return pending_.read(); }

    // The items handed over after the one just answered, while the state lock
    // guarantees that exactly `count` of them are queued.
    [[nodiscard]] std::vector<ConnItem> takeQueued(std::int64_t count) {
        std::vector<ConnItem> items;
        for (std::int64_t i = 0; i < count; ++i) {
            std::optional<PendingEntry> entry = pending_.tryRead();
            if (!entry || !*entry) {
                break;
            }
            items.push_back(std::move((*entry)->item));
        }
        return items;
    }

    // Every item up to the end mark of a replaced connection.
    [[nodiscard]] std::vector<ConnItem> takeUntilRetired() {
        std::vector<ConnItem> items;
        for (PendingEntry entry = pending_.read(); entry; entry = pending_.read()) {
            items.push_back(std::move(entry->item));
        }
        return items;
    }

    [[nodiscard]] ConnFunctionsBundle& conn() { return *conn_; }

    void close() { conn_->connClose(); }

private:
    std::unique_ptr<ConnFunctionsBundle> conn_;
    std::uint64_t generation_;
    Channel<PendingEntry> pending_;
    std::atomic<std::int64_t> requestCount_{0};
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

[[nodiscard]] Outcome readAnswer(ConnFunctionsBundle& conn, const ConnItem& item) {
    // Failures are caught inside the outer section, so only the head and body sections print them.
    return log_http("HTTP reading: " + printed(item.uri), [&]() -> Outcome {
        try {
            ReadResult<ResponseHead> head = log_http("HTTP head", [&] { return readResponseHead(conn); });
            ReadResult<HttpResponse> read = log_http(
                "HTTP body", [&] {
                    // Only the worker writes on a pipelined connection, and the body went out with the
                    // head: an interim or 417 answer must not make this reader write the request again.
                    return switchResponse(conn, false, true, std::move(head), item.request);
                });
            if (std::holds_alternative<ReadError>(read)) {
                return std::make_exception_ptr(
                    UserError("connection channel: no readable response to " + printed(item.uri)));
            }
            HttpResponse& response = std::get<HttpResponse>(read);
            HeaderPairs pairs = headerPairs(response.headers);
            std::string body = response.body;
            const StatusCode code = response.code;
            return ConnAnswer{item.uri, std::move(body), std::move(pairs), code, std::move(response)};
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
void resendApart(const std::shared_ptr<ChannelCore>& core, std::vector<ConnItem> items) {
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
    for (ConnItem& item : items) {
        own->send(std::move(item));
    }
    own->retire();
}

// The decision after an answer; true when the reader goes on with the next item.
[[nodiscard]] bool afterAnswer(const std::shared_ptr<ChannelCore>& core, const std::shared_ptr<Connection>& connection,
                               bool replace) {
    bool stale = false;
    const bool goOn = core->state.with([&](ChannelState& state) {
        if (!isCurrent(state, *connection)) {
            stale = true;
            return !replace;
        }
        if (!replace) {
            state.t = nowUtc();
            --state.k;
            return true;
        }
        std::vector<ConnItem> rest = connection->takeQueued(state.k - 1);
        ChannelState fresh;
        try {
            fresh = openConnection(core);
        } catch (...) {
            failAll(rest, std::current_exception());
            state = ChannelState{};
            return false;
        }
        for (ConnItem& item : rest) {
            fresh.connection->send(std::move(item));
        }
        fresh.k = state.k - 1;
        state = std::move(fresh);
        return false;
    });
    if (stale && replace) {
        resendApart(core, connection->takeUntilRetired());
    }
    return goOn;
}

void runReader(const std::shared_ptr<ChannelCore>& core, const std::shared_ptr<Connection>& connection) {
    for (PendingEntry entry = connection->nextPending(); entry; entry = connection->nextPending()) {
        const bool sendFailed = static_cast<bool>(entry->sent.failure);
        Outcome outcome = sendFailed ? Outcome{entry->sent.failure} : readAnswer(connection->conn(), entry->item);
        const bool replace = (!sendFailed && entry->sent.eightieth) ||
                             std::holds_alternative<std::exception_ptr>(outcome) || asksToClose(outcome);
        deliver(entry->item, std::move(outcome));
        if (!afterAnswer(core, connection, replace)) {
            break;
        }
    }
    connection->close();
}

// Worker step 2: under the state lock, open when there is no connection or the
// current one is older than 60 seconds, then send. A failed open is the item's
// reply and leaves the state as it was.
void handOver(const std::shared_ptr<ChannelCore>& core, ConnItem item) {
    core->state.with([&](ChannelState& state) {
        const bool fresh = state.connection && nowUtc().nanos - state.t.nanos <= freshNanos;
        if (fresh) {
            state.connection->send(std::move(item));
            ++state.k;
            return;
        }
        ChannelState opened;
        try {
            opened = openConnection(core);
        } catch (...) {
            deliver(item, std::current_exception());
            return;
        }
        opened.connection->send(std::move(item));
        opened.k = 1;
        if (state.connection) {
            state.connection->retire();
        }
        state = std::move(opened);
    });
}

[[noreturn]] void runWorker(const std::shared_ptr<ChannelCore>& core, const ConnChan& chan) {
    while (true) {
        try {
            handOver(core, chan->read());
        } catch (...) {  // not printed: the channel goes on with the next item
        }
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
    auto chan = std::make_shared<Channel<ConnItem>>();
    spawn("connection channel", [core, chan] { runWorker(core, chan); });
    return chan;
}

}  // namespace tarnwick
