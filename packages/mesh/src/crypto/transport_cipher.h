// Peer packets carried by the relay, and the transport encryption of an
// established session: counters and a sliding replay window.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/noise.h"
#include "wire/wire.h"

namespace mesh {

enum class PacketType : std::uint8_t {
  kHandshakeInit = 1,
  kHandshakeReply = 2,
  kTransport = 3,
  kSessionGone = 4,  // from a serving node: "I hold no session with you", no body
};

inline constexpr std::size_t kTransportHeader = 1 + 8;
inline constexpr std::size_t kTransportTag = 16;
inline constexpr std::size_t kTransportOverhead = kTransportHeader + kTransportTag;

// Accepts each counter once, within the last kSize counters seen.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 2048;
  bool fresh(std::uint64_t counter) const;
  void mark(std::uint64_t counter);

 private:
  std::uint64_t highest_ = 0;
  bool any_ = false;
  std::bitset<kSize> seen_;
};

enum class OpenResult { kOk, kMalformed, kUndecryptable, kReplayed };

class TransportCipher {
 public:
  explicit TransportCipher(const noise::TransportKeys& keys) : keys_(keys) {}
  // Appends a whole transport packet (type, counter, ciphertext) to out.
  void seal(wire::ByteSpan plain, wire::Bytes& out);
  // The same in two steps, for a caller that writes the plaintext itself:
  // begin_seal appends the header and returns where it starts; the caller
  // appends the plaintext; finish_seal seals it in place.
  std::size_t begin_seal(wire::Bytes& out);
  void finish_seal(wire::Bytes& out, std::size_t at);
  // Decrypts a transport packet into plain (cleared first).
  OpenResult open(wire::ByteSpan packet, wire::Bytes& plain);
  // Decrypts a transport packet in place; plain then points into it.
  OpenResult open_in_place(std::span<std::uint8_t> packet, wire::ByteSpan& plain);

 private:
  std::optional<std::uint64_t> fresh_counter(wire::ByteSpan packet, OpenResult& why) const;

  noise::TransportKeys keys_;
  std::uint64_t send_counter_ = 0;
  ReplayWindow window_;
};

}  // namespace mesh
