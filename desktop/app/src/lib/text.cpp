/*
 * UTF-8 checking, repair and escaping for display. utf8_sequence_length decodes one sequence and
 * is what is_valid_utf8, lossy_utf8 and escape_controls build on. escape_controls tries
 * format_character first, so invisible format characters are escaped even when they are valid
 * UTF-8. path_text passes a path's native bytes through escape_controls.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace corvane::app {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // Precondition: i < s.size(). An ASCII byte is a one-byte sequence.
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte, or a lead byte from 0xF8 up, starts no sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past the Unicode range and surrogates are rejected: C3 A9 gives 0xE9,
  // which is valid, while C0 80 gives 0, which is below 0x80 and is rejected.
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Each bad byte becomes one replacement character, and decoding resumes at the next byte, so
      // a valid sequence right after it is kept.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return escape_controls(path.native());
}

void create_folder(const std::filesystem::path& folder) {
  // The error_code overload keeps a failure from throwing.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
}

namespace {

// Bidirectional controls and the other invisible format characters: shown as
// they are, they reorder or hide what a line says ("\u202eexe.live" reads
// "evil.exe"). The length of one at `i` (UTF-8), or 0.
std::size_t format_character(std::string_view text, std::size_t i, std::uint32_t& code) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t length = 0;
  // Only lead bytes that can begin one of the listed code points are tried; any other two- or
  // four-byte sequence is left to the normal UTF-8 pass.
  if (byte(i) == 0xC2 || byte(i) == 0xD8 || byte(i) == 0xDB) length = 2;
  if ((byte(i) & 0xF0) == 0xE0) length = 3;
  if (byte(i) == 0xF3) length = 4;
  if (length == 0 || i + length > text.size()) return 0;
  code = byte(i) & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  bool format = (code >= 0x80 && code <= 0x9F) || code == 0xAD || code == 0x61C || code == 0x6DD ||
                (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
                (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
                (code >= 0xFFF9 && code <= 0xFFFB) || (code >= 0xE0000 && code <= 0xE007F);
  return format ? length : 0;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = 0;
    // This check comes before the UTF-8 pass, so a valid but invisible character is still escaped.
    if (std::size_t length = format_character(text, i, code)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, code > 0xFFFF ? "\\U%08x" : "\\u%04x", code);
      out += escaped;
      i += length - 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (std::size_t length = utf8_sequence_length(text, i)) {
        out.append(text.substr(i, length));
        i += length - 1;
        continue;
      }
    }
    // Printable ASCII passes through; 0x7F and the other controls fall through to escapes.
    if ((c >= 0x20 && c < 0x7f) || (keep_line_feeds && c == '\n')) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    switch (c) {
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      // Any other byte, including one that is not valid UTF-8, becomes \x and two lowercase hex
      // digits: 0x1B gives \x1b.
      default:
        out += 'x';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace corvane::app
