/*
 * Table tests for quote, trim_space and ready_timeout_from: quoting escapes control and
 * non-printable characters, trimming strips Unicode white space at both ends, and the ready
 * timeout accepts only a positive decimal count of milliseconds and otherwise falls back to 8000
 * ms.
 */
#include "text.h"

#include <gtest/gtest.h>

#include "ready_timeout.h"

namespace corvane::tunnel {
namespace {

TEST(QuoteTest, EscapesQuotesBackslashesAndNonPrintable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"DIAL", R"("DIAL")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\r\a\b\f\v", R"("a\tb\nc\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},      // a C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_space(" \t250\r\n"), "250");
  // U+00A0 and U+3000 count as white space; an invalid byte does not, so it stays.
  EXPECT_EQ(trim_space("\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("\xff "), "\xff");
}

TEST(ReadyTimeoutTest, ValuesOfTheVariable) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string_view> value;
    milliseconds want;
  };
  const Case cases[] = {
      {"250", milliseconds(250)},
      {" 250 ", milliseconds(250)},
      {"+250", milliseconds(250)},
      {"\t1\n", milliseconds(1)},
      {"0", milliseconds(8000)},
      {"-5", milliseconds(8000)},
      {"2.5", milliseconds(8000)},
      {"250ms", milliseconds(8000)},
      {"0x10", milliseconds(8000)},
      {"", milliseconds(8000)},
      {std::nullopt, milliseconds(8000)},
      {"+", milliseconds(8000)},
      {"1_000", milliseconds(8000)},
      {"99999999999999999999", milliseconds(8000)},
      {"9223372036854775807", milliseconds(9223372036854)},
  };
  for (const Case& c : cases) {
    // A leading '+' and surrounding white space are accepted. A number that does not fit int64
    // falls back to 8000 ms. INT64_MAX is cut to 9223372036854, the largest millisecond count
    // whose nanoseconds still fit in a signed 64-bit integer.
    EXPECT_EQ(ready_timeout_from(c.value), c.want) << (c.value ? *c.value : "unset");
  }
}

}  // namespace
}  // namespace corvane::tunnel
