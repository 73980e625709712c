/*
 * Runs real Lua scripts through setup_lua_instance and run_lua_code and pins what comes back:
 * results, error texts, tracebacks, printed lines, log lines and the height of the Lua stack. A
 * script is written to disk, its chunk runs once at setup, and the function it returns is kept in
 * the instance for later calls. Calls on one instance share its Lua state, so upvalues and values
 * left on the stack carry over, and several tests depend on the order of their calls. Where a test
 * checks what a single call prints, it takes an output mark first and reads from there.
 */
#include "Lua/ScriptCall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "support/ScriptHost.hpp"

using namespace tarnwick;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The path given to setup and to calls. writeScript gets the bare name printer.lua, so the two
// must go on naming the same script, and the expected messages below spell this path out.
constexpr const char* file = "scripts/printer.lua";

class ScriptCall : public tarnwick::testing::ScriptHostTest {
protected:
    // Sets up an instance of scripts/printer.lua holding the script; a failed setup fails the test.
    std::shared_ptr<LuaInstance> load(const std::string& script, const std::string& level = "printer") {
        // Rewrites the same script file on every load. Tests that load several scripts in a loop
        // therefore need setup to read the file anew instead of reusing what it read before.
        writeScript("printer.lua", script);
        auto setup = setup_lua_instance(ref, file, level);
        if (const auto* error = std::get_if<ScriptError>(&setup)) {
            // ADD_FAILURE records the failure without leaving the function, so the null pointer
            // reaches the caller. That is why tests check the instance with ASSERT_TRUE before
            // they dereference it.
            ADD_FAILURE() << "setup failed: " << error->message;
            return nullptr;
        }
        return std::get<std::shared_ptr<LuaInstance>>(setup);
    }

    // The setup's ScriptError; a successful setup fails the test.
    ScriptError loadError(const std::string& script) {
        writeScript("printer.lua", script);
        auto setup = setup_lua_instance(ref, file, "printer");
        if (auto* error = std::get_if<ScriptError>(&setup)) {
            return *error;
        }
        ADD_FAILURE() << "setup succeeded";
        // A blank error lets the caller's comparisons go on; the test has already failed by then.
        return {};
    }

    // Takes the instance by reference, so whatever one call leaves in the Lua state is there for
    // the next. The optional last argument of run_lua_code, which lets a given text be moved into
    // the result, is not passed here; the test for it calls run_lua_code directly.
    OrScriptError<ScriptResults> call(LuaInstance& instance, const ParamList& variables = {},
                                      std::string_view text = "") {
        return run_lua_code(ref, file, variables, text, instance);
    }
};

// Unwraps a successful outcome. A failed call yields an empty list, which would satisfy an IsEmpty
// expectation, so the recorded failure is what keeps such a test from passing.
ScriptResults results(const OrScriptError<ScriptResults>& outcome) {
    if (const auto* error = std::get_if<ScriptError>(&outcome)) {
        ADD_FAILURE() << "the call failed: " << error->message;
        return {};
    }
    return std::get<ScriptResults>(outcome);
}

// ---------------------------------------------------------------- setup

TEST_F(ScriptCall, ASyntaxErrorIsALoadErrorWithoutTraceback) {
    const std::string lua = "[string \"local a = 1...\"]:3: unexpected symbol near '='";
    // The 3 in "error 3" is Lua's status code for a syntax error and has nothing to do with the
    // line number 3 in the message. The chunk never ran, so the handler that collects tracebacks
    // had no part in this failure.
    EXPECT_EQ(loadError("local a = 1\nlocal b = 2\nlocal c = = 3\nreturn function() end\n"),
              (ScriptError{"error 3 loading code (scripts/printer.lua):\n" + lua, ""}));
    // A top of 2 means the handler at index 1 with the error message above it.
    EXPECT_THAT(printedLines(), ElementsAre("luaload error!", "luaload error, top = 2", "luaload error: " + lua));
}

TEST_F(ScriptCall, AChunkThatRaisesGivesTheHandlersTraceback) {
    const std::string lua = "[string \"local a = 1...\"]:2: boom";
    // The innermost frame is the C function error itself, so the handler must run before the stack
    // unwinds; a traceback taken after the protected call returned would have lost these frames.
    const std::string traceback =
        "\nstack traceback:\n\t[C]: in function 'error'\n\t[string \"local a = 1...\"]:2: in main chunk";
    EXPECT_EQ(loadError("local a = 1\nerror('boom')\n"),
              (ScriptError{"error running loading code (scripts/printer.lua):\n" + lua, traceback}));
    // The traceback starts with a line break and contains more, yet it is expected as a single
    // printed entry, so printedLines must not split entries at inner line breaks.
    EXPECT_THAT(printedLines(), ElementsAre("lua error!", "lua error, top = 2", "lua error: " + lua,
                                            "traceback: " + traceback));
}

TEST_F(ScriptCall, AnErrorValueThatIsNotTextIsStillReported) {
    const ScriptError error = loadError("error({})");
    // The raised value is a table, whose text form ends in an address that differs between runs,
    // so the test compares the fixed beginning.
    EXPECT_THAT(error.message, ::testing::StartsWith("error running loading code (scripts/printer.lua):\ntable: "));
}

TEST_F(ScriptCall, AnUnreadableScriptRaisesAfterTheTimedSectionsReportIt) {
    // A file that can't be read leaves setup as an exception, unlike syntax and runtime errors of
    // the script, which come back as a ScriptError value. The level given here is a valid one, so
    // the file is the sole cause.
    EXPECT_THROW(static_cast<void>(setup_lua_instance(ref, "scripts/missing.lua", "process")), std::system_error);
    const std::string failure = " exception: open scripts/missing.lua: No such file or directory";
    // The inner section reports first and the outer one after it, as the exception passes through
    // both on its way out.
    EXPECT_THAT(printedLines(), ElementsAre("log:setup lua: scripts/missing.lua" + failure,
                                            "log:setup lua instance: scripts/missing.lua|process" + failure));
}

TEST_F(ScriptCall, SetupLeavesOnlyTheHandlerOnTheStack) {
    const auto instance = load("return function() end");
    ASSERT_TRUE(instance);
    // The function returned by the chunk must have been taken off the stack and stored; what stays
    // at index 1 is the error handler that later calls rely on.
    EXPECT_EQ(getTop(instance->state), 1);
    EXPECT_EQ(valueKind(instance->state, 1), LuaValueKind::TFUNCTION);
    // The two inner sections open and close one after the other within the outer one, which closes
    // last. Closing lines go on in parentheses with text that the test does not fix, so they are
    // matched by substring.
    EXPECT_THAT(logLines("timing-log.txt"),
                ElementsAre(::testing::EndsWith(">] setup lua instance: scripts/printer.lua|printer"),
                            ::testing::EndsWith(":>] setup lua: scripts/printer.lua"),
                            ::testing::HasSubstr(":<] setup lua: scripts/printer.lua ("),
                            ::testing::EndsWith(":>] do lua loading code: scripts/printer.lua"),
                            ::testing::HasSubstr(":<] do lua loading code: scripts/printer.lua ("),
                            ::testing::HasSubstr(" <] setup lua instance: scripts/printer.lua|printer (")));
}

// ---------------------------------------------------------------- run levels

TEST_F(ScriptCall, EveryRunLevelSetsUpAndOthersRaise) {
    for (const char* level : {"automate", "intercept", "printer", "process", "whenever"}) {
        EXPECT_TRUE(load("return function() return 'ok' end", level)) << level;
    }
    // Keeps a readable script in place, so that the level is what setup rejects. Level names are
    // matched with their case: "process" is accepted above and "Process" is not.
    writeScript("printer.lua", "return function() end");
    try {
        static_cast<void>(setup_lua_instance(ref, file, "Process"));
        ADD_FAILURE() << "no exception";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Invalid Lua run level: Process");
    }
}

TEST_F(ScriptCall, DebugPrintWritesALuaLogLine) {
    // The second text holds a percent directive to show that it reaches the log as written and is
    // not taken as a format. The number arrives as its text, 42.
    const auto instance = load("return function() tarnwick_debug_print(42) tarnwick_debug_print('a%sb') end");
    ASSERT_TRUE(instance);
    EXPECT_THAT(results(call(*instance)), IsEmpty());
    EXPECT_THAT(logLines("lua-log.txt"),
                ElementsAre("[     0.0ms] run_lua_code:scripts/printer.lua [Nothing, param length 0, no text]",
                            "[     0.0ms] tarnwick_debug_print: 42", "[     0.0ms] tarnwick_debug_print: a%sb"));
}

// ---------------------------------------------------------------- calls

struct ResultRow {
    // The list of Lua expressions spliced in after "return" in the script.
    std::string returns;
    // Holds nullopt for a returned value that is neither a string nor a number, so positions are
    // kept even where there is no text.
    ScriptResults expected;
};

TEST_F(ScriptCall, ResultsAreStringsAndNumbersAsBytesAndAbsentOtherwise) {
    // The byte row needs the explicit length 4, since a plain literal would end at the zero byte;
    // Lua's \255 is decimal and equals \xff. The last row returns 25 values, more than the 20 free
    // stack slots Lua guarantees a C function, so reading results must not assume that minimum.
    const std::vector<ResultRow> rows = {
        {"1, 'x', nil, {}", {"1", "x", std::nullopt, std::nullopt}},
        {"", {}},
        {"0.1, true, function() end", {"0.1", std::nullopt, std::nullopt}},
        {"'a\\0b\\255'", {std::string("a\0b\xff", 4)}},
        {"unpack({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25})",
         {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11", "12", "13",
          "14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24", "25"}},
    };
    for (const ResultRow& row : rows) {
        const auto instance = load("return function() return " + row.returns + " end");
        ASSERT_TRUE(instance);
        EXPECT_EQ(results(call(*instance)), row.expected) << row.returns;
        // The results must be popped again, leaving just the handler, or the next call would start
        // with a warning about the stack.
        EXPECT_EQ(getTop(instance->state), 1) << row.returns;
    }
}

TEST_F(ScriptCall, TheTableHoldsTheVariablesAndThePageTextLast) {
    // Counts the keys as well as returning values, so a name stored twice or a stray entry would
    // show up in n.
    const auto instance = load(
        "return function(t) local n = 0 for _ in pairs(t) do n = n + 1 end return t.text, t.path, t.query, n end");
    ASSERT_TRUE(instance);
    const std::string page("<p>\0\xe9</p>", 9);
    // Four pairs make three keys: the second "path" overwrites the first, and the page text,
    // written last, overwrites the variable named "text". The script thus counts text, path and
    // query, which gives 3.
    const ParamList variables{{"text", "replaced"}, {"path", "/main.php"}, {"query", std::string("a\0b", 3)},
                              {"path", "/later.php"}};
    EXPECT_THAT(results(call(*instance, variables, page)),
                ElementsAre(page, "/later.php", std::string("a\0b", 3), "3"));
}

TEST_F(ScriptCall, EachCallWritesItsLuaLogLine) {
    const auto instance = load("return function() return 'ok' end");
    ASSERT_TRUE(instance);
    // The logged length is that of the printed parameter text, in which the escape \233 takes four
    // characters: [("a","\233")] has 14.
    static_cast<void>(call(*instance, {{"path", "/main.php"}, {"raw_input_params", "[(\"a\",\"\\233\")]"}}));
    // The log line takes its path from the variable "path" alone; "requestpath" does not stand in
    // for it, so Nothing is logged.
    static_cast<void>(call(*instance, {{"requestpath", "/x"}}));
    EXPECT_THAT(
        logLines("lua-log.txt"),
        ElementsAre("[     0.0ms] run_lua_code:scripts/printer.lua [Just \"/main.php\", param length 14, no text]",
                    "[     0.0ms] run_lua_code:scripts/printer.lua [Nothing, param length 0, no text]"));
}

TEST_F(ScriptCall, AFunctionThatRaisesLeavesItsMessageForTheNextCall) {
    // The counter is an upvalue of the stored function. It goes up before the error is raised, so
    // the next call answers "ok 2", which shows that the instance lives on after a failure.
    const auto instance = load("local calls = 0\n"
                               "return function(t)\n"
                               "  calls = calls + 1\n"
                               "  if t.fail then error('bad ' .. calls) end\n"
                               "  return 'ok ' .. calls\n"
                               "end\n");
    ASSERT_TRUE(instance);
    const std::string lua = "[string \"local calls = 0...\"]:4: bad 1";
    const std::string traceback = "\nstack traceback:\n\t[C]: in function 'error'\n\t[string \"local calls = "
                                  "0...\"]:4: in function <[string \"local calls = 0...\"]:2>";
    const std::size_t mark = outputMark();
    EXPECT_EQ(call(*instance, {{"fail", "1"}}),
              (OrScriptError<ScriptResults>(ScriptError{"error running code (scripts/printer.lua):\n" + lua, traceback})));
    EXPECT_THAT(printedSince(mark), ElementsAre("lua-call error!", "lua-call error, top = 2", "lua-call error: " + lua,
                                                "call-traceback: " + traceback));
    // The failed call leaves its message above the handler. The following call finds this top of
    // 2, warns, drops the leftover and then runs as usual, which brings the top back to 1.
    EXPECT_EQ(getTop(instance->state), 2);

    const std::size_t next = outputMark();
    EXPECT_THAT(results(call(*instance)), ElementsAre("ok 2"));
    EXPECT_THAT(printedSince(next), ElementsAre("Warning: Lua top is 2"));
    EXPECT_EQ(getTop(instance->state), 1);
}

TEST_F(ScriptCall, AChunkReturningTwoFunctionsKeepsTheSecond) {
    // Setup stores the value on top of the stack, so the second function wins and the first stays
    // behind at index 2. The first call warns about it and clears it, so the second call prints
    // nothing.
    const auto instance = load("return function() return 'first' end, function() return 'second' end");
    ASSERT_TRUE(instance);
    const std::size_t mark = outputMark();
    EXPECT_THAT(results(call(*instance)), ElementsAre("second"));
    EXPECT_THAT(results(call(*instance)), ElementsAre("second"));
    EXPECT_THAT(printedSince(mark), ElementsAre("Warning: Lua top is 2"));
}

TEST_F(ScriptCall, AChunkFillingTheStackKeepsItsLastValue) {
    // The table gets 7997 numbers and then the function, 7998 values in all. Passing them through
    // tarnwick_log_time_interval must lose none of them, which select('#') confirms.
    const auto instance = load("local t = {} for i = 1, 7997 do t[i] = i end\n"
                               "t[#t + 1] = function() return select('#', tarnwick_log_time_interval('many',"
                               " function() return unpack(t) end)) end\n"
                               "return unpack(t)");
    ASSERT_TRUE(instance);
    const std::size_t mark = outputMark();
    EXPECT_THAT(results(call(*instance)), ElementsAre("7998"));
    // The same number as the result, reached another way: the handler plus the 7997 numbers left
    // once the function on top has been stored.
    EXPECT_THAT(printedSince(mark), ElementsAre("Warning: Lua top is 7998"));
}

// A given text is moved into the result only when the script returns the text
// itself as its one value; otherwise the result is read from Lua and the given
// text is left as it was.
TEST_F(ScriptCall, AGivenTextBecomesTheResultOnlyWhenTheScriptReturnsTheTextItself) {
    const std::string page(60'000, 'p');
    const struct {
        // Spliced into a function whose parameter is vars. The second body drops every other
        // reference to the text and collects garbage, so the text must still be recognised while a
        // local alone holds it. The upper-case one returns a different string of the same length,
        // so equal length must not count as the same text.
        std::string body;
        std::vector<std::optional<std::string>> results;
        bool taken;
    } cases[] = {
        {"return vars.text", {page}, true},
        {"local t = vars.text; vars.text = nil; vars = nil; collectgarbage('collect'); return t", {page}, true},
        {"return vars.text:upper()", {std::string(60'000, 'P')}, false},
        {"return vars.text, 'x'", {page, "x"}, false},
        {"return 'x', vars.text", {"x", page}, false},
        {"return #vars.text", {"60000"}, false},
        {"return nil", {std::nullopt}, false},
    };
    for (const auto& c : cases) {
        const auto instance = load("return function(vars) " + c.body + " end");
        ASSERT_TRUE(instance);
        // A new copy for each case, because a taken text is moved out of it.
        std::string given = page;
        // The text argument and the pointer refer to the same string, so it can be moved from only
        // after Lua has its own copy and the script has finished.
        const auto outcome = run_lua_code(ref, file, {}, given, *instance, &given);
        EXPECT_EQ(results(outcome), c.results) << c.body;
        EXPECT_EQ(given, c.taken ? "" : page) << c.body;
        EXPECT_EQ(getTop(instance->state), 1) << c.body;
    }
    const auto failing = load("return function(vars) error('no') end");
    ASSERT_TRUE(failing);
    std::string given = page;
    EXPECT_TRUE(std::holds_alternative<ScriptError>(run_lua_code(ref, file, {}, given, *failing, &given)));
    // An error gives no result to move the text into, so the caller still has the page after a
    // failure.
    EXPECT_EQ(given, page);
    // The message stays above the handler, as after any failed call.
    EXPECT_EQ(getTop(failing->state), 2);
}

TEST_F(ScriptCall, AChunkReturningNothingStoresTheHandler) {
    // The chunk leaves nothing above the handler, so the handler itself is taken as the function
    // to call. Both calls succeed but differ, with no result at first and then one absent value,
    // so their order on this one instance matters.
    const auto instance = load("local x = 1");
    ASSERT_TRUE(instance);
    EXPECT_THAT(results(call(*instance)), IsEmpty());
    EXPECT_THAT(results(call(*instance)), ElementsAre(std::nullopt));
}

// ---------------------------------------------------------------- forged values

TEST_F(ScriptCall, AFileHandleDressedAsAnExportedFunctionIsRefusedAndReleasesNothing) {
    // debug.setmetatable puts the metatable of exported functions on a plain file handle, so its
    // __call and __gc receive userdata they did not create. Both must check the value before using
    // its contents. The pcall results are read at index 2, where the error message is, and the
    // final get_state call shows that real exported functions still work.
    const auto instance = load("return function()\n"
                               "  local mt = getmetatable(get_state)\n"
                               "  local function forged() local f = io.tmpfile() debug.setmetatable(f, mt) return f end\n"
                               "  local called = {pcall(forged(), 'x')}\n"
                               "  local released = {pcall(mt.__gc, forged())}\n"
                               "  local collected = {pcall(collectgarbage, 'collect')}\n"
                               "  kept = forged()\n"
                               "  return called[2], released[2], collected[2], select(2, pcall(get_state, 'day', 'x'))\n"
                               "end\n");
    ASSERT_TRUE(instance);
    EXPECT_THAT(results(call(*instance)),
                ElementsAre("ImportedFunction __call: exported function expected, got userdata",
                            "ImportedFunction __gc: exported function expected on top, got userdata",
                            "ImportedFunction __gc: exported function expected on top, got userdata",
                            "user error (Error: Trying to get state \"x\" before state is available.)"));
    // Closing the state runs the remaining finalisers, including the one for the value held in the
    // global "kept", whose error must not escape from here.
    closeState(instance->state);  // with the forged value still alive
}

TEST_F(ScriptCall, AnExportedFunctionDressedAsAFileIsAClosedFile) {
    // The reverse disguise: g and get_state are the same userdata, which now carries the metatable
    // of files. Lua's file functions read its contents as a file handle and must find a null one,
    // which they report as closed. The own metatable has to be put back before g can be called
    // again, and that call must still reach the function.
    const auto instance = load("return function()\n"
                               "  local mt = getmetatable(get_state)\n"
                               "  local g = get_state\n"
                               "  debug.setmetatable(g, getmetatable(io.stdout))\n"
                               "  local seen = {io.type(g), tostring(g), select(2, pcall(io.close, g)),\n"
                               "                select(2, pcall(g.read, g))}\n"
                               "  debug.setmetatable(g, mt)\n"
                               "  seen[#seen + 1] = select(2, pcall(g, 'day', 'x'))\n"
                               "  return unpack(seen)\n"
                               "end\n");
    ASSERT_TRUE(instance);
    EXPECT_THAT(results(call(*instance)),
                ElementsAre("closed file", "file (closed)", "attempt to use a closed file",
                            "attempt to use a closed file",
                            "user error (Error: Trying to get state \"x\" before state is available.)"));
}

// ---------------------------------------------------------------- raw functions

TEST_F(ScriptCall, RawFunctionsReadTheStackOfTheCallingThread) {
    // Calls twice once from the main thread and once inside a coroutine, which has a stack of its
    // own. The function must be handed the state of the calling thread, or index 1 would not be
    // 'c!' in the second case.
    const auto instance = load("return function()\n"
                               "  local co = coroutine.wrap(function(a) return twice(a .. '!') end)\n"
                               "  local a, b = twice('x')\n"
                               "  return a, b, co('c')\n"
                               "end\n");
    ASSERT_TRUE(instance);
    // Registered after loading, which works because the script looks up the global when it is
    // called.
    register_raw_function(*instance, "twice", [](LuaState& state) {
        const std::string argument = toByteString(state, 1);
        pushByteString(state, argument);
        pushByteString(state, argument);
        // The returned number tells Lua how many of the topmost values are results; the argument
        // below them is not returned.
        return Int{2};
    });
    EXPECT_THAT(results(call(*instance)), ElementsAre("x", "x", "c!", "c!"));
}

TEST_F(ScriptCall, ARawFunctionThatRaisesGivesTheScriptTheErrorText) {
    const auto instance = load("return function() return pcall(fetch, 'GET') end");
    ASSERT_TRUE(instance);
    // The C++ exception must be turned into a Lua error at the boundary, so that the script's own
    // pcall can catch it. The script then returns false, which is read as absent, and the error
    // text.
    register_raw_function(*instance, "fetch", [](LuaState&) -> Int { throw UserError("needs a URL"); });
    const std::size_t mark = outputMark();
    EXPECT_THAT(results(call(*instance)), ElementsAre(std::nullopt, "user error (needs a URL)"));
    EXPECT_THAT(printedSince(mark), ElementsAre("lua error in fetch: user error (needs a URL)"));
}

TEST_F(ScriptCall, PushedRawFunctionsAreValuesTheScriptCanCall) {
    const auto instance = load("return function() local f = make() return type(f), f() end");
    ASSERT_TRUE(instance);
    register_raw_function(*instance, "make", [](LuaState& state) {
        // The inner function is called after "make" has returned, so the pushed value must keep
        // its callable alive by itself. It is a userdata with a call metamethod, hence the type
        // the script sees.
        push_raw_function(
            state,
            [](LuaState& called) {
                pushString(called, "made");
                return Int{1};
            },
            "callback");
        return Int{1};
    });
    EXPECT_THAT(results(call(*instance)), ElementsAre("userdata", "made"));
}

}  // namespace
