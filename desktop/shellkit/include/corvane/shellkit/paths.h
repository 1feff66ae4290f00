#pragma once
// The per-user and per-installation folders, as a Linux desktop places them.
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::shellkit {

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  // $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
  std::optional<std::filesystem::path> app_data_dir() const;
  // XDG_DOCUMENTS_DIR from the user-dirs file, else (also when it names home
  // itself, the usual "turned off") the XDG default ~/Documents; nothing
  // without a home folder.
  std::optional<std::filesystem::path> document_dir() const;
  std::optional<std::filesystem::path> home_dir() const;
  // The folder of the running executable.
  std::optional<std::filesystem::path> resource_dir() const;

 private:
  std::string identifier_;
};

std::optional<std::filesystem::path> current_executable();

}  // namespace corvane::shellkit
