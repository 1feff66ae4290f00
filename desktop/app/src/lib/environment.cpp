/*
 * Holds a copy of the environment variables and the working folder, with lookups that differ in
 * what counts as set. from_process fills it from environ and the current folder. raw finds a name;
 * text and folder filter raw's result; with returns a changed copy.
 */
#include "environment.h"

#include <unistd.h>

#include "corvane/shellkit/paths.h"
#include "text.h"

extern char** environ;

namespace corvane::app {

Environment::Environment(Variables variables, std::filesystem::path working_dir)
    : variables_(std::move(variables)), working_dir_(std::move(working_dir)) {}

Environment Environment::from_process() {
  Variables variables;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Entries without '=' are skipped. The split is at the first '=', so "A=b=c" gives name A and
    // value "b=c".
    if (eq == std::string_view::npos) continue;
    variables.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the current folder cannot be read, the working folder stays empty and folder() returns
  // relative paths unchanged.
  Environment env(std::move(variables), ec ? std::filesystem::path() : cwd);
  if (auto exe = shellkit::current_executable())
    env.subreaper = exe->parent_path() / "corvane-subreaper";
  return env;
}

std::optional<std::string> Environment::raw(std::string_view name) const {
  for (const auto& [key, value] : variables_) {
    // The first entry with the name wins, so a later duplicate is never returned.
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = raw(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> Environment::folder(std::string_view name) const {
  // A path is bytes on Linux: one that is not Unicode text is used as given.
  auto value = raw(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (path.is_relative() && !working_dir_.empty()) path = working_dir_ / path;
  return path;
}

Environment Environment::with(std::string name, std::optional<std::string> value) const {
  Environment copy = *this;
  std::erase_if(copy.variables_, [&](const auto& v) { return v.first == name; });
  // The old entry is erased before the new one is appended, so the name appears once, now at the
  // end.
  if (value) copy.variables_.emplace_back(std::move(name), std::move(*value));
  return copy;
}

}  // namespace corvane::app
