/*
 * Builds the 200 and 302 responses of the handlers from a body and the caller's headers.
 */
#include "TarnwickServer.hpp"

namespace tarnwick {

HttpResponse make_html_response(std::string body, const Uri& /*requestUri*/, Headers extraHeaders) {
    extraHeaders.push_back({"Content-Type", "text/html; charset=UTF-8"});
    extraHeaders.push_back({"Cache-Control", "no-cache"});
    return HttpResponse{{2, 0, 0}, "", std::move(extraHeaders), std::move(body)};
}

// Only the code differs from the HTML response. The target isn't set here: the caller passes
// "Location" in extraHeaders.
HttpResponse make_redirect_response(std::string body, const Uri& requestUri, Headers extraHeaders) {
    HttpResponse response = make_html_response(std::move(body), requestUri, std::move(extraHeaders));
    response.code = {3, 0, 2};
    return response;
}

// Adds no headers of its own, not even a content type.
HttpResponse make_response(std::string body, const Uri& /*requestUri*/, Headers extraHeaders) {
    return HttpResponse{{2, 0, 0}, "", std::move(extraHeaders), std::move(body)};
}

}  // namespace tarnwick
