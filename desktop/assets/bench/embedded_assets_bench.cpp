// Prints the embedded table's size and the cost of building its hash, finding a key
// and serving the start page and the largest asset.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvane/assets/embedded_assets.h"

namespace {

using corvane::assets::AssetEntry;
using corvane::assets::embedded_assets;

// Starts from the first entry, so the table must not be empty. Only a strictly larger size
// replaces the current pick, so among equal sizes the earliest entry wins.
const AssetEntry& largest_entry() {
  const AssetEntry* largest = &embedded_assets().entries().front();
  for (const AssetEntry& e : embedded_assets().entries()) {
    if (e.size > largest->size) largest = &e;
  }
  return *largest;
}

// Each iteration rebuilds the hash over every key, and DoNotOptimize keeps the result from being
// discarded. The "keys" counter shows how many keys went in.
void BM_BuildPerfectHash(benchmark::State& state) {
  std::vector<std::string_view> keys;
  for (const AssetEntry& e : embedded_assets().entries()) keys.push_back(e.key);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::assets::build_perfect_hash(keys));
  state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_BuildPerfectHash);

// The largest entry's key is taken from the table itself, so this lookup finds an entry.
void BM_FindHit(benchmark::State& state) {
  const std::string_view key = largest_entry().key;
  for (auto _ : state) benchmark::DoNotOptimize(embedded_assets().find(key));
}
BENCHMARK(BM_FindHit);

void BM_FindMiss(benchmark::State& state) {
  std::string key(largest_entry().key);
  // Changes only the last character, to 'x', or to 'y' if it already was 'x'. For example
  // "/app.js" becomes "/app.jx", so the key differs from the largest entry's key.
  key.back() = key.back() == 'x' ? 'y' : 'x';
  for (auto _ : state) benchmark::DoNotOptimize(embedded_assets().find(key));
}
BENCHMARK(BM_FindMiss);

// Throughput is reckoned from the size of the "/index.html" entry per iteration while the request
// asks for "/". The lookup below dereferences its result, so that entry must exist.
void BM_ServeStartPage(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::assets::serve_local_request(embedded_assets(), "/"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(embedded_assets().find("/index.html")->size));
}
BENCHMARK(BM_ServeStartPage);

// The label names the asset measured, and results are shown in microseconds.
void BM_ServeLargestAsset(benchmark::State& state) {
  const AssetEntry& largest = largest_entry();
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::assets::serve_local_request(embedded_assets(), largest.key));
  }
  state.SetLabel(std::string(largest.key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(largest.size));
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

}  // namespace

// Sums the files' uncompressed sizes and the compressed sizes and prints the totals before any
// benchmark runs. benchmark::Initialize then reads the benchmark flags from argc and argv.
int main(int argc, char** argv) {
  std::size_t files = 0;
  std::size_t compressed = 0;
  for (const AssetEntry& e : embedded_assets().entries()) {
    files += e.size;
    compressed += e.compressed.size();
  }
  std::printf(
      "embedded table: %zu entries, %zu bytes of files, %zu bytes compressed, "
      "%zu script hash sources; built with the program, nothing at start-up\n",
      embedded_assets().entries().size(), files, compressed,
      embedded_assets().global_hash_sources().size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
