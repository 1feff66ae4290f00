#include "runtime_output.h"

#include <chrono>

#include "diagnostics.h"
#include "text.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// The rest of an ended runtime's output is normally there at once; a helper
// that keeps the pipe open must not hold the window.
constexpr auto kFinalOutputWait = 500ms;

// The last `limit` bytes of `text`, starting on a character boundary.
std::string last_bytes(const std::string& text, std::size_t limit) {
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace

void relay_runtime_output(shellkit::SpawnRequest& request) {
  // Raw bytes: escaping only lengthens a line, so these hold every line shown.
  request.relay_tail_bytes = kOutputBytes;
}

std::vector<std::string> bounded_output(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::size_t bytes = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < kOutputLines; ++it) {
    std::string line = escape_controls(lossy_utf8(*it));
    std::size_t room = kOutputBytes - bytes;
    if (line.size() + (kept.empty() ? 0 : 1) > room) {
      if (kept.empty()) kept.push_back(last_bytes(line, room));
      break;
    }
    bytes += line.size() + (kept.empty() ? 0 : 1);
    kept.push_back(std::move(line));
  }
  return {kept.rbegin(), kept.rend()};
}

std::vector<std::string> last_output(const shellkit::ChildProcess& child) {
  if (!child.output()) return {};
  return bounded_output(child.output()->last_lines(kOutputLines));
}

std::vector<std::string> final_output(const shellkit::ChildProcess& child) {
  if (child.output()) (void)child.output()->wait_closed(kFinalOutputWait);
  return last_output(child);
}

}  // namespace corvane::app
