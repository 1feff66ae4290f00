/*
 * Tests the sink by pointing standard error at a temporary file while the writes run and reading
 * the file back: the prefix on each line, raw text without it, and whole lines from concurrent
 * threads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/diagnostics.h"

namespace corvane {
namespace {

// What the sink writes while `write` runs, with standard error sent to a file.
template <class F>
std::string captured(F write) {
  std::FILE* file = std::tmpfile();
  // The original standard error is kept in a duplicate so it can be put back afterwards.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  // Rewinds before reading, since the sink's writes through the shared descriptor left the file
  // offset at the end.
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) out += static_cast<char>(c);
  std::fclose(file);
  return out;
}

TEST(Diagnostics, EachLineCarriesTheProgramsPrefix) {
  set_diagnostics_prefix("[prog] ");
  EXPECT_EQ(captured([] {
              diagnostic_line("one");
              diagnostic_line("");
            }),
            "[prog] one\n[prog] \n");
  EXPECT_EQ(captured([] { diagnostic_text("usage: prog\n  FILE\n"); }), "usage: prog\n  FILE\n");
  set_diagnostics_prefix("");
  EXPECT_EQ(captured([] { diagnostic_line("plain"); }), "plain\n");
}

TEST(Diagnostics, LinesFromThreadsDoNotInterleave) {
  set_diagnostics_prefix("[p] ");
  const std::string body(2000, 'x');
  std::string out = captured([&] {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) diagnostic_line(body);
      });
  });
  std::size_t lines = 0;
  // Four threads write 50 lines each, 200 in all; every line must be the prefix plus all 2000 x's,
  // which fails if two writes interleave.
  for (std::size_t at = 0; at < out.size(); ++lines) {
    std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(at, end - at), "[p] " + body);
    at = end + 1;
  }
  EXPECT_EQ(lines, 200u);
  set_diagnostics_prefix("");
}

}  // namespace
}  // namespace corvane
