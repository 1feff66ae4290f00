#pragma once
// Helpers for the tests that drive the real window under Xvfb (xdotool,
// ImageMagick): run a command, find a window by its title, press keys, pick a
// menu item, take a screenshot. Screenshots go to CORVANE_SCREENSHOT_DIR, else
// build/e2e-screenshots of the checkout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.h"

namespace corvane::test {

// The command's standard output without trailing line feeds and spaces.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Waits up to a minute for a visible window with exactly this title; empty when none came.
// A search ends at once with an X error, and finds nothing, when some window is destroyed
// while it looks (the previous test's window, say): then it asks again.
inline std::string find_window(const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    auto id = run_command("timeout 10 xdotool search --sync --onlyvisible --name '^" + title +
                          "$' 2>/dev/null | head -n1");
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// ImageMagick's answer about a screenshot of the window: `convert SHOT OPTIONS info:`.
inline std::string convert_shot(const std::string& window, const std::string& options) {
  TempDir dir;
  auto shot = dir / "window.png";
  run_command("import -window " + window + " '" + shot.string() + "' 2>/dev/null");
  return run_command("convert '" + shot.string() + "' " + options + " info: 2>/dev/null");
}

// The number of distinct colours in a part of a window: 1 for a plain page.
inline int colours_in(const std::string& window, const std::string& geometry) {
  auto count = convert_shot(window, "-crop " + geometry + " +repage -format %k");
  return count.empty() ? 0 : std::atoi(count.c_str());
}

// The number of distinct colours in the whole window.
inline int colours_in(const std::string& window) {
  auto count = convert_shot(window, "-format %k");
  return count.empty() ? 0 : std::atoi(count.c_str());
}

// Finds a dialog like find_window and waits until it is drawn (more than a
// plain background) and has the keyboard focus: keys sent to a dialog that is
// mapped but not yet drawn or focused are lost. Empty when none came.
inline std::string find_dialog(const std::string& title) {
  auto id = find_window(title);
  if (id.empty()) return id;
  if (!eventually([&] { return colours_in(id) > 8; })) return {};
  // --sync returns once the focus is on the window.
  run_command("timeout 30 xdotool windowfocus --sync " + id + " 2>/dev/null");
  return id;
}

inline std::string main_window_id() {
  return find_window("Corvane");
}

inline bool window_shown(const std::string& title) {
  return !run_command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}

inline void keys(const std::string& window, const std::string& combo) {
  run_command("xdotool windowfocus --sync " + window + " key --clearmodifiers " + combo);
}

// Opens the window's Corvane menu and waits until its popup is on screen: keys
// sent before GTK has mapped it (and taken its grab) would go to the page
// instead. A click that opened nothing in 20 s is given again, up to three
// times. True when the popup came.
inline bool open_corvane_menu(const std::string& window) {
  const std::string find_popup =
      "for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do "
      "xprop -id \"$w\" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q POPUP_MENU && echo \"$w\" && "
      "exit 0; done; exit 1";
  for (int click = 0; click < 3; ++click) {
    run_command("xdotool mousemove --window " + window + " 25 10 click 1");
    // Mapped and its items drawn: GTK has taken its grab by its first frame.
    if (eventually(
            [&] {
              auto popup = run_command(find_popup);
              return !popup.empty() && colours_in(popup) > 8;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(100))) {
      return true;
    }
  }
  return false;
}

// Opens the window's Corvane menu and picks its n-th item (About is the first).
inline void pick_corvane_item(const std::string& window, int n) {
  open_corvane_menu(window);
  std::string downs;
  for (int i = 0; i < n; ++i) downs += " Down";
  run_command("xdotool key" + downs + " Return");
}

inline std::filesystem::path settings_file(const std::filesystem::path& home) {
  return home / ".local/share/com.brindlework.corvane/settings.json";
}

// When this home has no settings file yet: one that has both start-up prompts
// behind it, for window tests that are about something else.
inline void skip_startup_prompts(const std::filesystem::path& home) {
  if (std::filesystem::exists(settings_file(home))) return;
  write_file(settings_file(home),
             "{\"cli_install_prompted\": true, \"skills_install_prompted\": true}\n");
}

inline void screenshot(const std::string& name) {
  const char* dir = std::getenv("CORVANE_SCREENSHOT_DIR");
  std::filesystem::path out = dir != nullptr ? dir : CHECKOUT_ROOT "/build/e2e-screenshots";
  std::filesystem::create_directories(out);
  run_command("import -window root '" + (out / name).string() + "' 2>/dev/null");
}

}  // namespace corvane::test
