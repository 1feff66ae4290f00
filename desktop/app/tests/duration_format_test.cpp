/*
 * Checks format_elapsed against a table: the unit steps at each factor of a thousand up to
 * seconds, and fractions drop trailing zeros, so 61'250'000'000 ns gives "61.25s".
 */
#include "duration_format.h"

#include <gtest/gtest.h>

using corvane::app::format_elapsed;
using std::chrono::nanoseconds;

TEST(FormatElapsed, Table) {
  struct Case {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {1'000'000, "1ms"},
      {412'093'000, "412.093ms"},
      {412'093'001, "412.093001ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {15'000'000'001, "15.000000001s"},
      {61'250'000'000, "61.25s"},
  };
  // Streaming c.ns into the failure names the failing row.
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(nanoseconds(c.ns)), c.text) << c.ns;
}
