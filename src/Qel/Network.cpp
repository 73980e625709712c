/*
 * Sends login forms and fetches small files, each as a request of its own. Both login functions
 * drop the cookie before they send, and the version lookup is a download whose text is then
 * checked.
 */
#include "Qel/Network.hpp"

#include <vector>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// The empty first field is the cookie: the request goes out without one.
ConnectionData withoutCookie(const LoginConnData& connection) {
    return ConnectionData{std::nullopt, connection.userAgent, connection.baseUri};
}

}  // namespace

LoginAnswer postLogin(const Uri& uri, const ParamList& params, const LoginConnData& connection) {
    printLine("posting login!");
    FetchResult result = singleRequest(uri, params, withoutCookie(connection), false);
    // Erasing in place keeps the order of the remaining pairs and repeated "Set-Cookie" entries.
    // The names are compared with exact case.
    std::erase_if(result.headers,
                  [](const auto& pair) { return pair.first != "Location" && pair.first != "Set-Cookie"; });
    return result;
}

LoginAnswer postHttpsLogin(const Uri& uri, const ParamList& params, const LoginConnData& connection) {
    printLine("posting https login!");
    FetchResult result = httpsRequest(uri, params, withoutCookie(connection));
    printLine("response: " + printed(result.uri));
    printLine("response: " + result.body);
    return result;
}

std::string downloadUrl(std::string_view userAgent, const Uri& uri) {
    ExchangeResult result = doHTTPreq(buildGameRequest(userAgent, std::nullopt, uri, std::nullopt, true));
    // The first element is the status class: 204 passes, 302 and 404 throw.
    if (result.code[0] != 2) {
        throw UserError("downloadUrl: status " + statusCodeText(result.code) + " for " + printed(uri));
    }
    return std::move(result.body);
}

std::string get_latest_version(std::string_view mirrorUrl) {
    return check_version_text(downloadUrl(clientIdString, mkuri(std::string(mirrorUrl) + "/tarnwick/latest-version")));
}

}  // namespace tarnwick
