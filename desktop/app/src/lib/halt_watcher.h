#pragma once
// The halt watcher: every 4 s it lists the current blueprint's halt files,
// announces new and rewritten ones, and keeps the badge at their number.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/shellkit/app.h"

namespace corvane::app {

bool is_halt_file_name(std::string_view name);

struct HaltLabels {
  std::string plan;
  std::string guardrail;
  bool operator==(const HaltLabels&) const = default;
};
HaltLabels halt_labels(std::string_view file_name);

void set_halt_badge(const shellkit::App& app, std::int64_t count);

class HaltWatcher {
 public:
  explicit HaltWatcher(shellkit::App app) : app_(std::move(app)) {}
  // One pass without the pause.
  void pass();

 private:
  // A last-write time exactly as the file system keeps it.
  struct WriteTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    auto operator<=>(const WriteTime&) const = default;
  };
  // Looked up by the listing's own name bytes, without a copy per entry.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  shellkit::App app_;
  std::unordered_map<std::string, WriteTime, NameHash, std::equal_to<>> seen_halts_;
  std::filesystem::path watched_path_;
  bool primed_ = false;
};

// Task body: a pause of 4 s, then a pass, until the stop.
void watch_halts(shellkit::App app, std::stop_token stop);

}  // namespace corvane::app
