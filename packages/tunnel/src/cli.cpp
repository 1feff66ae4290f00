#include "cli.h"

#include <unistd.h>

#include <string_view>

#include "dial_mode.h"
#include "mesh/mesh.h"
#include "serve_mode.h"
#include "text.h"
#include "token.h"

namespace corvane::tunnel {
namespace {

static_assert(kMeshName == mesh::kShortName,
              "the token prefix is formed from the mesh layer's name");

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string version_line() {
  return std::string(kProgramName) + " " + kProgramVersion + " (" + std::string(mesh::kShortName) +
         " " + std::string(mesh::source_revision()) + ")\n";
}

int run_tunnel(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_fd(2, "usage: corvane-tunnel <dial|serve|version> [flags]\n");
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
    write_fd(1, version_line());
    return 0;
  }
  write_fd(2, "unknown mode " + quote(mode) + "; expected dial|serve|version\n");
  return 2;
}

}  // namespace corvane::tunnel
