/*
 * Answers the chat requests: it fetches the page through a context with light fetch functions,
 * adjusts the text according to the path and returns it. The context is a per-request copy, so the
 * server's own is left unchanged.
 */
#include "proxy/ChatHandler.hpp"

#include <utility>
#include <variant>

#include "Lua/Runners.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Http.hpp"
#include "TarnwickServer.hpp"
#include "proxy/RequestContext.hpp"

namespace tarnwick {
namespace {

[[nodiscard]] std::string newChatMessages(const ChatScriptFn& runChat, const RefType& ref, const Uri& uri,
                                          const std::optional<ParamList>& params, PageResult page) {
    // The script gets the text by reference and leaves it in place, so the unchanged page can
    // still be returned if it fails.
    auto result = runChat(ref, uri, page.uri, page.page, scriptParams(uri, page.uri, params));
    if (const auto* error = std::get_if<ScriptError>(&result)) {
        printLine("chat error: " + error->message + "\n" + error->traceback);
        return std::move(page.page);
    }
    return std::get<std::string>(std::move(result));
}

// The server's context with the chat fetch functions: no page script, no new
// status epoch; the state stays unavailable.
[[nodiscard]] RefType makeChatRef(const RefType& serverRef) {
    RefType ref = serverRef;
    ref.processingStuff = ProcessingRefStuff{
        .fetchPage = fetchPageNoProcessing,
        .fetchRaw = [](const RefType& r, const Uri& uri,
                       const std::optional<ParamList>& params) { return pipedRequest(r, uri, params, false); },
        .fetchPiped = pipedRequest,
        .statusAction = cachedStatus,
    };
    return ref;
}

}  // namespace

HttpResponse chatHandler(const Uri& uri, const std::optional<ParamList>& params, const RefType& ref) {
    return chatHandler(run_chat_lua, uri, params, ref);
}

HttpResponse chatHandler(const ChatScriptFn& runChat, const Uri& uri, const std::optional<ParamList>& params,
                         const RefType& serverRef) {
    const RefType ref = makeChatRef(serverRef);
    // Waits for the game's answer. A failed fetch throws from here and reaches the browser as the
    // error page of the waiting connection.
    PageResult page = refFetchPage(ref)(ref, uri, params).get();
    std::string body;
    if (uri.path == "/newchatmessages.php") {
        body = newChatMessages(runChat, ref, uri, params, std::move(page));
    } else if (uri.path == "/submitnewchat.php") {
        body = fixFontTags(page.page);
    } else {
        // "/favicon.ico" ends up here and passes through unchanged.
        body = std::move(page.page);
    }
    return make_response(std::move(body), uri, {});
}

// A correct "</font>" doesn't match, since its "n" is followed by "t" and not ">". For "a</fon>b"
// the hit is at 1: "a" and "</font>" are appended, from becomes 1 + 6 = 7, and the rest, "b",
// follows after the loop.
std::string fixFontTags(std::string_view text) {
    constexpr std::string_view broken = "</fon>";
    std::string fixed;
    fixed.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t hit = text.find(broken); hit != std::string_view::npos; hit = text.find(broken, from)) {
        fixed.append(text.substr(from, hit - from));
        fixed += "</font>";
        from = hit + broken.size();
    }
    fixed.append(text.substr(from));
    return fixed;
}

}  // namespace tarnwick
