#include "corvane/shellkit/plugins.h"

#include "corvane/shellkit/paths.h"

namespace corvane::shellkit {

Result<std::filesystem::path> ShellPlugin::sidecar_path(std::string_view program) const {
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return Error{"cannot determine the executable's folder"};
  return exe->parent_path() / std::string(program);
}

}  // namespace corvane::shellkit
