/*
 * Reads minisign public key and signature files and checks a signature with libsodium. next_line
 * splits the text into lines, and base64_decode_strict decodes each encoded line, rejecting any
 * character it does not consume. verify_minisign parses the signature and requires its key id to
 * match the key's. It then verifies the data, either directly or through its BLAKE2b hash. Last,
 * it verifies the global signature over the signature and trusted comment, so an altered trusted
 * comment is refused.
 */
#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "corvane/shellkit/updater_minisign.h"

namespace corvane::shellkit {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits off one line; a final line may lack its line feed, and CR LF counts
// as a line feed (files edited on another system).
bool next_line(std::string_view& text, std::string_view& line) {
  // For example, "a\r\nb" gives "a" and then "b". A trailing line feed yields no extra empty line,
  // because the remaining text is then empty.
  if (text.empty()) return false;
  auto nl = text.find('\n');
  line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool sodium_ready() {
  // sodium_init runs once; later calls read the stored result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> base64_decode_strict(std::string_view text) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  // Four Base64 characters decode to at most three bytes, with room added for a partial group: a
  // 4-character input gets a 6-byte buffer and a decoded length of 3.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // A null ignore list means no whitespace is skipped, and end must reach the last character, so
  // any trailing text after valid Base64 fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error{"invalid Base64"};
  }
  out.resize(length);
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  char text[17];
  // The bytes print from last to first as 16 uppercase hex digits, reading the id as a
  // little-endian number. Each snprintf terminator lands in the next slot, and the last one in the
  // 17th byte.
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", key_id[7 - i]);
  return std::string(text, 16);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  std::string_view line;
  if (!next_line(file_text, line) || !line.starts_with(kUntrusted))
    return Error{"public key: missing the untrusted comment line"};
  if (!next_line(file_text, line)) return Error{"public key: missing the key line"};
  auto bytes = base64_decode_strict(line);
  // The 42 bytes are two algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key, copied out
  // below.
  if (!bytes || bytes->size() != 42) return Error{"public key: malformed key line"};
  if (bytes->compare(0, 2, "Ed") != 0) return Error{"public key: not an Ed25519 key"};
  std::string_view rest;
  // Only empty lines may follow the key line.
  while (next_line(file_text, rest)) {
    if (!rest.empty()) return Error{"public key: unexpected text after the key line"};
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> decode_updater_public_key(std::string_view base64) {
  auto file = base64_decode_strict(base64);
  if (!file) return Error{"the public key is not Base64"};
  return parse_minisign_public_key(*file);
}

Result<MinisignSignature> parse_minisig(std::string_view file_text) {
  std::string_view line;
  if (!next_line(file_text, line) || !line.starts_with(kUntrusted))
    return Error{"signature: missing the untrusted comment line"};
  if (!next_line(file_text, line)) return Error{"signature: missing the signature line"};
  auto sig = base64_decode_strict(line);
  // The 74 bytes are two algorithm bytes, the 8-byte key id and a 64-byte signature. "ED" marks a
  // signature over the hashed data, and "Ed" one over the data itself.
  if (!sig || sig->size() != 74) return Error{"signature: malformed signature line"};
  MinisignSignature out;
  if (sig->compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") == 0) {
    out.prehashed = false;
  } else {
    return Error{"signature: unknown signature algorithm"};
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  if (!next_line(file_text, line) || !line.starts_with(kTrusted))
    return Error{"signature: missing the trusted comment"};
  out.trusted_comment = std::string(line.substr(kTrusted.size()));
  if (!next_line(file_text, line)) return Error{"signature: missing the global signature"};
  auto global = base64_decode_strict(line);
  if (!global || global->size() != 64) return Error{"signature: malformed global signature"};
  std::memcpy(out.global_signature.data(), global->data(), 64);
  std::string_view rest;
  while (next_line(file_text, rest)) {
    if (!rest.empty()) return Error{"signature: unexpected text after the global signature"};
  }
  return out;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view minisig_text,
                       std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  auto sig = TRY(parse_minisig(minisig_text));
  if (sig.key_id != key.key_id) {
    return Error{"signature was made with key " + key_id_text(sig.key_id) + ", expected key " +
                 key_id_text(key.key_id)};
  }
  int verified = -1;
  if (sig.prehashed) {
    // crypto_generichash is BLAKE2b, and its 64-byte digest is what a prehashed signature signs.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    verified =
        crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return Error{"signature verification failed"};
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), 64);
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return Error{"trusted comment signature verification failed"};
  }
  return {};
}

}  // namespace corvane::shellkit
