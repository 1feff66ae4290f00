// Reading the folder to embed: every regular file below it, keyed as the page requests it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/base/result.h"

namespace corvane::assets::gen {

struct SourceFile {
  std::string key;  // "/" + the path below the folder, parts joined with "/"
  std::vector<std::uint8_t> bytes;
};

// Sorted by key, so the same folder always gives the same table.
Result<std::vector<SourceFile>> read_source_files(const std::filesystem::path& folder);

}  // namespace corvane::assets::gen
