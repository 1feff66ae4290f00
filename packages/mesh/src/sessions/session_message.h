// Messages inside an established session: streams and pings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/base/result.h"
#include "wire/wire.h"

namespace mesh {

enum class MessageType : std::uint8_t {
  kOpen = 1,         // stream, port
  kOpenOk = 2,       // stream
  kRefused = 3,      // stream
  kData = 4,         // stream, offset, bytes
  kFin = 5,          // stream, final offset: no more data this way
  kReset = 6,        // stream
  kWindow = 7,       // stream, credit increment
  kPing = 8,         // id
  kPong = 9,         // id
  kEndpoints = 10,   // direct endpoints: entries of family (4 or 6), address, port
  kRelayLanes = 11,  // from a serving node: its relay lanes that are up, one bit each
};

inline constexpr std::size_t kMaxEndpoints = 16;

inline constexpr std::size_t kMaxStreamData = 60 * 1024;
// What an encoded message holds besides its data, at most (type, stream, offset).
inline constexpr std::size_t kMaxMessageHeader = 1 + 4 + 8;

struct SessionMessage {
  MessageType type{};
  std::uint32_t stream = 0;
  std::uint16_t port = 0;
  std::uint64_t value = 0;  // offset (data, fin), credit (window), ping id, endpoint count
  wire::ByteSpan data{};    // kData: the bytes; kEndpoints: the entries
};

corvane::Result<SessionMessage> parse_session_message(wire::ByteSpan plain);
void encode_session_message(const SessionMessage& m, wire::Bytes& out);

// "address:port" texts of a kEndpoints message's entries (IPv6 in brackets).
std::vector<std::string> endpoint_texts(wire::ByteSpan entries);
// Entries for addresses in text form; unparsable ones are left out.
wire::Bytes encode_endpoints(const std::vector<std::string>& addresses, std::uint16_t port,
                             std::size_t& count);

}  // namespace mesh
