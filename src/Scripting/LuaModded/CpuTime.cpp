// The bound on the CPU time of Lua code: a count hook, installed in every new
// state and inherited by the coroutines made in it, reads the thread's CPU
// clock every hookInterval instructions while a CpuTimeLimit is alive on the
// thread. Past the limit it raises at every instruction from then on, so a
// script that catches the error with pcall, or runs in a coroutine, meets it
// again at once and the error reaches the host's own protected call.
#include <time.h>

#include <cstdint>
#include <cstdio>

#include "Qel/UtilTypes.hpp"
#include "Scripting/LuaModded/Internal.hpp"

namespace tarnwick {

namespace {

// Instructions between two reads of the clock: a read costs about a system
// call, far below a percent of what this many instructions take.
constexpr int hookInterval = 100'000;

// The clock is first read at the first hook of a limit, not when the limit
// begins, so a call that ends sooner costs no read at all; the time before
// that first hook (one interval) goes uncounted.
using ThreadLimit = CpuTimeLimit::Bound;

thread_local ThreadLimit activeLimit;

std::int64_t threadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool overLimit(ThreadLimit& limit) {
    if (!limit.armed) {
        return false;
    }
    const std::int64_t now = threadCpuNanos();
    if (!limit.started) {
        limit.started = true;
        limit.deadline = now + limit.limit;
    }
    return now > limit.deadline;
}

extern "C" void cpuTimeHook(lua_State* state, lua_Debug*) {
    ThreadLimit& limit = activeLimit;
    if (!overLimit(limit)) {
        if (lua_gethookcount(state) != hookInterval) {
            // Left at every instruction by an earlier call that ran over.
            lua_sethook(state, cpuTimeHook, LUA_MASKCOUNT, hookInterval);
        }
        return;
    }
    if (lua_gethookcount(state) != 1) {
        lua_sethook(state, cpuTimeHook, LUA_MASKCOUNT, 1);
    }
    char message[128];
    std::snprintf(message, sizeof message, "script stopped: its Lua code used more than %g s of CPU time",
                  static_cast<double>(limit.limit) / 1e9);
    luaL_where(state, 0);
    lua_pushstring(state, message);
    lua_concat(state, 2);
    lua_error(state);
}

}  // namespace

namespace luabinding {

void installCpuTimeHook(lua_State* state) { lua_sethook(state, cpuTimeHook, LUA_MASKCOUNT, hookInterval); }

}  // namespace luabinding

CpuTimeLimit::CpuTimeLimit(LuaState& state, std::chrono::nanoseconds limit)
    : state_(LuaStateAccess::raw(state)), previous_(activeLimit) {
    activeLimit = ThreadLimit{true, false, 0, limit.count()};
}

CpuTimeLimit::~CpuTimeLimit() {
    activeLimit = previous_;
    // A script's own hook (debug.sethook) is left as it is.
    if (lua_gethook(state_) == cpuTimeHook && lua_gethookcount(state_) != hookInterval) {
        lua_sethook(state_, cpuTimeHook, LUA_MASKCOUNT, hookInterval);
    }
}

CpuTimeLimitPause::CpuTimeLimitPause() : paused_(activeLimit) {
    if (paused_.armed && paused_.started) {
        pausedAt_ = threadCpuNanos();
    }
    activeLimit = ThreadLimit{};
}

CpuTimeLimitPause::~CpuTimeLimitPause() {
    if (paused_.armed && paused_.started) {
        paused_.deadline += threadCpuNanos() - pausedAt_;
    }
    activeLimit = paused_;
}

}  // namespace tarnwick
