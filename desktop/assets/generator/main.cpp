// corvane_asset_gen --input FOLDER --output FILE.cpp --function NAME [--quality 0..11]
// Turns every file below FOLDER into the C++ of an embedded asset table.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "corvane/base/diagnostics.h"
#include "source_files.h"
#include "table_source.h"

namespace {

// Returns exit code 2, so each caller can return it straight from main.
int usage() {
  corvane::diagnostic_text(
      "usage: corvane_asset_gen --input FOLDER --output FILE.cpp --function NAME "
      "[--quality 0..11]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::assets::gen;
  corvane::set_diagnostics_prefix("corvane_asset_gen: ");
  std::string input;
  std::string output;
  TableOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so an option in last place with nothing after it is a usage
    // error.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--input") {
      input = value;
    } else if (arg == "--output") {
      output = value;
    } else if (arg == "--function") {
      options.function_name = value;
    } else if (arg == "--quality") {
      // The whole text must parse and fall within 0..11. "9x" fails the end check and "12" fails
      // the range check. Without --quality, the value TableOptions starts with is used.
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), options.quality);
      if (ec != std::errc() || end != value.data() + value.size() || options.quality < 0 ||
          options.quality > 11) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  // The input, output and function name are required.
  if (input.empty() || output.empty() || options.function_name.empty()) return usage();

  const auto start = std::chrono::steady_clock::now();
  const auto files = read_source_files(input);
  if (!files.is_ok()) {
    corvane::diagnostic_line(files.message());
    return 1;
  }
  const auto table = generate_table_source(files.value(), options);
  if (!table.is_ok()) {
    corvane::diagnostic_line(table.message());
    return 1;
  }
  // The table is written next to the output under a ".part" name, then renamed over the output.
  const std::string partial = output + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << table.value().source;
    // The flush result also catches a file that failed to open, since the stream is then already
    // in a failed state.
    if (!out.flush()) {
      corvane::diagnostic_line("cannot write " + partial);
      return 1;
    }
  }
  // A half-written table must never look up to date to the build.
  if (std::rename(partial.c_str(), output.c_str()) != 0) {
    corvane::diagnostic_line("cannot replace " + output);
    return 1;
  }
  // The time covers reading, compressing and writing the table.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // The summary goes to standard output, and failures go through the diagnostics prefix.
  std::cout << "corvane_asset_gen: " << table.value().entry_count << " files, "
            << table.value().file_bytes << " bytes, " << table.value().compressed_bytes
            << " compressed, " << table.value().global_hash_sources.size()
            << " script hash sources, " << ms << " ms\n";
  return 0;
}
