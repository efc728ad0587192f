// The fair-use ledger's costs: one record and one pace per call at steady
// state (every upload and download piece pays them), a 180-minute walk, a
// rebuild over a full 30-day window, and loading the largest file.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "helper/fair_use_ledger.h"

namespace {

using mb::helper::FairUseLedger;

constexpr double kT0 = 1767225600;

void BM_RecordAndPace(benchmark::State& state) {
  FairUseLedger ledger;
  double now = kT0;
  for (auto _ : state) {
    now += 0.0001;
    ledger.record(1400, now);
    benchmark::DoNotOptimize(ledger.pace(32768, now, false));
  }
}
BENCHMARK(BM_RecordAndPace);

// A full 30-day window of minutes, one bucket each.
FairUseLedger fullMonth() {
  std::string file = "{\"version\":1,\"buckets\":[";
  const auto first = static_cast<long long>(kT0 / 60) - 43200;
  for (long long m = 0; m <= 43200; ++m) file += (m ? ",[" : "[") + std::to_string(first + m) + ",1000000]";
  return FairUseLedger::load(file + "]}");
}

void BM_Walk180Minutes(benchmark::State& state) {
  const FairUseLedger month = fullMonth();
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = std::make_unique<FairUseLedger>(month);
    ledger->total(mb::helper::kDayWindow, kT0);  // aligned
    state.ResumeTiming();
    benchmark::DoNotOptimize(ledger->total(mb::helper::kDayWindow, kT0 + 180 * 60));
    state.PauseTiming();
    ledger.reset();  // freeing a month of buckets is not the walk's cost
    state.ResumeTiming();
  }
}
// Each timed walk or rebuild needs an untimed copy of a month of buckets,
// which costs far more than the walk itself: a fixed count keeps the run
// short.
constexpr int kMonthIterations = 300;

BENCHMARK(BM_Walk180Minutes)->Iterations(kMonthIterations);

void BM_RebuildFullMonth(benchmark::State& state) {
  const FairUseLedger month = fullMonth();
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = std::make_unique<FairUseLedger>(month);  // unaligned: the first call rebuilds
    state.ResumeTiming();
    benchmark::DoNotOptimize(ledger->total(mb::helper::kDayWindow, kT0));
    state.PauseTiming();
    ledger.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RebuildFullMonth)->Iterations(kMonthIterations);

void BM_Load50000Entries(benchmark::State& state) {
  std::string file = "{\"version\":1,\"buckets\":[";
  for (int m = 0; m < 50000; ++m) file += (m ? ",[" : "[") + std::to_string(29400000 + m) + ",123456789]";
  file += "]}";
  for (auto _ : state) benchmark::DoNotOptimize(FairUseLedger::load(file));
}
BENCHMARK(BM_Load50000Entries)->Unit(benchmark::kMillisecond);

}  // namespace
