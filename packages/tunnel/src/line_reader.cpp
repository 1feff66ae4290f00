/*
 * Fills pending_ with reads of up to 8 KiB and cuts lines from its front, so one read can yield
 * several lines over successive calls.
 */
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::tunnel {

std::optional<std::string> LineReader::next() {
  while (!done_) {
    const std::size_t lf = pending_.find('\n');
    // A line feed at index 65535 is still accepted: 65535 bytes plus the line feed fill kMaxLine
    // exactly.
    if (lf != std::string::npos && lf < kMaxLine) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pending_.size() >= kMaxLine) break;  // no line feed within the limit
    if (eof_) {
      if (pending_.empty()) break;
      std::string line = std::move(pending_);
      pending_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      done_ = true;
      return line;
    }
    char buf[8192];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may hand over a non-blocking descriptor: wait for input.
      pollfd p{fd_, POLLIN, 0};
      // A failed poll other than EINTR falls through to the error break below.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) break;
    if (n == 0) {
      eof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace corvane::tunnel
