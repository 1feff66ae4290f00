/*
 * Asks the login shell whether it resolves a command. Only exit 0 with some output counts as
 * found.
 */
#include "installers/command_on_path.h"

#include "installers/installer_process.h"
#include "text.h"

namespace corvane::app::installers {

bool command_on_path(const std::string& name, const InstallEnvironment& env, std::stop_token stop) {
  auto shell = env.raw("SHELL");
  // A SHELL value that is not valid UTF-8 falls back to /bin/sh.
  std::string program = shell && is_valid_utf8(*shell) ? *shell : "/bin/sh";
  auto run =
      run_installer({program, {"-lc", "command -v " + name}, probe_time_limit, ""}, env, stop);
  return run && run->exit_code == 0 && !run->out.empty();
}

}  // namespace corvane::app::installers
