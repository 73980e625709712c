/*
 * Tests the C++ binding to Lua 5.1 from both sides: host code reads, pushes and calls through the
 * stack, and scripts call host functions exported as userdata. The fixture gives each test a fresh
 * state with the standard libraries; run executes a chunk and returns its results as one text,
 * while pushResultOf leaves a value for direct inspection. Many checks concern the stack depth,
 * since a value left behind or popped too often would shift the indices of later calls. The later
 * tests cover failures crossing between Lua and C++ and the lifetime of exported functions.
 */
#include "Scripting/LuaModded.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Qel/UtilTypes.hpp"

using namespace tarnwick;

namespace tarnwick {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the enum's own
// namespace; failures then show names such as TNUMBER.
void PrintTo(LuaValueKind kind, std::ostream* out) { *out << printed(kind); }
}  // namespace tarnwick

namespace {

// The members are public because readFresh, a free function, works on the state and pushResultOf.
class LuaModded : public ::testing::Test {
public:
    LuaModded() { openLibs(state); }

    // Runs a chunk and returns its results read with toString, joined by "|",
    // or "error: " + the message; the stack is empty afterwards.
    std::string run(const std::string& chunk) {
        // Remembering the depth lets run be called with values already on the stack, even from a
        // host function in mid-call; it reads and pops just what lies above.
        const Int base = getTop(state);
        std::string out;
        // A failed load and a failed call both leave their message on top, and the short circuit
        // skips the call when nothing was loaded.
        if (loadString(state, chunk) != 0 || pcall(state, 0, multRet, 0) != 0) {
            out = "error: " + toString(state, -1);
        } else {
            // The results occupy base + 1 up to the top, so "return nil, true" gives "nil|true"
            // and a chunk that returns nothing gives an empty text.
            for (Int i = base + 1; i <= getTop(state); ++i) {
                out += (i > base + 1 ? "|" : "") + toString(state, i);
            }
        }
        popValues(state, getTop(state) - base);
        return out;
    }

    // Leaves the one value the chunk returns on top.
    void pushResultOf(const std::string& chunk) {
        // A failed ASSERT leaves this helper but not the test that called it, so the caller
        // carries on without the expected value.
        ASSERT_EQ(loadString(state, chunk), 0) << toString(state, -1);
        ASSERT_EQ(pcall(state, 0, 1, 0), 0) << toString(state, -1);
    }

    LuaState state = newState();
};

// ---------------------------------------------------------------- values

struct ReadRow {
    // One chunk and what reading its result as each type should give; an empty optional means that
    // the type refuses the value.
    std::string chunk;
    std::optional<Int> asInt;
    std::optional<std::string> asText;
    std::optional<double> asDouble;
    std::optional<bool> asBool;
    bool asNothing;
};

// Reads T from the value the chunk returns; an empty chunk reads above the top.
template <class T>
std::optional<T> readFresh(LuaModded& test, const std::string& chunk) {
    // Every read gets a newly made value, because reading a number as text turns the number in
    // that slot into a string and would influence the next read.
    LuaState& state = test.state;
    if (chunk.empty()) {
        // One past the top is a valid index to ask about but holds no value, which is different
        // from holding nil.
        return StackValue<T>::stackRead(state, getTop(state) + 1);
    }
    test.pushResultOf(chunk);
    const Int top = getTop(state);
    auto value = StackValue<T>::stackRead(state, -1);
    EXPECT_EQ(getTop(state), top) << "reading never pops";
    popValues(state, 1);
    return value;
}

TEST_F(LuaModded, EachInstanceReadsOnlyTheKindsItAccepts) {
    // Conversion to Int rounds halves to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives
    // -2, while 2.6 gives 3. The range is that of 32 bits, so -2^31 is read and 2^31 is refused.
    // Numeric strings count as numbers, but their text keeps its spaces, as with ' 0x10 '.
    const std::vector<ReadRow> rows = {
        {"return 7", 7, "7", 7.0, std::nullopt, false},
        {"return '7'", 7, "7", 7.0, std::nullopt, false},
        {"return ' 0x10 '", 16, " 0x10 ", 16.0, std::nullopt, false},
        {"return 2.5", 2, "2.5", 2.5, std::nullopt, false},
        {"return 3.5", 4, "3.5", 3.5, std::nullopt, false},
        {"return -2.5", -2, "-2.5", -2.5, std::nullopt, false},
        {"return 2.6", 3, "2.6", 2.6, std::nullopt, false},
        {"return 0.1", 0, "0.1", 0.1, std::nullopt, false},
        {"return -2^31", -2147483647 - 1, "-2147483648", -2147483648.0, std::nullopt, false},
        {"return 2^31", std::nullopt, "2147483648", 2147483648.0, std::nullopt, false},
        {"return 0/0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"return '7a'", std::nullopt, "7a", std::nullopt, std::nullopt, false},
        {"return ''", std::nullopt, "", std::nullopt, std::nullopt, false},
        {"return 0", 0, "0", 0.0, std::nullopt, false},
        {"return nil", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
        {"return true", std::nullopt, std::nullopt, std::nullopt, true, false},
        {"return false", std::nullopt, std::nullopt, std::nullopt, false, false},
        {"return {}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chunk.empty() ? "index above the top" : row.chunk);
        EXPECT_EQ(readFresh<Int>(*this, row.chunk), row.asInt);
        // The double is skipped as well, since NaN is unequal to itself and no expected value
        // could match it.
        if (row.chunk != "return 0/0") {  // NaN's text depends on the C library
            EXPECT_EQ(readFresh<std::string>(*this, row.chunk), row.asText);
            EXPECT_EQ(readFresh<double>(*this, row.chunk), row.asDouble);
        }
        EXPECT_EQ(readFresh<bool>(*this, row.chunk), row.asBool);
        // Nil alone reads as nothing; the index above the top does not, although no value is
        // there.
        EXPECT_EQ(readFresh<std::monostate>(*this, row.chunk).has_value(), row.asNothing);
        EXPECT_EQ(getTop(state), 0);
    }
}

// Lua converts the number within its own slot when it is read as text. The nil above it shows that
// neighbouring slots are left alone.
TEST_F(LuaModded, ReadingANumberAsTextPutsTheStringInItsSlot) {
    pushResultOf("return 3");
    pushNil(state);
    EXPECT_EQ(toByteString(state, -2), "3");
    EXPECT_EQ(valueKind(state, 1), LuaValueKind::TSTRING);
    EXPECT_EQ(valueKind(state, 2), LuaValueKind::TNIL);
    pushNumber(state, 1e100);
    EXPECT_EQ(StackValue<std::string>::stackRead(state, 3), "1e+100");
    EXPECT_EQ(valueKind(state, 3), LuaValueKind::TSTRING);
}

TEST_F(LuaModded, TextIsBytesBothWays) {
    pushResultOf("return 'a\\0b'");
    // The explicit length is needed, as building the string from the literal alone would stop at
    // the zero byte.
    EXPECT_EQ(toByteString(state, -1), std::string("a\0b", 3));
    EXPECT_EQ(StackValue<std::string>::stackRead(state, -1), std::string("a\0b", 3));
    // Unlike toByteString, toString ends at the first zero byte, so the "b" is lost.
    EXPECT_EQ(toString(state, -1), "a");
    popValues(state, 1);

    const std::string bytes("a\0b\xe9\xff", 5);
    pushString(state, bytes);
    setGlobal(state, "s");
    pushByteString(state, "\xe9");
    setGlobal(state, "b");
    // The script sees five bytes with the zero and the two bytes above 127 intact, so no text
    // encoding is applied on the way in.
    EXPECT_EQ(run("return #s .. ':' .. table.concat({s:byte(1, -1)}, ','), #b, b:byte()"), "5:97,0,98,233,255|1|233");

    pushResultOf("return '\\233\\0\\255'");
    const auto read = StackValue<std::string>::stackRead(state, -1);
    popValues(state, 1);
    ASSERT_EQ(read, std::string("\xe9\0\xff", 3));
    StackValue<std::string>::stackPush(state, *read);
    setGlobal(state, "back");
    EXPECT_EQ(run("return back == '\\233\\0\\255'"), "true");
}

TEST_F(LuaModded, ToStringOfOtherValuesNeverFails) {
    EXPECT_EQ(run("return nil, true, false"), "nil|true|false");
    // The address differs between runs, so only the beginning is compared; rfind with position 0
    // tests for a prefix.
    EXPECT_EQ(run("return {}").rfind("table: 0x", 0), 0U);
    EXPECT_EQ(run("return print").rfind("function: 0x", 0), 0U);
    // The stack is empty here, so index 1 holds no value. For that and for a boolean toByteString
    // gives an empty text, where toString would spell the boolean out.
    EXPECT_EQ(toByteString(state, 1), "");
    pushBoolean(state, true);
    EXPECT_EQ(toByteString(state, -1), "");
}

TEST_F(LuaModded, KindsAndTheirNames) {
    EXPECT_EQ(getTop(state), 0);
    EXPECT_EQ(valueKind(state, 1), LuaValueKind::TNONE);
    EXPECT_EQ(typeName(state, valueKind(state, 1)), "no value");
    // A missing value has its own kind and does not count as nil.
    EXPECT_FALSE(isNil(state, 1));

    const std::vector<std::pair<LuaValueKind, std::string>> names = {
        {LuaValueKind::TNIL, "nil"},         {LuaValueKind::TBOOLEAN, "boolean"},
        {LuaValueKind::TLIGHTUSERDATA, "userdata"}, {LuaValueKind::TNUMBER, "number"},
        {LuaValueKind::TSTRING, "string"},   {LuaValueKind::TTABLE, "table"},
        {LuaValueKind::TFUNCTION, "function"}, {LuaValueKind::TUSERDATA, "userdata"},
        {LuaValueKind::TTHREAD, "thread"},
    };
    // Light and full userdata share the name "userdata", so the two can be told apart by kind but
    // not by name.
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(typeName(state, kind), name);
    }
    EXPECT_EQ(printed(LuaValueKind::TNUMBER), "TNUMBER");
    EXPECT_EQ(printed(std::pair(LuaValueKind::TSTRING, LuaValueKind::TLIGHTUSERDATA)), "(TSTRING,TLIGHTUSERDATA)");

    pushResultOf("return coroutine.create(function() end)");
    EXPECT_EQ(valueKind(state, -1), LuaValueKind::TTHREAD);
    pushNil(state);
    newTable(state);
    pushInteger(state, 1);
    EXPECT_TRUE(isNil(state, 2));
    EXPECT_TRUE(isTable(state, 3));
    // A number passes isString because Lua can convert it to text; a table does not.
    EXPECT_TRUE(isString(state, 4));
    EXPECT_FALSE(isString(state, 3));
}

TEST_F(LuaModded, StackCountsPopsAndRemoves) {
    pushInteger(state, 1);
    pushInteger(state, 2);
    pushInteger(state, 3);
    popValues(state, 0);
    EXPECT_EQ(getTop(state), 3);
    // Removing the lowest of 1, 2, 3 shifts the others down, so index 1 now holds 2. Popping the 3
    // then leaves that 2 as the top as well.
    removeValue(state, 1);
    EXPECT_EQ(StackValue<Int>::stackRead(state, 1), 2);
    popValues(state, 1);
    EXPECT_EQ(getTop(state), 1);
    EXPECT_EQ(StackValue<Int>::stackRead(state, -1), 2);
}

TEST_F(LuaModded, TablesFieldsAndGlobals) {
    newTable(state);
    pushString(state, "k");
    pushInteger(state, 5);
    // Takes the key and the value off the stack, with the key below the value.
    setTable(state, 1);
    pushInteger(state, 9);
    // The value is on top at this moment, so -2 is the table beneath it.
    setField(state, -2, "f");
    EXPECT_EQ(getTop(state), 1);

    pushString(state, "k");
    getTable(state, 1);
    EXPECT_EQ(StackValue<Int>::stackRead(state, -1), 5);
    popValues(state, 1);
    getField(state, 1, "f");
    EXPECT_EQ(StackValue<Int>::stackRead(state, -1), 9);
    popValues(state, 1);

    std::vector<std::string> entries;
    pushNil(state);
    // Each step takes the previous key and pushes the next key and value. Popping just the value
    // leaves the key for the following step, and the last step removes that key too, so the table
    // is alone again.
    while (tableNext(state, 1)) {
        entries.push_back(toByteString(state, -2) + "=" + toByteString(state, -1));
        popValues(state, 1);
    }
    EXPECT_EQ(getTop(state), 1);
    // Lua does not define the order in which a table is traversed.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"f=9", "k=5"}));

    setGlobal(state, "t");
    EXPECT_EQ(run("return t.k + t.f"), "14");
    getGlobal(state, "t");
    EXPECT_TRUE(isTable(state, -1));
    getGlobal(state, "undefined");
    EXPECT_TRUE(isNil(state, -1));
}

// A failing access must use up its operands just as a successful one does. The two values at the
// bottom stay, so the depth returns to 2 after each case.
TEST_F(LuaModded, ErrorsOfTableAccessBecomeExceptionsAndKeepTheStack) {
    pushResultOf("return setmetatable({}, {__index = function() error('no read', 0) end,"
                 " __newindex = function() error('no write', 0) end})");
    pushInteger(state, 1);  // a value below, which must stay
    // Level 0 in the scripts' error calls omits the position, which allows an exact comparison of
    // the message.
    const auto expectLuaError = [&](auto&& action, const std::string& message) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const LuaError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    expectLuaError([&] { getField(state, 1, "x"); }, "no read");
    EXPECT_EQ(getTop(state), 2);
    pushString(state, "x");
    expectLuaError([&] { getTable(state, 1); }, "no read");
    EXPECT_EQ(getTop(state), 2);
    pushString(state, "x");
    pushInteger(state, 3);
    expectLuaError([&] { setTable(state, 1); }, "no write");
    EXPECT_EQ(getTop(state), 2);
    pushInteger(state, 3);
    expectLuaError([&] { setField(state, 1, "x"); }, "no write");
    EXPECT_EQ(getTop(state), 2);
    // Stepping from a key that the table does not contain is an error of Lua itself, with no
    // metamethod involved.
    pushString(state, "not a key of it");
    expectLuaError([&] { static_cast<void>(tableNext(state, 1)); }, "invalid key to 'next'");
    EXPECT_EQ(getTop(state), 2);
    EXPECT_EQ(StackValue<Int>::stackRead(state, 2), 1);
}

// Lua 5.1 runs finalizers unprotected inside whatever allocation triggers a
// collection step, so a script's failing finalizer raises inside a host push.
TEST_F(LuaModded, AFinalizerFailingDuringAPushIsALuaErrorNotACrash) {
    // A pause of 0 starts a new collection cycle as soon as one ends, and the large step
    // multiplier speeds it up, so the failing finalizers come due within a few pushes rather than
    // at some distant time.
    ASSERT_EQ(run("collectgarbage('setpause', 0); collectgarbage('setstepmul', 1000)"
                  " for i = 1, 20 do getmetatable(newproxy(true)).__gc = function() error('finalizer failed', 0) end end"),
              "");
    int failures = 0;
    // Ends at the first failure; the bound merely keeps the test from running forever if no
    // finalizer fires.
    for (int i = 0; i < 100000 && failures == 0; ++i) {
        try {
            pushString(state, "some text " + std::to_string(i));
            popValues(state, 1);
        } catch (const LuaError& e) {
            // The pop was skipped when the push threw, so the empty stack checked below shows that
            // a failed push leaves nothing behind.
            EXPECT_EQ(std::string(e.what()), "finalizer failed");
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(getTop(state), 0);

    // Inside a host function the failure reaches the script as its error.
    pushImportedFunction(state, [](LuaState& called) -> Int {
        for (int i = 0; i < 100000; ++i) {
            pushString(called, "some text " + std::to_string(i));
            popValues(called, 1);
        }
        return 0;
    });
    setGlobal(state, "pushMany");
    // Makes new proxies, so the outcome does not depend on how many of the first batch still wait
    // for their finalizers.
    EXPECT_EQ(run("for i = 1, 20 do getmetatable(newproxy(true)).__gc = function() error('finalizer failed', 0) end end"
                  " return pcall(pushMany)"),
              "false|finalizer failed");
}

TEST_F(LuaModded, LoadingAndCalling) {
    EXPECT_EQ(loadString(state, "x = 1\nx = = 2"), 3);
    EXPECT_EQ(toString(state, -1), "[string \"x = 1...\"]:2: unexpected symbol near '='");
    popValues(state, 1);
    // The 17 bytes include a zero after "return 1"; Lua 5.1 stops there and ignores the rest.
    EXPECT_EQ(run(std::string("return 1\0 garbage", 17)), "1");

    // The argument comes back through the varargs ahead of the two constants, so multRet leaves
    // "a", "b" and "c" at indices 1 to 3.
    ASSERT_EQ(loadString(state, "return ..., 'b', 'c'"), 0);
    pushString(state, "a");
    ASSERT_EQ(pcall(state, 1, multRet, 0), 0);
    EXPECT_EQ(getTop(state), 3);
    EXPECT_EQ(toString(state, 1) + toString(state, 3), "ac");
    popValues(state, 3);

    // Calling this chunk leaves the handler function at index 1, which the later pcall names as
    // its last argument. The result 2 is Lua's status for a runtime error, and the handler's
    // return value replaces the message.
    ASSERT_EQ(loadString(state, "return function(e) return 'handled: ' .. e end"), 0);
    ASSERT_EQ(pcall(state, 0, 1, 0), 0);
    ASSERT_EQ(loadString(state, "error('bad', 0)"), 0);
    EXPECT_EQ(pcall(state, 0, 0, 1), 2);
    EXPECT_EQ(toString(state, -1), "handled: bad");
}

TEST_F(LuaModded, CheckStackMakesRoomForManyValues) {
    checkStack(state, 5000);
    for (Int i = 0; i < 5000; ++i) {
        pushInteger(state, i);
    }
    // Counting starts at 0, so index 5000 holds 4999.
    EXPECT_EQ(StackValue<Int>::stackRead(state, 5000), 4999);
    // One push beyond the reserved 5000 has to work without the caller asking for more room.
    pushString(state, "on top of them");
    EXPECT_EQ(getTop(state), 5001);
    popValues(state, 5001);
    // The request exceeds the limit Lua sets on the stack of C code; it must become an exception
    // instead of an overrun.
    EXPECT_THROW(checkStack(state, 100000), LuaError);
}

TEST_F(LuaModded, RawPointersAndCFunctions) {
    int target = 0;
    StackValue<void*>::stackPush(state, &target);
    EXPECT_EQ(valueKind(state, -1), LuaValueKind::TLIGHTUSERDATA);
    EXPECT_EQ(StackValue<void*>::stackRead(state, -1), static_cast<void*>(&target));
    // newproxy makes a full userdata, and a raw pointer can be read from that as well as from the
    // light kind pushed above.
    pushResultOf("return newproxy()");
    EXPECT_TRUE(StackValue<void*>::stackRead(state, -1).has_value());
    pushString(state, "x");
    EXPECT_FALSE(StackValue<void*>::stackRead(state, -1).has_value());
    popValues(state, 3);

    const LuaCFunction function = [](lua_State*) -> int { return 0; };
    StackValue<LuaCFunction>::stackPush(state, function);
    EXPECT_EQ(valueKind(state, -1), LuaValueKind::TFUNCTION);
    EXPECT_EQ(StackValue<LuaCFunction>::stackRead(state, -1), function);
    // A function written in Lua has the same kind as a C function but no C pointer to return, so
    // the read is refused.
    pushResultOf("return function() end");
    EXPECT_FALSE(StackValue<LuaCFunction>::stackRead(state, -1).has_value());
    EXPECT_EQ(StackValue<LuaCFunction>::stackKind(), LuaValueKind::TFUNCTION);
    // The kind reported for pointers is full userdata, although pushing one creates a light
    // userdata.
    EXPECT_EQ(StackValue<void*>::stackKind(), LuaValueKind::TUSERDATA);
}

// Closing is repeatable, and use after closing raises InternalError before Lua is reached. Moving
// hands over ownership, so the source counts as closed and the target works on.
TEST(LuaStateLifecycle, ClosingTwiceIsHarmlessAndAClosedStateIsRefused) {
    LuaState state = newState();
    EXPECT_TRUE(state.isOpen());
    closeState(state);
    closeState(state);
    EXPECT_FALSE(state.isOpen());
    EXPECT_THROW(pushNil(state), InternalError);

    LuaState moved = newState();
    LuaState target = std::move(moved);
    EXPECT_FALSE(moved.isOpen());
    EXPECT_TRUE(target.isOpen());
    pushInteger(target, 1);
    EXPECT_EQ(getTop(target), 1);
}

// ---------------------------------------------------------------- exported functions

TEST_F(LuaModded, AnExportedFunctionIsACallableUserdata) {
    // The global is a userdata that becomes callable through its metatable, hence type(greet) is
    // "userdata". The number 5 is accepted because Lua converts it to text.
    registerImportedFunction(state, "greet", [](const std::string& name) { return "hello " + name; });
    // A UserError reaches the script as "user error (boom)", whereas a standard exception passes
    // on its bare message.
    registerImportedFunction(state, "fail", []() -> std::string { throw UserError("boom"); });
    registerImportedFunction(state, "failPlain", []() -> std::string { throw std::runtime_error("plain"); });
    EXPECT_EQ(run("return type(greet), greet('you'), greet(5)"), "userdata|hello you|hello 5");
    EXPECT_EQ(run("return pcall(fail)"), "false|user error (boom)");
    EXPECT_EQ(run("return pcall(failPlain)"), "false|plain");
    // Inside a coroutine the call arrives on a different Lua thread from the one the function was
    // registered on.
    EXPECT_EQ(run("local co = coroutine.wrap(function(x) return greet(x) end) return co('thread')"),
              "hello thread");
    EXPECT_EQ(run("return tostring(greet):match('^userdata: ') ~= nil"), "true");
}

TEST_F(LuaModded, ArgumentsAreCheckedInOrderBeforeTheActionRuns) {
    std::vector<std::string> calls;
    registerImportedFunction(state, "one", [&](const std::string& a) { calls.push_back(a); });
    registerImportedFunction(state, "two", [&](const std::string& a, const std::string& b) {
        calls.push_back(a + "," + b);
        return a + b;
    });
    // The first bad argument from the left is reported, missing ones count as "no value", and
    // surplus ones are ignored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"return pcall(one)", "false|bad argument #1 to '?' (string expected, got no value)"},
        {"return pcall(one, nil)", "false|bad argument #1 to '?' (string expected, got nil)"},
        {"return pcall(one, true)", "false|bad argument #1 to '?' (string expected, got boolean)"},
        {"return pcall(two, 'a', {})", "false|bad argument #2 to '?' (string expected, got table)"},
        {"return pcall(two, {}, {})", "false|bad argument #1 to '?' (string expected, got table)"},
        {"return pcall(two, 'a')", "false|bad argument #2 to '?' (string expected, got no value)"},
        {"return pcall(one, 5)", "true|nil"},
        {"return pcall(two, 'x', 'y', 'ignored')", "true|xy"},
    };
    for (const auto& [chunk, expected] : cases) {
        EXPECT_EQ(run(chunk), expected) << chunk;
    }
    // Two cases had good arguments, and nothing else was recorded, so a bad second argument stops
    // the action even when the first was fine.
    EXPECT_EQ(calls, (std::vector<std::string>{"5", "x,y"}));
    EXPECT_EQ(run("two(nil, 'b')"), "error: bad argument #1 to '?' (string expected, got nil)");
}

// Covers functions of zero to three texts that return text or nothing.
TEST_F(LuaModded, EveryExportedShapeReadsItsTextsAndPushesItsResult) {
    std::vector<std::string> seen;
    registerImportedFunction(state, "f0", [] { return std::string("zero"); });
    registerImportedFunction(state, "g0", [&] { seen.push_back("g0"); });
    registerImportedFunction(state, "f1", [](const std::string& a) { return a + "!"; });
    registerImportedFunction(state, "g1", [&](const std::string& a) { seen.push_back(a); });
    registerImportedFunction(state, "f2", [](const std::string& a, const std::string& b) { return a + b; });
    registerImportedFunction(state, "g2", [&](const std::string& a, const std::string& b) { seen.push_back(a + b); });
    registerImportedFunction(state, "g3", [&](const std::string& a, const std::string& b, const std::string& c) {
        seen.push_back(a + b + c);
        return std::monostate{};
    });
    // A function without a result still pushes one nil, so select('#', g0()) is 1 and not 0. It is
    // called twice in this chunk, which explains the two "g0" entries.
    EXPECT_EQ(run("return f0(), f1('a'), f2('a', 'b')"), "zero|a!|ab");
    EXPECT_EQ(run("return select('#', g0()), g0() == nil, select('#', g1('x')), g2('y', 'z'), g3('1', 2, '3')"),
              "1|true|1|nil|nil");
    EXPECT_EQ(seen, (std::vector<std::string>{"g0", "g0", "x", "yz", "123"}));
}

TEST_F(LuaModded, RawHostFunctionsFollowTheStatusConvention) {
    // A raw function returns how many values from the top are its results. -1 marks the top value
    // as the error to raise, and a count larger than the stack holds is turned into an error.
    pushImportedFunction(state, [](LuaState& called) -> Int {
        // The called function sees its own arguments and nothing of its caller's stack, so the
        // depth is the argument count: 2 for raw('a', 'b').
        const Int arguments = getTop(called);
        pushInteger(called, arguments);
        pushString(called, toByteString(called, 1) + "-raw");
        return 2;
    });
    setGlobal(state, "raw");
    pushImportedFunction(state, [](LuaState& called) -> Int {
        pushString(called, "raw failure");
        return -1;
    });
    setGlobal(state, "rawFail");
    pushImportedFunction(state, [](LuaState&) -> Int { return 5; });
    setGlobal(state, "liar");
    pushImportedFunction(state, [](LuaState& called) -> Int {
        // Host code calling back into the state that called it.
        getGlobal(called, "raw");
        pushString(called, "inner");
        const Int status = pcall(called, 1, 2, 0);
        pushString(called, std::to_string(status) + ":" + toString(called, -1));
        // Just the text on top is returned; the results of the inner call lie below it and are
        // dropped.
        return 1;
    });
    setGlobal(state, "reenter");
    EXPECT_EQ(run("return raw('a', 'b')"), "2|a-raw");
    EXPECT_EQ(run("return pcall(rawFail)"), "false|raw failure");
    EXPECT_EQ(run("return pcall(liar)"), "false|host function returned 5 with 0 values on the stack");
    EXPECT_EQ(run("return reenter()"), "0:inner-raw");
}

// The shared metatable is stored in the registry and created on first use, so it is nil until
// something has been exported.
TEST_F(LuaModded, TheMetatableIsMadeOncePerStateWithExactlyTwoFields) {
    const auto metatableInRegistry = [](LuaState& s) {
        getField(s, registryIndex, "ImportedFunction");
        const LuaValueKind kind = valueKind(s, -1);
        popValues(s, 1);
        return kind;
    };
    EXPECT_EQ(metatableInRegistry(state), LuaValueKind::TNIL);
    for (const char* name : {"a", "b", "c"}) {
        registerImportedFunction(state, name, [] { return std::string("x"); });
    }
    EXPECT_EQ(metatableInRegistry(state), LuaValueKind::TTABLE);
    EXPECT_EQ(run("local mt = debug.getregistry().ImportedFunction"
                  " local names = {} for k, v in pairs(mt) do names[#names + 1] = k .. ':' .. type(v) end"
                  " table.sort(names)"
                  " return getmetatable(a) == mt and getmetatable(b) == mt and getmetatable(c) == mt,"
                  " table.concat(names, ',')"),
              "true|__call:function,__gc:function");

    // A second state has its own registry and gets its own metatable, even without the standard
    // libraries opened.
    LuaState other = newState();
    EXPECT_EQ(metatableInRegistry(other), LuaValueKind::TNIL);
    pushImportedFunction(other, [](LuaState&) -> Int { return 0; });
    EXPECT_EQ(metatableInRegistry(other), LuaValueKind::TTABLE);
}

TEST(LuaExportedHandles, AreReleasedWhenCollectedAndWhenTheStateCloses) {
    const auto token = std::make_shared<int>(0);
    LuaState state = newState();
    openLibs(state);
    for (const char* name : {"a", "b", "c", "d"}) {
        registerImportedFunction(state, name, [token] { return std::string("x"); });
    }
    pushImportedFunction(state, [token](LuaState&) -> Int { return 0; });  // left on the stack
    // The test holds one reference, the four globals one each and the value on the stack one,
    // which makes 6. Collecting "a" brings it to 5, and closing the state leaves the test's own.
    EXPECT_EQ(token.use_count(), 6);
    ASSERT_EQ(loadString(state, "a = nil; collectgarbage('collect')"), 0);
    ASSERT_EQ(pcall(state, 0, 0, 0), 0);
    EXPECT_EQ(token.use_count(), 5);
    closeState(state);
    EXPECT_EQ(token.use_count(), 1);
}

// Scripts can get at the handlers through getmetatable, so both must check what they are given. A
// userdata whose metatable merely borrows __call is refused too: the kind alone does not suffice.
TEST_F(LuaModded, TheHandlersRefuseValuesThatAreNotExportedFunctions) {
    const auto token = std::make_shared<int>(0);
    registerImportedFunction(state, "f", [token](const std::string& a) { return a; });
    const std::string prelude = "local mt = getmetatable(f) ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"return pcall(mt.__call, {}, 'x')", "false|ImportedFunction __call: exported function expected, got table"},
        {"return pcall(mt.__call)", "false|ImportedFunction __call: exported function expected, got no value"},
        {"local p = newproxy(true) getmetatable(p).__call = mt.__call return pcall(p, 'x')",
         "false|ImportedFunction __call: exported function expected, got userdata"},
        {"return pcall(mt.__gc, 5)", "false|ImportedFunction __gc: exported function expected on top, got number"},
        {"return pcall(mt.__gc)", "false|ImportedFunction __gc: exported function expected on top, got no value"},
        {"return pcall(mt.__gc, f, {})", "false|ImportedFunction __gc: exported function expected on top, got table"},
    };
    for (const auto& [chunk, expected] : cases) {
        EXPECT_EQ(run(prelude + chunk), expected) << chunk;
    }
    // The count is still 2, so the refused calls released nothing, not even the one that had f
    // below the table.
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_EQ(run(prelude + "return mt.__call(f, 'direct')"), "direct");

    // Released by a script while still reachable: later calls fail, the handle goes once.
    EXPECT_EQ(run(prelude + "mt.__gc(f) mt.__gc(f) return pcall(f, 'x')"),
              "false|exported function called after its release");
    // The release happens at the __gc call, without waiting for a collection. The second __gc did
    // nothing, and closing the state afterwards must not release the handle again.
    EXPECT_EQ(token.use_count(), 1);
    closeState(state);
    EXPECT_EQ(token.use_count(), 1);
}

// Walks the registry as a script could and calls each function found there with and without an
// argument. Both calls have to fail, and exactly one such function exists.
TEST_F(LuaModded, TheBindingsInternalFunctionRefusesScriptCalls) {
    EXPECT_EQ(run("local seen = {} for k, v in pairs(debug.getregistry()) do"
                  " if type(v) == 'function' then"
                  " local ok1, m1 = pcall(v, k) local ok2, m2 = pcall(v) seen[#seen + 1] = tostring(ok1 or ok2) .. ':' .. m1"
                  " end end return #seen, seen[1]"),
              "1|false:internal function of the Lua binding called directly");
    // The refused calls must not disturb later pushes by the host.
    pushString(state, "still working");
    EXPECT_EQ(toString(state, -1), "still working");
}

TEST_F(LuaModded, AHandleReleasedDuringItsOwnCallStaysValidUntilTheCallEnds) {
    std::string afterwards;
    // The text lives inside the closure, so reading it after the release would touch freed memory
    // if the handle were destroyed while its call is still running.
    registerImportedFunction(state, "release", [&, text = std::string("still here")]() {
        EXPECT_EQ(run("getmetatable(release).__gc(release)"), "");
        afterwards = text;
    });
    EXPECT_EQ(run("release()"), "");
    EXPECT_EQ(afterwards, "still here");
}

// Returns -1 with the message on top, the convention for a failing raw function, so such a
// function can return this result directly.
TEST_F(LuaModded, ArgErrorOutsideAnyCallHasNoPosition) {
    EXPECT_EQ(raiseArgError(state, 2, "number expected, got nil"), -1);
    EXPECT_EQ(getTop(state), 1);
    EXPECT_EQ(toString(state, -1), "bad argument #2 to '?' (number expected, got nil)");
}

}  // namespace
