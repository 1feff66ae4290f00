/*
 * Walks a folder recursively, following directory symlinks, reads the bytes of each regular file
 * it finds, and returns them keyed by their slash-joined path below the folder, sorted by key.
 * read_file does the reading for each file the walk reaches; a failure of the directory iterator
 * turns the whole result into an Error.
 */
#include "source_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvane::assets::gen {
namespace {

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{"cannot open " + file.string()};
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Reaching the end sets eofbit and failbit as a matter of course, so only badbit counts as a
  // read error.
  if (in.bad()) return Error{"cannot read " + file.string()};
  return bytes;
}

}  // namespace

Result<std::vector<SourceFile>> read_source_files(const std::filesystem::path& folder) {
  std::error_code ec;
  // A missing path, a path that is not a directory and a failed status query all end here alike.
  if (!std::filesystem::is_directory(folder, ec)) {
    return Error{"no such folder: " + folder.string()};
  }
  std::vector<SourceFile> files;
  auto it = std::filesystem::recursive_directory_iterator(
      folder, std::filesystem::directory_options::follow_directory_symlink, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string key;
    // Example: folder/assets/x.js gives the parts "assets" and "x.js", so the key is
    // "/assets/x.js", with forward slashes on every platform.
    for (const auto& part : std::filesystem::relative(it->path(), folder, ec)) {
      key += '/';
      key += part.generic_string();
    }
    files.push_back({std::move(key), TRY(read_file(it->path()))});
  }
  if (ec) return Error{"cannot list " + folder.string() + ": " + ec.message()};
  // Plain std::string comparison, so keys sort by byte value: "/assets/…" comes before
  // "/index.html".
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

}  // namespace corvane::assets::gen
