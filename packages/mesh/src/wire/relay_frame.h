// Frames of the link between a node and a relay server: a 1-byte type, a
// 4-byte big-endian payload length and the payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/base/result.h"
#include "mesh/keys.h"
#include "wire/wire.h"

namespace mesh {

enum class FrameType : std::uint8_t {
  kServerHello = 1,  // magic, relay key, challenge
  kClientAuth = 2,   // node key, proof, and for a lane other than 0 its number
  kAuthOk = 3,
  kSend = 4,  // destination key, packet
  kRecv = 5,  // source key, packet
  kKeepAlive = 6,
  kPeerGone = 7,  // key, reason
  kError = 8,     // text
  // As kSend, from a node the relay told it takes them (kRelayUrgentFrames):
  // the packet may go ahead of the sender's data already waiting for that
  // destination. The destination gets a kRecv as for any packet.
  kSendUrgent = 9,
};

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxPacketSize = 65536;
inline constexpr std::size_t kMaxFramePayload = 32 + kMaxPacketSize;
inline constexpr std::array<std::uint8_t, 4> kRelayMagic = {'S', 'K', 'N', '1'};
inline constexpr std::size_t kMaxErrorText = 512;
// A node may hold this many links to one relay node at once, its lanes
// 0..kMaxRelayLanes-1; each is known by node key and lane, and packets go
// from a lane to the destination's link of the same lane. Lane 0 is the
// node's first link, the one a login without a lane number makes.
inline constexpr std::size_t kMaxRelayLanes = 8;

// What a relay offers beyond the first frames, asked for by a node with a
// kSend to the relay's own key whose packet is one byte of the features it
// would use; a relay that has them answers with a kRecv from its key, one
// byte of those it offers. An older relay answers a kPeerGone for its key
// (no node holds it), and the node uses none.
inline constexpr std::uint8_t kRelayUrgentFrames = 1;  // takes kSendUrgent

enum class PeerGoneReason : std::uint8_t { kDisconnected = 0, kNotHere = 1 };

struct FrameView {
  FrameType type;
  wire::ByteSpan payload;
};

// Checks one frame's payload against its type: fixed sizes, key + packet sizes.
corvane::Status validate_frame(FrameType type, wire::ByteSpan payload);

// Splits a byte stream into frames. Bytes are appended as they arrive; next()
// yields whole frames (views into the decoder, valid until the next append)
// and fails on an unknown type, an oversized length or a malformed payload.
class FrameDecoder {
 public:
  void append(wire::ByteSpan data);
  // Space to read into directly; commit() what was read.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  corvane::Result<std::optional<FrameView>> next();
  std::size_t buffered() const { return end_ - begin_; }
  // Gives the buffer's memory back when nothing is buffered and it holds
  // more than `keep` bytes (a link gone quiet).
  void release(std::size_t keep);

 private:
  void compact();
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

void append_frame(wire::Bytes& out, FrameType type, wire::ByteSpan a = {}, wire::ByteSpan b = {});
// For a payload written in place (a packet sealed straight into its frame):
// begin_frame writes the header with length 0 and returns where it starts,
// finish_frame sets the length to what was written since.
std::size_t begin_frame(wire::Bytes& out, FrameType type);
void finish_frame(wire::Bytes& out, std::size_t at);

struct KeyAndPacket {
  NodePublicKey key;
  wire::ByteSpan packet;
};
// For kSend and kRecv (after validate_frame).
KeyAndPacket split_key_packet(wire::ByteSpan payload);

}  // namespace mesh

namespace mesh {
// The node's answer to the relay's challenge: HMAC-SHA256 keyed with the
// X25519 secret of relay key and node key, over the challenge and node key.
std::array<std::uint8_t, 32> login_proof(const std::array<std::uint8_t, 32>& shared_secret,
                                         wire::ByteSpan challenge, const NodePublicKey& node);
}  // namespace mesh
