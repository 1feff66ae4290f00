#include "diagnostics.h"

#include <unistd.h>

#include "text.h"

namespace corvane::app {

namespace {

void write_line(std::string_view text, bool keep_line_feeds) {
  std::string line = "[corvane-desktop] ";
  line += escape_controls(text, keep_line_feeds);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void log_line(std::string_view text) {
  write_line(text, false);
}

void log_output_line(std::string_view text) {
  write_line(text, true);
}

}  // namespace corvane::app
