// One primed halt pass over a halts folder of 10,000 files, beside the floor
// it is measured against: a bare readdir + fstatat loop over the same folder.
//
//   build/default/desktop/app/bench/corvane_halt_watcher_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "app_fixture.h"
#include "halt_watcher.h"
#include "shared_state.h"
#include "test_support.h"

namespace {

using namespace corvane;

// Ten thousand is the folder size both benchmarks read, and the value each reports as its "files"
// counter.
constexpr int kFiles = 10'000;

// Writes 10,000 files named HALT-guardrail<i % 7>-EP-<10000 + i>.md, each holding "halt", under
// the temporary folder's .corvane/halts.
struct HaltsFolder {
  test::TempDir blueprint;
  // Members initialize in declaration order, so blueprint exists before this path is built from
  // it.
  std::filesystem::path halts = blueprint / ".corvane/halts";

  HaltsFolder() {
    std::filesystem::create_directories(halts);
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(halts / ("HALT-guardrail" + std::to_string(i % 7) + "-EP-" +
                             std::to_string(10'000 + i) + ".md"))
          << "halt";
    }
  }
};

// A function-local static: the files are written once, by whichever benchmark asks first, and both
// benchmarks share them.
const HaltsFolder& folder() {
  static const HaltsFolder f;
  return f;
}

void BM_HaltPass(benchmark::State& state) {
  test::HeadlessApp headless;
  headless.backend->create_windows(headless.app.manifest(), {});
  {
    // The watcher reads its folder from this shared state under its mutex, so the path is set the
    // same way.
    auto& watched = headless.app.state<app::WatchedBlueprint>();
    std::lock_guard lock(watched.mutex);
    watched.blueprint_dir = folder().blueprint.path();
  }
  app::HaltWatcher watcher(headless.app);
  watcher.pass();  // primes: every later pass finds the same files
  // Each timed pass still lists and stats every file, but announces nothing, because each write
  // time equals the one the priming pass stored.
  for (auto _ : state) watcher.pass();
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_HaltPass)->Unit(benchmark::kMillisecond);

void BM_BareListing(benchmark::State& state) {
  const std::string path = folder().halts.string();
  for (auto _ : state) {
    DIR* dir = ::opendir(path.c_str());
    std::int64_t newest = 0;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
      struct stat st;
      // Like the watcher, this loop skips entries it cannot stat; unlike the watcher, it also
      // counts "." and "..".
      if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
      ++count;
      newest = std::max<std::int64_t>(newest, st.st_mtim.tv_sec);
    }
    ::closedir(dir);
    // Without these, the optimizer could drop the unused count and time, and with them part of the
    // loop being measured.
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(newest);
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
