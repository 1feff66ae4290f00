#include "diagnostics.h"

#include <unistd.h>

#include <string>

namespace corvane::app {

void log_line(std::string_view text) {
  std::string line = "[corvane-desktop] ";
  line += text;
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace corvane::app
