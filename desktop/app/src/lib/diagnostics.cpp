#include "diagnostics.h"

#include <unistd.h>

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

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 0x20 && c != 0x7f) || (keep_line_feeds && c == '\n')) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    switch (c) {
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += 'x';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  return out;
}

void log_line(std::string_view text) { write_line(text, false); }

void log_output_line(std::string_view text) { write_line(text, true); }

}  // namespace corvane::app
