/*
 * Checks the arguments a script left on its Lua stack, turns them into a page request or a URL
 * text, and pushes the answer back. submit_page and async_submit_page share one path:
 * readArguments, checkedUrl and checkedMethod, then a target that carries the parameters as its
 * query for GET, or a bare path with a separate form for POST. The first waits for the page inside
 * the call; the second pushes a callback that holds the pending fetch. make_href uses the same
 * argument and url checks but fetches nothing. Argument problems are thrown before a fetch starts.
 */
#include "Lua/PageFunctions.hpp"

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Logging.hpp"
#include "Qel/Http.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Uri.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// An empty params means no table was given, which is not the same as a table without elements: for
// POST the first raises in postForm, the second sends an empty form.
struct PageArguments {
    std::vector<std::string> texts;
    std::optional<ParamList> params;
};

// The first `required` arguments as texts, and the parameter table at `paramsAt` when one is given.
PageArguments readArguments(LuaState& state, const std::string& fn, Int required, Int paramsAt) {
    // Taken before read_params_table adds to the stack, so n counts just the script's own
    // arguments.
    const Int n = getTop(state);
    if (n < required) {
        throw UserError("Not enough parameters to " + fn);
    }
    PageArguments arguments;
    for (Int i = 1; i <= required; ++i) {
        auto text = StackValue<std::string>::stackRead(state, i);
        if (!text) {
            throw UserError("Wrong parameters to " + fn);
        }
        arguments.texts.push_back(std::move(*text));
    }
    // A nil in the parameter place counts as no table. Arguments after paramsAt are ignored.
    if (n >= paramsAt && !isNil(state, paramsAt)) {
        if (!isTable(state, paramsAt)) {
            throw UserError(fn + " parameter " + std::to_string(paramsAt) + " is not a table");
        }
        arguments.params = read_params_table(state, paramsAt);
    }
    return arguments;
}

// Parameters come as the table, so the url itself must be a bare path.
Uri checkedUrl(const std::string& fn, const std::string& url) {
    const std::optional<Uri> uri = Uri::parseReference(url);
    if (!uri) {
        throw UserError(fn + " error: unknown url " + printed(url));
    }
    // "/a.php" passes; "a.php" and "/a.php?x=1" raise.
    if (!uri->path.starts_with('/') || !uri->query.empty()) {
        throw UserError(fn + " error: unknown url " + printed(*uri));
    }
    return *uri;
}

enum class Method { Get, Post };

// The match is exact, so "get" raises.
Method checkedMethod(const std::string& fn, const std::string& method) {
    if (method == "GET") {
        return Method::Get;
    }
    if (method == "POST") {
        return Method::Post;
    }
    throw UserError(fn + " error: unknown method " + printed(method) + ", should be GET or POST");
}

std::string pathWithQuery(const std::string& fn, const std::string& path, const ParamList& params) {
    // The query escapes what would not parse or would cut the parameters short at a fragment.
    const std::string text = path + "?" + queryEncode(params);
    // Parsing the joined text again makes a path and query that form no URI reference a script
    // error here, before the text is used.
    const std::optional<Uri> uri = Uri::parseReference(text);
    if (!uri) {
        throw UserError(fn + " error: uri " + printed(text) + " not recognized.");
    }
    return printed(*uri);
}

// Without params the path goes out with no question mark; an empty table still goes through
// pathWithQuery.
std::string getTarget(const std::string& fn, const Uri& uri, const std::optional<ParamList>& params) {
    return params ? pathWithQuery(fn, uri.path, *params) : uri.path;
}

ParamList postForm(const std::string& fn, const std::optional<ParamList>& params) {
    if (!params) {
        throw UserError(fn + " error: parameters " + printed(params) + " not recognized.");
    }
    return *params;
}

// The push order is the order in which the script receives the values. The returned 2 tells Lua
// how many values on top are results, so leftovers below them, such as the nil from
// read_params_table, do not reach the script.
Int pushPage(LuaState& state, const std::string& page, const Uri& uri) {
    pushByteString(state, page);
    pushString(state, printed(uri));
    return 2;
}

// The (key, value) of the element table on top; the stack is as before when it returns.
std::pair<std::string, std::string> readParamElement(LuaState& state) {
    const Int element = getTop(state);
    std::optional<std::string> key;
    std::optional<std::string> value;
    // A nil key starts the traversal. Each tableNext takes the key on top and puts the next key
    // and value there; at the end it takes the last key and pushes nothing, which restores the
    // stack.
    pushNil(state);
    while (tableNext(state, element)) {
        const LuaValueKind keyKind = valueKind(state, -2);
        const LuaValueKind valueKindOf = valueKind(state, -1);
        // The kinds are checked before toByteString because Lua's own string conversion changes a
        // number key in place, which would upset the traversal. Entries with other string names
        // are ignored, but a number value raises under any name.
        if (keyKind != LuaValueKind::TSTRING || valueKindOf != LuaValueKind::TSTRING) {
            throw UserError("Table keys/values are not strings: " + printed(std::pair(keyKind, valueKindOf)));
        }
        const std::string name = toByteString(state, -2);
        if (name == "key") {
            key = toByteString(state, -1);
        } else if (name == "value") {
            value = toByteString(state, -1);
        }
        // Drops the value and keeps the key, which the next tableNext needs.
        popValues(state, 1);
    }
    if (!key || !value) {
        throw UserError("key or value missing from param table");
    }
    return {std::move(*key), std::move(*value)};
}

}  // namespace

ParamList read_params_table(LuaState& state, Int index) {
    // Makes a relative index absolute, since the pushes below shift what it points at: with 3
    // values on the stack, -1 becomes 3 + -1 + 1 = 3. Positive indexes, and those at or below
    // registryIndex, do not depend on the top and stay as they are.
    const Int table = index < 0 && index > registryIndex ? getTop(state) + index + 1 : index;
    ParamList params;
    // For elements at 1 and 2 the loop reads three times, the third giving the nil that ends it. A
    // gap ends it too: elements at 1 and 3 give one pair.
    for (Int i = 1;; ++i) {
        pushInteger(state, i);
        getTable(state, table);
        switch (valueKind(state, -1)) {
            case LuaValueKind::TNIL:
                return params;
            case LuaValueKind::TTABLE:
                params.push_back(readParamElement(state));
                // Keeps the stack at one height however many elements the table has.
                popValues(state, 1);
                break;
            default:
                throw UserError("Wrong types for params table");
        }
    }
}

Int submit_page(const RefType& ref, LuaState& state) {
    const std::string fn = "submit_page";
    lua_log_line(ref, "> submit_page_func", [] {});
    const PageArguments arguments = readArguments(state, fn, 2, 3);
    const std::string& method = arguments.texts[0];
    const std::string& url = arguments.texts[1];
    const PageText page = lua_log_line(ref, "submit_page", [&] {
        return lua_log_line(ref, "submit_page results", [&] {
            // The url is checked before the method, so when both are wrong the script hears of the
            // url.
            const Uri uri = checkedUrl(fn, url);
            if (checkedMethod(fn, method) == Method::Get) {
                return lua_log_line(ref, "submit_page GET",
                                    [&] { return getPage(getTarget(fn, uri, arguments.params), ref); });
            }
            return lua_log_line(ref, "submit_page POST",
                                [&] { return postPage(uri.path, postForm(fn, arguments.params), ref); });
        });
    });
    const Int results = pushPage(state, page.first, page.second);
    lua_log_line(ref, "< submit_page_func " + loggedUri(page.second), [] {});
    return results;
}

Int async_submit_page(const RefType& ref, LuaState& state) {
    const std::string fn = "async_submit_page";
    lua_log_line(ref, "> async_submit_page_func", [] {});
    const PageArguments arguments = readArguments(state, fn, 2, 3);
    const std::string& method = arguments.texts[0];
    const std::string& url = arguments.texts[1];
    // The checks run during this call, so a wrong url, method or form raises here and not in the
    // callback. The form stays empty for GET.
    std::shared_future<PageResult> pending = lua_log_line(ref, "async_submit_page", [&] {
        return lua_log_line(ref, "async_submit_page results", [&] {
            const Uri uri = checkedUrl(fn, url);
            std::string target;
            std::optional<ParamList> form;
            if (checkedMethod(fn, method) == Method::Get) {
                target = lua_log_line(ref, "async_submit_page GET",
                                      [&] { return getTarget(fn, uri, arguments.params); });
            } else {
                form = lua_log_line(ref, "async_submit_page POST", [&] { return postForm(fn, arguments.params); });
                target = uri.path;
            }
            return refFetchPage(ref)(ref, mkuri(target), form);
        });
    });
    lua_log_line(ref, "< async_submit_page_func requested", [] {});
    push_raw_function(
        state,
        [ref, pending = std::move(pending)](LuaState& called) {
            // A shared future can be read again and again: the first call may wait, later ones get
            // the same result at once, and a fetch that ended in an exception throws it at each
            // call. The reference stays valid because the callback holds the future.
            const PageResult& result = pending.get();
            lua_log_line(ref, "< async_submit_page_func result " + loggedUri(result.uri), [] {});
            return pushPage(called, result.page, result.uri);
        },
        "async_submit_page_callback");
    return 1;
}

Int make_href(LuaState& state) {
    const std::string fn = "make_href";
    const PageArguments arguments = readArguments(state, fn, 1, 2);
    const Uri uri = checkedUrl(fn, arguments.texts[0]);
    // With a table the result is the path and its new query; without one the checked URI is
    // printed whole.
    pushString(state, arguments.params ? pathWithQuery(fn, uri.path, *arguments.params) : printed(uri));
    return 1;
}

}  // namespace tarnwick
