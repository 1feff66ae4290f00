// STUN binding over UDP (RFC 5389 / 8489): the codec for both sides and the
// client's query for the address a STUN server sees us at.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/base/result.h"
#include "mesh/relay_map.h"
#include "support/asio_config.h"
#include "wire/wire.h"

namespace mesh::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;

TransactionId random_transaction_id();

// A Binding Request without attributes.
wire::Bytes encode_binding_request(const TransactionId& id);

// The mapped address of a Binding Success Response to the request `expected`
// (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS). Anything malformed is an error.
corvane::Result<asio::ip::udp::endpoint> parse_binding_response(wire::ByteSpan packet,
                                                                const TransactionId& expected);

// The transaction id of a well-formed Binding Request.
corvane::Result<TransactionId> parse_binding_request(wire::ByteSpan packet);

// A Binding Success Response carrying only XOR-MAPPED-ADDRESS of `mapped`.
wire::Bytes encode_binding_response(const TransactionId& id, const asio::ip::udp::endpoint& mapped);

// Asks `server` for our mapped address, retransmitting within `timeout`.
// Answers from other senders or for other requests are ignored.
asio::awaitable<corvane::Result<asio::ip::address>> stun_mapped_address(
    asio::any_io_executor ex, asio::ip::udp::endpoint server, std::chrono::milliseconds timeout);

// Where a relay node answers STUN: its ipv4, else ipv6, else host name, and
// its STUN port; none when the node has no STUN port.
struct StunTarget {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<StunTarget> stun_target(const RelayNode& node);

// stun_target() resolved to an endpoint (the first address the name has);
// none when the node has no STUN port.
asio::awaitable<corvane::Result<std::optional<asio::ip::udp::endpoint>>> resolve_stun_endpoint(
    asio::any_io_executor ex, RelayNode node);

}  // namespace mesh::stun
