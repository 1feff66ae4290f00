/*
 * Builds the waiting page's local address, with the state and the reason carried as
 * percent-encoded fragment parameters. The main window is moved there, or to the runtime's page.
 */
#include "waiting_page.h"

#include <chrono>

#include "corvane/shellkit/local_origin.h"
#include "diagnostics.h"
#include "main_window.h"
#include "runtime_address.h"
#include "text.h"

namespace corvane::app {
namespace {

// A page that has not gone by then has its web process ended.
constexpr std::chrono::milliseconds kLeaveLimit{2000};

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
  // Reached only for a value outside the enumerators, which is shown as starting.
  return "starting";
}

// Everything but unreserved characters is percent-encoded, so the page's
// URLSearchParams reads back the exact text.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters and '/' stay plain; every other byte becomes %XX, so a space gives
    // %20.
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

}  // namespace

std::string waiting_page_url(WaitingState state, const std::filesystem::path& folder,
                             const WaitingReason& reason) {
  std::string url = std::string(shellkit::kLocalOrigin) + std::string(kWaitingPage) +
                    "#state=" + state_name(state);
  auto add = [&](const char* name, std::string_view value) {
    // An empty value adds nothing. lossy_utf8 makes the bytes valid UTF-8 before they are encoded.
    if (!value.empty()) url += std::string("&") + name + "=" + percent_encoded(lossy_utf8(value));
  };
  add("folder", path_text(folder));
  add("detail", reason.detail);
  add("program", reason.program);
  std::string output;
  // Messages are joined with line feeds: {"a", "b"} gives "a\nb", which is sent as a%0Ab.
  for (std::size_t i = 0; i < reason.output.size(); ++i)
    output += (i > 0 ? "\n" : "") + reason.output[i];
  add("output", output);
  if (reason.no_runtime) add("runtime", "none");
  return url;
}

void show_waiting_page(const shellkit::App& app, WaitingState state,
                       const std::filesystem::path& folder, const WaitingReason& reason) {
  auto window = main_window(app);
  if (!window) return;
  // This waits at most kLeaveLimit; a failure is only logged, and the caller carries on.
  if (auto left = window->leave_for(waiting_page_url(state, folder, reason), kLeaveLimit); !left)
    log_line("leaving the runtime's page failed: " + left.message());
}

void show_runtime_page(const shellkit::App& app) {
  // Without a main window nothing happens; the navigation result is discarded.
  if (auto window = main_window(app)) (void)window->navigate(kRuntimeUrl);
}

}  // namespace corvane::app
