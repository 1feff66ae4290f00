#pragma once
// The halt watcher: every 4 s it lists the current blueprint's halt files,
// announces new and rewritten ones, and keeps the badge at their number.
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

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
  shellkit::App app_;
  std::map<std::string, std::filesystem::file_time_type> seen_halts_;
  std::filesystem::path watched_path_;
  bool primed_ = false;
};

// Task body: a pause of 4 s, then a pass, until the stop.
void watch_halts(shellkit::App app, std::stop_token stop);

}  // namespace corvane::app
