/*
 * Makes X25519 node keys with libsodium: random private keys clamped for the curve, public keys by
 * base-point multiplication, and a hex text and a hash for public keys.
 */
#include "mesh/keys.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace mesh {

namespace {
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; -1 means no usable random source.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}
}  // namespace

// Standard X25519 clamping: the low three bits are cleared, bit 255 is cleared and bit 254 is set.
// A first byte of 255 becomes 248.
void clamp_private_key(KeyBytes& b) {
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
}

NodePrivateKey NodePrivateKey::generate() {
  ensure_sodium();
  NodePrivateKey k;
  randombytes_buf(k.bytes.data(), k.bytes.size());
  clamp_private_key(k.bytes);
  return k;
}

NodePublicKey NodePrivateKey::public_key() const {
  ensure_sodium();
  NodePublicKey pub;
  crypto_scalarmult_base(pub.bytes.data(), bytes.data());
  return pub;
}

bool NodePublicKey::is_zero() const {
  return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

std::string NodePublicKey::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::size_t NodePublicKeyHash::operator()(const NodePublicKey& k) const noexcept {
  std::size_t h;
  // The key's first sizeof(size_t) bytes are taken as the hash as they stand.
  std::memcpy(&h, k.bytes.data(), sizeof h);  // keys are uniformly random
  return h;
}

}  // namespace mesh
