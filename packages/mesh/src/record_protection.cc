/*
 * Protects one direction of TLS 1.3 records with OpenSSL's EVP calls. make picks the cipher and
 * hash by suite and checks the secret's length. derive then expands the secret into a key and IV
 * with HKDF-Expand-Label and keys one cipher context, so seal and open only set a per-record nonce
 * built from the IV and the sequence number. update replaces the secret with the next generation
 * and derives again, which starts the sequence from zero.
 */
#include "record_protection.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <string>
#include <string_view>

#include "wire.h"

namespace mesh {

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once and shared by every call; if the fetch fails it stays null, and each expand_label
// then returns false.
EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
bool expand_label(const char* digest, std::span<const std::uint8_t> secret, std::string_view label,
                  std::uint8_t* out, std::size_t len) {
  // Builds HkdfLabel: the two-byte output length, the one-byte length of "tls13 " plus the label,
  // that text, and a zero-length context. For "key" and 16 bytes: 00 10, 09, "tls13 key", 00.
  const std::string full = "tls13 " + std::string(label);
  wire::Bytes info;
  wire::put_be16(info, static_cast<std::uint16_t>(len));
  wire::put_u8(info, static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  wire::put_u8(info, 0);
  if (!hkdf()) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), out, len, params) == 1;
}

}  // namespace

std::optional<RecordProtection> RecordProtection::make(std::uint16_t suite,
                                                       std::span<const std::uint8_t> secret,
                                                       bool sealing) {
  RecordProtection p;
  // Changed only for the SHA384 suite below.
  std::size_t hash_size = 32;  // the secrets are as long as the suite's hash
  switch (suite) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
      p.cipher_ = EVP_aes_128_gcm();
      p.digest_ = "SHA256";
      break;
    case 0x1302:  // TLS_AES_256_GCM_SHA384
      p.cipher_ = EVP_aes_256_gcm();
      p.digest_ = "SHA384";
      hash_size = 48;
      break;
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      p.cipher_ = EVP_chacha20_poly1305();
      p.digest_ = "SHA256";
      break;
    default:
      return std::nullopt;
  }
  // The secret must match the suite's hash, so a 48-byte secret fails for the SHA256 suites and a
  // 32-byte one fails for the SHA384 suite.
  if (secret.size() != hash_size) return std::nullopt;
  p.sealing_ = sealing;
  p.secret_.assign(secret.begin(), secret.end());
  if (!p.derive()) return std::nullopt;
  return p;
}

// Wipes the secret and IV; the key itself is wiped at the end of derive and never kept.
RecordProtection::~RecordProtection() {
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool RecordProtection::derive() {
  std::uint8_t key[32];
  // The 32-byte buffer holds the longest key of the three suites; the size check stops a longer
  // key from overrunning it.
  const auto key_size = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher_));
  bool ok = key_size <= sizeof key && expand_label(digest_, secret_, "key", key, key_size) &&
            expand_label(digest_, secret_, "iv", iv_, sizeof iv_);
  if (ok) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    ok = ctx_ &&
         EVP_CipherInit_ex(ctx_.get(), cipher_, nullptr, key, nullptr, sealing_ ? 1 : 0) == 1;
  }
  OPENSSL_cleanse(key, sizeof key);
  // Every new generation of keys numbers its records from zero again.
  seq_ = 0;
  return ok;
}

bool RecordProtection::update() {
  std::vector<std::uint8_t> next(secret_.size());
  // The next secret has the length of the current one, so the suite's hash size still holds after
  // an update.
  if (!expand_label(digest_, secret_, "traffic upd", next.data(), next.size())) return false;
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.swap(next);
  return derive();
}

void RecordProtection::nonce(std::uint8_t out[12]) const {
  for (int i = 0; i < 12; ++i) out[i] = iv_[i];
  // XORs the sequence number, big-endian, into the last 8 of the 12 IV bytes: record 1 flips the
  // low bit of byte 11, and record 256 flips the low bit of byte 10.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

bool RecordProtection::seal(std::span<const std::span<const std::uint8_t>> pieces,
                            std::uint8_t inner_type, std::uint8_t* out) {
  std::size_t content = 0;
  for (const auto& piece : pieces) content += piece.size();
  if (!sealing_ || content > kMaxRecordContent) return false;
  // Body is content, one inner type byte and the tag: 100 bytes of content give a body of 117 and
  // a record of 122 bytes.
  const std::size_t body = content + 1 + kRecordTag;
  out[0] = kApplicationData;  // what every record after the handshake says it is
  // These two bytes are the fixed legacy record version that every TLS 1.3 record header carries.
  out[1] = 3;
  out[2] = 3;
  wire::store_be<2>(out + 3, body);
  std::uint8_t n[12];
  nonce(n);
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  // Only the nonce changes per record; the five header bytes go in as associated data with no
  // output.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, n, 1) != 1 ||
      EVP_CipherUpdate(c, nullptr, &len, out, kRecordHeader) != 1)
    return false;
  std::uint8_t* p = out + kRecordHeader;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (EVP_CipherUpdate(c, p, &len, piece.data(), static_cast<int>(piece.size())) != 1)
      return false;
    p += len;
  }
  if (EVP_CipherUpdate(c, p, &len, &inner_type, 1) != 1) return false;
  p += len;
  if (EVP_CipherFinal_ex(c, p, &len) != 1) return false;
  p += len;
  // The ciphertext must be exactly content plus the type byte before the tag is written right
  // after it.
  if (p != out + kRecordHeader + content + 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kRecordTag, p) != 1)
    return false;
  // The sequence advances only on success, so a failed seal leaves the nonce of the next record
  // unchanged.
  ++seq_;
  return true;
}

bool RecordProtection::open(const std::uint8_t* record, std::size_t body, std::uint8_t* out) {
  // Only a receiving object opens; bodies shorter than a tag or longer than a peer may send are
  // refused.
  if (sealing_ || body < kRecordTag || body > kMaxRecordBody) return false;
  const std::uint8_t* in = record + kRecordHeader;
  const std::size_t plain = body - kRecordTag;
  std::uint8_t n[12], tag[kRecordTag];
  nonce(n);
  // The body's last kRecordTag bytes are the tag, given to OpenSSL before any data.
  for (std::size_t i = 0; i < kRecordTag; ++i) tag[i] = in[plain + i];
  EVP_CIPHER_CTX* c = ctx_.get();
  int aad = 0, len = 0, last = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, n, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kRecordTag, tag) != 1 ||
      EVP_CipherUpdate(c, nullptr, &aad, record, kRecordHeader) != 1)
    return false;
  // out gets the content, the inner type and any padding as sealed; nothing is stripped here.
  if (plain > 0 && EVP_CipherUpdate(c, out, &len, in, static_cast<int>(plain)) != 1) return false;
  // The tag is checked here; on a mismatch this returns false and the sequence does not move.
  if (EVP_CipherFinal_ex(c, out + len, &last) != 1) return false;
  ++seq_;
  return true;
}

}  // namespace mesh
