// Runs of the corvane-tunnel program: modes, exit codes and the paths that
// need no network.
#include <gtest/gtest.h>

#include <regex>

#include "corvane/test/child_process.h"

namespace corvane::tunnel {
namespace {

using corvane::test::run_program;

const std::string kProgram = CORVANE_TUNNEL_BIN;

// Mode words match exactly and case-sensitively. An unknown mode exits 2 with nothing on standard
// output and the word quoted on standard error.
TEST(CliTest, ModeWords) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The last case shows the quoting: a quote becomes \", a tab \t and a backslash \\.
  const Case cases[] = {
      {{}, 2, "usage: corvane-tunnel <dial|serve|version> [flags]\n"},
      {{"DIAL"}, 2, "unknown mode \"DIAL\"; expected dial|serve|version\n"},
      {{""}, 2, "unknown mode \"\"; expected dial|serve|version\n"},
      {{"dialx", "--node-port", "1"}, 2, "unknown mode \"dialx\"; expected dial|serve|version\n"},
      {{"Serve"}, 2, "unknown mode \"Serve\"; expected dial|serve|version\n"},
      {{"say \"x\"\t\\"},
       2,
       "unknown mode \"say \\\"x\\\"\\t\\\\\"; expected dial|serve|version\n"},
  };
  for (const Case& c : cases) {
    const auto r = run_program(kProgram, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The version line carries a 40-hex-digit skein revision. Any arguments after "version" are
// ignored.
TEST(CliTest, VersionLineIgnoresFurtherArguments) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "extra", "--x"}}) {
    const auto r = run_program(kProgram, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("corvane-tunnel 0\\.1\\.0 \\(skein [0-9a-f]{40}\\)\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Every dial failure here exits 1 and prints one JSON error event with stage "token-parse", flag
// errors included. Only --bogus and --help also write the flag parser's text and usage to standard
// error.
TEST(CliTest, DialFailuresBeforeRegistration) {
  const std::string usage =
      "Usage of dial:\n  -node-port uint\n    \tnode-side runtime port to forward each accepted "
      "connection to\n";
  // A token the reader accepts, so that only the flag or token case under test fails.
  const std::string valid_token = "skoWFwWCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> token;
    std::string out;
    std::string err;
  };
  // 70000 is above the range, an absent flag and 0 both count as missing, and the single-dash "="
  // form is also parsed as the flag.
  const Case cases[] = {
      {{"--node-port", "70000"},
       valid_token,
       R"({"event":"error","stage":"token-parse","message":"--node-port is required and must be 1-65535"})",
       ""},
      {{},
       valid_token,
       R"({"event":"error","stage":"token-parse","message":"--node-port is required and must be 1-65535"})",
       ""},
      {{"-node-port=0"},
       valid_token,
       R"({"event":"error","stage":"token-parse","message":"--node-port is required and must be 1-65535"})",
       ""},
      {{"--bogus"},
       valid_token,
       R"({"event":"error","stage":"token-parse","message":"parsing flags: flag provided but not defined: -bogus"})",
       "flag provided but not defined: -bogus\n" + usage},
      {{"--help"},
       valid_token,
       R"({"event":"error","stage":"token-parse","message":"parsing flags: flag: help requested"})",
       usage},
      {{"--node-port", "7474"},
       std::nullopt,
       R"({"event":"error","stage":"token-parse","message":"CORVANE_TUNNEL_TOKEN is not set"})",
       ""},
      {{"--node-port", "7474"},
       "",
       R"({"event":"error","stage":"token-parse","message":"CORVANE_TUNNEL_TOKEN is not set"})",
       ""},
      {{"--node-port", "7474"},
       " " + valid_token,
       R"({"event":"error","stage":"token-parse","message":"connection token is not a valid skein token: server address doesn't start with \"sk\""})",
       ""},
      {{"--node-port", "7474"},
       valid_token + " ",
       R"({"event":"error","stage":"token-parse","message":"connection token is not a valid skein token: base64 decode: illegal base64 data at input byte 50"})",
       ""},
      {{"--node-port", "7474"},
       "sk",
       R"({"event":"error","stage":"token-parse","message":"connection token is not a valid skein token: CBOR unmarshal: EOF"})",
       ""},
  };
  for (const Case& c : cases) {
    // Each run prepends "dial" to the case's flags and passes the case's token as
    // CORVANE_TUNNEL_TOKEN.
    const auto r = run_program(kProgram,
                               [&] {
                                 std::vector<std::string> a{"dial"};
                                 a.insert(a.end(), c.args.begin(), c.args.end());
                                 return a;
                               }(),
                               {{"CORVANE_TUNNEL_TOKEN", c.token}});
    EXPECT_EQ(r.exit_code, 1);
    // The event is followed by exactly one line feed and nothing else.
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace corvane::tunnel
