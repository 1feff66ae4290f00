// corvane-tunnel: publishes a local port over the mesh network (serve) or
// reaches a published one (dial). See README.md.
#include <signal.h>

#include <string>
#include <vector>

#include "cli.h"
#include "corvane/base/diagnostics.h"

int main(int argc, char** argv) {
  // A parent that stops reading must not kill us through a write; failed
  // writes are ignored instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Plain lines: each text says itself what it is about.
  corvane::set_diagnostics_prefix("");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Each mode has ended its threads and connections by the time it returns.
  return corvane::tunnel::run_tunnel(args);
}
