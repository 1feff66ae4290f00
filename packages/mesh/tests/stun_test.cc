// The STUN codec against the RFC 5769 samples and malformed messages, and
// where a relay node answers STUN.
#include "lookup/stun.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace mesh::stun {
namespace {

using udp = asio::ip::udp;

// Reads whitespace-separated hex tokens and keeps the low byte of each; reading stops at the first
// token that is not hex, so "00 01 ff" gives {0x00, 0x01, 0xff} and anything after a bad token is
// dropped without an error.
wire::Bytes hex(const std::string& s) {
  wire::Bytes out;
  std::istringstream in(s);
  unsigned v = 0;
  while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// RFC 5769 section 2 samples (their MESSAGE-INTEGRITY and FINGERPRINT are valid).
const wire::Bytes kSampleRequest =
    hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        " 80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        " 00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
        " 00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        " 00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        " 80 28 00 04 e5 7a 3b cf");
const wire::Bytes kSampleV4Response =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        " 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        " 00 20 00 08 00 01 a1 47 e1 12 a6 43"
        " 00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        " 80 28 00 04 c0 7d 4c 96");
const wire::Bytes kSampleV6Response =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        " 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        " 00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        " 00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        " 80 28 00 04 c8 fb 0b 4c");
// Must equal the 12 bytes that follow the first eight header bytes in all three samples, since
// response parsing compares the id it finds against the one passed in.
const TransactionId kSampleId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// The 16 header bytes after type and length: four fixed bytes, then kSampleId. Putting a 2-byte
// type and a 2-byte length in front gives a full 20-byte header.
const std::string kSampleHeaderTail = "21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae";

// make_address throws on text it cannot parse, so a typo in a case fails the test loudly rather
// than comparing against a default endpoint.
udp::endpoint ep(const char* addr, std::uint16_t port) {
  return {asio::ip::make_address(addr), port};
}

// Response parsing needs the expected transaction id to accept a packet, while request parsing
// returns the id it found; both samples' ids are kSampleId.
TEST(StunCodec, ParsesTheRfc5769Samples) {
  auto v4 = parse_binding_response(kSampleV4Response, kSampleId);
  ASSERT_TRUE(v4) << v4.message();
  EXPECT_EQ(*v4, ep("192.0.2.1", 32853));

  auto v6 = parse_binding_response(kSampleV6Response, kSampleId);
  ASSERT_TRUE(v6) << v6.message();
  EXPECT_EQ(*v6, ep("2001:db8:1234:5678:11:2233:4455:6677", 32853));

  auto req = parse_binding_request(kSampleRequest);
  ASSERT_TRUE(req) << req.message();
  EXPECT_EQ(*req, kSampleId);
}

// The encoder writes only the mapped-address attribute (the same bytes as kXorV4), so the length
// is 0x0c = 4 bytes of attribute header + 8 bytes of IPv4 value. The sample's other attributes are
// absent. A request carries no attributes at all, so its length is 0.
TEST(StunCodec, EncodesTheSampleMappedAddress) {
  EXPECT_EQ(encode_binding_response(kSampleId, ep("192.0.2.1", 32853)),
            hex("01 01 00 0c " + kSampleHeaderTail + " 00 20 00 08 00 01 a1 47 e1 12 a6 43"));
  EXPECT_EQ(encode_binding_request(kSampleId), hex("00 01 00 00 " + kSampleHeaderTail));
}

TEST(StunCodec, RoundTrips) {
  // Ports 0 and 65535 and the all-zero and all-ones addresses check that the xor encoding
  // round-trips at both ends of each field, for both families.
  const udp::endpoint cases[] = {
      ep("192.0.2.1", 32853), ep("0.0.0.0", 0), ep("255.255.255.255", 65535),
      ep("2001:db8::1", 1),   ep("::", 65535),  ep("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 443),
  };
  for (const auto& mapped : cases) {
    SCOPED_TRACE(mapped.address().to_string());
    // A fresh id for each case, so the IPv6 xor, which also uses the id, is exercised with ids
    // other than the sample's.
    auto id = random_transaction_id();
    auto back = parse_binding_response(encode_binding_response(id, mapped), id);
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(*back, mapped);
    auto req = parse_binding_request(encode_binding_request(id));
    ASSERT_TRUE(req) << req.message();
    EXPECT_EQ(*req, id);
  }
  // Two draws differing shows the id is not a constant; it does not measure randomness.
  EXPECT_NE(random_transaction_id(), random_transaction_id());
}

TEST(StunCodec, AnswersIpv4SendersOfADualStackSocketWithIpv4) {
  auto back = parse_binding_response(
      encode_binding_response(kSampleId, ep("::ffff:198.51.100.7", 4000)), kSampleId);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, ep("198.51.100.7", 4000));
}

// A message of `type` with the sample's transaction id and `attrs` (hex),
// its length computed.
wire::Bytes message(std::uint16_t type, const std::string& attrs) {
  auto body = hex(attrs);
  wire::Bytes out;
  wire::put_be16(out, type);
  // The length counts only the attribute bytes, not the 20-byte header; a body of 13 bytes writes
  // 13, which the "length not a multiple of 4" case relies on.
  wire::put_be16(out, static_cast<std::uint16_t>(body.size()));
  wire::put_bytes(out, hex(kSampleHeaderTail));
  wire::put_bytes(out, body);
  return out;
}

// A mapped-address attribute with the xor type, so the parser must undo the xor to get the address
// in the trailing comment.
const std::string kXorV4 = " 00 20 00 08 00 01 a1 47 e1 12 a6 43";     // 192.0.2.1:32853
// The same family and length as kXorV4, but an attribute type whose port and address are read as
// they stand.
const std::string kPlainV4 = " 00 01 00 08 00 01 0d 05 cb 00 71 09";   // 203.0.113.9:3333
// The length field says 5 while 8 value bytes follow, so the parser must round each length up to a
// multiple of 4 to land on the next attribute.
const std::string kSoftware = " 80 22 00 05 61 62 63 64 65 00 00 00";  // padded

// The xor attribute wins in either order, the plain one counts only when no xor attribute is
// present, a second xor attribute is ignored even though its value differs, and an unknown
// attribute of length 0 is stepped over.
TEST(StunCodec, PrefersXorMappedAddressAndSkipsUnknownAttributes) {
  struct Case {
    const char* name;
    std::string attrs;
    udp::endpoint want;
  };
  const Case cases[] = {
      {"xor after plain", kPlainV4 + kXorV4, ep("192.0.2.1", 32853)},
      {"xor before plain", kXorV4 + kPlainV4, ep("192.0.2.1", 32853)},
      {"plain only", kSoftware + kPlainV4, ep("203.0.113.9", 3333)},
      {"first xor counts", kXorV4 + " 00 20 00 08 00 01 00 00 00 00 00 00", ep("192.0.2.1", 32853)},
      {"empty unknown attribute", " 7f 00 00 00" + kXorV4, ep("192.0.2.1", 32853)},
  };
  for (const auto& c : cases) {
    // 0x0101 is the type the encoder writes for a success response, as in kSampleV4Response's
    // first two bytes.
    auto r = parse_binding_response(message(0x0101, c.attrs), kSampleId);
    ASSERT_TRUE(r) << c.name << ": " << r.message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Takes the packet by value, so the shared sample stays intact; at() throws if the index is past
// the end.
wire::Bytes with_byte(wire::Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}

// Drops the last n bytes while leaving the header's length field untouched, so the header then
// claims more than the packet holds.
wire::Bytes cut(const wire::Bytes& b, std::size_t n) {
  return wire::Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(n));
}

TEST(StunCodec, RejectsMalformedResponses) {
  TransactionId other = kSampleId;
  // Differs from kSampleId only in the lowest bit of the last byte, so the check must compare
  // every byte of the id.
  other[11] ^= 1;
  struct Case {
    const char* name;
    wire::Bytes packet;
    TransactionId expected = kSampleId;
    std::string error{};  // a part of the error text, when it matters
  };
  // With an empty error part, find("") returns 0, so any message passes. "bytes beyond the length"
  // sets the length to 0x38 (56) while 60 attribute bytes are present. "error response" expects
  // the text 420, built from class 4 and number 0x14 (20). "bad address after a good one" shows
  // that every address attribute is checked, even after a valid one.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a header", cut(message(0x0101, ""), 1)},
      {"wrong cookie", with_byte(kSampleV4Response, 4, 0x20), kSampleId, "cookie"},
      {"another transaction", kSampleV4Response, other, "transaction"},
      {"length not a multiple of 4", message(0x0101, kXorV4 + " 00"), kSampleId, "length"},
      {"length beyond the packet", cut(kSampleV4Response, 4), kSampleId, "length"},
      {"bytes beyond the length", with_byte(kSampleV4Response, 3, 0x38), kSampleId, "length"},
      {"truncated attribute", message(0x0101, " 00 20 00 0c 00 01 a1 47 e1 12 a6 43"), kSampleId,
       "truncated"},
      {"bad family", message(0x0101, " 00 20 00 08 00 03 a1 47 e1 12 a6 43"), kSampleId, "family"},
      {"ipv4 family, ipv6 length",
       message(0x0101, " 00 20 00 14 00 01 a1 47 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       kSampleId, "family"},
      {"ipv6 family, ipv4 length", message(0x0101, " 00 20 00 08 00 02 a1 47 e1 12 a6 43"),
       kSampleId, "family"},
      {"short address", message(0x0101, " 00 01 00 04 00 01 a1 47"), kSampleId, "family"},
      {"bad address after a good one",
       message(0x0101, kXorV4 + " 00 01 00 08 00 07 00 00 00 00 00 00"), kSampleId, "family"},
      {"no mapped address", message(0x0101, kSoftware), kSampleId, "no mapped address"},
      {"error response", message(0x0111, " 00 09 00 08 00 00 04 14 4e 6f 70 65" + kXorV4),
       kSampleId, "420 Nope"},
      {"a request", kSampleRequest, kSampleId, "response"},
      {"top bits of the type set", message(0x4101, kXorV4), kSampleId, "top bits"},
      {"indication", message(0x0011, kXorV4), kSampleId, "response"},
  };
  for (const auto& c : cases) {
    auto r = parse_binding_response(c.packet, c.expected);
    // On an unexpected success the parsed address is printed, which names the case that slipped
    // through.
    ASSERT_FALSE(r) << c.name << " parsed as " << r->address().to_string();
    EXPECT_NE(r.message().find(c.error), std::string::npos) << c.name << ": " << r.message();
  }
}

TEST(StunCodec, RejectsMalformedRequests) {
  struct Case {
    const char* name;
    wire::Bytes packet;
  };
  // Besides the wrong method, type class and top bits, a request whose fixed four header bytes
  // were zeroed must be refused, even though it is otherwise well formed.
  const Case cases[] = {
      {"a response", kSampleV4Response},
      {"classic request without the cookie", with_byte(encode_binding_request(kSampleId), 4, 0)},
      {"shorter than a header", cut(encode_binding_request(kSampleId), 1)},
      {"truncated attribute", message(0x0001, " 80 22 00 08 61 62 63 64")},
      {"length beyond the packet", cut(kSampleRequest, 4)},
      {"allocate request", message(0x0003, "")},
      {"top bits of the type set", message(0x8001, "")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_binding_request(c.packet)) << c.name;
}

// stun_port is 64-bit here, so cases can hold values outside a port's range such as -1 and 65536.
RelayNode node(std::string ipv4, std::string ipv6, std::string host_name, std::int64_t stun_port) {
  RelayNode n;
  n.name = "r1";
  n.ipv4 = std::move(ipv4);
  n.ipv6 = std::move(ipv6);
  n.host_name = std::move(host_name);
  n.stun_port = stun_port;
  return n;
}

TEST(StunTarget, PrefersIpv4ThenIpv6ThenHostName) {
  struct Case {
    RelayNode node;
    std::optional<std::string> host;
    std::uint16_t port = 0;
  };
  // An empty ipv4 falls through to ipv6, then to host_name. A port of 0 yields no target at all,
  // and so does any port outside 1..65535.
  const Case cases[] = {
      {node("192.0.2.1", "2001:db8::1", "relay.example", 3478), "192.0.2.1", 3478},
      {node("", "2001:db8::1", "relay.example", 3478), "2001:db8::1", 3478},
      {node("", "", "relay.example", 19302), "relay.example", 19302},
      {node("192.0.2.1", "", "relay.example", 0), std::nullopt},
      {node("192.0.2.1", "", "", -1), std::nullopt},
      {node("192.0.2.1", "", "", 65536), std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = stun_target(c.node);
    // An empty expected host means no target; the stun_port is printed to tell the failing cases
    // apart.
    ASSERT_EQ(t.has_value(), c.host.has_value()) << c.node.stun_port;
    if (!t) continue;
    EXPECT_EQ(t->host, *c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

corvane::Result<std::optional<udp::endpoint>> resolve(const RelayNode& n) {
  asio::io_context io;
  std::optional<corvane::Result<std::optional<udp::endpoint>>> out;
  // io.run returns once no work is left, which is after the spawned coroutine has finished and
  // store has filled `out`.
  asio::co_spawn(io, store(resolve_stun_endpoint(io.get_executor(), n), out), asio::detached);
  io.run();
  return std::move(*out);
}

// Address literals resolve without a lookup, IPv4 first. A node with port 0 is a success holding
// no endpoint, while a node with no address at all is an error.
TEST(StunTarget, ResolvesAddressLiterals) {
  auto v4 = resolve(node("192.0.2.1", "2001:db8::1", "", 3478));
  ASSERT_TRUE(v4) << v4.message();
  EXPECT_EQ(*v4, ep("192.0.2.1", 3478));

  auto v6 = resolve(node("", "2001:db8::1", "", 3478));
  ASSERT_TRUE(v6) << v6.message();
  EXPECT_EQ(*v6, ep("2001:db8::1", 3478));

  auto none = resolve(node("192.0.2.1", "", "", 0));
  ASSERT_TRUE(none) << none.message();
  EXPECT_FALSE(none->has_value());

  EXPECT_FALSE(resolve(node("", "", "", 3478)));
}

}  // namespace
}  // namespace mesh::stun
