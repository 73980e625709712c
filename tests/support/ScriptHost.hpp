// For tests of the script host: a fresh working directory with `scripts/`, a
// manual clock, captured standard output, and a request context whose log
// lines are queued on a channel of the test's own; logLines() runs them (they
// append to the text logs of the working directory) and reads a log back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Lua/ScriptCall.hpp"
#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/UtilTypes.hpp"
#include "support/ScriptRef.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
inline void PrintTo(const ScriptError& error, std::ostream* out) {
    *out << "ScriptError " << printed(error.message) << " " << printed(error.traceback);
}
}  // namespace tarnwick

namespace tarnwick::testing {

class ScriptHostTest : public ::testing::Test {
protected:
    ScriptHostTest() : scopedClock_(clock_) {
        std::filesystem::current_path(directory_.path());
        std::filesystem::create_directory("scripts");
    }
    // Cached instances hold the ref, which holds the cache: emptying it ends them.
    ~ScriptHostTest() override {
        ref.otherStuff.sessionData.luaInstances->set({});
        std::filesystem::current_path(previous_);
    }

    // Writes scripts/<name>.
    static void writeScript(const std::string& name, const std::string& text) {
        std::ofstream("scripts/" + name, std::ios::binary | std::ios::trunc) << text;
    }

    // The lines of a text log of the working directory once every queued line is written.
    [[nodiscard]] std::vector<std::string> logLines(const std::string& file) {
        while (const auto action = logChan_->tryRead()) {
            (*action)();
        }
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The lines printed since the output mark.
    [[nodiscard]] std::vector<std::string> printedSince(std::size_t mark) const {
        const std::vector<std::string> all = output_.lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }
    [[nodiscard]] std::size_t outputMark() const { return output_.lines().size(); }
    [[nodiscard]] std::vector<std::string> printedLines() const { return output_.lines(); }

    [[nodiscard]] std::map<LuaInstanceKey, LockedLuaInstance> cachedInstances() const {
        return ref.otherStuff.sessionData.luaInstances->get();
    }

private:
    std::filesystem::path previous_ = std::filesystem::current_path();
    TempDir directory_;
    ManualClock clock_;
    ScopedClock scopedClock_;
    ScopedOutputCapture output_;
    LogChan logChan_ = std::make_shared<Channel<LogAction>>();

protected:
    RefType ref = scriptRef(logChan_);
};

}  // namespace tarnwick::testing
