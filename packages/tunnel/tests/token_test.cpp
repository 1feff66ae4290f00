/*
 * Checks the text token form: "sk" followed by unpadded base64url of a CBOR map. build_token
 * writes the serving node's key, its relay nodes and an optional access secret in a fixed byte
 * order. parse_token reads that, and also tolerant or hostile inputs that build_token never
 * writes, which RawMap and array_of assemble from raw CBOR heads and items. The parse tests cover
 * filled-in defaults, case-folded and duplicate keys, skipped unknown values, nesting and size
 * limits, and the exact error text of each failure. The CBOR integer writer and the base64url
 * codec are tested here too.
 */
#include "token.h"

#include <gtest/gtest.h>

#include "base64url.h"
#include "cbor.h"

namespace corvane::tunnel {
namespace {

PublicKey test_key() {
  PublicKey k{};
  // i*7+1 gives every byte a different value (1, 8, 15, ...), so a shifted or reordered key would
  // not compare equal.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// A CBOR map written pair by pair, for tokens that serve mode would never write.
struct RawMap {
  std::string body;
  // Counted per added pair so encoded() can write the map head in front of the body.
  std::uint64_t pairs = 0;
  RawMap& text(std::string_view key, std::string_view value) {
    cbor::write_text(body, key);
    cbor::write_text(body, value);
    ++pairs;
    return *this;
  }
  RawMap& integer(std::string_view key, std::int64_t value) {
    cbor::write_text(body, key);
    cbor::write_int(body, value);
    ++pairs;
    return *this;
  }
  RawMap& bytes(std::string_view key, std::string_view value) {
    cbor::write_text(body, key);
    cbor::write_bytes(body, value);
    ++pairs;
    return *this;
  }
  RawMap& raw(std::string_view key, std::string_view encoded) {
    cbor::write_text(body, key);
    body += encoded;
    ++pairs;
    return *this;
  }
  // Takes an already encoded key, so maps with integer, byte-string, array or float keys can be
  // built.
  RawMap& raw_pair(std::string_view encoded_key, std::string_view encoded_value) {
    body += encoded_key;
    body += encoded_value;
    ++pairs;
    return *this;
  }
  std::string encoded() const {
    std::string out;
    // Major type 5 is a CBOR map; its head carries the number of pairs, not a byte length.
    cbor::write_head(out, 5, pairs);
    return out + body;
  }
};

std::string array_of(const std::vector<std::string>& items) {
  std::string out;
  // Major type 4 is a CBOR array; the items must already be encoded.
  cbor::write_head(out, 4, items.size());
  for (const auto& i : items) out += i;
  return out;
}

// 0x11 bytes; the default of 32 matches the key length.
std::string key_bytes(std::size_t n = 32) {
  return std::string(n, '\x11');
}
std::string token_of(const std::string& cbor_bytes) {
  return "sk" + base64url_encode(cbor_bytes);
}

HomeRelayRegion sample_region() {
  HomeRelayRegion home;
  home.id = 7;
  home.code = "fra";
  home.name = "Frankfurt";
  HomeRelayNode a;
  // This node has a host, so after parsing its name becomes that host.
  a.node = {"7a", 7, "relay1.example.net", "relay1", "192.0.2.1", "2001:db8::1", 3478, 443, false};
  HomeRelayNode stun;
  stun.node = {"7s", 7, "stun.example.net", "", "", "", 3478, 0, false};
  // Nodes marked STUN-only are left out of the token.
  stun.stun_only = true;
  HomeRelayNode b;
  // This node has no host, so it keeps its own name.
  b.node = {"7b", 7, "", "", "127.0.0.1", "", 0, 4443, true};
  home.nodes = {a, stun, b};
  return home;
}

TEST(TokenTest, ServeTokenReadsBackWithDefaults) {
  const std::string text = build_token(test_key(), sample_region());
  ASSERT_EQ(text.substr(0, 2), "sk");
  auto parsed = parse_token(text);
  ASSERT_TRUE(parsed.is_ok()) << parsed.message();
  const Token& t = parsed.value();
  EXPECT_EQ(t.server_key, test_key());
  // The region's id 7, code and name are not carried: regions are numbered by position, so the
  // single region reads back as id 1 with code "1" and no name, and the top-level region_id
  // defaults to 0.
  EXPECT_EQ(t.region_id, 0);
  ASSERT_EQ(t.regions.size(), 1u);
  EXPECT_EQ(t.regions[0].id, 1);
  EXPECT_EQ(t.regions[0].code, "1");
  EXPECT_EQ(t.regions[0].name, "");
  ASSERT_EQ(t.regions[0].nodes.size(), 2u);  // the STUN-only node is left out
  const TokenNode want_a{"relay1.example.net",
                         1,
                         "relay1.example.net",
                         "relay1",
                         "192.0.2.1",
                         "2001:db8::1",
                         3478,
                         443,
                         false};
  const TokenNode want_b{"7b", 1, "",   "",  "127.0.0.1",
                         "",   0, 4443, true};  // no host: keeps its name
  EXPECT_EQ(t.regions[0].nodes[0], want_a);
  EXPECT_EQ(t.regions[0].nodes[1], want_b);
}

TEST(TokenTest, WriterIsCanonical) {
  // One node with only a host: {"p": h'11'*32, "r": [{"N": [{"h": "a"}]}]}
  HomeRelayRegion home;
  HomeRelayNode n;
  n.node.name = "x";
  n.node.host = "a";
  home.nodes = {n};
  PublicKey key;
  key.fill(0x11);
  // In CBOR, 0xa2 heads a two-pair map, 0x61 a one-byte text and 0x58 0x20 a 32-byte byte string;
  // the node's name "x" is not written, only its host.
  const std::string expected = std::string("\xa2\x61p\x58\x20", 5) + key_bytes() +
                               std::string(
                                   "\x61r\x81\xa1\x61N\x81\xa1\x61h\x61"
                                   "a");
  EXPECT_EQ(build_token(key, home), token_of(expected));
  // Only STUN nodes left: the region is an empty map, and the token is valid.
  HomeRelayRegion stun_only;
  HomeRelayNode s;
  s.node.host = "stun";
  s.stun_only = true;
  stun_only.nodes = {s};
  const std::string empty_region =
      std::string("\xa2\x61p\x58\x20", 5) + key_bytes() + std::string("\x61r\x81\xa0");
  EXPECT_EQ(build_token(key, stun_only), token_of(empty_region));
  auto parsed = parse_token(build_token(key, stun_only));
  ASSERT_TRUE(parsed.is_ok()) << parsed.message();
  EXPECT_EQ(parsed.value().regions.size(), 1u);
  EXPECT_TRUE(parsed.value().regions[0].nodes.empty());
}

TEST(TokenTest, AccessSecretComesAfterTheTables) {
  HomeRelayRegion home;
  HomeRelayNode n;
  n.node.host = "a";
  home.nodes = {n};
  PublicKey key;
  key.fill(0x11);
  AccessSecret secret;
  secret.fill(0x22);
  // 0xa3 is a three-pair map; the "a" pair is written after "p" and "r".
  const std::string expected = std::string("\xa3\x61p\x58\x20", 5) + key_bytes() +
                               std::string(
                                   "\x61r\x81\xa1\x61N\x81\xa1\x61h\x61"
                                   "a") +
                               std::string("\x61\x61\x58\x20", 4) + std::string(32, '\x22');
  EXPECT_EQ(build_token(key, home, secret), token_of(expected));
  auto parsed = parse_token(build_token(key, home, secret));
  ASSERT_TRUE(parsed.is_ok()) << parsed.message();
  EXPECT_EQ(parsed.value().access_secret, secret);
  EXPECT_EQ(parse_token(build_token(key, home)).value().access_secret, std::nullopt);

  struct Case {
    std::string token;
    std::string error;  // empty: valid
  };
  // "A" is folded to "a" and accepted. A 31-byte value fails the size check. A text value where
  // bytes are expected is refused by type.
  const Case cases[] = {
      {token_of(RawMap().bytes("p", key_bytes()).bytes("A", std::string(32, 'x')).encoded()), ""},
      {token_of(RawMap().bytes("p", key_bytes()).bytes("a", std::string(31, 'x')).encoded()),
       "CBOR unmarshal: input has wrong size"},
      {token_of(RawMap().bytes("p", key_bytes()).text("a", std::string(32, 'x')).encoded()),
       "CBOR unmarshal: cannot unmarshal value of key \"a\" into byte string"},
  };
  for (const Case& c : cases) {
    auto t = parse_token(c.token);
    EXPECT_EQ(t.is_ok() ? "" : t.message(), c.error);
  }
}

// CBOR puts values up to 23 in the head byte and otherwise uses the shortest of 1, 2, 4 or 8
// following bytes: 24 becomes 0x18 0x18 and 256 becomes 0x19 0x01 0x00. A negative n is written as
// major type 1 holding -1-n, so -1 is 0x20 and -25 is 0x38 0x18.
TEST(TokenTest, IntegersTakeTheShortestHead) {
  std::string out;
  cbor::write_int(out, 23);
  cbor::write_int(out, 24);
  cbor::write_int(out, 256);
  cbor::write_int(out, 65536);
  cbor::write_int(out, 4294967296);
  cbor::write_int(out, -1);
  cbor::write_int(out, -25);
  EXPECT_EQ(
      out,
      std::string("\x17\x18\x18\x19\x01\x00\x1a\x00\x01\x00\x00\x1b\x00\x00\x00\x01\x00\x00\x00\x00"
                  "\x20\x38\x18",
                  23));
}

TEST(TokenTest, TextForm) {
  const std::string good = build_token(test_key(), sample_region());
  // A trailing newline and a CR LF inside the text are both accepted.
  EXPECT_TRUE(parse_token(good + "\n").is_ok());
  EXPECT_TRUE(parse_token(good.substr(0, 10) + "\r\n" + good.substr(10)).is_ok());

  struct Case {
    std::string token;
    std::string error;
  };
  // Error positions count from the first character after "sk", so the space after good sits at
  // good.size() - 2. Padding "=" and the standard alphabet's "+" and "/" are refused. A lone final
  // character cannot make a byte: "skA" fails at 0, and "skAAAAA" fails at 4 once the first four
  // decode. "sk" alone gives empty CBOR input.
  const Case cases[] = {
      {"", "server address doesn't start with \"sk\""},
      {"s", "server address doesn't start with \"sk\""},
      {"tk" + good.substr(2), "server address doesn't start with \"sk\""},
      {"SK" + good.substr(2), "server address doesn't start with \"sk\""},
      {" " + good, "server address doesn't start with \"sk\""},
      {"sk", "CBOR unmarshal: EOF"},
      {good + " ",
       "base64 decode: illegal base64 data at input byte " + std::to_string(good.size() - 2)},
      {"skoA==", "base64 decode: illegal base64 data at input byte 2"},
      {"skoA+", "base64 decode: illegal base64 data at input byte 2"},
      {"skoAB/", "base64 decode: illegal base64 data at input byte 3"},
      {"skA", "base64 decode: illegal base64 data at input byte 0"},
      {"skAAAAA", "base64 decode: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_token(c.token);
    ASSERT_FALSE(parsed.is_ok()) << c.token;
    EXPECT_EQ(parsed.message(), c.error) << c.token;
  }
}

TEST(TokenTest, PaddedTokenIsInvalidUnpaddedValid) {
  // 32-byte key map: 37 bytes encode to 50 characters, so padding would add "==".
  const std::string bytes = RawMap().bytes("p", key_bytes()).raw("z", "\x01").encoded();
  // A length one past a multiple of 3 leaves two characters in the last group, which is where a
  // padded encoder would add "==".
  ASSERT_EQ(bytes.size() % 3, 1u);
  EXPECT_TRUE(parse_token(token_of(bytes)).is_ok());
  EXPECT_FALSE(parse_token(token_of(bytes) + "==").is_ok());
}

TEST(TokenTest, KeysAndValues) {
  // Extra keys are ignored; P reads as p; integer keys are skipped.
  auto extra =
      parse_token(token_of(RawMap().bytes("P", key_bytes()).text("z", "ignored").encoded()));
  ASSERT_TRUE(extra.is_ok()) << extra.message();
  EXPECT_EQ(extra.value().server_key[0], 0x11);
  auto int_key =
      parse_token(token_of(RawMap().raw_pair("\x05", "\x61x").bytes("p", key_bytes()).encoded()));
  EXPECT_TRUE(int_key.is_ok()) << int_key.message();
  // The first occurrence of a field counts; an exact key does not beat an earlier folded one.
  auto dup =
      parse_token(token_of(RawMap().integer("i", 5).integer("i", 9).integer("I", 11).encoded()));
  ASSERT_TRUE(dup.is_ok());
  EXPECT_EQ(dup.value().region_id, 5);
  // Absent fields read as zero.
  auto bare = parse_token(token_of(RawMap().integer("i", -1).encoded()));
  ASSERT_TRUE(bare.is_ok());
  EXPECT_EQ(bare.value().region_id, -1);
  EXPECT_EQ(bare.value().server_key, PublicKey{});
  EXPECT_TRUE(bare.value().regions.empty());
}

TEST(TokenTest, RegionsWithoutIdsArePositional) {
  const std::string node = RawMap().text("h", "relay").encoded();
  const std::string named = RawMap().text("n", "own").text("h", "relay").integer("i", 4).encoded();
  const std::string r1 = RawMap().raw("N", array_of({node})).encoded();
  const std::string r2 = RawMap().raw("N", array_of({node, named})).encoded();
  auto parsed = parse_token(
      token_of(RawMap().bytes("p", key_bytes()).raw("r", array_of({r1, r2})).encoded()));
  ASSERT_TRUE(parsed.is_ok()) << parsed.message();
  const auto& regions = parsed.value().regions;
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].id, 1);
  EXPECT_EQ(regions[0].code, "1");
  EXPECT_EQ(regions[1].id, 2);
  EXPECT_EQ(regions[1].code, "2");
  // A node without its own "i" takes its region's positional id. A node with an explicit "n" keeps
  // that name; otherwise the host becomes its name.
  EXPECT_EQ(regions[0].nodes[0].region_id, 1);
  EXPECT_EQ(regions[0].nodes[0].name, "relay");
  EXPECT_EQ(regions[1].nodes[0].region_id, 2);
  EXPECT_EQ(regions[1].nodes[1].region_id, 4);
  EXPECT_EQ(regions[1].nodes[1].name, "own");
  // A region with its own id and no code gets the id as code.
  const std::string r9 = RawMap().integer("i", 9).encoded();
  auto coded = parse_token(token_of(RawMap().raw("r", array_of({r9})).encoded()));
  ASSERT_TRUE(coded.is_ok());
  EXPECT_EQ(coded.value().regions[0].code, "9");
}

TEST(TokenTest, InvalidPayloads) {
  const std::string node_ok = RawMap().text("h", "relay").encoded();
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: any "CBOR unmarshal: " failure
  };
  const std::string wrong_size = "CBOR unmarshal: input has wrong size";
  std::string deep;
  // 33 arrays inside the top-level map make 34 levels of nesting; LimitsThatStillHold shows 32
  // levels are accepted.
  for (int i = 0; i < 33; ++i) deep += "\x81";
  deep += "\x01";
  // A case with an empty error only has to fail with the "CBOR unmarshal: " prefix. The extra-byte
  // index 37 is the size of the one-pair map: 1 head byte, 2 for "p", 2 for the byte-string head
  // and 32 key bytes. Skipped values are still checked, so invalid UTF-8 under "z" fails.
  const Case cases[] = {
      {"p of 31 bytes", RawMap().bytes("p", key_bytes(31)).encoded(), wrong_size},
      {"p of 33 bytes", RawMap().bytes("p", key_bytes(33)).encoded(), wrong_size},
      {"p empty", RawMap().bytes("p", "").encoded(), wrong_size},
      {"p as text", RawMap().text("p", key_bytes()).encoded(), ""},
      {"p as map", RawMap().raw("p", "\xa0").encoded(), ""},
      {"i as text", RawMap().text("i", "1").encoded(), ""},
      {"i above int64",
       RawMap().raw("i", std::string("\x1b\x80\x00\x00\x00\x00\x00\x00\x00", 9)).encoded(), ""},
      {"i below int64",
       RawMap().raw("i", std::string("\x3b\x80\x00\x00\x00\x00\x00\x00\x00", 9)).encoded(), ""},
      {"i as float", RawMap().raw("i", std::string("\xf9\x3c\x00", 3)).encoded(), ""},
      {"r not an array", RawMap().raw("r", "\xa0").encoded(), ""},
      {"r element not a map", RawMap().raw("r", array_of({"\x01"})).encoded(), ""},
      {"r element null", RawMap().raw("r", array_of({"\xf6"})).encoded(), ""},
      {"N element not a map",
       RawMap().raw("r", array_of({RawMap().raw("N", array_of({"\x80"})).encoded()})).encoded(),
       ""},
      {"x not a bool",
       RawMap()
           .raw("r",
                array_of(
                    {RawMap().raw("N", array_of({RawMap().integer("x", 1).encoded()})).encoded()}))
           .encoded(),
       ""},
      {"byte string key", RawMap().raw_pair("\x41p", "\x01").encoded(), ""},
      {"array key", RawMap().raw_pair("\x80", "\x01").encoded(), ""},
      {"float key", RawMap().raw_pair(std::string("\xf9\x00\x00", 3), "\x01").encoded(), ""},
      {"top level not a map", "\x01", ""},
      {"truncated", RawMap().bytes("p", key_bytes()).encoded().substr(0, 20),
       "CBOR unmarshal: unexpected EOF"},
      {"extra bytes", RawMap().bytes("p", key_bytes()).encoded() + std::string(1, '\0'),
       "CBOR unmarshal: 1 bytes of extraneous data starting at index 37"},
      {"invalid UTF-8 in a skipped value", RawMap().text("z", "\xff").encoded(), ""},
      {"invalid UTF-8 in a field",
       RawMap().raw("r", array_of({RawMap().text("c", "\xc3").encoded()})).encoded(), ""},
      {"reserved additional info", std::string("\xa1\x61z\x1c", 4), ""},
      {"lone break", std::string("\xa1\x61z\xff", 4), ""},
      {"two-byte simple below 32", std::string("\xa1\x61z\xf8\x10", 5), ""},
      {"nesting of 34 levels", RawMap().raw("z", deep).encoded(), ""},
      {"array count above the limit",
       RawMap().raw("z", std::string("\x9a\x00\x02\x00\x01", 5)).encoded(), ""},
      {"huge claimed byte string",
       RawMap().raw("p", std::string("\x5b\xff\xff\xff\xff\xff\xff\xff\xff", 9)).encoded(),
       "CBOR unmarshal: unexpected EOF"},
      {"indefinite string with a wrong chunk",
       RawMap()
           .raw("z",
                "\x7f\x41"
                "a\xff")
           .encoded(),
       ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_token(token_of(c.bytes));
    ASSERT_FALSE(parsed.is_ok()) << c.what;
    if (c.error.empty()) {
      // rfind with position 0 only matches at the start, so this is a prefix test.
      EXPECT_EQ(parsed.message().rfind("CBOR unmarshal: ", 0), 0u)
          << c.what << ": " << parsed.message();
    } else {
      EXPECT_EQ(parsed.message(), c.error) << c.what;
    }
  }
}

TEST(TokenTest, LimitsThatStillHold) {
  std::string deep;  // 31 arrays inside the top-level map: 32 levels
  for (int i = 0; i < 31; ++i) deep += "\x81";
  deep += "\x01";
  EXPECT_TRUE(parse_token(token_of(RawMap().raw("z", deep).encoded())).is_ok());
  // Indefinite lengths and tags in values that are skipped are well-formed.
  EXPECT_TRUE(
      parse_token(token_of(RawMap().raw("z", "\x9f\x01\x02\xff").raw("y", "\xc1\x01").encoded()))
          .is_ok());
  // Null for a field leaves it zero.
  auto nulls = parse_token(token_of(RawMap().raw("p", "\xf6").raw("r", "\xf6").encoded()));
  ASSERT_TRUE(nulls.is_ok());
  EXPECT_TRUE(nulls.value().regions.empty());
}

TEST(Base64UrlTest, RoundTrip) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\xff\xfe\x00\x01", 4)}) {
    auto back = base64url_decode(base64url_encode(s));
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(back.value(), s);
  }
  // 0xfb 0xff splits into the 6-bit groups 62, 63 and 60 (padded with zero bits), which are '-',
  // '_' and '8': the URL alphabet with no padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace corvane::tunnel
