/*
 * Turns an InstallerRun into a shell kit bounded-run request, with the install environment's
 * variables as the child's environment. It runs the request on the application's spawner thread. A
 * missing spawner fails the call before anything is spawned.
 */
#include "installers/installer_process.h"

#include "runtime_supervisor.h"

namespace corvane::app::installers {

corvane::Result<shellkit::BoundedRun> run_installer(const InstallerRun& run,
                                                    const InstallEnvironment& env,
                                                    std::stop_token stop) {
  // Installer children die with the desktop: only the spawner thread forks them.
  if (!env.spawner) return corvane::Error{std::string(kNoSpawner)};
  shellkit::BoundedRunRequest request;
  request.spawn.program = run.program;
  request.spawn.args = run.args;
  request.spawn.env.emplace(env.vars.variables().begin(), env.vars.variables().end());
  request.time_limit = run.time_limit;
  request.watch = run.watch;
  return shellkit::run_bounded(std::move(request), *env.spawner, std::move(stop));
}

}  // namespace corvane::app::installers
