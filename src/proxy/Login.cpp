/*
 * Carries a login from the browser's form post to the redirect into the game. handleLogin posts
 * the form with the request's own context and takes the new session cookie from the answer. With a
 * cookie, loadUnderNewCookie builds a second context from the server's one and reads status and
 * settings through it; an exception there becomes a plain redirect. Without a cookie, the game's
 * answer is rendered in the request's context. The post, the settings load and the log compression
 * are called through LoginSteps, so a caller can replace them.
 */
#include "proxy/Login.hpp"

#include <exception>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "LogParser/LogList.hpp"
#include "Qel/Api.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Http.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "TarnwickServer.hpp"
#include "proxy/PagePath.hpp"
#include "proxy/RequestContext.hpp"
#include "proxy/Settings.hpp"

namespace tarnwick {
namespace {

// The first match wins when a name repeats. The pointer refers into pairs, so it is valid only
// while that container lives unchanged; null means the name is absent, which differs from an empty
// value.
[[nodiscard]] const std::string* firstValue(const auto& pairs, std::string_view name) {
    for (const auto& [key, value] : pairs) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// Keeps the order and repeated names, so several Set-Cookie lines all reach the browser.
[[nodiscard]] Headers asHeaders(const HeaderPairs& pairs) {
    Headers headers;
    headers.reserve(pairs.size());
    for (const auto& [name, value] : pairs) {
        headers.push_back(Header{name, value});
    }
    return headers;
}

[[nodiscard]] LoginAnswer postLoginForm(const LoginSteps& steps, const Uri& uri, const ParamList& params,
                                        const RefType& ref) {
    const ConnectionType& connection = refConnection(ref);
    const LoginConnData loginConn{ref, connection.userAgent, connection.serverUri};
    const std::string* password = firstValue(params, "password");
    // The null test comes first because the second operand dereferences the pointer. A form
    // without the field and one with password=abc both go to postHttpsLogin; password= goes to
    // postLogin, and so does password=&password=abc, since the first value decides.
    if (password == nullptr || !password->empty()) {
        printLine("Logging in over https...");
        return steps.postHttpsLogin(uri, params, loginConn);
    }
    printLine("Logging in...");
    return steps.postLogin(uri, params, loginConn);
}

// The server's context sending the new cookie in place of the browser's, with
// a status epoch, a loaded state and Lua instances of its own: the status, the
// state and the settings read under the new cookie belong to its character,
// and nothing of them reaches the session of the browser's old cookie (or the
// session without a cookie), whose status may already be known. The next
// request with the new cookie has a session of its own and loads the state
// that the login mirrored into the database.
[[nodiscard]] RefType loginContext(const RefType& serverRef, const std::string& cookie) {
    RefType loginRef = refOnEpoch(serverRef, statusEpochWith(std::nullopt));
    loginRef.otherStuff.connection.cookieHeader = cookie;
    SessionDataType& session = loginRef.otherStuff.sessionData;
    // The pointers are replaced by new cells instead of writing into the old ones, so other
    // holders of the server context's cells see no change.
    session.loadedState = std::make_shared<Cell<LoadedState>>();
    session.luaInstances = std::make_shared<Cell<std::map<LuaInstanceKey, LockedLuaInstance>>>();
    return loginRef;
}

[[nodiscard]] HttpResponse loadUnderNewCookie(const LoginSteps& steps, const Uri& uri, const RefType& serverRef,
                                              const std::string& cookie, const LoginAnswer& answer) {
    // The cookie must be in the context before makeRef gets it, as the reads below go through ref.
    const RefType ref = steps.makeRef(loginContext(serverRef, cookie));
    printLine("login.php getting state");
    const ApiInfo info = getApiInfo(ref);
    const std::string name = info.characterName();
    const std::int64_t ascension = info.ascensionNumber();
    printLine("New login: " +
              printed(std::tuple{getSessionId(cookie), refConnection(ref).serverUri, name, ascension}));
    printLine("Logging in as " + name + " (ascension " + printed(ascension) + ")");
    const std::optional<std::string> settings = steps.loadSettings(ref);
    printLine("loaded settings: " + settings.value_or("nothing"));
    // The thread may outlive this call, so it gets copies. If no thread can be started, spawn
    // throws and the login ends in the caller's fallback redirect, even though the settings were
    // loaded.
    spawn("compress old logs", [compress = steps.compressOldLogs, name, ascension] { compress(name, ascension); });
    printLine("login.php redirect");
    printLine("  pt: " + answer.body);
    Headers headers = asHeaders(answer.headers);
    headers.push_back(Header{"Location", "game.php"});
    return make_redirect_response(answer.body, uri, std::move(headers));
}

}  // namespace

LoginSteps programLoginSteps() {
    return LoginSteps{
        .postHttpsLogin = postHttpsLogin,
        .postLogin = postLogin,
        .makeRef = [](const RefType& serverRef) { return makeRef(serverRef); },
        .loadSettings = loadSettingsFromServer,
        .compressOldLogs = [](const std::string& name, std::int64_t ascension) { compress_old_logs(name, ascension); },
        .handleRequest =
            [](const RefType& ref, const Uri& requestUri, const Uri& finalUri, Headers extraHeaders,
               const std::optional<ParamList>& params, const std::string& pageText) {
                return handleRequest(ref, requestUri, finalUri, std::move(extraHeaders), params, pageText);
            },
    };
}

HttpResponse handleLogin(const Uri& uri, const ParamList& params, const RefType& ref, const RefType& serverRef) {
    return handleLogin(programLoginSteps(), uri, params, ref, serverRef);
}

HttpResponse handleLogin(const LoginSteps& steps, const Uri& uri, const ParamList& params, const RefType& ref,
                         const RefType& serverRef) {
    // Outside the try below: until the game has answered there are no headers or body to build a
    // redirect from.
    const LoginAnswer answer = postLoginForm(steps, uri, params, ref);
    printLine("Login fetch " + printed(uri.path) + ", gave " + printed(answer.uri.path));
    // The cookie without its attributes: they are not cookies to send back.
    const std::optional<std::string> cookie = newCookie(answer.headers, std::nullopt);
    if (!cookie) {
        printLine("Error: No cookie from logging in!");
        printLine("  headers: " + printed(answer.headers));
        printLine("  url: " + printed(answer.uri));
        return steps.handleRequest(ref, uri, answer.uri, asHeaders(answer.headers), params, answer.body);
    }
    try {
        return loadUnderNewCookie(steps, uri, serverRef, *cookie, answer);
    } catch (...) {
        printLine(
            "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in "
            "combat, in a choice adventure or in valhalla.");
        printLine("Login error: " + printedException(std::current_exception()));
        // The game has already issued the cookie and only the loading failed, so passing its
        // headers on still gives the browser its new session.
        return make_redirect_response(answer.body, uri, asHeaders(answer.headers));
    }
}

}  // namespace tarnwick
