// A request context with what the script host uses (log channels, timing
// depth, the session's cache of Lua instances) and nothing else; for the
// tests and benchmarks of the script host.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Qel/Concurrent.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick::testing {

// Its log lines go to logChan, where nothing runs them.
[[nodiscard]] inline RefType scriptRef(const LogChan& logChan) {
    RefType ref;
    ref.logStuff.logChan = logChan;
    ref.logStuff.httpLogChan = logChan;
    ref.logStuff.logBuffer = std::make_shared<Mailbox<std::vector<std::string>>>(std::vector<std::string>{});
    ref.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
    ref.otherStuff.sessionData.luaInstances = std::make_shared<Cell<std::map<LuaInstanceKey, LockedLuaInstance>>>();
    return ref;
}

}  // namespace tarnwick::testing
