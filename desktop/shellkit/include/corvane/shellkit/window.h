#pragma once
// A webview window. Every operation may be called from any thread; the backend
// carries it out on the event-loop thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::shellkit {

enum class AttentionKind { informational, critical };

enum class WindowEvent { destroyed, close_requested, focused, unfocused, resized, moved };

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status navigate(std::string_view url) = 0;
  // Navigates to `local_url` (a page of the local origin) and returns once the
  // window no longer shows a page of any other origin, so nothing of that page
  // runs on: at once when it shows none. A page that has not gone within
  // `limit` has its web process ended (an error then says so). Called on the
  // loop thread, it only navigates.
  virtual Status leave_for(std::string_view local_url, std::chrono::milliseconds limit) = 0;
  virtual Status eval(std::string_view script) = 0;
  virtual Status reload() = 0;
  virtual Status request_user_attention(std::optional<AttentionKind> kind) = 0;
  // A count shows the badge; nothing removes it.
  virtual Status set_badge_count(std::optional<std::int64_t> count) = 0;
  virtual Status close() = 0;
};

}  // namespace corvane::shellkit
