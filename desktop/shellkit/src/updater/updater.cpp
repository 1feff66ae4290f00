/*
 * Ties the updater together. build validates the settings once, and check downloads and parses the
 * feed and reports a newer version. download_and_install fetches the package, verifies its
 * signature with the configured key, and only then replaces the installed executable.
 * exec_executable starts the installed program in place of the current process.
 */
#include "corvane/shellkit/updater.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "corvane/base/errno_text.h"
#include "corvane/shellkit/process.h"
#include "corvane/shellkit/updater_feed.h"
#include "corvane/shellkit/updater_install.h"

namespace corvane::shellkit {

Result<Updater> Updater::build(const UpdaterSettings& settings, const SemVer& current_version,
                               std::filesystem::path install_path, UpdaterLimits limits) {
  // Only the first endpoint is checked and used.
  if (settings.endpoints.empty()) return Error{"no update endpoint is configured"};
  if (auto allowed = check_download_address(settings.endpoints.front()); !allowed)
    return Error{"the update endpoint is unusable: " + allowed.message()};
  if (settings.pubkey.empty()) return Error{"no update public key is configured"};
  // The setting holds Base64 of a whole minisign public key file, which is then parsed.
  auto key = decode_updater_public_key(settings.pubkey);
  if (!key) return Error{"the update public key is unusable: " + key.message()};
  if (install_path.empty()) return Error{"the installed executable's path is unknown"};
  Updater updater;
  updater.endpoint_ = settings.endpoints.front();
  updater.key_ = *key;
  updater.current_ = current_version;
  updater.install_path_ = std::move(install_path);
  updater.limits_ = limits;
  return updater;
}

Result<std::optional<AvailableUpdate>> Updater::check(std::stop_token stop) const {
  auto response = TRY(download(endpoint_, limits_.feed, stop));
  if (response.status < 200 || response.status > 299) {
    return Error{"update feed " + url_for_messages(endpoint_) +
                 " answered with status: " + std::to_string(response.status)};
  }
  std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  auto release = TRY(parse_update_feed(text, updater_platform_key()));
  // An equal or lower feed version gives an empty optional, so the same version is never installed
  // again.
  if (compare_precedence(release.version, current_) <= 0) return std::optional<AvailableUpdate>{};
  return std::optional<AvailableUpdate>{
      AvailableUpdate{release.version, release.package_url, release.minisig}};
}

Status Updater::download_and_install(const AvailableUpdate& update, std::stop_token stop) const {
  auto response = TRY(download(update.package_url, limits_.package, stop));
  if (response.status < 200 || response.status > 299)
    return Error{"Download request failed with status: " + std::to_string(response.status)};
  // Verified in memory: nothing is written beside the executable before this.
  std::span<const std::uint8_t> bytes(response.body);
  if (auto verified = verify_minisign(key_, update.minisig, bytes); !verified)
    return Error{"the update package's signature does not verify: " + verified.message()};
  // This is the last point where stop is honoured; replace_executable is not interrupted once it
  // has started.
  if (stop.stop_requested()) return Error{"stopped before the install"};
  return replace_executable(install_path_, bytes);
}

Status exec_executable(const std::filesystem::path& executable) {
  std::string program = executable.string();
  // The program gets only its own path as argv[0], with no other arguments.
  char* argv[] = {program.data(), nullptr};
  // The new program starts with the standard streams alone, as every child does.
  (void)close_on_exec_from(STDERR_FILENO + 1);
  ::execv(program.c_str(), argv);
  // execv returns only on failure, so reaching this line means errno holds the reason.
  return Error{errno_text(errno)};
}

}  // namespace corvane::shellkit
