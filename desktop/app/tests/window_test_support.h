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
  const std::string popup_shown =
      "for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do "
      "xprop -id \"$w\" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q POPUP_MENU && exit 0; "
      "done; exit 1";
  for (int click = 0; click < 3; ++click) {
    run_command("xdotool mousemove --window " + window + " 25 10 click 1");
    for (int poll = 0; poll < 200; ++poll) {
      if (std::system(popup_shown.c_str()) == 0) {
        // Mapped; give its first frame a moment before keys or a screenshot.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
