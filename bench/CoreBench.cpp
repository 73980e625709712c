// Benchmarks of the work done on every page: the printed form of the state
// maps written with each page-load row, its strict parse, and the message box
// put into a page of the size the game serves.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"

namespace {

using namespace tarnwick;

std::map<std::string, std::string> stateMap(int entries) {
    std::map<std::string, std::string> map;
    for (int i = 0; i < entries; ++i) {
        map["variable " + std::to_string(i)] = "value \"" + std::to_string(i * 7) + "\"\n";
    }
    return map;
}

void BM_PrintStateMap(benchmark::State& state) {
    const auto map = stateMap(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(printed(map));
    }
}
BENCHMARK(BM_PrintStateMap)->Arg(10)->Arg(1000);

void BM_ParseStateMap(benchmark::State& state) {
    const std::string text = printed(stateMap(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(parsePrinted<std::map<std::string, std::string>>(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseStateMap)->Arg(10)->Arg(1000);

void BM_ErrorBoxOnPage(benchmark::State& state) {
    std::string page;
    while (page.size() < 150'000) {
        page += "<tr><td>line of a game page</td></tr>\n";
    }
    page += "a<div style='overflow: auto'><center><table>x</table></center></div></body></html>\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(add_error_message_to_page("script error", page));
    }
}
BENCHMARK(BM_ErrorBoxOnPage);

}  // namespace
