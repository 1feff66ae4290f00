#pragma once
// The platform updater: built from the manifest's endpoint and public key, it
// asks the feed for a newer version, downloads the package for this platform,
// verifies its minisign signature in memory and only then replaces the
// installed executable. Restarting is `exec` of the installed file.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "corvane/base/result.h"
#include "corvane/shellkit/manifest.h"
#include "corvane/shellkit/semver.h"
#include "corvane/shellkit/updater_http.h"
#include "corvane/shellkit/updater_minisign.h"

namespace corvane::shellkit {

struct AvailableUpdate {
  SemVer version;
  std::string package_url;
  std::string minisig;
};

struct UpdaterLimits {
  DownloadLimits feed{.max_bytes = 1 << 20,
                      .connect_timeout = std::chrono::seconds(15),
                      .total_timeout = std::chrono::seconds(30)};
  DownloadLimits package{.max_bytes = std::size_t{512} << 20,
                         .connect_timeout = std::chrono::seconds(15),
                         .total_timeout = std::chrono::seconds(900),
                         .low_speed_time = std::chrono::seconds(60)};
};

class Updater {
 public:
  // Fails when the manifest names no usable feed address or key.
  static Result<Updater> build(const UpdaterSettings& settings, const SemVer& current_version,
                               std::filesystem::path install_path, UpdaterLimits limits = {});

  // Nothing when the feed's version is not newer than the current one. Both
  // transfers end soon after `stop`, as an error; a stop before the install
  // leaves the old executable as it was and nothing beside it.
  Result<std::optional<AvailableUpdate>> check(std::stop_token stop = {}) const;
  // Downloads, verifies and installs; the old executable stays on any error.
  Status download_and_install(const AvailableUpdate& update, std::stop_token stop = {}) const;

  const std::filesystem::path& install_path() const { return install_path_; }

 private:
  Updater() = default;
  std::string endpoint_;
  MinisignPublicKey key_;
  SemVer current_;
  std::filesystem::path install_path_;
  UpdaterLimits limits_;
};

// Replaces this process with `executable`; returns only when that fails.
Status exec_executable(const std::filesystem::path& executable);

}  // namespace corvane::shellkit
