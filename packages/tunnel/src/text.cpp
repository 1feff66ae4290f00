/*
 * Text helpers built on UTF-8 decoding: trim_space drops white-space runes at both ends,
 * is_printable looks a rune up in a sorted table of ranges, and quote escapes a string for
 * messages. Invalid bytes are recognised by decode_rune returning the replacement character with
 * size 1. A real U+FFFD has size 3 and is treated as an ordinary rune.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "corvane/base/errno_text.h"
#include "utf8.h"

namespace corvane::tunnel {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

constexpr RuneRange kPrintable[] = {
#include "unicode_print_ranges.inc"
};

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The last rune of a non-empty text and its size; invalid endings count as
// one replacement character of size 1.
DecodedRune last_rune(std::string_view text) {
  const std::size_t max_back = std::min<std::size_t>(4, text.size());
  // Walks back at most 4 bytes to the first non-continuation byte and accepts that decoding only
  // when it ends exactly at the end of the text. For example, a truncated "\xE2\x82" decodes from
  // \xE2 with size 1, not 2, so the result is one replacement byte.
  for (std::size_t n = 1; n <= max_back; ++n) {
    const auto b = static_cast<std::uint8_t>(text[text.size() - n]);
    if ((b & 0xC0) != 0x80) {
      const DecodedRune r = decode_rune(text.substr(text.size() - n));
      if (r.size == n) return r;
      break;
    }
  }
  return {kReplacementChar, 1};
}

constexpr char kHex[] = "0123456789abcdef";

// Emits `digits` hex digits starting from the high end; 0x1F with 2 digits gives "1f".
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = decode_rune(text);
    // An invalid byte stops the trimming, so it is never removed as space.
    if (r.size == 1 && r.rune == kReplacementChar) break;
    if (!is_space(r.rune)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    const DecodedRune r = last_rune(text);
    if (r.size == 1 && r.rune == kReplacementChar) break;
    if (!is_space(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

bool is_printable(char32_t rune) {
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                       [](char32_t r, const RuneRange& range) { return r < range.lo; });
  // upper_bound finds the first range whose lo exceeds the rune, so the range before it is the
  // only candidate; this needs the table sorted and non-overlapping. A rune below the first range
  // is not printable.
  if (it == std::begin(kPrintable)) return false;
  return rune <= std::prev(it)->hi;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune d = decode_rune(text);
    const std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (d.size == 1 && r == kReplacementChar) {
      out += "\\x";
      append_hex(out, static_cast<std::uint8_t>(raw[0]), 2);
      continue;
    }
    // These two are tested before printability because both are printable but must still be
    // escaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (is_printable(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          append_hex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          append_hex(out, r, 4);
        } else {
          out += "\\U";
          append_hex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string lower_errno_text(int err) {
  std::string text = errno_text(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace corvane::tunnel
