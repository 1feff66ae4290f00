/*
 * Decodes and encodes UTF-8 so that each invalid byte becomes one U+FFFD. decode_rune checks a
 * sequence against the well-formed byte ranges and reports any fault as size 1, so callers step
 * one byte and resume. append_rune encodes one code point, and is_valid_utf8 walks a text with
 * decode_rune.
 */
#include "utf8.h"

#include <cstdint>

namespace corvane::tunnel {

DecodedRune decode_rune(std::string_view text) {
  // Unchecked indexing: byte 0 exists by precondition, and the length check below guards the
  // continuation bytes.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune invalid{kReplacementChar, 1};
  std::size_t size = 0;
  // Allowed range of the second byte only; every later byte must be 0x80-0xBF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t rune = 0;
  // C0 and C1 can only start overlong forms, and F5-FF or stray continuation bytes as a lead are
  // invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return invalid;
  }
  // A truncated sequence is invalid and consumes only its lead byte.
  if (text.size() < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t b = byte(i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return invalid;
    // Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size};
}

void append_rune(std::string& out, char32_t rune) {
  // Example: U+1F600 is encoded as F0 9F 98 80.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = decode_rune(text);
    // A correctly encoded U+FFFD has size 3, so only the invalid marker fails.
    if (r.rune == kReplacementChar && r.size == 1) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

}  // namespace corvane::tunnel
