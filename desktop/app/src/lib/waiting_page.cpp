#include "waiting_page.h"

#include <mutex>

#include "corvane/shellkit/local_origin.h"
#include "main_window.h"
#include "runtime_address.h"
#include "shared_state.h"
#include "text.h"

namespace corvane::app {
namespace {

const char* state_name(WaitingState state) {
  switch (state) {
    case WaitingState::starting:
      return "starting";
    case WaitingState::timed_out:
      return "timed-out";
    case WaitingState::ended:
      return "ended";
    case WaitingState::not_started:
      return "not-started";
    case WaitingState::address_taken:
      return "address-taken";
  }
  return "starting";
}

// Everything but unreserved characters is percent-encoded, so the page's
// URLSearchParams reads back the exact text.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void set_runtime_shown(const shellkit::App& app, bool shown) {
  auto& page = app.state<MainPage>();
  std::lock_guard lock(page.mutex);
  page.runtime_shown = shown;
}

}  // namespace

std::string waiting_page_url(WaitingState state, const std::filesystem::path& folder,
                             std::string_view detail) {
  std::string url = std::string(shellkit::kLocalOrigin) + std::string(kWaitingPage) +
                    "#state=" + state_name(state);
  if (!folder.empty()) url += "&folder=" + percent_encoded(path_text(folder));
  if (!detail.empty()) url += "&detail=" + percent_encoded(lossy_utf8(detail));
  return url;
}

void show_waiting_page(const shellkit::App& app, WaitingState state,
                       const std::filesystem::path& folder, std::string_view detail) {
  set_runtime_shown(app, false);
  if (auto window = main_window(app)) (void)window->navigate(waiting_page_url(state, folder, detail));
}

void show_runtime_page(const shellkit::App& app) {
  bool shown = false;
  {
    auto& page = app.state<MainPage>();
    std::lock_guard lock(page.mutex);
    shown = page.runtime_shown;
    page.runtime_shown = true;
  }
  auto window = main_window(app);
  if (!window) return;
  if (shown) {
    (void)window->eval("window.location.reload()");
  } else {
    (void)window->navigate(kRuntimeUrl);
  }
}

}  // namespace corvane::app
