#pragma once
// A minisign signing key made fresh for each test run, and the files it
// signs: the public-key file, its Base64 updater setting and `.minisig` files
// in the prehashed and the legacy form.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class TestSigningKey {
 public:
  TestSigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // Another key pair that claims this key's id (a forged signature).
  TestSigningKey with_same_id_as(const TestSigningKey& other) const {
    TestSigningKey forged = *this;
    forged.key_id_ = other.key_id_;
    return forged;
  }

  std::string key_id_hex() const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
      out += digits[key_id_[i] >> 4];
      out += digits[key_id_[i] & 15];
    }
    return out;
  }

  std::string public_key_file() const {
    std::string key_line = "Ed";
    key_line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    key_line.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return "untrusted comment: minisign public key: " + key_id_hex() + "\n" + base64(key_line) +
           "\n";
  }
  std::string updater_pubkey() const { return base64(public_key_file()); }

  std::string minisig(std::string_view data, bool prehashed = true,
                      std::string_view trusted_comment = "timestamp:1700000000") const {
    unsigned char signature[crypto_sign_BYTES];
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(signature, nullptr, digest, sizeof digest, secret_key_.data());
    } else {
      crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), secret_key_.data());
    }
    std::string sig_line = prehashed ? "ED" : "Ed";
    sig_line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    sig_line.append(reinterpret_cast<const char*>(signature), sizeof signature);
    std::string global_message(reinterpret_cast<const char*>(signature), sizeof signature);
    global_message += trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key_.data());
    return "untrusted comment: signature from minisign secret key\n" + base64(sig_line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           base64(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace corvane::test
