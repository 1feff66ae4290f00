// corvane_desktop: the GTK backend with the embedded web interface.
#include <optional>
#include <variant>

#include "corvane/assets/embedded_assets.h"
#include "corvane/shellkit/gtk_backend.h"
#include "lib/environment.h"
#include "lib/startup.h"

int main() {
  auto assets =
      [](std::string_view path) -> std::variant<corvane::shellkit::LocalResponse, std::string> {
    auto served = corvane::assets::serve_local_request(corvane::assets::embedded_assets(), path);
    if (auto* failure = std::get_if<std::string>(&served)) return *failure;
    auto& asset = std::get<corvane::assets::ServedAsset>(served);
    return corvane::shellkit::LocalResponse{std::move(asset.key), std::move(asset.mime_type),
                                            std::move(asset.bytes)};
  };
  auto env = corvane::app::Environment::from_process();
  std::optional<corvane::shellkit::UpdaterSettings> updater;
#ifdef CORVANE_TEST_UPDATER_SETTINGS
  // Test builds only: the update e2e test hands in its loopback feed and the
  // key it made for this run. The shipped program has no such override.
  if (auto feed = env.raw("CORVANE_TEST_UPDATER_FEED")) {
    updater = corvane::shellkit::UpdaterSettings{
        {*feed}, env.raw("CORVANE_TEST_UPDATER_PUBKEY").value_or("")};
  }
#endif
  return corvane::app::run_app(corvane::shellkit::make_gtk_backend(), assets, std::move(env),
                               updater);
}
