// The text-log writer: a page's worth of lines (timing, HTTP, retrieval and
// Lua-log lines) queued at once and written by the writer thread, in a
// temporary working directory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Logging.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace tarnwick;

struct Writer {
    tarnwick::testing::TempDir dir;
    LogChan chan = std::make_shared<Channel<LogAction>>();
    RefType ref;
    Writer() {
        std::filesystem::current_path(dir.path());
        ref.logStuff.logChan = chan;
        ref.logStuff.httpLogChan = chan;
        ref.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
        spawn("log writer", [chan = chan] { runLogWriter(chan); });
    }
};

void BM_TextLogLinesOfAPage(benchmark::State& state) {
    static Writer* const writer = new Writer;
    const RefType& ref = writer->ref;
    const auto lines = static_cast<int>(state.range(0));
    const Uri uri = Uri::parseReference("/adventure.php?snarfblat=100").value();
    for (auto _ : state) {
        for (int i = 0; i < lines; i += 4) {
            append_timing_log(ref, "  [2024-01-02 03:04:05.123456 UTC     :>] run page script");
            write_http_log(ref, "/adventure.php?snarfblat=100", UtcTime{0}, UtcTime{1'000'000});
            log_file_retrieval(ref, uri, std::optional<ParamList>{});
            lua_log_line(ref, "tarnwick_get_status", [] {});
        }
        OneShot<void> written;
        queue_log_action(ref, [promise = written.promise] { promise->set_value(); });
        written.future.wait();
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_TextLogLinesOfAPage)->Arg(60)->Unit(benchmark::kMicrosecond);

// The caller's cost of one timed section (its two timing-log lines), with the
// writer thread writing them meanwhile.
void BM_TimedSection(benchmark::State& state) {
    static Writer* const writer = new Writer;
    const RefType& ref = writer->ref;
    for (auto _ : state) {
        log_time_interval(ref, "run lua code: scripts/printer.lua", [] {});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimedSection);

}  // namespace
