/*
 * Reads two game pages through getPageRawPiped: one request carries a chat command whose reply is
 * searched for profile links, the other returns its page unprocessed.
 */
#include "Qel/Info.hpp"

#include "Qel/Api.hpp"
#include "Qel/Http.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

std::optional<std::int64_t> lookupPlayerIdByName(const std::string& name, const RefType& ref) {
    const std::string pwd = getApiInfo(ref).pwd();
    const std::string page =
        getPageRawPiped("/submitnewchat.php?" + queryEncode({{"pwd", pwd}, {"graf", "/whois " + name}}), ref);
    const auto links = matchGroups(R"re(<a target=mainpane href="showplayer.php\?who=([0-9]+)">)re", page);
    if (links.size() != 1) {
        return std::nullopt;
    }
    // One match with one group: the digits after "who=" in the link.
    return read_e<std::int64_t>(links.front().front());
}

std::string fetchCharpane(const RefType& ref) { return getPageRawPiped("/charpane.php", ref); }

}  // namespace tarnwick
