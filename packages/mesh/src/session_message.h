// Messages inside an established session: streams and pings.
#pragma once

#include <cstdint>

#include "mesh/result.h"
#include "wire.h"

namespace mesh {

enum class MessageType : std::uint8_t {
  kOpen = 1,     // stream, port
  kOpenOk = 2,   // stream
  kRefused = 3,  // stream
  kData = 4,     // stream, offset, bytes
  kFin = 5,      // stream, final offset: no more data this way
  kReset = 6,    // stream
  kWindow = 7,   // stream, credit increment
  kPing = 8,     // id
  kPong = 9,     // id
};

inline constexpr std::size_t kMaxStreamData = 32 * 1024;

struct SessionMessage {
  MessageType type{};
  std::uint32_t stream = 0;
  std::uint16_t port = 0;
  std::uint64_t value = 0;  // offset (data, fin), credit (window) or ping id
  wire::ByteSpan data{};    // kData only
};

Result<SessionMessage> parse_session_message(wire::ByteSpan plain);
void encode_session_message(const SessionMessage& m, wire::Bytes& out);

}  // namespace mesh
