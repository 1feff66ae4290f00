/*
 * Tests TRY and Result through small functions that fail at chosen steps: the first failure's
 * message and code reach the caller unchanged, a move-only value passes through, a Result's status
 * keeps its error, and errno_text gives the system's texts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane/base/errno_text.h"
#include "corvane/base/result.h"

namespace corvane {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error::failed(std::string("not a digit: ") + c);
  return c - '0';
}

Status check_below(int value, int limit) {
  if (value >= limit) return Error::timed_out("too late");
  return Status::ok();
}

// Each step's failure reaches the caller as it was; on success the value flows on.
Result<std::string> sum_below(char a, char b, int limit) {
  int first = TRY(parse_digit(a));
  int second = TRY(parse_digit(b));
  // TRY on a Status yields nothing; only its failure can end sum_below here.
  TRY(check_below(first + second, limit));
  return std::to_string(first + second);
}

TEST(Try, PassesTheFirstFailureUpUnchanged) {
  struct Case {
    char a, b;
    int limit;
    bool ok;
    std::string text;  // the value, or the message
    ErrorCode code;
  };
  // Trace of the last case: '7' and '8' parse to 7 and 8, and their sum 15 is not below 10, so
  // check_below's timed-out error returns from sum_below.
  const Case cases[] = {
      {'2', '3', 10, true, "5", ErrorCode::kFailed},
      {'x', '3', 10, false, "not a digit: x", ErrorCode::kFailed},
      {'2', 'y', 10, false, "not a digit: y", ErrorCode::kFailed},
      {'7', '8', 10, false, "too late", ErrorCode::kTimedOut},
  };
  for (const Case& c : cases) {
    Result<std::string> r = sum_below(c.a, c.b, c.limit);
    ASSERT_EQ(r.is_ok(), c.ok) << c.a << c.b;
    EXPECT_EQ(r.is_ok() ? r.value() : r.message(), c.text);
    if (!r) {
      EXPECT_EQ(r.code(), c.code);
    }
  }
}

Result<std::unique_ptr<int>> make_owned(bool ok) {
  if (!ok) return Error::failed("none");
  return std::make_unique<int>(7);
}

Result<int> read_owned(bool ok) {
  // TRY moves the value out of the Result, so a unique_ptr, which cannot be copied, still passes
  // through.
  std::unique_ptr<int> owned = TRY(make_owned(ok));
  return *owned;
}

TEST(Try, MovesAValueThatCannotBeCopied) {
  EXPECT_EQ(read_owned(true).value(), 7);
  EXPECT_EQ(read_owned(false).message(), "none");
}

TEST(Result, StatusOfAResultKeepsTheError) {
  Result<int> failed = Error::relay_region("no region");
  Status status = failed.status();
  EXPECT_FALSE(status);
  EXPECT_EQ(status.message(), "no region");
  EXPECT_EQ(status.code(), ErrorCode::kRelayRegion);
  EXPECT_TRUE(Result<int>(1).status().is_ok());
}

TEST(ErrnoText, IsTheSystemsText) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EACCES), "Permission denied");
  // An unknown number gets the GNU text that carries the number itself.
  EXPECT_EQ(errno_text(99999), "Unknown error 99999");
}

}  // namespace
}  // namespace corvane
