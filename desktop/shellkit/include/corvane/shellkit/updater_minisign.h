#pragma once
// Minisign signatures, verified with libsodium: the prehashed form ("ED",
// Ed25519 over the BLAKE2b-512 of the data) and the legacy form ("Ed", Ed25519
// over the data itself). Both carry a trusted comment whose global signature
// covers the data signature and the comment together.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::shellkit {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The two-line public-key file ("untrusted comment: …" and the key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The updater setting: standard Base64 of the whole public-key file.
Result<MinisignPublicKey> decode_updater_public_key(std::string_view base64);

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The four-line `.minisig` file.
Result<MinisignSignature> parse_minisig(std::string_view file_text);

// Succeeds only when `minisig_text` is a well-formed signature by `key` of
// exactly `data`, trusted comment included.
Status verify_minisign(const MinisignPublicKey& key, std::string_view minisig_text,
                       std::span<const std::uint8_t> data);

// Key ids are shown as minisign shows them: 16 upper-case hex digits of the
// little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Standard Base64 with padding, strict: nothing else is accepted.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace corvane::shellkit
