#include "Qel/Uri.hpp"

#include <uriparser/Uri.h>

#include <algorithm>
#include <string_view>

namespace tarnwick {

namespace {

// Frees the uriparser members on scope exit, but only once `filled` is set. Copying is deleted
// because two holders would free the same members.
struct UriHolder {
    UriUriA uri{};
    bool filled = false;
    UriHolder() = default;
    UriHolder(const UriHolder&) = delete;
    UriHolder& operator=(const UriHolder&) = delete;
    ~UriHolder() {
        if (filled) {
            uriFreeUriMembersA(&uri);
        }
    }
};

// On failure the partial result is freed here and `filled` stays false, so the destructor does not
// free it again.
bool parseWithUriparser(const std::string& text, UriHolder& holder) {
    const char* errorPos = nullptr;
    if (uriParseSingleUriA(&holder.uri, text.c_str(), &errorPos) != URI_SUCCESS) {
        uriFreeUriMembersA(&holder.uri);
        return false;
    }
    holder.filled = true;
    return true;
}

std::optional<std::string> uriparserText(const UriUriA& uri) {
    int chars = 0;
    if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS) {
        return std::nullopt;
    }
    // The required count leaves out the terminating zero, while the size given to uriToStringA
    // includes it; hence one extra char here, dropped again by the resize.
    std::string out(static_cast<std::size_t>(chars) + 1, '\0');
    if (uriToStringA(out.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(chars));
    return out;
}

// Splits an already validated reference into its components (RFC 3986 appendix B).
Uri split(const std::string& text) {
    Uri u;
    std::size_t pos = 0;
    const std::size_t schemeEnd = text.find_first_of(":/?#");
    // A colon ends a scheme only when it comes before any '/', '?' or '#': "a/b:c" has no scheme
    // and is all path.
    if (schemeEnd != std::string::npos && schemeEnd > 0 && text[schemeEnd] == ':') {
        u.scheme = text.substr(0, schemeEnd + 1);
        pos = schemeEnd + 1;
    }
    if (text.compare(pos, 2, "//") == 0) {
        const std::size_t start = pos + 2;
        const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
        const std::string authority = text.substr(start, end - start);
        UriAuthority a;
        std::string hostPort = authority;
        const std::size_t at = authority.rfind('@');
        if (at != std::string::npos) {
            a.userInfo = authority.substr(0, at + 1);
            hostPort = authority.substr(at + 1);
        }
        std::size_t portStart = std::string::npos;
        // A bracketed host contains colons itself, so a port may start only right after the ']':
        // "[::1]:80" gives host "[::1]" and port ":80".
        if (!hostPort.empty() && hostPort.front() == '[') {
            const std::size_t close = hostPort.find(']');
            if (close != std::string::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':') {
                portStart = close + 1;
            }
        } else {
            portStart = hostPort.rfind(':');
        }
        if (portStart != std::string::npos) {
            a.host = hostPort.substr(0, portStart);
            a.port = hostPort.substr(portStart);
        } else {
            a.host = hostPort;
        }
        u.authority = a;
        pos = end;
    }
    const std::size_t pathEnd = std::min(text.find_first_of("?#", pos), text.size());
    u.path = text.substr(pos, pathEnd - pos);
    pos = pathEnd;
    if (pos < text.size() && text[pos] == '?') {
        const std::size_t queryEnd = std::min(text.find('#', pos), text.size());
        u.query = text.substr(pos, queryEnd - pos);
        pos = queryEnd;
    }
    if (pos < text.size()) {
        u.fragment = text.substr(pos);
    }
    return u;
}

}  // namespace

std::optional<Uri> Uri::parseReference(std::string_view textView) {
    const std::string text(textView);
    // uriparser reads a C string and would check only the part before a zero byte, whereas split()
    // would take the whole text.
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    UriHolder holder;
    if (!parseWithUriparser(text, holder)) {
        return std::nullopt;
    }
    return split(text);
}

std::optional<Uri> Uri::parseAbsolute(std::string_view text) {
    auto u = parseReference(text);
    // The fragment includes its '#', so even a bare trailing '#' is refused.
    if (!u || !u->isAbsolute() || !u->fragment.empty()) {
        return std::nullopt;
    }
    return u;
}

namespace {

// Whether a path has a "." or ".." segment, which resolution removes.
bool hasDotSegment(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<Uri> Uri::resolvedAgainst(const Uri& base) const {
    if (!base.isAbsolute()) {
        return std::nullopt;
    }
    // A reference by absolute path, as pages are asked for, takes the base's
    // scheme and authority and keeps its own path, query and fragment (RFC
    // 3986, 5.2.2), when its path has no dot segment to remove. Others, and
    // paths with escapes, go through the general resolution below.
    if (scheme.empty() && !authority && base.authority && path.starts_with('/') && !path.starts_with("//") &&
        path.find('%') == std::string::npos && !hasDotSegment(path)) {
        return Uri{base.scheme, base.authority, path, query, fragment};
    }
    // uriparser's results point into the parsed texts, so these outlive them.
    const std::string relText = text();
    const std::string baseText = base.text();
    UriHolder rel;
    UriHolder abs;
    if (!parseWithUriparser(relText, rel) || !parseWithUriparser(baseText, abs)) {
        return std::nullopt;
    }
    UriHolder result;
    if (uriAddBaseUriA(&result.uri, &rel.uri, &abs.uri) != URI_SUCCESS) {
        uriFreeUriMembersA(&result.uri);
        return std::nullopt;
    }
    result.filled = true;
    const auto resolved = uriparserText(result.uri);
    if (!resolved) {
        return std::nullopt;
    }
    return parseReference(*resolved);
}

std::string Uri::hostName() const {
    if (!authority) {
        return "";
    }
    const std::string& h = authority->host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        return h.substr(1, h.size() - 2);
    }
    return h;
}

std::optional<int> Uri::portNumber() const {
    // The port includes its colon, so a size below 2 means no port or a lone ":".
    if (!authority || authority->port.size() < 2) {
        return std::nullopt;
    }
    long value = 0;
    for (std::size_t i = 1; i < authority->port.size(); ++i) {
        const char c = authority->port[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // Checking after each digit keeps `value` small enough never to overflow, however long the
        // port text is.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<int>(value);
}

std::string Uri::text() const {
    std::string out = scheme;
    if (authority) {
        out += "//";
        out += authority->userInfo;
        out += authority->host;
        out += authority->port;
    }
    out += path;
    out += query;
    out += fragment;
    return out;
}

}  // namespace tarnwick
