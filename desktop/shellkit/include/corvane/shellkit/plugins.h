#pragma once
// The shell kit's plugins. Each holds only what the app uses of it; the app
// registers them in a fixed order.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/shellkit/manifest.h"
#include "corvane/shellkit/status.h"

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

class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  void configure(const UpdaterSettings& settings) { settings_ = settings; }
  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

}  // namespace corvane::shellkit
