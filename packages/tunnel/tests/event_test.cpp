/*
 * Checks the JSON lines that dial and serve print. The checks cover the fixed key order of each
 * event, the false, null and zero forms of a path event, and string escaping with repair of bad
 * UTF-8. They also cover number formatting and the refusal of non-finite numbers. encode_event
 * yields an optional that stays empty when an event can't be encoded. emit writes the encoded line
 * plus a line feed to a descriptor, ignoring failed writes and getting the whole line out through
 * a full non-blocking one.
 */
#include "event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <string>
#include <thread>

#include "emit.h"

namespace corvane::tunnel {
namespace {

TEST(EventTest, EachRecordHasItsKeysInOrder) {
  EXPECT_EQ(*encode_event(ReadyEvent{"127.0.0.1:54321"}),
            R"({"event":"ready","listenAddr":"127.0.0.1:54321"})");
  EXPECT_EQ(*encode_event(ErrorEvent{"listen", "boom"}),
            R"({"event":"error","stage":"listen","message":"boom"})");
  EXPECT_EQ(*encode_event(ServingEvent{"skAA", true}),
            R"({"event":"serving","token":"skAA","keyCreated":true})");
  PathEvent relayed;
  relayed.derp_region = 1;
  relayed.derp_code = "1";
  relayed.latency_ms = 12.5;
  EXPECT_EQ(
      *encode_event(relayed),
      R"({"event":"path","direct":false,"endpoint":null,"derpRegion":1,"derpCode":"1","latencyMs":12.5})");
  PathEvent direct;
  direct.direct = true;
  direct.endpoint = "10.0.0.2:41641";
  direct.latency_ms = 0.25;
  EXPECT_EQ(
      *encode_event(direct),
      R"({"event":"path","direct":true,"endpoint":"10.0.0.2:41641","derpRegion":null,"derpCode":null,"latencyMs":0.25})");
}

TEST(EventTest, FailedProbeIsFalseNullsAndZero) {
  EXPECT_EQ(
      *encode_event(PathEvent{}),
      R"({"event":"path","direct":false,"endpoint":null,"derpRegion":null,"derpCode":null,"latencyMs":0})");
}

TEST(EventTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: one replacement per bad byte.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

// Digits are the shortest that read back to the same double. Plain decimal is used from 1e-6 up to
// below 1e21, and exponent form outside that range, with + for positive exponents and no leading
// zeros. Large values pad those digits with zeros, as 1.2345678901234568e20 gives
// 123456789012345680000; -0 prints as 0.
TEST(EventTest, NumberForms) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {12.5, "12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {-1e-7, "-1e-7"},
      {123456.789, "123456.789"},
  };
  for (const Case& c : cases) EXPECT_EQ(*format_json_number(c.in), c.out) << c.out;
}

// Infinity and NaN leave encode_event empty rather than producing invalid JSON.
TEST(EventTest, NonFiniteLatencyIsNotEncoded) {
  PathEvent e;
  e.latency_ms = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encode_event(e).has_value());
  e.latency_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encode_event(e).has_value());
}

TEST(EmitTest, OneLineEndingInALineFeedAndFailedWritesIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  emit(ReadyEvent{"127.0.0.1:1"}, fds[1]);
  char buf[128];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "{\"event\":\"ready\",\"listenAddr\":\"127.0.0.1:1\"}\n");
  // A reader that went away, and a descriptor that is not open.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  ::close(fds[0]);
  // SIGPIPE is ignored, so writing to a pipe with no reader fails with an error instead of ending
  // the test; emit must just return, here and on the closed descriptor below.
  emit(ReadyEvent{"x"}, fds[1]);
  ::close(fds[1]);
  emit(ReadyEvent{"x"}, fds[1]);
  std::signal(SIGPIPE, old);
}

// O_NONBLOCK on the write end makes the pipe fill until write fails. The reader clears the flag
// only on its own end and drains. emit must keep writing through the full pipe, and the result
// must show the filler followed by the whole line.
TEST(EmitTest, FullNonBlockingOutputStillGetsTheWholeLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::string filler;
  char junk[4096] = {};
  for (ssize_t n; (n = ::write(fds[1], junk, sizeof junk)) > 0;)
    filler.append(junk, static_cast<std::size_t>(n));
  ASSERT_EQ(::write(fds[1], junk, 1), -1);  // full
  std::string got;
  std::jthread reader([&] {
    ::fcntl(fds[0], F_SETFL, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  emit(ReadyEvent{"127.0.0.1:7"}, fds[1]);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, filler + "{\"event\":\"ready\",\"listenAddr\":\"127.0.0.1:7\"}\n");
}

}  // namespace
}  // namespace corvane::tunnel
