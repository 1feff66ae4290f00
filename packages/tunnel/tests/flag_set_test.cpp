/*
 * Checks FlagSet, which binds named uint and string flags to variables. parse fills them and
 * leaves arguments after the flags in remaining(). On a bad argument it returns an error status
 * and writes that message, a line feed and the usage text through the output callback. parse_uint,
 * the integer syntax behind uint flags, is also tested on its own.
 */
#include "flag_set.h"

#include <gtest/gtest.h>

namespace corvane::tunnel {
namespace {

struct Parsed {
  Status status;
  std::uint64_t port = 0;
  std::string dir;
  std::string output;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  // Collects everything FlagSet writes; an accepted parse writes nothing.
  FlagSet flags("serve", [&](std::string_view text) { p.output += text; });
  flags.add_uint("port", &p.port, "local corvane runtime port to forward tunnel connections to");
  flags.add_string("state-dir", &p.dir, "directory holding the state");
  p.status = flags.parse(args);
  p.rest = flags.remaining();
  return p;
}

// The usage text names the flag set, then gives each flag with its value type and a tab-indented
// help line.
const char* kUsage =
    "Usage of serve:\n"
    "  -port uint\n"
    "    \tlocal corvane runtime port to forward tunnel connections to\n"
    "  -state-dir string\n"
    "    \tdirectory holding the state\n";

// One or two dashes both work, with the value after = or in the next argument. The value is split
// at the first =, so /x=y survives, and a repeated flag keeps its last value. 0x, 0o, 0b and a
// leading 0 choose the base, and single underscores may sit between digits. 65536 passes because
// the range is the caller's to check. Parsing stops at the first non-flag or a lone -, or after
// --, which is dropped. A flag that needs a value takes the next argument even when it looks like
// a flag.
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t port;
    std::string dir;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"--port", "7474"}, 7474, "", {}},
      {{"-port", "7474"}, 7474, "", {}},
      {{"--port=7474"}, 7474, "", {}},
      {{"-port=7474", "--state-dir=/x=y"}, 7474, "/x=y", {}},
      {{"--port", "1", "--port", "2"}, 2, "", {}},
      {{"--port", "0x1F"}, 31, "", {}},
      {{"--port", "0o17"}, 15, "", {}},
      {{"--port", "017"}, 15, "", {}},
      {{"--port", "0b11"}, 3, "", {}},
      {{"--port", "1_000"}, 1000, "", {}},
      {{"--port", "65535"}, 65535, "", {}},
      {{"--port", "65536"}, 65536, "", {}},
      {{"--port", "0"}, 0, "", {}},
      {{"--port", "5", "extra", "--state-dir", "x"}, 5, "", {"extra", "--state-dir", "x"}},
      {{"--port", "5", "--", "--state-dir", "x"}, 5, "", {"--state-dir", "x"}},
      {{"-", "--port", "5"}, 0, "", {"-", "--port", "5"}},
      {{"--state-dir", "--port"}, 0, "--port", {}},
      {{}, 0, "", {}},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.status.is_ok()) << p.status.message();
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

// Signs, empty values, 8 in octal, doubled or leading underscores and a bare prefix give a parse
// error, and 2^64 is out of range. Three dashes or an empty name are bad syntax.
TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port", "-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"--port", "+1"}, "invalid value \"+1\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"--port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"--port", "_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"--port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"--port", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -port: value out of range"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_FALSE(p.status.is_ok()) << c.error;
    EXPECT_EQ(p.status.message(), c.error);
    EXPECT_EQ(p.output, c.error + "\n" + kUsage);
  }
}

// Help in any of these forms, even with =1, stops parsing before later arguments, so port stays 0,
// and writes the usage with no error line.
TEST(FlagSetTest, HelpWritesOnlyTheUsage) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    const Parsed p = parse({arg, "--port", "5"});
    ASSERT_FALSE(p.status.is_ok());
    EXPECT_EQ(p.status.message(), "flag: help requested");
    EXPECT_EQ(p.output, kUsage);
    EXPECT_EQ(p.port, 0u);
  }
}

// 18446744073709551615, the largest uint64, is accepted, while a longer number is out of range; a
// trailing underscore and a leading space are rejected.
TEST(FlagSetTest, UintSyntax) {
  EXPECT_EQ(parse_uint("18446744073709551615").value(), 18446744073709551615ull);
  EXPECT_EQ(parse_uint("0xFFFF_FFFF").value(), 0xFFFFFFFFull);
  EXPECT_EQ(parse_uint("0").value(), 0u);
  EXPECT_FALSE(parse_uint("1_").is_ok());
  EXPECT_FALSE(parse_uint(" 1").is_ok());
  EXPECT_EQ(parse_uint("99999999999999999999").message(), "value out of range");
}

}  // namespace
}  // namespace corvane::tunnel
