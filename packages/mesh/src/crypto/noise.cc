/*
 * Implements the Noise IK handshake over X25519, ChaCha20-Poly1305 and SHA-256, and the AEAD that
 * seals transport data. SymmetricState carries the chaining key, the handshake hash and the
 * current cipher key. Initiator writes message one and later reads the answer; respond reads
 * message one and builds the answer in one call. Both end in split, which gives the two transport
 * keys. lane_keys derives further key pairs from a session's keys.
 */
#include "crypto/noise.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace mesh::noise {

namespace {

constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_SHA256";
constexpr char kPrologue[] = "skein/1";

using Hash = std::array<std::uint8_t, 32>;

Hash hmac(wire::ByteSpan key, wire::ByteSpan a, wire::ByteSpan b = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  if (!b.empty()) crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// HKDF with two outputs (Noise section 4.3).
void hkdf2(const Hash& ck, wire::ByteSpan ikm, Hash& out1, Hash& out2) {
  // temp is the extracted key. out1 = HMAC(temp, 0x01) and out2 = HMAC(temp, out1 || 0x02); temp
  // is wiped afterwards because it can rebuild both outputs.
  Hash temp = hmac(ck, ikm);
  const std::uint8_t one = 1, two = 2;
  out1 = hmac(temp, {&one, 1});
  out2 = hmac(temp, out1, {&two, 1});
  sodium_memzero(temp.data(), temp.size());
}

// Noise's ChaChaPoly nonce: four zero bytes, then the 64-bit counter in little-endian order. n = 1
// gives 00 00 00 00 01 followed by seven zero bytes.
void nonce_bytes(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

// OpenSSL's ChaCha20-Poly1305 is the same AEAD (RFC 8439) as libsodium's
// IETF one and several times faster where it has wide vector code, so the
// bulk of the data goes through it. Each thread keeps one context per
// direction; libsodium stays the fallback.
namespace {

constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;

// One OpenSSL context, bound to ChaCha20-Poly1305 for a single direction. Later calls pass only
// the key and nonce, so the cipher is chosen once. ready stays false when allocation or setup
// failed, which sends every call to libsodium.
struct AeadContext {
  explicit AeadContext(bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
    ready = ctx && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                                     encrypt ? 1 : 0) == 1;
  }
  ~AeadContext() { EVP_CIPHER_CTX_free(ctx); }
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  EVP_CIPHER_CTX* ctx;
  bool ready = false;
};

int as_int(std::size_t n) {
  return static_cast<int>(n);
}

// Both may work in place (out == the input). They give up before writing
// to out whenever they give up, so the input is still there for libsodium;
// a failure after that (which OpenSSL only has for bad arguments) leaves a
// packet that no peer accepts, or one that is not accepted here.

bool evp_seal(const Key& k, const std::uint8_t nonce[12], wire::ByteSpan ad, wire::ByteSpan plain,
              std::uint8_t* out) {
  // thread_local because an EVP context holds per-call state and cannot be used by two threads at
  // once.
  thread_local AeadContext c(true);
  if (!c.ready || plain.size() > INT32_MAX || ad.size() > INT32_MAX) return false;
  int len = 0;
  if (EVP_CipherInit_ex(c.ctx, nullptr, nullptr, k.data(), nonce, 1) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(c.ctx, nullptr, &len, ad.data(), as_int(ad.size())) != 1)
    return false;
  if (!plain.empty() && EVP_CipherUpdate(c.ctx, out, &len, plain.data(), as_int(plain.size())) != 1)
    return true;
  if (EVP_CipherFinal_ex(c.ctx, out + plain.size(), &len) == 1)
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTag, out + plain.size());
  return true;
}

// nullopt when OpenSSL could not run; false when the tag does not match.
std::optional<bool> evp_open(const Key& k, const std::uint8_t nonce[12], wire::ByteSpan ad,
                             wire::ByteSpan cipher, std::uint8_t* out) {
  thread_local AeadContext c(false);
  if (!c.ready || cipher.size() > INT32_MAX || ad.size() > INT32_MAX) return std::nullopt;
  const std::size_t body = cipher.size() - kTag;
  std::uint8_t tag[kTag];
  // The sealed form is the body followed by a kTag-byte tag. The tag is handed to OpenSSL before
  // decrypting, so EVP_CipherFinal_ex checks it; a wrong tag, key, nonce or associated data makes
  // Final fail.
  std::memcpy(tag, cipher.data() + body, kTag);
  int len = 0;
  if (EVP_CipherInit_ex(c.ctx, nullptr, nullptr, k.data(), nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1)
    return std::nullopt;
  if (!ad.empty() && EVP_CipherUpdate(c.ctx, nullptr, &len, ad.data(), as_int(ad.size())) != 1)
    return std::nullopt;
  // Once decryption may have written to out, a failure counts as a rejection rather than nullopt,
  // because the input may already be partly overwritten.
  if (body > 0 && EVP_CipherUpdate(c.ctx, out, &len, cipher.data(), as_int(body)) != 1)
    return false;
  return EVP_CipherFinal_ex(c.ctx, out + body, &len) == 1;
}

}  // namespace

void seal_in_place(const Key& k, std::uint64_t n, wire::ByteSpan ad, wire::Bytes& buf,
                   std::size_t at) {
  std::uint8_t nonce[12];
  nonce_bytes(n, nonce);
  // Example: with 10 header bytes, 100 plaintext bytes and at = 10, the buffer grows to 126. The
  // ciphertext fills bytes 10 to 110 and the tag fills 110 to 126, while the header stays in the
  // clear.
  const std::size_t plain_size = buf.size() - at;
  buf.resize(buf.size() + kTag);
  std::uint8_t* text = buf.data() + at;
  if (evp_seal(k, nonce, ad, {text, plain_size}, text)) return;
  // libsodium is not documented to seal in place.
  wire::Bytes plain(text, text + plain_size);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(text, &clen, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, k.data());
}

bool open_in_place(const Key& k, std::uint64_t n, wire::ByteSpan ad, std::span<std::uint8_t> text) {
  if (text.size() < kTag) return false;
  std::uint8_t nonce[12];
  nonce_bytes(n, nonce);
  std::optional<bool> opened = evp_open(k, nonce, ad, text, text.data());
  if (opened) return *opened;
  wire::Bytes cipher(text.begin(), text.end());
  unsigned long long plen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(text.data(), &plen, nullptr, cipher.data(),
                                                   cipher.size(), ad.data(), ad.size(), nonce,
                                                   k.data()) == 0;
}

// Appends to what out already holds, so a caller can write a header first. out grows by
// plain.size() + kTag.
void seal(const Key& k, std::uint64_t n, wire::ByteSpan ad, wire::ByteSpan plain,
          wire::Bytes& out) {
  std::size_t at = out.size();
  wire::put_bytes(out, plain);
  seal_in_place(k, n, ad, out, at);
}

bool open(const Key& k, std::uint64_t n, wire::ByteSpan ad, wire::ByteSpan cipher,
          wire::Bytes& out) {
  if (cipher.size() < kTag) return false;
  std::size_t at = out.size();
  wire::put_bytes(out, cipher);
  bool ok = open_in_place(k, n, ad, std::span(out).subspan(at));
  // On success the tag bytes are cut off. On failure out goes back to its old size, so nothing of
  // a rejected message remains.
  out.resize(ok ? out.size() - kTag : at);
  return ok;
}

// Derives a key pair for one relay lane from the session keys, with the lane number as the subkey
// id. One side's send key derives to the same key as the other side's receive key, so both ends
// agree without further messages, and each lane gets keys of its own.
TransportKeys lane_keys(const TransportKeys& session, std::uint8_t lane) {
  static_assert(crypto_kdf_KEYBYTES == sizeof(Key) && crypto_kdf_BYTES_MAX >= sizeof(Key));
  static constexpr char kContext[crypto_kdf_CONTEXTBYTES + 1] = "relaylan";
  TransportKeys out;
  crypto_kdf_derive_from_key(out.send.data(), out.send.size(), lane, kContext, session.send.data());
  crypto_kdf_derive_from_key(out.recv.data(), out.recv.size(), lane, kContext, session.recv.data());
  return out;
}

// False when the result is all zeros, which libsodium reports for a low-order public key.
bool dh(const NodePrivateKey& priv, const NodePublicKey& pub, Key& out) {
  return crypto_scalarmult(out.data(), priv.bytes.data(), pub.bytes.data()) == 0;
}

wire::ByteSpan default_prologue() {
  return {reinterpret_cast<const std::uint8_t*>(kPrologue), sizeof kPrologue - 1};
}

SymmetricState::SymmetricState(wire::ByteSpan prologue) {
  // The name is exactly 32 bytes, so Noise takes it as the initial hash as it stands, without
  // hashing it; the chaining key starts equal to it.
  static_assert(sizeof kProtocolName - 1 == 32);
  std::memcpy(h_.data(), kProtocolName, 32);
  ck_ = h_;
  mix_hash(prologue);
}

void SymmetricState::mix_hash(wire::ByteSpan data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

void SymmetricState::mix_key(wire::ByteSpan ikm) {
  Hash ck, k;
  hkdf2(ck_, ikm, ck, k);
  ck_ = ck;
  k_ = k;
  has_key_ = true;
  n_ = 0;
}

// Before the first mix_key the data goes out in the clear. Either way the bytes as sent,
// ciphertext with tag once keyed, are mixed into h, so later associated data covers this message.
void SymmetricState::encrypt_and_hash(wire::ByteSpan plain, wire::Bytes& out) {
  std::size_t at = out.size();
  if (has_key_) {
    seal(k_, n_++, h_, plain, out);
  } else {
    wire::put_bytes(out, plain);
  }
  mix_hash({out.data() + at, out.size() - at});
}

bool SymmetricState::decrypt_and_hash(wire::ByteSpan cipher, wire::Bytes& out) {
  if (has_key_) {
    if (!open(k_, n_++, h_, cipher, out)) return false;
  } else {
    wire::put_bytes(out, cipher);
  }
  mix_hash(cipher);
  return true;
}

// Both sides derive k1 and k2 from the same chaining key. The initiator sends with k1 and the
// responder receives with it, and the reverse holds for k2.
TransportKeys SymmetricState::split(bool initiator) const {
  Hash k1, k2;
  hkdf2(ck_, {}, k1, k2);
  TransportKeys t;
  t.send = initiator ? k1 : k2;
  t.recv = initiator ? k2 : k1;
  return t;
}

Initiator::Initiator(const NodePrivateKey& self, const NodePublicKey& responder,
                     const HandshakeSetup& setup)
    : ss_(setup.prologue),
      s_(self),
      rs_(responder),
      e_(setup.ephemeral ? *setup.ephemeral : NodePrivateKey::generate()) {
  // IK pre-message: the responder's static key is known beforehand and hashed first. respond
  // hashes its own public key at the same point, so both hashes match.
  ss_.mix_hash(rs_.bytes);
}

// Message one holds the ephemeral key in the clear (32 bytes), the static key sealed under the es
// key (32 + 16 = 48 bytes), and then the payload sealed under the ss key: 96 bytes plus the
// payload.
wire::Bytes Initiator::write_message1(wire::ByteSpan payload) {
  wire::Bytes out;
  auto e_pub = e_.public_key();
  wire::put_bytes(out, e_pub.bytes);
  ss_.mix_hash(e_pub.bytes);
  Key shared{};
  // A low-order responder key yields zeros; the handshake then simply fails later.
  dh(e_, rs_, shared);
  ss_.mix_key(shared);
  ss_.encrypt_and_hash(s_.public_key().bytes, out);
  dh(s_, rs_, shared);
  ss_.mix_key(shared);
  ss_.encrypt_and_hash(payload, out);
  sodium_memzero(shared.data(), shared.size());
  return out;
}

// Works on a copy of the state: an answer that fails (forged, or to an
// earlier handshake) leaves this one able to take the right answer.
corvane::Result<TransportKeys> Initiator::read_message2(wire::ByteSpan msg, wire::Bytes& payload) {
  if (msg.size() < kMessage2Overhead) return corvane::Error{"handshake answer too short"};
  SymmetricState ss = ss_;
  NodePublicKey re;
  // The answer opens with the responder's 32-byte ephemeral key, and the rest is the sealed
  // payload. Mixing ee and then se gives the key the responder sealed with.
  std::copy_n(msg.begin(), 32, re.bytes.begin());
  ss.mix_hash(re.bytes);
  Key shared{};
  if (!dh(e_, re, shared)) return corvane::Error{"handshake answer has a bad key"};
  ss.mix_key(shared);
  if (!dh(s_, re, shared)) return corvane::Error{"handshake answer has a bad key"};
  ss.mix_key(shared);
  sodium_memzero(shared.data(), shared.size());
  payload.clear();
  if (!ss.decrypt_and_hash(msg.subspan(32), payload))
    return corvane::Error{"handshake answer does not authenticate"};
  ss_ = ss;
  return ss_.split(true);
}

corvane::Result<Responded> respond(const NodePrivateKey& self, wire::ByteSpan msg,
                                   wire::ByteSpan reply_payload, const HandshakeSetup& setup) {
  // Reads message one at fixed offsets: 0 to 32 is the ephemeral key, 32 to 80 is the sealed
  // static key, and from 80 on is the sealed payload.
  if (msg.size() < kMessage1Overhead) return corvane::Error{"handshake too short"};
  SymmetricState ss(setup.prologue);
  ss.mix_hash(self.public_key().bytes);
  NodePublicKey re;
  std::copy_n(msg.begin(), 32, re.bytes.begin());
  ss.mix_hash(re.bytes);
  Key shared{};
  if (!dh(self, re, shared)) return corvane::Error{"handshake has a bad key"};
  ss.mix_key(shared);
  wire::Bytes s_plain;
  // Only the matching static private key yields the es key that opens this block, so a message
  // made for another responder key fails here.
  if (!ss.decrypt_and_hash(msg.subspan(32, 48), s_plain))
    return corvane::Error{"handshake is not for this node"};
  Responded r;
  std::copy_n(s_plain.begin(), 32, r.initiator.bytes.begin());
  if (!dh(self, r.initiator, shared)) return corvane::Error{"handshake has a bad key"};
  ss.mix_key(shared);
  if (!ss.decrypt_and_hash(msg.subspan(80), r.payload))
    return corvane::Error{"handshake does not authenticate"};

  auto e = setup.ephemeral ? *setup.ephemeral : NodePrivateKey::generate();
  auto e_pub = e.public_key();
  wire::put_bytes(r.reply, e_pub.bytes);
  ss.mix_hash(e_pub.bytes);
  dh(e, re, shared);
  ss.mix_key(shared);
  dh(e, r.initiator, shared);
  ss.mix_key(shared);
  sodium_memzero(shared.data(), shared.size());
  ss.encrypt_and_hash(reply_payload, r.reply);
  r.keys = ss.split(false);
  r.handshake_hash = ss.hash();
  return r;
}

}  // namespace mesh::noise
