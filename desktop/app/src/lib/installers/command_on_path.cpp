#include "installers/command_on_path.h"

#include "installers/bounded_run.h"
#include "text.h"

namespace corvane::app::installers {

bool command_on_path(const std::string& name, const InstallEnvironment& env, std::stop_token stop) {
  auto shell = env.raw("SHELL");
  BoundedRunRequest request;
  request.program = shell && is_valid_utf8(*shell) ? *shell : "/bin/sh";
  request.args = {"-lc", "command -v " + name};
  request.time_limit = std::chrono::seconds(10);
  auto run = run_bounded(request, env, stop);
  return run && run->exit_code == 0 && !run->out.empty();
}

}  // namespace corvane::app::installers
