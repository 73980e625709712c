// The login handling: the browser's login form post ("/login.php" with form
// parameters) is sent by the proxy itself, over HTTPS unless the form's
// "password" is present and empty. With a session cookie in the game's answer
// the status, state and stored settings are loaded under that cookie, the logs
// of finished ascensions are compressed in the background, and the browser is
// redirected to "game.php" with the game's "Location" and "Set-Cookie"
// headers. Without a cookie the printer script renders the game's answer.
// Failures after the cookie are printed and still answer 302 with the game's
// headers (no "game.php" added); a failure of the login post itself propagates.
//
// Neither the cookie nor the form's password is ever printed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/Network.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The operations the login runs after its post; the program's own by default,
// doubles in tests.
struct LoginSteps {
    std::function<LoginAnswer(const Uri&, const ParamList&, const LoginConnData&)> postHttpsLogin;
    std::function<LoginAnswer(const Uri&, const ParamList&, const LoginConnData&)> postLogin;
    std::function<RefType(const RefType& serverRef)> makeRef;
    std::function<std::optional<std::string>(const RefType&)> loadSettings;
    std::function<void(const std::string& name, std::int64_t ascension)> compressOldLogs;
    std::function<HttpResponse(const RefType&, const Uri& requestUri, const Uri& finalUri, Headers extraHeaders,
                               const std::optional<ParamList>& params, const std::string& pageText)>
        handleRequest;
};

[[nodiscard]] LoginSteps programLoginSteps();

// ref: the completed context of the request; serverRef: the server's context.
[[nodiscard]] HttpResponse handleLogin(const Uri& uri, const ParamList& params, const RefType& ref,
                                       const RefType& serverRef);
[[nodiscard]] HttpResponse handleLogin(const LoginSteps& steps, const Uri& uri, const ParamList& params,
                                       const RefType& ref, const RefType& serverRef);

}  // namespace tarnwick
