/*
 * Runs real Lua scripts through the run functions and checks what a script receives and may
 * return, when its Lua instance is kept or closed, and how the CPU time limit stops it. A test
 * usually writes a file under scripts/, calls a runner and compares the returned variant, which
 * holds either the result or a ScriptError. With ref.stateValid set, the process, printer,
 * automate and intercept runners keep their instance in the session's luaInstances, so a rewritten
 * file has no effect until that cache is emptied. Without it, an instance serves one call and is
 * closed.
 */
#include "Lua/Runners.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "Qel/Util.hpp"
#include "Scripting/LuaModded.hpp"
#include "support/ScriptHost.hpp"

using namespace tarnwick;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

namespace {

using PageRunner = std::function<OrScriptError<std::string>(const RefType&, const Uri&, const Uri&,
                                                             std::string_view, const ParamList&)>;

// Gives the four page runners one call shape, so that a single test body can check them all.
struct PageRunnerRow {
    std::string name;
    PageRunner runner;
    std::string script;     // under scripts/
    std::string rejection;  // the text before the printed results
};

// Tests also pick rows by index (0 process, 1 printer, 2 chat, 3 automate), so a new row belongs
// at the end.
const std::vector<PageRunnerRow>& pageRunners() {
    static const std::vector<PageRunnerRow> rows = {
        {"process", run_process_page_lua, "process-page.lua", "Lua process call error, return values = "},
        {"printer",
         [](const RefType& ref, const Uri& requestUri, const Uri& pageUri, std::string_view text,
            const ParamList& params) { return run_printer_lua(ref, requestUri, pageUri, text, params); },
         "printer.lua", "Lua printer call error, return values = "},
        {"chat", run_chat_lua, "chat.lua", "Lua chat call error, return values = "},
        {"automate",
         [](const RefType& ref, const Uri& requestUri, const Uri& pageUri, std::string_view text,
            const ParamList& params) { return run_automate_lua(ref, requestUri, pageUri, text, params); },
         "automate.lua", "Lua automate call error, return values = "},
    };
    return rows;
}

class Runners : public tarnwick::testing::ScriptHostTest {
protected:
    OrScriptError<std::string> runPage(const PageRunnerRow& row, std::string_view pageText = "page") {
        // The request and page URIs differ in path and query, so mixing them up shows in the
        // results. The byte \xe9 is not valid UTF-8 by itself and tests that parameters are passed
        // as raw bytes; it prints as \233.
        return row.runner(ref, mkuri("/fight.php?action=attack"), mkuri("/main.php?x=1"), pageText,
                          {{"a", "b"}, {"pwd", "\xe9"}});
    }
    OrScriptError<std::pair<std::string, Uri>> runIntercept() {
        return run_intercept_lua(ref, mkuri("/inv_use.php?which=3"), {{"whichitem", "7"}}, "POST");
    }

    // Runs the process-page script returning "count" after raising it by one.
    std::string processCount() {
        // Folds both outcomes into one string, a script error getting the prefix "error: ", so
        // that callers can compare with plain text.
        const OrScriptError<std::string> outcome =
            run_process_page_lua(ref, mkuri("/main.php"), mkuri("/main.php"), "", {});
        if (const auto* error = std::get_if<ScriptError>(&outcome)) {
            return "error: " + error->message;
        }
        return std::get<std::string>(outcome);
    }

    // Runs the intercept script on an instance that also has the host function
    // `name`, which the run level does not give (so it is added after setup).
    OrScriptError<ScriptResults> runWithHostFunction(const std::string& script, const std::string& name,
                                                     std::function<void()> function) {
        writeScript("intercept.lua", script);
        const auto setup = setup_lua_instance(ref, "scripts/intercept.lua", "intercept");
        if (!std::holds_alternative<std::shared_ptr<LuaInstance>>(setup)) {
            return std::get<ScriptError>(setup);
        }
        // The reference points into setup, which therefore has to live until the run below has
        // ended.
        auto& instance = *std::get<std::shared_ptr<LuaInstance>>(setup);
        // The script's chunk has already run by now, but its returned function looks the name up
        // as a global when it is called, so adding it here is early enough.
        registerImportedFunction(instance.state, name, std::move(function));
        // Runs on this very instance, without going through the cache. The results come back as
        // plain ScriptResults, without the check for two strings that run_intercept_lua makes.
        return run_lua_code(ref, "scripts/intercept.lua", {}, "", instance);
    }

    [[nodiscard]] std::size_t closedInstances() {
        std::size_t closed = 0;
        for (const std::string& line : logLines("timing-log.txt")) {
            // Closing an instance writes one line that ends in ">] close lua" and another with "<]
            // close lua (" and more text after it. Counting only the first form counts each close
            // once.
            closed += line.ends_with(">] close lua") ? 1 : 0;
        }
        return closed;
    }
};

// count is a global of the Lua instance, so the returned number tells how many calls that instance
// has served: "1" means a new one, "2" a reused one.
const char* const countingScript = "return function() count = (count or 0) + 1 return tostring(count) end";

// ---------------------------------------------------------------- results

struct ShapeRow {
    // The text put after "return" in the script; an empty one makes the script return no values at
    // all.
    std::string returns;
    std::optional<std::string> accepted;  // else rejected with these printed results
    std::string printedResults;
};

TEST_F(Runners, PageRunnersAcceptExactlyOneString) {
    // A number is accepted as its text, and zero or high bytes survive unchanged. No result prints
    // as [], which differs from a single nil, printed as [Nothing]; a table also prints as
    // Nothing.
    const std::vector<ShapeRow> shapes = {
        {"'abc'", "abc", ""},
        {"42", "42", ""},
        {"'a\\0\\233'", std::string("a\0\xe9", 3), ""},
        {"", std::nullopt, "[]"},
        {"nil", std::nullopt, "[Nothing]"},
        {"{}", std::nullopt, "[Nothing]"},
        {"'a', 'b'", std::nullopt, "[Just \"a\",Just \"b\"]"},
        {"'\\233', nil", std::nullopt, "[Just \"\\233\",Nothing]"},
    };
    for (const PageRunnerRow& runner : pageRunners()) {
        for (const ShapeRow& shape : shapes) {
            writeScript(runner.script, "return function() return " + shape.returns + " end");
            // A result of the wrong shape is an error found by the host, not raised in Lua, so its
            // second part, the traceback, is empty.
            const auto expected = shape.accepted ? OrScriptError<std::string>(*shape.accepted)
                                                 : ScriptError{runner.rejection + shape.printedResults, ""};
            EXPECT_EQ(runPage(runner), expected) << runner.name << " returning " << shape.returns;
        }
    }
}

TEST_F(Runners, ThousandsOfResultsGetTheResultShapeError) {
    for (const int count : {7990, 7998}) {
        // Odd places hold strings and even ones numbers, so the results begin v1, 2, v3. They are
        // all returned at once by unpack, which makes the host handle thousands of values on the
        // Lua stack.
        writeScript("process-page.lua", "local t = {} for i = 1, " + std::to_string(count) +
                                            " do t[i] = i % 2 == 0 and i or 'v' .. i end\n"
                                            "return function() return unpack(t) end");
        std::string results;
        // Builds the expected print in step with the script: i = 1 adds [Just "v1" and i = 2 adds
        // ,Just "2". The closing bracket follows in the comparison.
        for (int i = 1; i <= count; ++i) {
            results += (i > 1 ? ",Just \"" : "[Just \"") + (i % 2 == 0 ? "" : "v"s) + std::to_string(i) + "\"";
        }
        EXPECT_EQ(runPage(pageRunners()[0]),
                  (OrScriptError<std::string>(ScriptError{"Lua process call error, return values = " + results + "]", ""})))
            << count;
        // false is neither a string nor a number, so every value prints as Nothing; here it is
        // enough to compare the start of the message.
        writeScript("intercept.lua", "local t = {} for i = 1, " + std::to_string(count) +
                                         " do t[i] = false end\nreturn function() return unpack(t) end");
        const auto intercepted = runIntercept();
        ASSERT_TRUE(std::holds_alternative<ScriptError>(intercepted)) << count;
        EXPECT_THAT(std::get<ScriptError>(intercepted).message,
                    ::testing::StartsWith("Lua intercept call error, return values = [Nothing,Nothing,"));
    }
}

TEST_F(Runners, PageRunnersPassTheUriPartsParametersAndText) {
    for (const PageRunnerRow& runner : pageRunners()) {
        // n counts the fields of the table, so the leading 6 in the expected text fails the test
        // when a field is added or lost, even one the script does not name.
        writeScript(runner.script,
                    "return function(t)\n"
                    "  local n = 0 for _ in pairs(t) do n = n + 1 end\n"
                    "  return table.concat({n, t.path, t.query, t.raw_input_params, t.requestpath, t.requestquery,"
                    " t.text}, '|')\n"
                    "end\n");
        // The s suffix keeps the zero byte inside the text: the string has 8 bytes, where a plain
        // literal would end after the 3 of "<b>".
        EXPECT_EQ(runPage(runner, "<b>\0</b>"s),
                  OrScriptError<std::string>(
                      "6|/main.php|?x=1|[(\"a\",\"b\"),(\"pwd\",\"\\233\")]|/fight.php|?action=attack|<b>\0</b>"s))
            << runner.name;
    }
}

TEST_F(Runners, AScriptErrorOfTheScriptIsPassedOnUnchanged) {
    // Level 0 keeps Lua from putting a position in front of the message, so exactly "no" follows
    // the host's prefix.
    writeScript("printer.lua", "return function() error('no', 0) end");
    EXPECT_EQ(runPage(pageRunners()[1]), (OrScriptError<std::string>(ScriptError{
                                             "error running code (scripts/printer.lua):\nno",
                                             "\nstack traceback:\n\t[C]: in function 'error'\n\t[string \"return "
                                             "function() error('no', 0) end\"]:1: in function <[string \"return "
                                             "function() error('no', 0) end\"]:1>"})));
}

TEST_F(Runners, InterceptPassesTheRequestAndAnEmptyText) {
    // Intercept runs before there is a page, so path and query are nil and only 5 fields are set.
    // tostring is needed because table.concat raises on nil, and the brackets make the empty text
    // visible.
    writeScript("intercept.lua",
                "return function(t)\n"
                "  local n = 0 for _ in pairs(t) do n = n + 1 end\n"
                "  return table.concat({n, t.requestpath, t.requestquery, t.raw_input_params, t.request_type,"
                " tostring(t.query), tostring(t.path), '[' .. t.text .. ']'}, '|'), '/main.php'\n"
                "end\n");
    EXPECT_EQ(runIntercept(), (OrScriptError<std::pair<std::string, Uri>>(std::pair(
                                  "5|/inv_use.php|?which=3|[(\"whichitem\",\"7\")]|POST|nil|nil|[]", mkuri("/main.php")))));
}

TEST_F(Runners, InterceptAcceptsExactlyTwoStringsTheSecondAUri) {
    // In the accepted rows the second column holds the expected URI, while the page is "<html>" in
    // both. The number 5 is taken as its text, which is a valid relative reference.
    const std::vector<ShapeRow> shapes = {
        {"'<html>', 'http://example.invalid/main.php?a=1'", "http://example.invalid/main.php?a=1", ""},
        {"'<html>', 5", "5", ""},
        {"'<html>'", std::nullopt, "[Just \"<html>\"]"},
        {"'<html>', nil", std::nullopt, "[Just \"<html>\",Nothing]"},
        {"nil, '/main.php'", std::nullopt, "[Nothing,Just \"/main.php\"]"},
        {"'<html>', '/a', '/b'", std::nullopt, "[Just \"<html>\",Just \"/a\",Just \"/b\"]"},
    };
    for (const ShapeRow& shape : shapes) {
        writeScript("intercept.lua", "return function() return " + shape.returns + " end");
        const auto expected =
            shape.accepted ? OrScriptError<std::pair<std::string, Uri>>(std::pair("<html>", mkuri(*shape.accepted)))
                           : ScriptError{"Lua intercept call error, return values = " + shape.printedResults, ""};
        EXPECT_EQ(runIntercept(), expected) << shape.returns;
    }
}

TEST_F(Runners, AnInterceptUriThatIsNoReferenceRaises) {
    // The bracket opens an IP literal that is never closed, so the text cannot be parsed as a URI.
    // Two strings were returned, so the shape check passes and the failure comes as a UserError,
    // not as a ScriptError.
    writeScript("intercept.lua", "return function() return 'page', 'http://[nope' end");
    try {
        static_cast<void>(runIntercept());
        ADD_FAILURE() << "no exception";
    } catch (const UserError& e) {
        EXPECT_EQ(e.message(), "Invalid URI: \"http://[nope\"");
    }
}

// ---------------------------------------------------------------- instances

TEST_F(Runners, WithTheStateAvailableTheSessionsInstanceIsReused) {
    // This flag decides between the session's cached instance and one made for a single call.
    ref.stateValid = true;
    writeScript("process-page.lua", countingScript);
    EXPECT_EQ(processCount(), "1");
    writeScript("process-page.lua", "return function() return 'edited' end");
    // "2" shows two things at once: the edited file was not read again, and the globals of the
    // first call are still there.
    EXPECT_EQ(processCount(), "2");
    EXPECT_EQ(closedInstances(), 0U);
    const auto cached = cachedInstances();
    ASSERT_EQ(cached.size(), 1U);
    EXPECT_EQ(cached.begin()->first, (LuaInstanceKey{"scripts/process-page.lua", "process"}));

    // With the cache emptied, the next call has to set up a new instance and so reads the edited
    // file.
    ref.otherStuff.sessionData.luaInstances->set({});
    EXPECT_EQ(processCount(), "edited");
}

TEST_F(Runners, WithoutTheStateEachCallHasAFreshInstanceClosedAfterIt) {
    writeScript("process-page.lua", countingScript);
    // Both calls give "1" because the global count is lost with its instance.
    EXPECT_EQ(processCount(), "1");
    EXPECT_EQ(processCount(), "1");
    EXPECT_THAT(cachedInstances(), IsEmpty());
    EXPECT_EQ(closedInstances(), 2U);
    EXPECT_THAT(logLines("timing-log.txt").back(), ::testing::HasSubstr(" <] close lua ("));
}

TEST_F(Runners, TheChatScriptNeverUsesTheCache) {
    // Set on purpose: the other page runners would now reuse their instance, so "1" on both calls
    // shows that chat ignores the flag.
    ref.stateValid = true;
    writeScript("chat.lua", countingScript);
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(run_chat_lua(ref, mkuri("/newchatmessages.php"), mkuri("/newchatmessages.php"), "", {}),
                  OrScriptError<std::string>("1"));
    }
    EXPECT_THAT(cachedInstances(), IsEmpty());
    EXPECT_EQ(closedInstances(), 2U);
}

TEST_F(Runners, EachLevelHasItsOwnCachedInstance) {
    ref.stateValid = true;
    for (const char* script : {"process-page.lua", "printer.lua", "automate.lua"}) {
        writeScript(script, countingScript);
    }
    // Process runs first and last, so its instance has served two calls when the loop ends and
    // processCount below gives "3". Had the levels shared an instance, the printer and automate
    // calls would have been counted too.
    for (const PageRunnerRow& runner : {pageRunners()[0], pageRunners()[1], pageRunners()[3], pageRunners()[0]}) {
        static_cast<void>(runPage(runner));
    }
    EXPECT_EQ(processCount(), "3");
    EXPECT_EQ(cachedInstances().size(), 3U);
}

// The script file is a pipe, so the setup waits for the test to write it: an
// emptying of the cache meanwhile must stay done.
TEST_F(Runners, ANewInstanceDoesNotBringBackACacheEmptiedDuringItsSetup) {
    ref.stateValid = true;
    writeScript("printer.lua", countingScript);
    // Puts a printer instance into the cache, so that there is something the later emptying
    // removes and a faulty write-back could restore.
    static_cast<void>(runPage(pageRunners()[1]));
    ASSERT_EQ(cachedInstances().size(), 1U);
    // Opening a pipe for reading blocks until a writer opens it, which holds the setup at a known
    // point.
    ASSERT_EQ(::mkfifo("scripts/process-page.lua", 0600), 0);

    // On its own thread, because the call cannot return before this thread has written the script.
    std::future<std::string> count = std::async(std::launch::async, [this] { return processCount(); });
    int fd = -1;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         fd < 0 && std::chrono::steady_clock::now() < deadline;) {
        // With O_NONBLOCK, opening a pipe for writing fails as long as nobody has it open for
        // reading. Success therefore proves that the setup has reached the script file.
        fd = ::open("scripts/process-page.lua", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_GE(fd, 0) << "the setup never opened the script";
    // The setup has opened the script but cannot have read it yet, so this emptying falls inside
    // the setup.
    ref.otherStuff.sessionData.luaInstances->set({});
    const std::string script = countingScript;
    // The script is short enough for one write to take it whole. Closing the descriptor afterwards
    // gives the reader its end of file; without that it would wait for more.
    EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
    ASSERT_EQ(count.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(count.get(), "1");

    const auto cached = cachedInstances();
    // Only the new process instance may be there. A second entry would be the printer's, brought
    // back from a copy of the cache taken before it was emptied.
    ASSERT_EQ(cached.size(), 1U);
    EXPECT_EQ(cached.begin()->first, (LuaInstanceKey{"scripts/process-page.lua", "process"}));
}

TEST_F(Runners, AFailedSetupCachesNothing) {
    ref.stateValid = true;
    // The two broken scripts fail at different steps of the setup: this one does not compile, the
    // next one compiles but raises while its chunk runs. Each step has its own message.
    writeScript("process-page.lua", "return function(");
    EXPECT_THAT(processCount(), ::testing::StartsWith("error: error 3 loading code (scripts/process-page.lua):\n"));
    writeScript("process-page.lua", "error('at load')");
    EXPECT_THAT(processCount(), ::testing::StartsWith("error: error running loading code (scripts/process-page.lua):\n"));
    EXPECT_THAT(cachedInstances(), IsEmpty());

    writeScript("process-page.lua", countingScript);
    // Counting from "1" and then "2" shows that the failures left nothing behind and that a good
    // setup is cached again.
    EXPECT_EQ(processCount(), "1");
    EXPECT_EQ(processCount(), "2");
}

TEST_F(Runners, AnInvalidRunLevelRaisesAndCachesNothing) {
    ref.stateValid = true;
    writeScript("process-page.lua", countingScript);
    // An unknown level is an error of the calling code, so it is thrown and not returned as a
    // ScriptError.
    EXPECT_THROW(static_cast<void>(run_lua_script("bogus", "scripts/process-page.lua", ref, {}, "")), InternalError);
    EXPECT_THAT(cachedInstances(), IsEmpty());
}

TEST_F(Runners, AScriptThatBreaksTheHostsLuaCallsGivesAScriptErrorAndReleasesTheInstance) {
    ref.stateValid = true;
    // The second call finds no stored function, and looking it up raises.
    writeScript("process-page.lua",
                "return function()\n"
                "  tarnwick_stored_wrapped_function = nil\n"
                "  setmetatable(_G, {__index = function(_, k) error('no global ' .. k, 0) end})\n"
                "  return 'ok'\n"
                "end\n");
    // The first call succeeds because its function was already running when it removed the global
    // and made lookups of missing names raise.
    EXPECT_EQ(processCount(), "ok");
    const std::size_t mark = outputMark();
    // The error now comes from the host's own lookup and not from the script's function, which is
    // why it does not begin with "error running code".
    EXPECT_EQ(processCount(),
              "error: lua error in scripts/process-page.lua: no global tarnwick_stored_wrapped_function");
    EXPECT_THAT(printedSince(mark),
                ElementsAre("log:prepare for lua code exception: no global tarnwick_stored_wrapped_function"));
    const auto cached = cachedInstances();
    ASSERT_EQ(cached.size(), 1U);
    // tryTake would give nothing if the failed call still held the instance. It is taken only to
    // prove that it is free and then goes back.
    const auto instance = cached.begin()->second->tryTake();
    ASSERT_TRUE(instance);
    cached.begin()->second->put(*instance);
}

TEST_F(Runners, AScriptThatRunsOnIsStoppedByItsCpuTimeAndTheNextCallIsServed) {
    ref.stateValid = true;
    const ScopedScriptCpuTimeLimit limit(std::chrono::milliseconds(20));
    // Each loop could escape a simple stop: pcall and xpcall catch errors and carry on, coroutines
    // run on Lua threads of their own, resume returns an error instead of raising it, and the last
    // one runs inside a host function.
    const std::vector<std::string> loops = {
        "while true do end",
        "while true do pcall(function() while true do end end) end",
        "while true do xpcall(function() while true do end end, function(e) return e end) end",
        "coroutine.wrap(function() while true do end end)()",
        "while true do coroutine.resume(made) end",
        "local s = tarnwick_log_time_interval('spin', function() while true do end end)",
    };
    for (const std::string& loop : loops) {
        SCOPED_TRACE(loop);
        // Without this, the next row would run the cached instance of the previous script and
        // never read the new file.
        ref.otherStuff.sessionData.luaInstances->set({});
        // made is created while the chunk loads, before the returned function runs. The loop
        // starts only for the query ?which=3, which runIntercept sends, so the later ?next call on
        // the same instance can finish.
        writeScript("intercept.lua",
                    "made = coroutine.create(function() while true do end end)\n"
                    "return function(t)\n"
                    "  if t.requestquery == '?which=3' then " + loop + " end\n"
                    "  return 'page ' .. t.requestquery, '/main.php'\n"
                    "end\n");
        const auto stopped = runIntercept();
        ASSERT_TRUE(std::holds_alternative<ScriptError>(stopped));
        // The message gives the limit in seconds: 20 ms prints as 0.02 s.
        EXPECT_THAT(std::get<ScriptError>(stopped).message,
                    ::testing::AllOf(::testing::StartsWith("error running code (scripts/intercept.lua):\n"),
                                     EndsWith("script stopped: its Lua code used more than 0.02 s of CPU time")));
        using Served = std::pair<std::string, Uri>;
        // Must get a CPU time allowance of its own: with the used-up one of the stopped call it
        // would be ended too.
        const auto next = run_intercept_lua(ref, mkuri("/main.php?next"), {}, "GET");
        ASSERT_TRUE(std::holds_alternative<Served>(next));
        EXPECT_EQ(std::get<Served>(next).first, "page ?next");
        EXPECT_EQ(cachedInstances().size(), 1U) << "the stopped call's instance serves the next";
    }
}

TEST_F(Runners, ALoopingChunkIsStoppedAtSetup) {
    const ScopedScriptCpuTimeLimit limit(std::chrono::milliseconds(20));
    // The loop is in the chunk itself, so the setup never gets a function to call. The limit has
    // to cover this step as well, and the message has the prefix for loading.
    writeScript("intercept.lua", "while true do end");
    const auto stopped = runIntercept();
    ASSERT_TRUE(std::holds_alternative<ScriptError>(stopped));
    EXPECT_THAT(std::get<ScriptError>(stopped).message,
                ::testing::AllOf(::testing::StartsWith("error running loading code (scripts/intercept.lua):\n"),
                                 EndsWith("script stopped: its Lua code used more than 0.02 s of CPU time")));
}

TEST_F(Runners, WaitingInsideAHostFunctionUsesNoCpuTime) {
    const ScopedScriptCpuTimeLimit limit(std::chrono::milliseconds(20));
    // Between the waits the script runs long enough to meet the hook: a bound
    // on the time since the call began would end it.
    const auto outcome = runWithHostFunction(
        "return function() for i = 1, 3 do wait() for j = 1, 300000 do end end return 'waited', '/main.php' end",
        "wait", [] { std::this_thread::sleep_for(std::chrono::milliseconds(15)); });
    EXPECT_EQ(outcome, (OrScriptError<ScriptResults>(ScriptResults{"waited", "/main.php"})));
}

TEST_F(Runners, WorkDoneForAnotherCallerOnTheScriptsThreadCostsItNoCpuTime) {
    const ScopedScriptCpuTimeLimit limit(std::chrono::milliseconds(20));
    // As a page processed on the thread of the script that waits for it.
    const auto outcome = runWithHostFunction(
        "return function() for i = 1, 3 do work() for j = 1, 300000 do end end return 'worked', '/main.php' end",
        "work", [] {
            // Lives until the end of the function, so all the work below falls inside the pause.
            // Without it, three calls of 15 ms would use 45 ms on the script's thread and pass the
            // 20 ms limit.
            const CpuTimeLimitPause forAnotherCaller;
            timespec start{};
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            // Spins until this thread has itself used 15 ms of CPU time, however often it is
            // interrupted. The sum stays right across a full second: from 1.995 s to 2.010 s it is
            // 1,000,000,000 - 985,000,000 = 15,000,000 ns, which ends the loop.
            do {
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            } while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) < 15'000'000L);
        });
    EXPECT_EQ(outcome, (OrScriptError<ScriptResults>(ScriptResults{"worked", "/main.php"})));
}

TEST_F(Runners, AnUnreadableScriptRaises) {
    // Row 2 is the chat runner, and this test writes no chat.lua. A file that cannot be read is
    // thrown as a system_error, so callers of a runner have to expect exceptions besides the
    // returned ScriptError.
    EXPECT_THROW(static_cast<void>(runPage(pageRunners()[2])), std::system_error);
}

}  // namespace
