/*
 * Decodes one line of dial-mode command JSON into a TunnelOp in two passes over the same text. A
 * first Parser checks that the whole line is one JSON value, without recursion and with a nesting
 * limit. A second Parser then walks the top-level object: it decodes each key, skips values under
 * other keys and takes string values under an op key. The second walk leaves out most checks and
 * relies on the first, so validate() must succeed before it starts.
 */
#include "tunnel_op.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "utf8.h"

namespace corvane::tunnel {
namespace {

// Deeper nesting than this is rejected, as the classic decoder does.
constexpr std::size_t kMaxNesting = 10000;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for any non-hex character, which hex4() treats as failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over the input: each method advances pos_ past what it accepts and returns false on
// failure, leaving pos_ where it stopped.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  void skip_ws() {
    while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= in_.size(); }
  // Unchecked: callers test at_end() first, or rely on validate() having accepted the text.
  char peek() const { return in_[pos_]; }

  // Checks the whole text is one JSON value, iteratively so that deep
  // nesting cannot exhaust the stack.
  bool validate() {
    // Holds the opening bracket of each open container; its size is the current depth that is
    // checked against kMaxNesting.
    std::vector<char> stack;  // '[' or '{'
    skip_ws();
    for (;;) {
      // A value is expected here.
      if (at_end()) return false;
      const char c = peek();
      if (c == '[' || c == '{') {
        if (stack.size() >= kMaxNesting) return false;
        stack.push_back(c);
        ++pos_;
        skip_ws();
        if (at_end()) return false;
        // An empty container closes at once and falls through to the after-value loop, just like a
        // scalar.
        if (c == '[' && peek() == ']') {
          ++pos_;
          stack.pop_back();
        } else if (c == '{' && peek() == '}') {
          ++pos_;
          stack.pop_back();
        } else {
          // A non-empty object needs its first key and colon before the outer loop reads the
          // element value.
          if (c == '{' && !object_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        skip_ws();
        // With no container open, only trailing white space may follow, so "{} x" fails.
        if (stack.empty()) return at_end();
        if (at_end()) return false;
        const char d = peek();
        const char close = stack.back() == '[' ? ']' : '}';
        if (d == close) {
          ++pos_;
          stack.pop_back();
          continue;
        }
        // After a comma the outer loop expects a value, so a trailing comma as in "[1,]" fails
        // because ']' is not a scalar.
        if (d != ',') return false;
        ++pos_;
        skip_ws();
        if (stack.back() == '{' && !object_key()) return false;
        break;
      }
    }
  }

  // A string key, white space, a colon and white space.
  bool object_key() {
    if (at_end() || peek() != '"') return false;
    if (!string(nullptr)) return false;
    skip_ws();
    if (at_end() || peek() != ':') return false;
    ++pos_;
    skip_ws();
    return true;
  }

  bool scalar() {
    const char c = peek();
    if (c == '"') return string(nullptr);
    if (c == '-' || is_digit(c)) return number();
    // literal() compares only a prefix, so "trueX" passes here and fails on the 'X' in the
    // after-value loop.
    return literal("true") || literal("false") || literal("null");
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool number() {
    if (peek() == '-') ++pos_;
    if (at_end()) return false;
    // A leading zero ends the integer part, so in "01" the '1' is left over and rejected after the
    // value.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    return true;
  }

  // A string at the current position; its decoded text goes to `out` when
  // given (invalid UTF-8 and lone surrogates become U+FFFD).
  bool string(std::string* out) {
    ++pos_;  // opening quote
    while (!at_end()) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped, so they fail the string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (at_end()) return false;
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            if (out) out->push_back(e);
            break;
          case 'b':
            if (out) out->push_back('\b');
            break;
          case 'f':
            if (out) out->push_back('\f');
            break;
          case 'n':
            if (out) out->push_back('\n');
            break;
          case 'r':
            if (out) out->push_back('\r');
            break;
          case 't':
            if (out) out->push_back('\t');
            break;
          case 'u': {
            const auto unit = hex4();
            if (!unit) return false;
            char32_t rune = *unit;
            if (rune >= 0xD800 && rune < 0xDC00) {
              // A high surrogate pairs with an immediately following low one.
              if (in_.substr(pos_, 2) == "\\u") {
                const std::size_t save = pos_;
                pos_ += 2;
                const auto low = hex4();
                // Bad hex digits in the second escape fail the whole string, not just the pair.
                if (!low) return false;
                if (*low >= 0xDC00 && *low < 0xE000) {
                  rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
                } else {
                  rune = kReplacementChar;
                  pos_ = save;
                }
              } else {
                rune = kReplacementChar;
              }
            } else if (rune >= 0xDC00 && rune < 0xE000) {
              rune = kReplacementChar;
            }
            if (out) append_rune(*out, rune);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        if (out) out->push_back(c);
        ++pos_;
        continue;
      }
      // A valid multibyte sequence is copied as it stands. Each invalid byte yields one U+FFFD and
      // consumes one byte, so invalid UTF-8 never makes the string fail.
      const DecodedRune r = decode_rune(in_.substr(pos_));
      if (out) {
        if (r.size == 1 && r.rune == kReplacementChar)
          append_rune(*out, kReplacementChar);
        else
          out->append(in_.substr(pos_, r.size));
      }
      pos_ += r.size;
    }
    // Input ended before the closing quote.
    return false;
  }

  std::optional<char32_t> hex4() {
    // pos_ never exceeds the input size here, so the subtraction cannot wrap. pos_ moves only when
    // all four digits are hex.
    if (in_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(in_[pos_ + static_cast<std::size_t>(i)]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<char32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  // Skips one value that validate() has already accepted.
  void skip_value() {
    // Counts only brackets. Strings, including any brackets inside them, are consumed whole by
    // scalar(), and a top-level scalar leaves depth at zero, so the loop ends after that one item.
    std::size_t depth = 0;
    do {
      skip_ws();
      const char c = peek();
      if (c == '[' || c == '{') {
        ++depth;
        ++pos_;
      } else if (c == ']' || c == '}') {
        --depth;
        ++pos_;
      } else if (c == ',' || c == ':') {
        ++pos_;
      } else {
        scalar();
      }
      skip_ws();
    } while (depth > 0);
  }

  // Public so that decode_tunnel_op can step past braces, commas and colons itself.
  std::size_t pos_ = 0;

 private:
  std::string_view in_;
};

bool op_key(std::string_view key) {
  if (key == "op") return true;
  // Accepts "OP", "Op" and "oP" as well as "op".
  return key.size() == 2 && (key[0] == 'o' || key[0] == 'O') && (key[1] == 'p' || key[1] == 'P');
}

}  // namespace

Result<TunnelOp> decode_tunnel_op(std::string_view line) {
  const Error malformed{"malformed command"};
  {
    // Scoped, so the validating Parser is gone before the decoding pass begins.
    Parser check(line);
    if (!check.validate()) return malformed;
  }
  Parser p(line);
  p.skip_ws();
  TunnelOp result;
  // A top-level null yields an empty op.
  if (p.literal("null")) return result;
  // Arrays, numbers, strings and booleans at the top level are rejected.
  if (p.peek() != '{') return Error{"command is not an object"};
  ++p.pos_;
  bool type_error = false;
  for (;;) {
    p.skip_ws();
    if (p.peek() == '}') break;
    // Validation guarantees that a comma here is followed by another key, never by '}'.
    if (p.peek() == ',') {
      ++p.pos_;
      p.skip_ws();
    }
    std::string key;
    p.string(&key);
    p.skip_ws();
    // The colon is stepped over blindly because validation has already placed it here.
    ++p.pos_;  // colon
    p.skip_ws();
    if (!op_key(key)) {
      p.skip_value();
      continue;
    }
    const char c = p.peek();
    if (c == '"') {
      std::string value;
      p.string(&value);
      // Each later op key overwrites the earlier value, so the last one wins.
      result.op = std::move(value);
    } else if (p.literal("null")) {
      // leaves the value as it is
    } else {
      // The scan goes on to the end, but the flag stays set, so {"op":1,"op":"ping"} still fails.
      type_error = true;
      p.skip_value();
    }
  }
  if (type_error) return Error{"op is not a string"};
  return result;
}

}  // namespace corvane::tunnel
