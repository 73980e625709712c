#include "Qel/Info.hpp"

#include "Qel/Api.hpp"
#include "Qel/Http.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// The form encoding of game requests keeps "#", "[" and "]", which in a request
// URI would end the query or make it unreadable; here they are escaped as well,
// so a name cannot change the request it is sent in.
std::string queryEncode(const ParamList& params) {
    std::string out;
    for (const char ch : formEncode(params)) {
        switch (ch) {
            case '#': out += "%23"; break;
            case '[': out += "%5B"; break;
            case ']': out += "%5D"; break;
            default: out += ch;
        }
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> lookupPlayerIdByName(const std::string& name, const RefType& ref) {
    const std::string pwd = getApiInfo(ref).pwd();
    const std::string page =
        getPageRawPiped("/submitnewchat.php?" + queryEncode({{"pwd", pwd}, {"graf", "/whois " + name}}), ref);
    const auto links = matchGroups(R"re(<a target=mainpane href="showplayer.php\?who=([0-9]+)">)re", page);
    if (links.size() != 1) {
        return std::nullopt;
    }
    return read_e<std::int64_t>(links.front().front());
}

std::string fetchCharpane(const RefType& ref) { return getPageRawPiped("/charpane.php", ref); }

}  // namespace tarnwick
