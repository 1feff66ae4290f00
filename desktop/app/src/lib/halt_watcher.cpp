#include "halt_watcher.h"

#include <chrono>

#include "diagnostics.h"
#include "shared_state.h"
#include "corvane/shellkit/thread_group.h"
#include "main_window.h"
#include "text.h"

namespace corvane::app {
namespace {

constexpr std::string_view kPrefix = "HALT-";
constexpr std::string_view kSuffix = ".md";
constexpr std::string_view kDash = "\xE2\x80\x94";  // —

}  // namespace

bool is_halt_file_name(std::string_view name) {
  return name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

HaltLabels halt_labels(std::string_view name) {
  std::string_view stem = name;
  if (stem.starts_with(kPrefix)) stem.remove_prefix(kPrefix.size());
  if (stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
  auto at = stem.rfind("-EP-");
  if (at != std::string_view::npos && at != 0) {
    return {std::string(stem.substr(at + 1)), std::string(stem.substr(0, at))};
  }
  std::string_view plan = name;
  while (plan.starts_with(kPrefix)) plan.remove_prefix(kPrefix.size());
  while (plan.ends_with(kSuffix)) plan.remove_suffix(kSuffix.size());
  return {std::string(plan), "halt"};
}

void set_halt_badge(const shellkit::App& app, std::int64_t count) {
  auto window = main_window(app);
  if (!window) return;
  (void)window->set_badge_count(count > 0 ? std::optional<std::int64_t>(count) : std::nullopt);
}

void HaltWatcher::pass() {
  std::filesystem::path folder;
  {
    auto& watched = app_.state<WatchedBlueprint>();
    std::lock_guard lock(watched.mutex);
    folder = watched.blueprint_dir;
  }
  if (folder.empty()) return;
  if (folder != watched_path_) {  // compared component by component
    seen_halts_.clear();
    watched_path_ = folder;
    primed_ = false;
  }
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder / ".corvane" / "halts", ec);
  if (ec) {
    set_halt_badge(app_, 0);
    return;
  }
  std::int64_t count = 0;
  for (auto it = std::filesystem::begin(listing); it != std::filesystem::end(listing);
       it.increment(ec)) {
    if (ec) break;
    std::string name = lossy_utf8(it->path().filename().native());
    if (!is_halt_file_name(name)) continue;
    std::error_code time_error;
    auto written = it->last_write_time(time_error);
    if (time_error) continue;  // unreadable entries are not counted
    ++count;
    auto seen = seen_halts_.find(name);
    bool announce = primed_ && (seen == seen_halts_.end() || written > seen->second);
    seen_halts_[name] = written;
    if (!announce) continue;
    HaltLabels labels = halt_labels(name);
    (void)app_.notify({"Corvane needs you", labels.plan + " halted " + std::string(kDash) + " " +
                                                labels.guardrail + ". Open Corvane to resume."});
    if (auto window = main_window(app_))
      (void)window->request_user_attention(shellkit::AttentionKind::critical);
    log_line("halt notification: " + labels.plan + " " + std::string(kDash) + " " +
             labels.guardrail);
  }
  set_halt_badge(app_, count);
  primed_ = true;
}

void watch_halts(shellkit::App app, std::stop_token stop) {
  HaltWatcher watcher(std::move(app));
  while (shellkit::sleep_unless_stopped(std::chrono::seconds(4), stop)) watcher.pass();
}

}  // namespace corvane::app
