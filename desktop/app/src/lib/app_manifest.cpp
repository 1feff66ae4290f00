#include "app_manifest.h"

#include <cstdlib>
#include <string>

#include "diagnostics.h"
#include "manifest_data.h"
#include "waiting_page.h"

namespace corvane::app {
namespace {

[[noreturn]] void broken_build(const char* what) {
  log_line(std::string("invalid compiled-in manifest: ") + what);
  std::abort();
}

}  // namespace

shellkit::AppManifest build_app_manifest(shellkit::LocalOriginResolver assets) {
  shellkit::AppManifest manifest;
  fill_manifest_constants(manifest);
  auto version = shellkit::parse_semver(manifest_version_text());
  if (!version) broken_build("version");
  manifest.package.version = *version;
  auto dev_url = manifest_dev_url();
  if (!(dev_url.starts_with("http://") || dev_url.starts_with("https://")))
    broken_build("development URL");
  // Every window is on the interface's background from its first frame; the
  // main one waits on a page of our own until the runtime answers.
  for (auto& window : manifest.config.windows) {
    window.background_color = std::string(kInterfaceBackground);
    if (window.label == "main") window.url = std::string(kWaitingPage);
  }
  for (const auto& grant : manifest.permissions.grants) {
    if (grant.windows.empty()) broken_build("grant window pattern");
  }
  manifest.assets = std::move(assets);
  return manifest;
}

}  // namespace corvane::app
