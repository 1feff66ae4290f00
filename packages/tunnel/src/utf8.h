// UTF-8 decoding with one replacement character per invalid byte, the way
// the event encoder, the quoting and the token reader expect it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::tunnel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // 1 with kReplacementChar for an invalid or truncated sequence
};

// `text` must not be empty.
DecodedRune decode_rune(std::string_view text);
void append_rune(std::string& out, char32_t rune);
bool is_valid_utf8(std::string_view text);

}  // namespace corvane::tunnel
