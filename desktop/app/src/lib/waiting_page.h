#pragma once
// What the main window shows: the local waiting page (starting, or why the
// runtime is not there) until the runtime's own page can replace it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/shellkit/app.h"

namespace corvane::app {

// The window's start page: a local page of our own on the interface's
// background, shown until the runtime answers.
inline constexpr std::string_view kWaitingPage = "waiting.html";
// The interface's page background (its --color-bg), which the waiting page shares.
inline constexpr std::string_view kInterfaceBackground = "#1d1c25";

enum class WaitingState { starting, timed_out, ended, not_started, address_taken };

// Why the runtime is not there, as far as it is known.
struct WaitingReason {
  std::string detail;               // how it ended ("signal 9 (Killed)"), or the error
  std::string program;              // the program tried, when it could not be started
  std::vector<std::string> output;  // its last messages (runtime_output.h)
  // No runtime was started for the page (the address was taken first, or the
  // program could not start), so there are no messages of its anywhere.
  bool no_runtime = false;
};

// The waiting page's local address; the state, the blueprint folder and the
// reason travel in its fragment ("runtime=none" for `no_runtime`).
std::string waiting_page_url(WaitingState state, const std::filesystem::path& folder,
                             const WaitingReason& reason = {});

// Navigates the main window (when it exists) to the waiting page, and returns
// once no page of the runtime address runs in it any more: called before a
// runtime is stopped or its end is reported, the page sends the address
// nothing from then on.
void show_waiting_page(const shellkit::App& app, WaitingState state,
                       const std::filesystem::path& folder, const WaitingReason& reason = {});
// Navigates the main window to the runtime's page.
void show_runtime_page(const shellkit::App& app);

}  // namespace corvane::app
