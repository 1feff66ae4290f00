#include <gtest/gtest.h>

#include <functional>

#include "corvane/shellkit/updater_minisign.h"
#include "support/test_signing_key.h"

using namespace corvane::shellkit;
using corvane::test::TestSigningKey;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Flips one bit of the decoded line `line` of a `.minisig` file at `offset`.
std::string flip_in_line(const std::string& minisig, int line, std::size_t offset) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < minisig.size()) {
    auto nl = minisig.find('\n', start);
    lines.push_back(minisig.substr(start, nl - start));
    start = nl + 1;
  }
  std::string& target = lines[static_cast<std::size_t>(line)];
  if (line == 2) {
    target[offset] ^= 1;  // the trusted comment is text
  } else {
    auto decoded = base64_decode_strict(target);
    EXPECT_TRUE(decoded);
    (*decoded)[offset] ^= 1;
    target = corvane::test::base64(*decoded);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST(Minisign, VerificationTable) {
  TestSigningKey key;
  TestSigningKey other;
  TestSigningKey forger = TestSigningKey().with_same_id_as(key);
  auto public_key = parse_minisign_public_key(key.public_key_file());
  ASSERT_TRUE(public_key) << public_key.message();
  const std::string package = "#!corvane_desktop build 29\n" + std::string(5000, 'x');
  std::string tampered = package;
  tampered[100] ^= 0x20;

  struct Case {
    const char* name;
    std::string minisig;
    std::string data;
    bool verifies;
  };
  const std::string good = key.minisig(package);
  const Case cases[] = {
      {"good prehashed", good, package, true},
      {"good legacy", key.minisig(package, false), package, true},
      {"good, CR LF line ends",
       [&] {
         std::string crlf;
         for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       package, true},
      {"flipped byte in the package", good, tampered, false},
      {"flipped byte in the legacy package", key.minisig(package, false), tampered, false},
      {"flipped byte in the signature", flip_in_line(good, 1, 40), package, false},
      {"flipped algorithm tag", flip_in_line(good, 1, 1), package, false},
      {"flipped byte in the trusted comment", flip_in_line(good, 2, 3), package, false},
      {"flipped byte in the global signature", flip_in_line(good, 3, 10), package, false},
      {"signed by another key", other.minisig(package), package, false},
      {"another key claiming this key's id", forger.minisig(package), package, false},
      {"empty package, signed", key.minisig(""), "", true},
      {"no signature at all", "", package, false},
      {"truncated to the first line", good.substr(0, good.find('\n') + 1), package, false},
      {"truncated inside the signature line", good.substr(0, good.find('\n') + 30), package, false},
      {"truncated before the global signature", good.substr(0, good.rfind('\n', good.size() - 2)),
       package, false},
      {"truncated by one character", good.substr(0, good.size() - 2), package, false},
      {"extra line", good + "junk\n", package, false},
  };
  for (const auto& c : cases) {
    auto status = verify_minisign(*public_key, c.minisig, bytes(c.data));
    EXPECT_EQ(status.is_ok(), c.verifies) << c.name << ": " << status.message();
  }
}

TEST(Minisign, AnotherKeyIdNamesBothKeys) {
  TestSigningKey key;
  TestSigningKey other;
  auto public_key = parse_minisign_public_key(key.public_key_file());
  ASSERT_TRUE(public_key);
  auto status = verify_minisign(*public_key, other.minisig("data"), bytes("data"));
  ASSERT_FALSE(status);
  EXPECT_NE(status.message().find(other.key_id_hex()), std::string::npos) << status.message();
  EXPECT_NE(status.message().find(key.key_id_hex()), std::string::npos) << status.message();
}

TEST(Minisign, PublicKeyForms) {
  TestSigningKey key;
  auto decoded = decode_updater_public_key(key.updater_pubkey());
  ASSERT_TRUE(decoded) << decoded.message();
  EXPECT_EQ(key_id_text(decoded->key_id), key.key_id_hex());

  std::string file = key.public_key_file();
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.pop_back();
  struct Case {
    const char* name;
    std::string base64;
  };
  const Case bad[] = {
      {"empty", ""},
      {"not Base64", "!!!!"},
      {"the bare key line, not the file", corvane::test::base64(key_line + "\n")},
      {"the key line text itself", key_line},
      {"comment only", corvane::test::base64(file.substr(0, file.find('\n') + 1))},
      {"short key", corvane::test::base64("untrusted comment: x\nRWQAAAAA\n")},
      {"unpadded Base64",
       [&] {
         std::string b = key.updater_pubkey();
         while (!b.empty() && b.back() == '=') b.pop_back();
         return b == key.updater_pubkey() ? b + "=" : b;
       }()},
  };
  for (const auto& c : bad) EXPECT_FALSE(decode_updater_public_key(c.base64)) << c.name;
}
