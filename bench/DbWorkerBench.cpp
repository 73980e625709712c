// Page-load rows through a log database worker: one at a time (each waited
// for) and in bursts (queued together, then waited for); and the memory held
// while a burst of rows waits in the queue.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "Qel/Util.hpp"
#include "TarnwickServer.hpp"

namespace {

using namespace tarnwick;

const std::string insertRow =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

DbParams row() {
    return {"2024-01-02 03:04:05 JST", std::string(600, 's'), std::string(600, 's'), "[]", "[]",
            "0123456789abcdef0123456789abcdef", "/main.php", std::nullopt, "http://game/main.php",
            std::string(20000, 'p')};
}

// A fresh data directory for the benchmark's databases.
struct Directory {
    Directory() {
        path = std::filesystem::temp_directory_path() / ("tarnwick-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("TARNWICK_DIRECTORY", (path.string() + "/").c_str(), 1);
    }
    ~Directory() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

void waitForWorker(DbWorkers& workers, const std::string& file) {
    dbCall<void>(workers, file, [](sqlite3*) {}).wait();
}

void BM_PageLoadRowsInBursts(benchmark::State& state) {
    const Directory directory;
    const ScopedOutputCapture quiet;
    DbWorkers logs(DbWorkers::Kind::Log);
    const std::string file = "Bench-1.ascension-log.sqlite3";
    const DbParams values = row();
    for (auto _ : state) {
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            queueDbAction(logs, file, [&](sqlite3* db) { dbExec(db, insertRow, values); });
        }
        waitForWorker(logs, file);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// A burst of 1 is one row at a time, each waited for.
BENCHMARK(BM_PageLoadRowsInBursts)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

// Bytes held while 10,000 rows wait behind a worker that is kept busy.
void BM_MemoryOfQueuedRows(benchmark::State& state) {
    const Directory directory;
    const ScopedOutputCapture quiet;
    DbWorkers logs(DbWorkers::Kind::Log, DbWorkerSettings{.queueBound = 20000});
    const std::string file = "Bench-1.ascension-log.sqlite3";
    double held = 0;
    for (auto _ : state) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        queueDbAction(logs, file, [released](sqlite3*) { released.wait(); });
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 10000; ++i) {
            queueDbAction(logs, file, [values = row()](sqlite3* db) { dbExec(db, insertRow, values); });
        }
        held = static_cast<double>(mallinfo2().uordblks - before);
        release.set_value();
        waitForWorker(logs, file);
    }
    state.counters["held_bytes"] = held;
}
BENCHMARK(BM_MemoryOfQueuedRows)->Iterations(1)->UseRealTime();

}  // namespace
