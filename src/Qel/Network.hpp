// Logging in to the game server and plain downloads.
//
// A login is a direct exchange of its own, never on the session's connection
// channel and never with a cookie, so that the game server's answer sets a
// fresh session cookie. The login answer is (body, final URI, the answer's
// "Location" and "Set-Cookie" pairs in order).
#pragma once

#include <string>
#include <string_view>

#include "BuildSettings.hpp"
#include "Qel/Http.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// Only the user agent and the base URI are used.
struct LoginConnData {
    RefType ref;
    std::string userAgent;
    Uri baseUri;
};

using LoginAnswer = FetchResult;

// Posts the form over plain HTTP (TLS for an "https:" URI, the HTTP proxy when
// one is configured) and follows redirects, collecting every "Set-Cookie" pair.
[[nodiscard]] LoginAnswer postLogin(const Uri& uri, const ParamList& params, const LoginConnData& connection);
// Posts the form over TLS to port 443, follows no redirect, prints the answer
// (never its cookies).
[[nodiscard]] LoginAnswer postHttpsLogin(const Uri& uri, const ParamList& params, const LoginConnData& connection);

// The body of a GET answered with a 2xx status. Any other status (an error
// page, a redirect) fails with UserError "downloadUrl: status <code> for <URI>",
// so that an error page is never taken for the file.
[[nodiscard]] std::string downloadUrl(std::string_view userAgent, const Uri& uri);

// The latest published version text from the mirror, or "?" when the answer is
// not a version text; downloads at every call and fails as downloadUrl does.
[[nodiscard]] std::string get_latest_version(std::string_view mirrorUrl = build_settings::mirrorUrl);

}  // namespace tarnwick
