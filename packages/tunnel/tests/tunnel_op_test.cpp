/*
 * Checks decode_tunnel_op against a table of JSON lines, each of which must either decode to the
 * listed op text or fail. It also checks that very deep nesting fails instead of exhausting the
 * stack, while moderate nesting still decodes.
 */
#include "tunnel_op.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::tunnel {
namespace {

// The table shows several rules. The key matches in any letter case and through escapes. A later
// string op replaces an earlier one, but a later null does not. A missing or null op decodes to an
// empty string. A non-string op fails even if a valid op follows it. Only one strict JSON object
// may fill the line, apart from surrounding spaces.
TEST(TunnelOpTest, Decoding) {
  struct Case {
    std::string line;
    std::optional<std::string> op;  // nullopt: the line fails
  };
  const Case cases[] = {
      {R"({"op":"ping"})", "ping"},
      {R"(  {"op" : "ping"}  )", "ping"},
      {R"({"OP":"ping"})", "ping"},
      {R"({"Op":"ping","extra":[1,{"a":null}]})", "ping"},
      {R"({"\u006fp":"ping"})", "ping"},
      {R"({"op":"PING"})", "PING"},
      {R"({"op":"x","op":"ping"})", "ping"},
      {R"({"op":"ping","OP":"x"})", "x"},
      {R"({"op":"ping","op":null})", "ping"},
      {R"({"op":null})", ""},
      {R"({})", ""},
      {R"({"other":1})", ""},
      {R"(null)", ""},
      {R"({"op":"p\u0069ng"})", "ping"},
      {R"({"op":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"op":"\ud83d"})", "\xef\xbf\xbd"},
      {"{\"op\":\"pi\xffng\"}", "pi\xef\xbf\xbdng"},
      {R"({"op":1})", std::nullopt},
      {R"({"op":true})", std::nullopt},
      {R"({"op":["ping"]})", std::nullopt},
      {R"({"op":1,"op":"ping"})", std::nullopt},
      {R"(ping)", std::nullopt},
      {R"("ping")", std::nullopt},
      {R"(["ping"])", std::nullopt},
      {R"(1)", std::nullopt},
      {R"({"op":"ping"} x)", std::nullopt},
      {R"({"op":"ping"}{})", std::nullopt},
      {R"({"op":"ping",})", std::nullopt},
      {R"({"op":"ping")", std::nullopt},
      {R"({'op':'ping'})", std::nullopt},
      {"{\"op\":\"pi\tng\"}", std::nullopt},
      {R"({"op":"\x"})", std::nullopt},
      {R"({"a":01})", std::nullopt},
      {R"({"a":1.})", std::nullopt},
      {R"({"a":-})", std::nullopt},
      {R"({"a":tru})", std::nullopt},
      {"", std::nullopt},
  };
  // A failing case prints its line, so the table entry that broke is visible in the output.
  for (const Case& c : cases) {
    auto decoded = decode_tunnel_op(c.line);
    if (c.op) {
      ASSERT_TRUE(decoded.is_ok()) << c.line;
      EXPECT_EQ(decoded.value().op, *c.op) << c.line;
    } else {
      EXPECT_FALSE(decoded.is_ok()) << c.line;
    }
  }
}

TEST(TunnelOpTest, DeepNestingFailsWithoutExhaustingTheStack) {
  // Thirty thousand open brackets must be rejected. Nine thousand must still parse, and the op
  // after them must still be found.
  const std::string deep = "{\"a\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
  EXPECT_FALSE(decode_tunnel_op(deep).is_ok());
  const std::string fine =
      "{\"a\":" + std::string(9000, '[') + std::string(9000, ']') + ",\"op\":\"ping\"}";
  auto decoded = decode_tunnel_op(fine);
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_EQ(decoded.value().op, "ping");
}

}  // namespace
}  // namespace corvane::tunnel
