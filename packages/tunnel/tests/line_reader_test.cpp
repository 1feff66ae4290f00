/*
 * Tests LineReader by writing text into a pipe and collecting each line that next() returns until
 * it returns nothing. A writer thread fills the pipe and then closes its end, so the reader sees
 * end of input after the last byte. The cases cover line endings, the kMaxLine limit, and a
 * non-blocking pipe that is empty between lines.
 */
#include "line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace corvane::tunnel {
namespace {

std::vector<std::string> read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The writer has its own thread, so input larger than the pipe buffer cannot block it while
  // nothing is reading.
  std::jthread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReaderTest, Lines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(read_all("a\nb\r\n\nlast"), (V{"a", "b", "", "last"}));
  EXPECT_EQ(read_all("a\r"), (V{"a"}));
  EXPECT_EQ(read_all(""), V{});
  EXPECT_EQ(read_all("\n"), V{""});
}

TEST(LineReaderTest, LongestLineFitsWithItsLineFeed) {
  // These kMaxLine - 1 bytes plus the line feed come to exactly kMaxLine.
  const std::string longest(LineReader::kMaxLine - 1, 'x');
  auto lines = read_all(longest + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), longest.size());
  EXPECT_EQ(read_all(longest).size(), 1u);  // the same length as a last line
}

TEST(LineReaderTest, OverLongLineEndsReading) {
  const std::string too_long(LineReader::kMaxLine, 'x');
  // Once a line is over the limit, no later line is returned, even a complete one.
  EXPECT_EQ(read_all("first\n" + too_long + "\nafter\n"), std::vector<std::string>{"first"});
  EXPECT_TRUE(read_all(too_long).empty());
  EXPECT_TRUE(read_all(std::string(70000, 'y') + "\n{\"op\":\"ping\"}\n").empty());
}

TEST(LineReaderTest, NonBlockingInputWaitsForMoreInsteadOfEnding) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.next(), "a");
  // The pipe is empty now: the next read would block.
  std::jthread writer([&] {
    EXPECT_EQ(::write(fds[1], "b\n", 2), 2);
    ::close(fds[1]);
  });
  // With the pipe empty, next() waits for the writer instead of reporting end of input; only the
  // writer's close ends reading.
  EXPECT_EQ(reader.next(), "b");
  EXPECT_EQ(reader.next(), std::nullopt);
  ::close(fds[0]);
}

}  // namespace
}  // namespace corvane::tunnel
