// Reads lines from a file descriptor: a line ends at a line feed, a carriage
// return before it is dropped, a last line without a line feed still counts,
// and a line together with its line feed must fit in kMaxLine bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::tunnel {

class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65536;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; nothing at end of input, on a read error or on an
  // over-long line, after which no further line is read.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string pending_;
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace corvane::tunnel
