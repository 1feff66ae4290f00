// Reading a folder back for comparison with a generated table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace corvane::assets::testing {

// Maps each regular file below `folder` to its raw bytes. The key is the file's path relative to
// `folder`, with forward slashes and a leading slash, matching the table's keys. Folders and other
// non-regular entries are skipped.
inline std::map<std::string, std::vector<std::uint8_t>> files_below(
    const std::filesystem::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + std::filesystem::relative(e.path(), folder).generic_string()] =
        std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  }
  return files;
}

// Copies the bytes into a string unchanged, so file contents can be compared as text.
inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace corvane::assets::testing
