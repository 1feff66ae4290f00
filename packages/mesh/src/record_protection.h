// One direction of a TLS 1.3 connection after its handshake: seals and
// opens its records with the traffic keys, and moves to the next keys on a
// key update. TlsStream does its records with this instead of OpenSSL's
// record layer, which copies each byte into a record buffer of its own on
// the way in and once more on the way out.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mesh {

// Record framing shared by both directions.
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kRecordTag = 16;
inline constexpr std::size_t kMaxRecordContent = 16384;
// The longest record body a peer may send (content, inner type, padding
// and tag).
inline constexpr std::size_t kMaxRecordBody = kMaxRecordContent + 256;
inline constexpr std::uint8_t kApplicationData = 23;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kAlert = 21;

// The bytes a record holding `content` bytes takes on the wire.
constexpr std::size_t record_size(std::size_t content) {
  return kRecordHeader + content + 1 + kRecordTag;
}

class RecordProtection {
 public:
  // suite: the negotiated TLS 1.3 cipher suite (its two-byte id); secret:
  // this direction's traffic secret; sealing: whether this end writes it.
  // nullopt for a suite it does not know.
  static std::optional<RecordProtection> make(std::uint16_t suite,
                                              std::span<const std::uint8_t> secret, bool sealing);
  RecordProtection(RecordProtection&&) noexcept = default;
  RecordProtection& operator=(RecordProtection&&) noexcept = default;
  ~RecordProtection();

  // Writes one record to out (record_size(content) bytes of room), whose
  // content is the pieces in order (kMaxRecordContent bytes at most in all)
  // followed by inner_type.
  bool seal(std::span<const std::span<const std::uint8_t>> pieces, std::uint8_t inner_type,
            std::uint8_t* out);
  // Opens a whole record (header and body, body at least kRecordTag bytes)
  // into out, body - kRecordTag bytes; out may be the body itself. False
  // when it was not sealed with these keys.
  bool open(const std::uint8_t* record, std::size_t body, std::uint8_t* out);

  // Moves to the next generation of keys (a key update).
  bool update();

  // Records sealed or opened under the current keys.
  std::uint64_t records() const { return seq_; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  RecordProtection() = default;
  // Keys ctx_ from secret_, and starts counting records again.
  bool derive();
  void nonce(std::uint8_t out[12]) const;

  const EVP_CIPHER* cipher_ = nullptr;
  const char* digest_ = nullptr;  // the suite's hash, by OpenSSL's name
  bool sealing_ = false;
  std::vector<std::uint8_t> secret_;
  std::uint8_t iv_[12] = {};
  std::uint64_t seq_ = 0;
  // Keyed once per generation; each record sets only its nonce.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace mesh
