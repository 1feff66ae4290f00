/*
 * Watches a blueprint's .corvane/halts folder for HALT-*.md files. HaltWatcher::pass reads the
 * folder from the shared WatchedBlueprint state, lists it once, keeps each name's last write time
 * in seen_halts_, and sets the window badge to the count. The first successful pass on a folder
 * only records times. Later passes announce new names and newer times with a notification, an
 * attention request and a log line. watch_halts runs a pass every four seconds until stopped.
 */
#include "halt_watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "corvane/shellkit/thread_group.h"
#include "diagnostics.h"
#include "main_window.h"
#include "shared_state.h"
#include "text.h"

namespace corvane::app {
namespace {

constexpr std::string_view kPrefix = "HALT-";
constexpr std::string_view kSuffix = ".md";
constexpr std::string_view kDash = "\xE2\x80\x94";  // —

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

}  // namespace

bool is_halt_file_name(std::string_view name) {
  return name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

HaltLabels halt_labels(std::string_view name) {
  std::string_view stem = name;
  if (stem.starts_with(kPrefix)) stem.remove_prefix(kPrefix.size());
  if (stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
  auto at = stem.rfind("-EP-");
  // "HALT-guardrail3-EP-10005.md" has stem "guardrail3-EP-10005", where "-EP-" is found at 10,
  // giving plan "EP-10005" and guardrail "guardrail3". A match at 0 is refused, so the guardrail
  // is never empty.
  if (at != std::string_view::npos && at != 0) {
    return {std::string(stem.substr(at + 1)), std::string(stem.substr(0, at))};
  }
  // Without the marker, every repeated prefix and suffix is stripped from the full name, and the
  // guardrail label becomes "halt".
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
    // A new folder starts unprimed, so the halts it already holds are recorded without
    // notifications.
    seen_halts_.clear();
    watched_path_ = folder;
    primed_ = false;
  }
  // One listing; each write time is read relative to the open folder, so no
  // path is built or walked per entry.
  const std::filesystem::path halts = folder / ".corvane" / "halts";
  std::unique_ptr<DIR, CloseListing> listing(::opendir(halts.c_str()));
  // A missing or unreadable halts folder clears the badge and leaves primed_ unchanged.
  if (!listing) {
    set_halt_badge(app_, 0);
    return;
  }
  const int listing_fd = ::dirfd(listing.get());
  std::int64_t count = 0;
  std::string repaired;
  while (const dirent* entry = ::readdir(listing.get())) {
    // The prefix and suffix are ASCII, so the raw name passes the test exactly
    // when its U+FFFD-repaired text does.
    std::string_view name = entry->d_name;
    if (!is_halt_file_name(name)) continue;
    struct stat info;
    if (::fstatat(listing_fd, entry->d_name, &info, 0) != 0) continue;  // unreadable: not counted
    if (!is_valid_utf8(name)) {
      repaired = lossy_utf8(name);
      name = repaired;
    }
    ++count;
    const WriteTime written{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    // A new name is announced only once primed. A known name is announced only when its write time
    // moved forward, so an equal or older time stays quiet.
    bool announce = primed_;
    if (auto seen = seen_halts_.find(name); seen == seen_halts_.end()) {
      seen_halts_.emplace(std::string(name), written);
    } else {
      announce = announce && written > seen->second;
      seen->second = written;
    }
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
