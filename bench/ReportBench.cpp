// The report of a generated 5,000-page and 50,000-page ascension log, with
// pages of 3 to 30 KB and statuses of about 2 KB; each log is written once per run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "LogParser/Report.hpp"
#include "Qel/Concurrent.hpp"
#include "support/GeneratedLog.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::testing;

template <int Pages>
const std::string& generatedLog() {
    static const TempDir dir;
    static const std::string file = [] {
        std::string path = dir.dir() + "ascension.sqlite3";
        writeGeneratedLog(path, Pages, 3, 3000, 30000);
        return path;
    }();
    return file;
}

template <int Pages>
void reportOf(benchmark::State& state) {
    const std::string& file = generatedLog<Pages>();
    for (auto _ : state) {
        const ScopedOutputCapture quiet;
        benchmark::DoNotOptimize(make_log_report(file));
    }
}

void BM_ReportOf5000Pages(benchmark::State& state) { reportOf<5000>(state); }
BENCHMARK(BM_ReportOf5000Pages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReportOf50000Pages(benchmark::State& state) { reportOf<50000>(state); }
BENCHMARK(BM_ReportOf50000Pages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
