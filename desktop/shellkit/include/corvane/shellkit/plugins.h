#pragma once
// The shell kit's plugins. Each holds only what the app uses of it; the app
// registers them in a fixed order.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/base/result.h"
#include "corvane/shellkit/manifest.h"

namespace corvane::shellkit {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
};

// Programs shipped beside the desktop executable.
class ShellPlugin : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  // The path of the shipped program `program` (no suffix on Linux).
  Result<std::filesystem::path> sidecar_path(std::string_view program) const;
};

class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
};

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
};

class NotificationPlugin : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
};

class Updater;

// Self-update: builds an `Updater` from the manifest's settings for the
// running executable, and restarts into the installed file.
class UpdaterPlugin : public Plugin {
 public:
  using RestartHandler = std::function<Status(const std::filesystem::path&)>;

  std::string_view name() const override { return "updater"; }
  void configure(const UpdaterSettings& settings) { settings_ = settings; }
  const UpdaterSettings& settings() const { return settings_; }

  Result<Updater> build_updater(const SemVer& current_version) const;
  // The executable an install replaces.
  Result<std::filesystem::path> install_target() const;
  // Replaces the process with the installed executable; returns only on failure.
  Status restart(const std::filesystem::path& installed) const;

  // Another file to install over, and another way to restart (tests, which
  // must neither replace nor leave the running test program).
  void set_install_path(std::filesystem::path path) { install_path_ = std::move(path); }
  void set_restart_handler(RestartHandler handler) { restart_ = std::move(handler); }

 private:
  UpdaterSettings settings_;
  std::filesystem::path install_path_;
  RestartHandler restart_;
};

}  // namespace corvane::shellkit
