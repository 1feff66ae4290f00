/*
 * Converts bytes to unpadded base64url text and back. Encoding turns each three bytes into four
 * characters and a one- or two-byte tail into two or three characters. Decoding reverses this
 * through a 256-entry table built at compile time from the same alphabet, and it reports the
 * offset of the first character it cannot use.
 */
#include "base64url.h"

#include <array>
#include <cstdint>

namespace corvane::tunnel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet, "=" among them, keeps kInvalid, so padded input is rejected
// during decoding.
constexpr std::array<std::uint8_t, 256> make_decode_map() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return map;
}

constexpr auto kDecodeMap = make_decode_map();

Error corrupt(std::size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset)};
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // (n * 4 + 2) / 3 is the exact unpadded length: four bytes give 18 / 3 = 6, which is one
  // four-character group plus a two-character tail.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits, and the shifts 18, 12, 6 and 0 take out four 6-bit
    // alphabet indices.
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // A one-byte tail needs two characters (8 bits in 12) and a two-byte tail needs three (16 bits
  // in 18).
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::size_t si = 0;
  // Quantums of up to four characters; skipped line breaks do not count.
  while (si < text.size()) {
    std::uint8_t quantum[4];
    int j = 0;
    for (; j < 4; ++j) {
      if (si == text.size()) break;
      const auto c = static_cast<std::uint8_t>(text[si++]);
      if (c == '\r' || c == '\n') {
        // Stepping j back before continue reuses the slot, so a skipped line break never fills a
        // quantum position.
        --j;
        continue;
      }
      // si has already moved past the character, so si - 1 is its offset.
      if (kDecodeMap[c] == kInvalid) return corrupt(si - 1);
      quantum[j] = kDecodeMap[c];
    }
    // A quantum with no characters happens only when the text ends in line breaks, so decoding
    // stops without error.
    if (j == 0) break;
    // A single character carries only 6 bits, which is less than one byte.
    if (j == 1) return corrupt(si - 1);
    const std::uint32_t v = static_cast<std::uint32_t>(quantum[0]) << 18 |
                            static_cast<std::uint32_t>(quantum[1]) << 12 |
                            (j > 2 ? static_cast<std::uint32_t>(quantum[2]) << 6 : 0) |
                            (j > 3 ? static_cast<std::uint32_t>(quantum[3]) : 0);
    // The number of output bytes is one less than the characters read: two characters give one
    // byte, three give two, four give three.
    out.push_back(static_cast<char>(v >> 16));
    if (j > 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (j > 3) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace corvane::tunnel
