#pragma once
// The per-user and per-installation folders, as a Linux desktop places them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shellkit {

// The variables the per-user folders come from; unset or empty is the same.
struct UserFolders {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  // Read from the process environment now.
  static UserFolders from_process();
};

class PathResolver {
 public:
  PathResolver(std::string identifier, UserFolders folders)
      : identifier_(std::move(identifier)), folders_(std::move(folders)) {}
  // For callers without folders of their own: the process environment, read now.
  explicit PathResolver(std::string identifier)
      : PathResolver(std::move(identifier), UserFolders::from_process()) {}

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
  std::optional<std::filesystem::path> xdg_dir(const std::optional<std::string>& value,
                                               const char* fallback) const;

  std::string identifier_;
  UserFolders folders_;
};

std::optional<std::filesystem::path> current_executable();

}  // namespace corvane::shellkit
