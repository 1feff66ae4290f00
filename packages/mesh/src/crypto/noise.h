// Noise_IK_25519_ChaChaPoly_SHA256 handshake (libsodium primitives). The
// initiator knows the responder's static key; the responder learns the
// initiator's from the first message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "corvane/base/result.h"
#include "mesh/keys.h"
#include "wire/wire.h"

namespace mesh::noise {

using Key = std::array<std::uint8_t, 32>;

struct TransportKeys {
  Key send{};
  Key recv{};
};

inline constexpr std::size_t kMessage1Overhead = 32 + 48 + 16;
inline constexpr std::size_t kMessage2Overhead = 32 + 16;

// The prologue both sides mix in before the handshake.
wire::ByteSpan default_prologue();

// What a handshake normally picks itself; known-answer tests fix them.
struct HandshakeSetup {
  wire::ByteSpan prologue = default_prologue();
  std::optional<NodePrivateKey> ephemeral{};  // unset: a fresh random one
};

// The symmetric state of the handshake (Noise section 5.2).
class SymmetricState {
 public:
  explicit SymmetricState(wire::ByteSpan prologue);
  void mix_hash(wire::ByteSpan data);
  void mix_key(wire::ByteSpan input_key_material);
  void encrypt_and_hash(wire::ByteSpan plain, wire::Bytes& out);
  bool decrypt_and_hash(wire::ByteSpan cipher, wire::Bytes& out);
  TransportKeys split(bool initiator) const;
  const std::array<std::uint8_t, 32>& hash() const { return h_; }

 private:
  std::array<std::uint8_t, 32> h_{};
  std::array<std::uint8_t, 32> ck_{};
  Key k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class Initiator {
 public:
  Initiator(const NodePrivateKey& self, const NodePublicKey& responder,
            const HandshakeSetup& setup = {});
  // -> e, es, s, ss (+ payload)
  wire::Bytes write_message1(wire::ByteSpan payload);
  // <- e, ee, se (+ payload)
  corvane::Result<TransportKeys> read_message2(wire::ByteSpan message, wire::Bytes& payload);
  // After read_message2: the handshake hash.
  const std::array<std::uint8_t, 32>& handshake_hash() const { return ss_.hash(); }

 private:
  SymmetricState ss_;
  NodePrivateKey s_;
  NodePublicKey rs_;
  NodePrivateKey e_;
};

struct Responded {
  NodePublicKey initiator;
  wire::Bytes payload;
  wire::Bytes reply;
  TransportKeys keys;
  std::array<std::uint8_t, 32> handshake_hash{};
};

// Reads message 1 and writes message 2 with reply_payload.
corvane::Result<Responded> respond(const NodePrivateKey& self, wire::ByteSpan message1,
                                   wire::ByteSpan reply_payload, const HandshakeSetup& setup = {});

// ChaCha20-Poly1305 (IETF) with the Noise nonce: 4 zero bytes, 64-bit little-endian counter.
void seal(const Key& k, std::uint64_t n, wire::ByteSpan ad, wire::ByteSpan plain, wire::Bytes& out);
bool open(const Key& k, std::uint64_t n, wire::ByteSpan ad, wire::ByteSpan cipher,
          wire::Bytes& out);
// The same in place, which spares a copy of bulk data: seals buf from `at`
// on and appends the tag; opens text (ciphertext and tag) into its first
// text.size() - 16 bytes, which hold garbage when the tag does not match.
void seal_in_place(const Key& k, std::uint64_t n, wire::ByteSpan ad, wire::Bytes& buf,
                   std::size_t at);
bool open_in_place(const Key& k, std::uint64_t n, wire::ByteSpan ad, std::span<std::uint8_t> text);

// The keys of a relay lane of an established session (lane 1 and up): each
// lane seals with keys of its own and counts from 0, so no two packets share
// a key and nonce. Both ends derive the same pair, mirrored.
TransportKeys lane_keys(const TransportKeys& session, std::uint8_t lane);

// X25519; false when the result is all zeros (a low-order point).
bool dh(const NodePrivateKey& priv, const NodePublicKey& pub, Key& out);

}  // namespace mesh::noise
