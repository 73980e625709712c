// A game session whose connection channel the test answers itself. An
// operation that fetches through the channel runs on a thread of its own; the
// test takes each request off the channel, notes its URI and answers it. The
// session's status action gives the text in `statusReply` and counts its runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/ConnChan.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick::testing {

struct Reply {
    int code = 200;
    HeaderPairs headers;
    std::string body;
};

[[nodiscard]] inline Reply okReply(std::string body) { return Reply{200, {}, std::move(body)}; }

class GameChannelSession {
public:
    GameChannelSession() {
        ref.logStuff = LogRefStuff{log, log, std::make_shared<Mailbox<std::vector<std::string>>>()};
        ref.processingStuff.statusAction = [reply = statusReply, runs = statusRuns](const RefType&) {
            ++*runs;
            return reply->get();
        };
        ref.otherStuff.connection =
            ConnectionType{"PHPSESSID=abc", "agent/1", Uri::parseAbsolute("http://game.test/").value(), chan};
        ref.otherStuff.sessionData.statusCache =
            std::make_shared<Cell<StatusMailbox>>(std::make_shared<StatusEpoch>());
        ref.otherStuff.sessionData.lastRequestTime = std::make_shared<Cell<UtcTime>>(nowUtc());
        ref.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
    }

    [[nodiscard]] ConnItem nextItem() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto item = chan->tryRead()) {
                return std::move(*item);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("no request on the connection channel");
    }

    static void answer(const ConnItem& item, const Reply& reply) {
        const StatusCode status{reply.code / 100, reply.code / 10 % 10, reply.code % 10};
        deliverAnswer(item,
                      ConnAnswer{item.uri, reply.headers, status, HttpResponse{status, "", {}, reply.body}});
    }

    // Runs op, answers the requests it sends with the replies in order, and gives
    // op's result or throws its failure. The op runs detached, so a test that
    // fails half way through ends instead of waiting for it.
    template <class T>
    T run(std::function<T()> op, const std::vector<Reply>& replies) {
        OneShot<T> result;
        spawn("test operation", [op = std::move(op), promise = result.promise] {
            try {
                promise->set_value(op());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        for (const Reply& reply : replies) {
            const ConnItem item = nextItem();
            requested.push_back(item.uri.text());
            methods.push_back(item.request.method);
            answer(item, reply);
        }
        if (result.future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("operation not finished in time");
        }
        return result.future.get();
    }

    LogChan log = std::make_shared<Channel<LogAction>>();
    ConnChan chan = std::make_shared<ConnQueue>();
    std::shared_ptr<Cell<std::string>> statusReply = std::make_shared<Cell<std::string>>();
    std::shared_ptr<std::atomic<int>> statusRuns = std::make_shared<std::atomic<int>>(0);
    RefType ref;
    std::vector<std::string> requested;
    std::vector<std::string> methods;
};

}  // namespace tarnwick::testing
