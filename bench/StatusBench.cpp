// The readers of one page's status: the state key, the state and log database
// file names, the form-token check, and a script's status and inventory
// queries. "Text" hands each reader the bare reply text, so each parses it
// (as a reply from outside an epoch is read); "Epoch" puts the reply, parsed
// once by the status query's check, into a fresh status epoch that every
// reader shares. Both include that check's parse.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Qel/Api.hpp"
#include "Qel/Json.hpp"
#include "StatusObject.hpp"
#include "proxy/RequestContext.hpp"

namespace {

using namespace tarnwick;

void readOnePagesStatus(const RefType& ref) {
    const ApiInfo key = getApiInfo(ref);
    benchmark::DoNotOptimize(key.characterName());
    benchmark::DoNotOptimize(key.ascensionNumber());
    benchmark::DoNotOptimize(key.daysThisRun());
    benchmark::DoNotOptimize(getApiInfo(ref).characterName());
    const ApiInfo logFile = getApiInfo(ref);
    benchmark::DoNotOptimize(logFile.characterName());
    benchmark::DoNotOptimize(logFile.ascensionNumber());
    benchmark::DoNotOptimize(getApiInfo(ref).pwd());
    benchmark::DoNotOptimize(getCharStatusObj(ref));
    benchmark::DoNotOptimize(getInventoryCounts(ref));
}

void BM_StatusReadersOfAPage_Text(benchmark::State& state) {
    const std::string text = tarnwick::bench::statusObject();
    RefType ref;
    ref.processingStuff.statusAction = [&text](const RefType&) { return StatusReply(text); };
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseJson(text));
        readOnePagesStatus(ref);
    }
}
BENCHMARK(BM_StatusReadersOfAPage_Text)->Unit(benchmark::kMicrosecond);

void BM_StatusReadersOfAPage_Epoch(benchmark::State& state) {
    const std::string text = tarnwick::bench::statusObject();
    RefType ref;
    ref.processingStuff.statusAction = cachedStatus;
    ref.otherStuff.sessionData.statusCache = std::make_shared<Cell<StatusMailbox>>(statusEpochWith(std::nullopt));
    for (auto _ : state) {
        const StatusReply reply(text);
        benchmark::DoNotOptimize(reply.object());
        ref.otherStuff.sessionData.statusCache->set(statusEpochWith(reply));
        readOnePagesStatus(ref);
    }
}
BENCHMARK(BM_StatusReadersOfAPage_Epoch)->Unit(benchmark::kMicrosecond);

}  // namespace
