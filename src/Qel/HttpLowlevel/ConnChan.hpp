// The kept-alive, pipelined connection channel of a game session: requests
// are written on one plain HTTP/1.1 connection as they arrive and the answers
// are read back in order by a reader thread.
#pragma once

#include <string>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The answer to one item: (absolute request URI, body, header pairs, status code, response).
struct ConnAnswer {
    Uri uri;
    std::string body;
    HeaderPairs headers;
    StatusCode code{};
    HttpResponse response;
};

// An item of the channel. The reply receives the outcome exactly once: the
// answer, or the failure that ended sending or reading.
struct ConnItem {
    Uri uri;  // absolute
    HttpRequest request;
    OneShot<ConnAnswer> reply;
    RefType ref;  // only its log context is used
};

// A new channel towards the base URL; the first connection is opened in the background.
[[nodiscard]] ConnChan startConnChan(std::string baseUrl);

}  // namespace tarnwick
