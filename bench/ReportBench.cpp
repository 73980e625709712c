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

// A log in SQLite's default 4 KiB pages (as earlier versions wrote them), or
// in the 16 KiB pages of the logs the proxy writes now.
template <int Pages, int PageSize>
const std::string& generatedLog() {
    static const TempDir dir;
    static const std::string file = [] {
        std::string path = dir.dir() + "ascension.sqlite3";
        writeGeneratedLog(path, Pages, 3, 3000, 30000, PageSize);
        return path;
    }();
    return file;
}

template <int Pages, int PageSize = 4096>
void reportOf(benchmark::State& state) {
    const std::string& file = generatedLog<Pages, PageSize>();
    for (auto _ : state) {
        const ScopedOutputCapture quiet;
        benchmark::DoNotOptimize(make_log_report(file));
    }
}

void BM_ReportOf5000Pages(benchmark::State& state) { reportOf<5000>(state); }
BENCHMARK(BM_ReportOf5000Pages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReportOf5000PagesIn16KiBPages(benchmark::State& state) { reportOf<5000, 16384>(state); }
BENCHMARK(BM_ReportOf5000PagesIn16KiBPages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReportOf50000Pages(benchmark::State& state) { reportOf<50000>(state); }
BENCHMARK(BM_ReportOf50000Pages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
