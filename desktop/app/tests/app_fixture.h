#pragma once
// The desktop's application on the headless backend, with an Environment the
// test gives (the process's own, without any CORVANE_ variable, plus changes).
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_manifest.h"
#include "corvane/shellkit/headless_backend.h"
#include "environment.h"
#include "runtime_supervisor.h"
#include "startup.h"

namespace corvane::test {

using EnvChanges = std::initializer_list<std::pair<std::string, std::optional<std::string>>>;

inline app::Environment test_environment(EnvChanges changes = {}) {
  auto base = app::Environment::from_process();
  app::Environment::Variables kept;
  for (const auto& [name, value] : base.variables()) {
    if (!name.starts_with("CORVANE_")) kept.emplace_back(name, value);
  }
  app::Environment env(std::move(kept), base.working_dir());
  for (const auto& [name, value] : changes) env = env.with(name, value);
#ifdef SUBREAPER
  env.subreaper = SUBREAPER;
#else
  env.subreaper.reset();
#endif
  return env;
}

struct HeadlessApp {
  std::shared_ptr<shellkit::HeadlessBackend> backend =
      std::make_shared<shellkit::HeadlessBackend>();
  shellkit::App app;

  // The spawner runs from the start, as setup starts it first: tests that use
  // the app without setting it up start children too.
  explicit HeadlessApp(app::Environment env = test_environment())
      : app(app::make_app_builder(std::move(env)).build(app::build_app_manifest({}), backend)) {
    app::supervisor(app).start_spawner();
  }
  ~HeadlessApp() { app::supervisor(app).shutdown(); }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;
};

}  // namespace corvane::test
