// Node keys: Curve25519 (X25519) key pairs. A node is addressed by its public key.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace mesh {

using KeyBytes = std::array<std::uint8_t, 32>;

struct NodePublicKey {
  KeyBytes bytes{};
  auto operator<=>(const NodePublicKey&) const = default;
  bool is_zero() const;
  std::string hex() const;  // 64 lower-case digits
};

struct NodePrivateKey {
  KeyBytes bytes{};

  // 32 bytes from the system's secure random source, clamped for X25519.
  static NodePrivateKey generate();
  NodePublicKey public_key() const;
};

// Clears the low three bits of the first byte and the top bit of the last,
// and sets the bit below it.
void clamp_private_key(KeyBytes& bytes);

// A random secret that a serving node hands out with its connection token;
// a dialler shows it inside the encrypted handshake, so the relay never sees it.
inline constexpr std::size_t kAccessSecretSize = 32;
using AccessSecret = std::array<std::uint8_t, kAccessSecretSize>;

struct NodePublicKeyHash {
  std::size_t operator()(const NodePublicKey& k) const noexcept;
};

}  // namespace mesh
