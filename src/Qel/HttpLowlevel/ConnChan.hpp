// The kept-alive, pipelined connection channel of a game session: requests
// are written on one plain HTTP/1.1 connection as they arrive and the answers
// are read back in order by a reader thread.
//
// A connection carries at most 80 requests. It is replaced after its 80th
// answer or an answer with "Connection: close" (the requests still outstanding
// are sent again on the new one), after a failed read or write (then only the
// outstanding GET and HEAD requests are sent again: the server may have
// processed the others, which fail instead), and before a request when more
// than 60 seconds have passed since it was opened or last completed an answer,
// or when nothing is outstanding and the peer has already closed it. When the
// head of an answer gets no byte at all on a connection that had carried an
// earlier answer, the peer closed it unseen before reading the request: a GET
// or HEAD then goes once more on a new connection. A connection replaced by
// that age rule still delivers the answers of its requests; should it break
// meanwhile, its own outstanding requests go to a new connection of their
// own, apart from the channel's current one. Every item gets exactly one
// outcome: a failed open is the outcome of the items that needed the
// connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The answer to one item: (absolute request URI, body, header pairs, status
// code, response). The body is the response's, held once: a page is not copied
// on the reader's way to the fetch that waits for it.
struct ConnAnswer {
    Uri uri;
    HeaderPairs headers;
    StatusCode code{};
    HttpResponse response;

    [[nodiscard]] const std::string& body() const { return response.body; }
};

// An item of the channel. The reply receives the outcome exactly once: the
// answer, or the failure that ended sending or reading.
struct ConnItem {
    Uri uri;  // absolute
    HttpRequest request;
    OneShot<ConnAnswer> reply;
    // Runs on the thread that filled the reply, right after it did (an
    // exception it lets out is dropped): what takes the answer in, without a
    // thread of its own waiting for it. It must not wait for the channel.
    std::function<void()> delivered{};
};

// The items of a channel, in the order written. Without a sender they wait
// for read() (a stand-in for the channel reads them). With one, a write while
// nothing is queued or being sent is offered to the sender on the writer's own
// thread, so that a page needs no other thread to wake before it leaves; an
// item the sender declines, or one written meanwhile, waits for the channel's
// own thread (takeToSend, then sent). At most one item is sent at a time.
class ConnQueue {
public:
    // Sends the item at once and says true, or says false and leaves it
    // untouched when sending it could wait (a connection to open).
    using Sender = std::function<bool(ConnItem&)>;

    ConnQueue() = default;
    explicit ConnQueue(Sender sendNow) : sendNow_(std::move(sendNow)) {}
    ConnQueue(const ConnQueue&) = delete;
    ConnQueue& operator=(const ConnQueue&) = delete;

    // Never waits for an item written earlier to be sent.
    void write(ConnItem item);
    // The next item (for a stand-in without a sender), waited for or not.
    [[nodiscard]] ConnItem read();
    [[nodiscard]] std::optional<ConnItem> tryRead();
    // The items waiting.
    [[nodiscard]] std::size_t size() const;
    // The channel's thread: the next item, once no other is being sent.
    [[nodiscard]] ConnItem takeToSend();
    // The channel's thread: the item taken has been sent.
    void sent();

private:
    Sender sendNow_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ConnItem> queue_;
    bool sending_ = false;
};

// Fills the item's reply, then runs its delivered step: the one way an item
// gets its outcome (the channel's, and any stand-in for the channel's).
void deliverAnswer(const ConnItem& item, ConnAnswer answer);
void deliverFailure(const ConnItem& item, const std::exception_ptr& failure);

// A new channel towards the host and port of the base URL (its scheme is not
// looked at: always plain HTTP, port 80 unless named); the first connection is
// opened in the background. The channel is never closed.
[[nodiscard]] ConnChan startConnChan(std::string baseUrl);

}  // namespace tarnwick
