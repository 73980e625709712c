// Benchmarks of the script host: a call on a session's cached instance with a
// page of the size the game serves, and the cost of the CPU-time hook on a
// script that loops over that page.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Lua/Runners.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"
#include "support/ScriptRef.hpp"

namespace {

using namespace tarnwick;

std::string gamePage(std::size_t size) {
    std::string page = "<html><body><table>\n";
    while (page.size() < size) {
        page += "<tr><td><a href=\"inv_use.php?which=3&whichitem=" + std::to_string(page.size()) +
                "\">use</a> a line of a game page</td></tr>\n";
    }
    return page + "</table></body></html>\n";
}

// A working directory with scripts/, and a request of a session whose state
// is loaded, so that script calls use the session's cached instances. Its log
// lines are dropped.
class ScriptSession {
public:
    ScriptSession() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
        directory_ = mkdtemp(pattern.data());
        std::filesystem::current_path(directory_);
        std::filesystem::create_directory("scripts");
        ref.stateValid = true;
    }
    ~ScriptSession() {
        ref.otherStuff.sessionData.luaInstances->set({});
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
    }
    ScriptSession(const ScriptSession&) = delete;
    ScriptSession& operator=(const ScriptSession&) = delete;

    static void writeScript(const std::string& name, const std::string& text) {
        std::ofstream("scripts/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    void dropLogLines() {
        while (logChan_->tryRead()) {
        }
    }

private:
    std::filesystem::path previous_ = std::filesystem::current_path();
    std::filesystem::path directory_;
    LogChan logChan_ = std::make_shared<Channel<LogAction>>();

public:
    RefType ref = tarnwick::testing::scriptRef(logChan_);
};

void processPage(benchmark::State& state, const std::string& script) {
    ScriptSession session;
    session.writeScript("process-page.lua", script);
    const std::string page = gamePage(60'000);
    const Uri uri = mkuri("/inventory.php?which=3");
    const ParamList params{{"which", "3"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_process_page_lua(session.ref, uri, uri, page, params));
        session.dropLogLines();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}

// The sample pass-through script on a 60 KB page.
void BM_CachedScriptCall(benchmark::State& state) {
    processPage(state, "return function(vars) return vars.text end");
}
BENCHMARK(BM_CachedScriptCall);

// Scripts that loop over the page. With the argument 0 they remove the
// CPU-time hook first, so the two runs differ by the hook's cost alone.
std::string loopingScript(const benchmark::State& state, const std::string& body) {
    return "return function(vars)\n" + std::string(state.range(0) == 0 ? "debug.sethook()\n" : "") +
           "  local t, n = vars.text, 0\n" + body + "  return tostring(n)\nend\n";
}

// Every byte read in Lua: the most instructions per byte, the hook's worst case.
void BM_ScriptLoopingOverThePageBytes(benchmark::State& state) {
    processPage(state, loopingScript(state, "  for i = 1, #t do if t:byte(i) == 60 then n = n + 1 end end\n"));
}
BENCHMARK(BM_ScriptLoopingOverThePageBytes)->ArgName("hook")->Arg(0)->Arg(1);

// The page's lines matched with the string library, as scripts mostly do.
void BM_ScriptLoopingOverThePageLines(benchmark::State& state) {
    processPage(state, loopingScript(state, "  for line in t:gmatch('[^\\n]+') do\n"
                                            "    local id = line:match('whichitem=(%d+)')\n"
                                            "    if id and line:find('use', 1, true) then n = n + 1 end\n"
                                            "  end\n"));
}
BENCHMARK(BM_ScriptLoopingOverThePageLines)->ArgName("hook")->Arg(0)->Arg(1);

}  // namespace
