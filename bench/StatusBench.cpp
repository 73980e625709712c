// The readers of one page's status: the state key, the state and log database
// file names, the form-token check, and a script's status and inventory
// queries. "Text" hands each reader the bare reply text, so each parses it
// (as a reply from outside an epoch is read); "Epoch" puts the reply, checked
// as the status query checks it, into a fresh status epoch that every reader
// shares, and the scripts' queries build its document once.
// "EpochWithoutScripts" has only the proxy's own readers, which read a plain
// reply without a document.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Qel/Api.hpp"
#include "Qel/Json.hpp"
#include "StatusObject.hpp"
#include "proxy/RequestContext.hpp"

namespace {

using namespace tarnwick;

// The readers of the proxy itself, without the scripts' status and inventory queries.
void readOnePagesKeys(const RefType& ref) {
    const ApiInfo key = getApiInfo(ref);
    benchmark::DoNotOptimize(key.characterName());
    benchmark::DoNotOptimize(key.ascensionNumber());
    benchmark::DoNotOptimize(key.daysThisRun());
    benchmark::DoNotOptimize(getApiInfo(ref).characterName());
    const ApiInfo logFile = getApiInfo(ref);
    benchmark::DoNotOptimize(logFile.characterName());
    benchmark::DoNotOptimize(logFile.ascensionNumber());
    benchmark::DoNotOptimize(getApiInfo(ref).pwd());
}

void readOnePagesStatus(const RefType& ref) {
    readOnePagesKeys(ref);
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

template <void (*Readers)(const RefType&)>
void BM_StatusReadersOfAPage_Epoch(benchmark::State& state) {
    const std::string text = tarnwick::bench::statusObject();
    RefType ref;
    ref.processingStuff.statusAction = cachedStatus;
    ref.otherStuff.sessionData.statusCache = std::make_shared<Cell<StatusMailbox>>(statusEpochWith(std::nullopt));
    for (auto _ : state) {
        const StatusReply reply(text);
        benchmark::DoNotOptimize(reply.isPlainObject() || reply.object());
        ref.otherStuff.sessionData.statusCache->set(statusEpochWith(reply));
        Readers(ref);
    }
}
BENCHMARK(BM_StatusReadersOfAPage_Epoch<readOnePagesStatus>)->Name("BM_StatusReadersOfAPage_Epoch")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusReadersOfAPage_Epoch<readOnePagesKeys>)
    ->Name("BM_StatusReadersOfAPage_EpochWithoutScripts")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
