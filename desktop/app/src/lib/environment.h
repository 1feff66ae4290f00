#pragma once
// The environment the desktop reads, taken once at start-up and passed down.
// Tests build one directly instead of changing the process environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::app {

class Environment {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  Environment() = default;
  Environment(Variables variables, std::filesystem::path working_dir);
  // The process environment, working folder and executable's folder, read now.
  static Environment from_process();

  // Every variable, in the order given: the base of a child's environment.
  const Variables& variables() const { return variables_; }
  const std::filesystem::path& working_dir() const { return working_dir_; }

  // Set to non-empty, valid Unicode text.
  std::optional<std::string> text(std::string_view name) const;
  // Set at all, even to the empty text.
  std::optional<std::string> raw(std::string_view name) const;
  // A folder named by a variable set to anything but the empty text (its bytes
  // as they are, Unicode or not), made absolute against the working folder.
  std::optional<std::filesystem::path> folder(std::string_view name) const;

  std::optional<std::filesystem::path> blueprint() const { return folder("CORVANE_BLUEPRINT"); }
  std::optional<std::filesystem::path> target() const { return folder("CORVANE_TARGET"); }
  std::optional<std::filesystem::path> ui_dist() const { return folder("CORVANE_UI_DIST"); }

  // The process-tree guard program run between the desktop and the runtime;
  // from_process() looks for it beside the executable.
  std::optional<std::filesystem::path> subreaper;

  // A copy with one variable set (or removed, with nothing).
  Environment with(std::string name, std::optional<std::string> value) const;

 private:
  Variables variables_;
  std::filesystem::path working_dir_;
};

}  // namespace corvane::app
