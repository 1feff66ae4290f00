/*
 * Builds and parses STUN Binding messages and uses them to learn the address a server sees.
 * parse_header checks the fixed header and yields the attribute bytes, for_each_attribute walks
 * them as type, length and padded value, and parse_binding_response prefers XOR-MAPPED-ADDRESS
 * over MAPPED-ADDRESS. stun_mapped_address sends a request over UDP and resends it with a doubling
 * wait until an answer parses or the deadline passes. resolve_stun_endpoint picks a relay node's
 * STUN host and looks it up with look_up, so the coroutine can be dropped while the name server is
 * silent.
 */
#include "lookup/stun.h"

#include "lookup/name_lookup.h"

#include <sodium.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <stdexcept>
#include <variant>

namespace mesh::stun {

namespace {

using udp = asio::ip::udp;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;
// Each resend doubles the wait, capped at the deadline: with a 2000 ms timeout, requests go out at
// 0, 250, 750 and 1750 ms, and the last wait ends at 2000 ms.
constexpr std::chrono::milliseconds kFirstRto{250};

struct Header {
  std::uint16_t type = 0;
  TransactionId id{};
  // Points into the parsed packet, so it is valid only while that buffer is.
  wire::ByteSpan attributes;
};

corvane::Result<Header> parse_header(wire::ByteSpan packet) {
  if (packet.size() < kHeaderSize) return corvane::Error{"STUN message is shorter than its header"};
  wire::Reader r(packet);
  Header h;
  h.type = r.be16();
  std::uint16_t length = r.be16();
  std::uint32_t cookie = r.be32();
  auto id = r.bytes(h.id.size());
  std::copy(id.begin(), id.end(), h.id.begin());
  // A set top bit tells the packet apart from another protocol sharing the port.
  if (h.type & 0xC000) return corvane::Error{"not a STUN message (top bits of the type set)"};
  if (cookie != kMagicCookie) return corvane::Error{"not a STUN message (wrong magic cookie)"};
  // The length covers only the attributes and must match the rest exactly: a 20-byte header
  // followed by one 12-byte attribute needs a length of 12.
  if (length % 4 != 0 || length != r.remaining())
    return corvane::Error{"STUN message length does not match the packet"};
  h.attributes = r.rest();
  return h;
}

// Calls visit(type, value) for each attribute; fails on a truncated one.
template <class Visit>
corvane::Status for_each_attribute(wire::ByteSpan attributes, Visit&& visit) {
  wire::Reader r(attributes);
  while (r.remaining() > 0) {
    std::uint16_t type = r.be16();
    std::uint16_t length = r.be16();
    auto value = r.bytes(length);
    // Values are padded to a multiple of 4: a length of 5 skips 3 more bytes, a length of 8 skips
    // none.
    r.bytes((4 - length % 4) % 4);  // padding
    // Checked after both reads, so a short value and a short padding fail alike.
    if (r.failed()) return corvane::Error{"truncated STUN attribute"};
    TRY(visit(type, value));
  }
  return {};
}

// MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS when `xor_id` is given.
corvane::Result<udp::endpoint> parse_address(wire::ByteSpan value, const TransactionId* xor_id) {
  wire::Reader r(value);
  r.u8();  // reserved
  std::uint8_t family = r.u8();
  std::uint16_t port = r.be16();
  std::array<std::uint8_t, 16> mask{};
  if (xor_id) {
    // The port is XORed with the cookie's top 16 bits. The address mask is the cookie followed by
    // the transaction id, so IPv4 uses only the cookie and IPv6 all 16 bytes. Without xor_id the
    // mask stays zero and the bytes pass through unchanged.
    port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    wire::store_be<4>(mask.data(), kMagicCookie);
    std::copy(xor_id->begin(), xor_id->end(), mask.begin() + 4);
  }
  // 8 and 20 are 4 bytes of reserved, family and port plus a 4- or 16-byte address; checking the
  // whole value keeps the raw read in range.
  if (family == kFamilyV4 && value.size() == 8) {
    asio::ip::address_v4::bytes_type a;
    auto raw = r.bytes(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = raw[i] ^ mask[i];
    return udp::endpoint(asio::ip::address_v4(a), port);
  }
  if (family == kFamilyV6 && value.size() == 20) {
    asio::ip::address_v6::bytes_type a;
    auto raw = r.bytes(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = raw[i] ^ mask[i];
    return udp::endpoint(asio::ip::address_v6(a), port);
  }
  return corvane::Error{"STUN address attribute has a bad family or length"};
}

std::string error_code_text(wire::ByteSpan value) {
  if (value.size() < 4) return "a malformed error code";
  // The class sits in the low three bits of byte 2 and the number in byte 3: class 4 and number 1
  // give 401.
  int code = (value[2] & 0x7) * 100 + value[3];
  std::string reason(value.begin() + 4, value.end());
  return std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

std::string endpoint_text(const udp::endpoint& ep) {
  auto a = ep.address().to_string();
  // Brackets keep an IPv6 address's colons apart from the port's.
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

}  // namespace

TransactionId random_transaction_id() {
  // Idempotent and thread-safe; -1 means no usable random source.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  TransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

wire::Bytes encode_binding_request(const TransactionId& id) {
  wire::Bytes out;
  // A request is the header alone, with an attribute length of 0.
  out.reserve(kHeaderSize);
  wire::put_be16(out, kBindingRequest);
  wire::put_be16(out, 0);
  wire::put_be32(out, kMagicCookie);
  wire::put_bytes(out, id);
  return out;
}

corvane::Result<TransactionId> parse_binding_request(wire::ByteSpan packet) {
  auto h = parse_header(packet);
  if (!h) return corvane::Error{h.message()};
  if (h->type != kBindingRequest) return corvane::Error{"not a STUN Binding Request"};
  // The walk only checks that the attributes are well formed; their values are ignored.
  if (auto st = for_each_attribute(h->attributes,
                                   [](std::uint16_t, wire::ByteSpan) { return corvane::Status{}; });
      !st)
    return corvane::Error{st.message()};
  return h->id;
}

corvane::Result<udp::endpoint> parse_binding_response(wire::ByteSpan packet,
                                                      const TransactionId& expected) {
  auto h = parse_header(packet);
  if (!h) return corvane::Error{h.message()};
  // The id is checked first, so a reply to another request fails before its type is looked at.
  if (h->id != expected) return corvane::Error{"STUN response to another transaction"};
  if (h->type != kBindingSuccess && h->type != kBindingError)
    return corvane::Error{"not a STUN Binding response"};
  std::optional<udp::endpoint> xored, plain;
  std::string error_text = "no error code";
  auto st = for_each_attribute(h->attributes, [&](std::uint16_t type, wire::ByteSpan value) {
    if (type == kAttrXorMappedAddress || type == kAttrMappedAddress) {
      bool is_xor = type == kAttrXorMappedAddress;
      auto ep = parse_address(value, is_xor ? &h->id : nullptr);
      if (!ep) return corvane::Status{corvane::Error{ep.message()}};
      auto& slot = is_xor ? xored : plain;
      if (!slot) slot = *ep;  // only the first of each counts
    } else if (type == kAttrErrorCode) {
      // When several error codes come, the last one is reported.
      error_text = error_code_text(value);
    }
    return corvane::Status{};
  });
  if (!st) return corvane::Error{st.message()};
  // An error response fails even when it also carries an address, and malformed attributes fail
  // before this point with their own message.
  if (h->type == kBindingError) return corvane::Error{"STUN error response: " + error_text};
  // The XOR form wins whatever the order the attributes came in.
  if (xored) return *xored;
  if (plain) return *plain;
  return corvane::Error{"STUN response carries no mapped address"};
}

wire::Bytes encode_binding_response(const TransactionId& id, const udp::endpoint& mapped) {
  auto addr = mapped.address();
  // A dual-stack socket reports IPv4 senders as mapped IPv6 addresses.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  wire::Bytes value;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    value.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    value.assign(b.begin(), b.end());
  }
  std::array<std::uint8_t, 4> cookie;
  wire::store_be<4>(cookie.data(), kMagicCookie);
  // The address is masked the same way parse_address unmasks it: the first 4 bytes with the
  // cookie, the rest with the transaction id.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] ^= i < 4 ? cookie[i] : id[i - 4];

  wire::Bytes out;
  // The attribute holds 4 bytes of reserved, family and port plus the address; the message length
  // adds the attribute's own 4-byte type and length. For IPv4 that gives 8 and 12.
  const auto attr_len = static_cast<std::uint16_t>(4 + value.size());
  wire::put_be16(out, kBindingSuccess);
  wire::put_be16(out, static_cast<std::uint16_t>(4 + attr_len));
  wire::put_be32(out, kMagicCookie);
  wire::put_bytes(out, id);
  wire::put_be16(out, kAttrXorMappedAddress);
  wire::put_be16(out, attr_len);
  wire::put_u8(out, 0);
  wire::put_u8(out, addr.is_v4() ? kFamilyV4 : kFamilyV6);
  wire::put_be16(out, static_cast<std::uint16_t>(mapped.port() ^ (kMagicCookie >> 16)));
  wire::put_bytes(out, value);
  return out;
}

asio::awaitable<corvane::Result<asio::ip::address>> stun_mapped_address(
    asio::any_io_executor ex, udp::endpoint server, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  const std::string where = "STUN " + endpoint_text(server);
  asio::error_code ec;
  udp::socket sock(ex);
  sock.open(server.protocol(), ec);
  if (ec) co_return corvane::Error{where + ": " + ec.message()};

  const TransactionId id = random_transaction_id();
  const wire::Bytes request = encode_binding_request(id);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto rto = kFirstRto;
  asio::steady_timer timer(ex);
  std::array<std::uint8_t, 1500> buf;

  while (std::chrono::steady_clock::now() < deadline) {
    co_await sock.async_send_to(asio::buffer(request), server,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return corvane::Error{where + ": sending: " + ec.message()};
    // The timer is set once per request, so packets ignored in the inner loop do not extend the
    // wait.
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + rto));
    rto *= 2;
    for (;;) {
      udp::endpoint from;
      asio::error_code rec, tec;
      // Whichever finishes first wins and the other is cancelled: index 0 holds the received size,
      // index 1 means the timer fired.
      auto got =
          co_await (sock.async_receive_from(asio::buffer(buf), from,
                                            asio::redirect_error(asio::use_awaitable, rec)) ||
                    timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
      if (got.index() == 1) break;  // time to retransmit, or the deadline
      if (rec) co_return corvane::Error{where + ": receiving: " + rec.message()};
      // Datagrams from any other sender are dropped and the wait goes on.
      if (from != server) continue;
      auto mapped = parse_binding_response({buf.data(), std::get<0>(got)}, id);
      // A reply that does not parse, error responses included, is ignored until the timer fires.
      if (mapped) co_return mapped->address();
    }
  }
  co_return corvane::Error{where + ": no answer within " + std::to_string(timeout.count()) + " ms"};
}

std::optional<StunTarget> stun_target(const RelayNode& node) {
  // A port outside 1 to 65535 means the node has no STUN service, which is not an error.
  if (node.stun_port <= 0 || node.stun_port > 65535) return std::nullopt;
  StunTarget t;
  // An IPv4 literal is preferred, then IPv6, then the host name.
  t.host = !node.ipv4.empty() ? node.ipv4 : !node.ipv6.empty() ? node.ipv6 : node.host_name;
  t.port = static_cast<std::uint16_t>(node.stun_port);
  return t;
}

asio::awaitable<corvane::Result<std::optional<udp::endpoint>>> resolve_stun_endpoint(
    asio::any_io_executor ex, RelayNode node) {
  auto target = stun_target(node);
  if (!target) co_return std::optional<udp::endpoint>{};
  if (target->host.empty()) co_return corvane::Error{"relay node " + node.name + " has no address"};
  // Given up only with the coroutine (its io_context stopping), which a
  // lookup of Asio's resolver would hold up until the name server answers.
  asio::steady_timer wake(ex);
  auto addresses = co_await look_up(target->host, wake);
  if (!addresses)
    co_return corvane::Error{"resolving " + target->host + ": " + addresses.message()};
  // look_up succeeds only with at least one address, so front is always there.
  co_return std::optional<udp::endpoint>{udp::endpoint(addresses->front(), target->port)};
}

}  // namespace mesh::stun
