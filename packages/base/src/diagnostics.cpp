/*
 * Joins the prefix, the text and the newline into one string first, so each line reaches standard
 * error through a single write loop.
 */
#include "corvane/base/diagnostics.h"

#include <unistd.h>

#include <cerrno>

namespace corvane {
namespace {

std::string& prefix() {
  static std::string value;
  return value;
}

}  // namespace

void set_diagnostics_prefix(std::string text) {
  prefix() = std::move(text);
}

void diagnostic_line(std::string_view text) {
  std::string line = prefix();
  line += text;
  line += '\n';
  diagnostic_text(line);
}

void diagnostic_text(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A write interrupted by a signal is retried; any other error or a zero count drops the rest
    // of the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace corvane
