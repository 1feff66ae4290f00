// The generated C++ of an asset table: compressed entries in slot order, the perfect
// hash's seed and displacements, and the content-security hash sources.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "corvane/base/result.h"
#include "source_files.h"

namespace corvane::assets::gen {

struct TableOptions {
  // Qualified name of the function that returns the table, e.g. "corvane::assets::embedded_assets".
  std::string function_name;
  int quality = 11;
};

struct GeneratedTable {
  std::string source;
  std::size_t entry_count = 0;
  std::size_t file_bytes = 0;
  std::size_t compressed_bytes = 0;
  std::vector<std::string> global_hash_sources;
};

Result<GeneratedTable> generate_table_source(const std::vector<SourceFile>& files,
                                             const TableOptions& options);

// `bytes` as the body of a C++ string literal that the compiler reads back unchanged.
std::string escape_literal(std::string_view bytes);

}  // namespace corvane::assets::gen
