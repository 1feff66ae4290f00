/*
 * Dispatches on the first argument to dial mode, serve mode or the version line. A missing or
 * unknown mode gives exit code 2; otherwise the chosen mode's result is the exit code.
 */
#include "cli.h"

#include "corvane/base/diagnostics.h"
#include "dial_mode.h"
#include "mesh/mesh.h"
#include "serve_mode.h"
#include "text.h"
#include "token.h"
#include "write_all.h"

namespace corvane::tunnel {

// This is checked at compile time, so the token name and the mesh layer's short name cannot drift
// apart.
static_assert(kMeshName == mesh::kShortName,
              "the token prefix is formed from the mesh layer's name");

std::string version_line() {
  return std::string(kProgramName) + " " + kProgramVersion + " (" + std::string(mesh::kShortName) +
         " " + std::string(mesh::source_revision()) + ")\n";
}

int run_tunnel(const std::vector<std::string>& args) {
  if (args.empty()) {
    diagnostic_line("usage: corvane-tunnel <dial|serve|version> [flags]");
    return 2;
  }
  const std::string& mode = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (mode == "dial") {
    DialContext context = process_dial_context();
    return run_dial(rest, context);
  }
  if (mode == "serve") return run_serve(rest);
  if (mode == "version") {
    write_all(1, version_line());
    return 0;
  }
  diagnostic_line("unknown mode " + quote(mode) + "; expected dial|serve|version");
  return 2;
}

}  // namespace corvane::tunnel
