/*
 * Calls submit_page, async_submit_page and make_href from Lua chunks and checks what the script
 * gets back, what is fetched and what is logged. The fixture registers the three functions on a
 * Lua instance and replaces the page fetch with one that records each request in fetches. That
 * fetch answers at once from answer, or hands out the future of pending when a test wants to
 * decide the moment itself. Script errors are compared as text, as the scripts see them.
 */
#include "Lua/PageFunctions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Qel/Printed.hpp"
#include "support/LuaChunks.hpp"
#include "support/ScriptHost.hpp"

using namespace tarnwick;
using tarnwick::testing::runChunk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Exact bytes of a page: a NUL and a byte above 127.
const std::string pageBytes = std::string("<html>\0caf\xe9</html>", 17);

// Keeping the form as printed text lets a test tell an absent list, "Nothing", from an empty one,
// "Just []".
struct Fetch {
    std::string uri;
    std::string form;  // the printed optional parameter list
};

// The page functions on an instance, over a page fetch that records what it
// was asked for and answers `answer` (ready at once unless `pending` is used).
class PageFunctions : public tarnwick::testing::ScriptHostTest {
protected:
    // The members below are initialized before this body runs, so the instance is ready for
    // registering.
    PageFunctions() {
        ref.processingStuff.fetchPage = [this](const RefType&, const Uri& uri, const std::optional<ParamList>& form) {
            fetches.push_back(Fetch{uri.text(), printed(form)});
            // The test keeps the promise, so it chooses when the fetch ends and whether with a
            // page or an exception.
            if (pending) {
                return pending->future;
            }
            OneShot<PageResult> ready;
            // The value is set before the future is handed out, so a caller that waits on it
            // returns at once.
            ready.promise->set_value(answer);
            return ready.future;
        };
        LuaInstance& lua = *instance;
        // The registered functions hold their own copy of ref, so the recording fetch has to be in
        // place before this copy is taken.
        const RefType bound = ref;
        register_raw_function(lua, "submit_page", [bound](LuaState& s) { return submit_page(bound, s); });
        register_raw_function(lua, "async_submit_page", [bound](LuaState& s) { return async_submit_page(bound, s); });
        // Needs no ref, because building a link uses nothing but the Lua arguments.
        register_raw_function(lua, "make_href", [](LuaState& s) { return make_href(s); });
    }

    std::string run(const std::string& chunk) { return runChunk(*instance, chunk); }

    std::vector<std::string> luaLog() { return tarnwick::testing::luaLogTexts(logLines("lua-log.txt")); }

    // The final address differs from the ones the tests ask for, so a function returning the
    // requested address by mistake would be noticed.
    PageResult answer{false, pageBytes, Uri::parseAbsolute("http://game.test/final.php?done=1").value()};
    std::optional<OneShot<PageResult>> pending;
    std::vector<Fetch> fetches;
    std::shared_ptr<LuaInstance> instance = tarnwick::testing::chunkInstance();
};

// ---------------------------------------------------------------- submit_page

TEST_F(PageFunctions, SubmitPageGivesThePageBytesAndTheFinalUrlAndLogsEachStep) {
    // Both results are joined with "|" so that one comparison covers the bytes and the address.
    EXPECT_EQ(run("local text, url = submit_page('GET', '/main.php') return text .. '|' .. url"),
              pageBytes + "|http://game.test/final.php?done=1");
    ASSERT_EQ(fetches.size(), 1U);
    EXPECT_EQ(fetches[0].uri, "/main.php");
    EXPECT_EQ(fetches[0].form, "Nothing");
    // The outer lines mark entry and exit. Between them the "results" step comes before the
    // "submit_page" step, and the exit line carries the final address.
    EXPECT_THAT(luaLog(), ElementsAre("> submit_page_func", "submit_page GET", "submit_page results", "submit_page",
                                      "< submit_page_func http://game.test/final.php?done=1"));
}

TEST_F(PageFunctions, SubmitPageFetchesTheTargetItsArgumentsName) {
    struct Case {
        std::string call;
        std::string uri;
        std::string form;
    };
    // With GET the parameters become the query and no form is sent; with POST they become the form
    // and the path stays as it is. In a query a space turns into "+", "[" into %5B and a "&"
    // inside a key into %26. Lua's '\0\233' are the bytes 0 and 233, giving %00%E9. Host, port and
    // fragment of an absolute address are dropped, fields other than key and value are ignored,
    // and list elements supplied by an __index metamethod count.
    const std::vector<Case> cases = {
        {"'GET', '/a.php', {{key = 'a', value = '1'}}", "/a.php?a=1", "Nothing"},
        {"'GET', '/a.php', {{key = 'v', value = '[1] #2'}, {key = 'b&c', value = '='}}",
         "/a.php?v=%5B1%5D+%232&b%26c=%3D", "Nothing"},
        {"'GET', '/a.php', {{key = 'a', value = '\\0\\233'}}", "/a.php?a=%00%E9", "Nothing"},
        {"'POST', '/a.php', {{key = 'a', value = '1'}, {key = 'b', value = '2'}}", "/a.php",
         R"(Just [("a","1"),("b","2")])"},
        {"'POST', '/a.php', {{key = 'k', value = 'v', note = 'ignored'}}", "/a.php", R"(Just [("k","v")])"},
        {"'GET', 'http://elsewhere.test:81/b.php#top'", "/b.php", "Nothing"},
        {"'GET', '/a.php', nil", "/a.php", "Nothing"},
        // A plain map has no element 1: an empty parameter list.
        {"'POST', '/a.php', {a = '1'}", "/a.php", "Just []"},
        {"'GET', '/a.php', setmetatable({}, {__index = function(t, i) if i == 1 then "
         "return {key = 'm', value = 'n'} end end})",
         "/a.php?m=n", "Nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // All cases share one fixture, so the requests of the case before must go, or the size
        // check below would fail from the second case on.
        fetches.clear();
        EXPECT_EQ(run("local text, url = submit_page(" + c.call + ") return url"), "http://game.test/final.php?done=1");
        ASSERT_EQ(fetches.size(), 1U);
        EXPECT_EQ(fetches[0].uri, c.uri);
        EXPECT_EQ(fetches[0].form, c.form);
    }
}

TEST_F(PageFunctions, ArgumentAndUrlProblemsAreUserErrorsAndFetchNothing) {
    struct Case {
        std::string call;
        std::string message;
    };
    // Some rows fix the order of the checks: 'get' with 'a.php' has two faults and reports the
    // address, so the address is looked at before the method. A GET address may not bring its own
    // query, not even a bare "?". A POST needs a parameter table, and the message for a missing
    // one prints it as "Nothing". In the type message the key's type comes first, so
    // (TSTRING,TNUMBER) means a string key with a number as value.
    const std::vector<Case> cases = {
        {"submit_page('GET')", "Not enough parameters to submit_page"},
        {"submit_page()", "Not enough parameters to submit_page"},
        {"submit_page('GET', {})", "Wrong parameters to submit_page"},
        {"submit_page(nil, '/a.php')", "Wrong parameters to submit_page"},
        {"submit_page('GET', '/a.php', 'a=1')", "submit_page parameter 3 is not a table"},
        {"submit_page('get', '/a.php')", "submit_page error: unknown method \"get\", should be GET or POST"},
        {"submit_page('GET', '/a.php?a=1')", "submit_page error: unknown url /a.php?a=1"},
        {"submit_page('GET', '/a.php?')", "submit_page error: unknown url /a.php?"},
        {"submit_page('get', 'a.php')", "submit_page error: unknown url a.php"},
        {"submit_page('GET', 'http://game.test')", "submit_page error: unknown url http://game.test"},
        {"submit_page('GET', 'a b')", "submit_page error: unknown url \"a b\""},
        {"submit_page('POST', '/a.php')", "submit_page error: parameters Nothing not recognized."},
        {"submit_page('GET', '/a.php', {{key = 'a', value = 1}})",
         "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        {"submit_page('GET', '/a.php', {{[1] = 'x', key = 'a', value = 'b'}})",
         "Table keys/values are not strings: (TNUMBER,TSTRING)"},
        {"submit_page('GET', '/a.php', {{key = 'a'}})", "key or value missing from param table"},
        {"submit_page('GET', '/a.php', {{key = 'a', value = 'b'}, 'c'})", "Wrong types for params table"},
        {"async_submit_page('GET')", "Not enough parameters to async_submit_page"},
        {"async_submit_page('GET', true)", "Wrong parameters to async_submit_page"},
        {"async_submit_page('GET', '/a.php', 1)", "async_submit_page parameter 3 is not a table"},
        {"async_submit_page('PUT', '/a.php')",
         "async_submit_page error: unknown method \"PUT\", should be GET or POST"},
        {"async_submit_page('GET', 'a.php')", "async_submit_page error: unknown url a.php"},
        {"async_submit_page('POST', '/a.php')", "async_submit_page error: parameters Nothing not recognized."},
        {"async_submit_page('POST', '/a.php', {{value = 'b'}})", "key or value missing from param table"},
        {"make_href()", "Not enough parameters to make_href"},
        {"make_href({})", "Wrong parameters to make_href"},
        {"make_href('/a.php', 5)", "make_href parameter 2 is not a table"},
        {"make_href('a.php')", "make_href error: unknown url a.php"},
        {"make_href('/a.php?x=1')", "make_href error: unknown url /a.php?x=1"},
        {"make_href('/a.php', {true})", "Wrong types for params table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // A call that wrongly succeeds gives text starting with "true", or fails in the joining,
        // so it cannot match the expected "false ...".
        EXPECT_EQ(run("local ok, e = pcall(function() return " + c.call + " end) return tostring(ok) .. ' ' .. e"),
                  "false user error (" + c.message + ")");
    }
    // Nothing clears the list inside the loop, so one look here covers every case above.
    EXPECT_THAT(fetches, IsEmpty());
}

TEST_F(PageFunctions, AFailureIsPrintedWithTheFunctionsName) {
    // Without pcall the error leaves the chunk, and run returns it as text after "error: ".
    EXPECT_EQ(run("submit_page('GET')"), "error: user error (Not enough parameters to submit_page)");
    EXPECT_THAT(printedLines(),
                ElementsAre("lua error in submit_page: user error (Not enough parameters to submit_page)"));
    // A failed timed step writes no line.
    EXPECT_THAT(luaLog(), ElementsAre("> submit_page_func"));
}

TEST_F(PageFunctions, AFailedFetchReachesTheScriptAsItsPrintedException) {
    ref.processingStuff.fetchPage = [](const RefType&, const Uri&, const std::optional<ParamList>&) {
        OneShot<PageResult> failed;
        failed.promise->set_exception(std::make_exception_ptr(NotLoggedInException()));
        return failed.future;
    };
    // The function registered by the fixture still holds a copy of ref made before the fetch was
    // replaced, so submit_page is registered again with a new copy.
    const RefType bound = ref;
    register_raw_function(*instance, "submit_page", [bound](LuaState& s) { return submit_page(bound, s); });
    // select(2, ...) drops pcall's success flag and leaves the message.
    EXPECT_EQ(run("return select(2, pcall(submit_page, 'GET', '/a.php'))"), "Not logged in");
    EXPECT_THAT(printedLines(), ElementsAre("lua error in submit_page: Not logged in"));
    EXPECT_THAT(luaLog(), ElementsAre("> submit_page_func"));
}

// ---------------------------------------------------------------- async_submit_page

TEST_F(PageFunctions, AsyncSubmitPageStartsTheFetchAndItsCallbackWaitsForIt) {
    // Has to come before the chunk runs, or the fetch would answer at once and the test could not
    // show that starting does not wait.
    pending.emplace();
    // The callback goes into a Lua global, not a local, so that the later chunk on the same
    // instance can call it.
    EXPECT_EQ(run("callback = async_submit_page('POST', '/a.php', {{key = 'a', value = '1'}}) return type(callback)"),
              "userdata");
    ASSERT_EQ(fetches.size(), 1U);
    EXPECT_EQ(fetches[0].uri, "/a.php");
    EXPECT_EQ(fetches[0].form, R"(Just [("a","1")])");
    // The exit line "requested" is there although the promise is still open, so the call returned
    // without waiting for the page.
    EXPECT_THAT(luaLog(), ElementsAre("> async_submit_page_func", "async_submit_page POST", "async_submit_page results",
                                      "async_submit_page", "< async_submit_page_func requested"));

    // An error page is handed over like any other page.
    pending->promise->set_value(PageResult{true, pageBytes, Uri::parseReference("/error.php").value()});
    // Called once with an argument and once without: the argument makes no difference, and both
    // calls give the same page and address.
    EXPECT_EQ(run("local t1, u1 = callback('ignored') local t2, u2 = callback() "
                  "return t1 .. '|' .. u1 .. '|' .. tostring(t1 == t2 and u1 == u2)"),
              pageBytes + "|/error.php|true");
    // The second callback call reused the first answer and did not fetch again.
    EXPECT_EQ(fetches.size(), 1U);
    EXPECT_THAT(luaLog(), ElementsAre("> async_submit_page_func", "async_submit_page POST", "async_submit_page results",
                                      "async_submit_page", "< async_submit_page_func requested",
                                      "< async_submit_page_func result /error.php",
                                      "< async_submit_page_func result /error.php"));
}

TEST_F(PageFunctions, AsyncSubmitPageBuildsTheSameGetTargetAsSubmitPage) {
    // The extra parentheses call the returned callback straight away, so the chunk sees the final
    // address as with submit_page.
    EXPECT_EQ(run("local t, u = async_submit_page('GET', 'http://x.test/a.php', {{key = 'q', value = 'a b'}})() "
                  "return u"),
              "http://game.test/final.php?done=1");
    ASSERT_EQ(fetches.size(), 1U);
    EXPECT_EQ(fetches[0].uri, "/a.php?q=a+b");
    EXPECT_EQ(fetches[0].form, "Nothing");
}

TEST_F(PageFunctions, TheCallbackReportsAFailedFetchAtEveryCall) {
    pending.emplace();
    // The fetch has already failed when the script starts it, yet async_submit_page itself
    // succeeds. The error appears only in the callback, and again at each call.
    pending->promise->set_exception(std::make_exception_ptr(NotLoggedInException()));
    EXPECT_EQ(run("local f = async_submit_page('GET', '/a.php') "
                  "return select(2, pcall(f)) .. '|' .. select(2, pcall(f))"),
              "Not logged in|Not logged in");
    EXPECT_THAT(printedLines(), ElementsAre("lua error in async_submit_page_callback: Not logged in",
                                            "lua error in async_submit_page_callback: Not logged in"));
}

// ---------------------------------------------------------------- make_href

TEST_F(PageFunctions, MakeHrefBuildsLinks) {
    struct Case {
        std::string call;
        std::string href;
    };
    const std::vector<Case> cases = {
        {"'/a.php'", "/a.php"},
        {"'/a.php', {{key = 'a', value = 'b'}}", "/a.php?a=b"},
        {"'/a.php', {{key = 'a', value = 'b'}, {key = 'c', value = '[x]'}}", "/a.php?a=b&c=%5Bx%5D"},
        {"'http://game.test/a.php#top'", "http://game.test/a.php#top"},
        {"'http://game.test/a.php#top', {{key = 'a', value = 'b'}}", "/a.php?a=b"},
        {"'/a.php', nil", "/a.php"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run("return make_href(" + c.call + ")"), c.href);
    }
    // Making a link touches neither the fetch nor the Lua log.
    EXPECT_THAT(fetches, IsEmpty());
    EXPECT_THAT(luaLog(), IsEmpty());
}

}  // namespace
